// tintavo-cli: the loading front without a window, for scripts and for
// running every reader end to end.
//   info FILE [--index N]             the parameters record as JSON
//   decode FILE OUT.png|OUT.pam [--index N]
//   pick FILE X Y [X Y …] [--index N] what the window shows for each pixel,
//        one line per point (one load): [--json] [--format hex|rgb|decimal]
//        [--sample 3|5] [--native]
//        [--spaces] (HSL, HSV, L*a*b*, LCh, OKLab, OKLCH, CMYK ink)
//        [--compare] (two points: Delta E 2000 and 76, WCAG contrast)
//   stats FILE X Y W H [--index N] [--json]  region statistics in the
//        file's stored terms
//   thumbnail FILE OUT SIZE          a PNG whose longer side is at most SIZE,
//        as a desktop thumbnailer runs it
//   --max-pixels N (before or after the subcommand): the largest picture a
//   load may build.
// Exit status: 0 success (a cut picture too, its reason on stderr), 1 load
// failed, 2 usage, 3 exception.

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "image/bitmap.h"
#include "image/colour_difference.h"
#include "image/colour_service.h"
#include "image/colour_spaces.h"
#include "image/native_value.h"
#include "image/params.h"
#include "image/pick.h"
#include "image/pick_sample.h"
#include "image/region_stats.h"
#include "io/detect.h"
#include "io/embedded.h"
#include "io/image_io.h"
#include "io/registry.h"
#include "io/stream.h"
#include "io/truncation.h"
#include "tools/command_line.h"
#include "tools/thumbnail.h"

namespace {

using tintavo::image::TIEBitmap;
using tintavo::io::TImageIO;

constexpr int kExitOk = 0;
constexpr int kExitLoadFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitException = 3;

// "truncated: file ends at row 1200 of 4000"; just the kind when the reader
// gave no text, empty when there is no reason.
std::string FailureLine(const tintavo::image::TIEFailure& failure) {
  std::string line = tintavo::image::FailureKindName(failure.Kind);
  if (!line.empty() && !failure.Text.empty()) line += ": " + failure.Text;
  return line;
}

// Loads like the window does: into a device-bitmap buffer, turned upright
// unless the stored order is asked for, so the pixels are the ones the
// window would show and pick. A failure prints the window's message, then
// the reason on a line of its own; a picture cut short loads and says so.
bool Load(TImageIO& io, TIEBitmap& buffer, const std::string& file, int index, bool upright) {
  buffer.SetLocation(tintavo::image::ieTBitmap);
  io.Params().SetImageIndex(index);
  io.Params().SetAdjustOrientation(upright);
  io.LoadFile(file);
  if (tintavo::io::LoadedTruncated(io.Failure()) && !io.Aborting())
    std::fprintf(stderr, "%s\n", FailureLine(io.Failure()).c_str());
  if (io.Aborting()) {
    std::fprintf(stderr, "文件加载失败!%s\n", file.c_str());
    if (const std::string reason = FailureLine(io.Failure()); !reason.empty()) std::fprintf(stderr, "%s\n", reason.c_str());
    return false;
  }
  return true;
}

using Json = nlohmann::ordered_json;

// Text a file holds need not be UTF-8 (a TGA's image ID, a comment in
// Latin-1): bytes that are not print as U+FFFD instead of stopping the tool.
template <typename JsonValue>
std::string DumpJson(const JsonValue& j, int indent = -1) {
  return j.dump(indent, ' ', false, JsonValue::error_handler_t::replace);
}

// One line of standard output.
void PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

// A bar on standard error for loads that take longer than a second, fed by
// the front's progress events; only when standard error is a terminal, so
// scripts reading it never see one.
class TProgressBar {
 public:
  explicit TProgressBar(TImageIO& io) : start_(std::chrono::steady_clock::now()) {
    if (isatty(STDERR_FILENO) == 0) return;
    io.OnProgress = [this](void*, int percent) { Show(percent); };
  }
  ~TProgressBar() {
    if (shown_) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
    }
  }
  TProgressBar(const TProgressBar&) = delete;
  TProgressBar& operator=(const TProgressBar&) = delete;

 private:
  void Show(int percent) {
    if (!shown_ && std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
    shown_ = true;
    constexpr int kWidth = 40;
    const int done = std::clamp(percent, 0, 100) * kWidth / 100;
    std::fprintf(stderr, "\r[%s%s] %d%%", std::string(std::size_t(done), '#').c_str(),
                 std::string(std::size_t(kWidth - done), ' ').c_str(), std::clamp(percent, 0, 100));
    std::fflush(stderr);
  }

  std::chrono::steady_clock::time_point start_;
  bool shown_ = false;
};

// The values of a pixel in the file's own terms: a second load of the same
// image with NativePixelFormat on, into an ordinary memory buffer (device
// storage would narrow 16-bit gray).
class TNativeLoad {
 public:
  TNativeLoad(const std::string& file, int index, const tintavo::image::TIELimits& limits, bool upright) {
    io_.Buffer()->SetLocation(tintavo::image::ieInMemory);
    io_.Params().Limits = limits;
    io_.SetNativePixelFormat(true);
    io_.Params().SetImageIndex(index);
    io_.Params().SetAdjustOrientation(upright);
    TProgressBar bar(io_);
    io_.LoadFile(file);
    ok_ = !io_.Aborting();
  }
  std::optional<tintavo::image::TNativeValue> At(int x, int y) {
    if (!ok_) return std::nullopt;
    return tintavo::image::NativeValueAt(*io_.Buffer(), io_.Params(), x, y);
  }

 private:
  TImageIO io_;
  bool ok_ = false;
};

// A field's value as JSON. Numbers, flags and texts print as they are;
// enumerations as their number (the failure kind as its name); colours
// stored as blue-green-red triples as [r, g, b] (TColor fields are plain
// 0x00BBGGRR numbers, as the window's colour value shows them); byte blobs
// by their length; a bitmap by its size; a record that lists its fields as
// an object of them.
template <class T>
  requires std::is_arithmetic_v<T>
Json ToJson(T value);
template <class T>
  requires std::is_enum_v<T>
Json ToJson(T value);
Json ToJson(const std::string& text);
Json ToJson(tintavo::image::TIEFailureKind kind);
Json ToJson(const tintavo::image::TRGB& color);
Json ToJson(const tintavo::image::TIEMarker& marker);
Json ToJson(const tintavo::image::TIEDICOMTag& tag);
Json ToJson(const tintavo::image::TIEIPTCInfo& info);
Json ToJson(const tintavo::image::TIEImagingAnnot& annotation);
Json ToJson(const tintavo::image::TIETagsHandler& tags);
Json ToJson(const std::vector<std::uint8_t>& bytes);
Json ToJson(const std::unique_ptr<TIEBitmap>& bitmap);
template <class A, class B>
Json ToJson(const std::pair<A, B>& pair);
template <class T>
Json ToJson(const std::vector<T>& list);
template <class T, std::size_t N>
Json ToJson(const std::array<T, N>& list);
template <tintavo::image::TIOListsFields T>
Json ToJson(const T& record);

template <class T>
  requires std::is_arithmetic_v<T>
Json ToJson(T value) {
  return value;
}
template <class T>
  requires std::is_enum_v<T>
Json ToJson(T value) {
  return static_cast<std::underlying_type_t<T>>(value);
}
Json ToJson(const std::string& text) { return text; }
Json ToJson(tintavo::image::TIEFailureKind kind) { return tintavo::image::FailureKindName(kind); }
Json ToJson(const tintavo::image::TRGB& color) { return {color.r, color.g, color.b}; }
Json ToJson(const tintavo::image::TIEMarker& marker) { return {{"Type", marker.Type}, {"Length", marker.Data.size()}}; }
Json ToJson(const tintavo::image::TIEDICOMTag& tag) {
  return {{"Group", tag.Group}, {"Element", tag.Element}, {"VR", tag.VR}, {"Length", tag.Length},
          {"Bytes", tag.Data.size()}};
}
Json ToJson(const tintavo::image::TIEIPTCInfo& info) {
  return {{"Record", info.Record}, {"DataSet", info.DataSet}, {"Length", info.Data.size()}};
}
Json ToJson(const tintavo::image::TIEImagingAnnot& annotation) { return annotation.Data.size(); }
Json ToJson(const tintavo::image::TIETagsHandler& tags) { return tags.Data.size(); }
Json ToJson(const std::vector<std::uint8_t>& bytes) { return bytes.size(); }
Json ToJson(const std::unique_ptr<TIEBitmap>& bitmap) {
  if (!bitmap) return nullptr;
  return {{"Width", bitmap->Width()}, {"Height", bitmap->Height()}};
}
template <class A, class B>
Json ToJson(const std::pair<A, B>& pair) {
  return {ToJson(pair.first), ToJson(pair.second)};
}
template <class T>
Json ToJson(const std::vector<T>& list) {
  Json out = Json::array();
  for (const T& item : list) out.push_back(ToJson(item));
  return out;
}
template <class T, std::size_t N>
Json ToJson(const std::array<T, N>& list) {
  Json out = Json::array();
  for (const T& item : list) out.push_back(ToJson(item));
  return out;
}
// A record's fields have distinct names: each is appended, not looked up
// along the object first (a search per key made the parameters record's
// hundreds of fields cost more than the rest of a small file's info).
template <tintavo::image::TIOListsFields T>
Json ToJson(const T& record) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  tintavo::image::ForEachField(record, [&](std::string_view name, const auto& value) {
    members.emplace_back(std::string(name), ToJson(value));
  });
  return out;
}

// Members appended in turn from several records: a name set again keeps
// its first place and takes its last value, as setting them one by one
// would have done.
void MergeRepeatedNames(Json::object_t& members) {
  std::vector<std::string_view> names;
  names.reserve(members.size());
  for (const auto& member : members) names.emplace_back(member.first);
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) == names.end()) return;
  Json::object_t merged;
  for (auto& member : members) merged[member.first] = std::move(member.second);
  members = std::move(merged);
}

// The orientation tag as the file stores it. A TIFF's record keeps it after
// the picture is turned; a JPEG's is set to 1 once turned, so its header is
// read again, without turning, to learn it.
int StoredOrientation(const tintavo::image::TIOParamsVals& params, const std::string& file) {
  const int recorded = std::max(params.TiffOrientation, params.ExifOrientation);
  if (recorded > 1 || !params.AdjustOrientation || params.FileType != tintavo::image::ftJPEG) return recorded;
  tintavo::io::TIEWideFileStream stream(file);
  tintavo::image::TIOParamsVals header;
  TIEBitmap none;
  if (!tintavo::io::LoadEmbedded(tintavo::image::ftJPEG, stream, none, header, true)) return recorded;
  return header.ExifOrientation;
}

// The common block and the record's own fields at the top level, what the
// tool knows of the buffer beside them, and under "Group" every field of
// each group the loaded file type fills.
Json InfoJson(TImageIO& io, TIEBitmap& buffer, const std::string& file) {
  auto& p = io.Params();
  Json j = ToJson(p);
  // What the name and the content say, beside the type actually read.
  const std::size_t dot = file.find_last_of('.');
  const auto* byName = dot == std::string::npos || file.find('/', dot) != std::string::npos
                           ? nullptr
                           : tintavo::io::FindByExtension(file.substr(dot));
  j["ExtensionType"] = byName != nullptr ? byName->FileType : 0;
  j["DetectedType"] = tintavo::io::DetectFileFormat(file, false);
  if (const auto* entry = tintavo::io::FindByCode(p.FileType)) j["FormatName"] = entry->FullName;
  j["PixelFormat"] = static_cast<int>(buffer.PixelFormat());
  j["BufferWidth"] = buffer.Width();
  j["BufferHeight"] = buffer.Height();
  j["HasAlpha"] = buffer.HasAlphaPlane();
  j["Aborting"] = io.Aborting();
  j["Orientation"] = StoredOrientation(p, file);
  j["ShownUpright"] = p.AdjustOrientation;
  j["InputProfileBytes"] = p.HasInputProfile() ? Json(p.InputProfile().Raw().size()) : Json(nullptr);
  Json group = Json::object();
  auto& members = group.get_ref<Json::object_t&>();
  p.ForEachGroup([&](const auto& g) {
    using Group = std::decay_t<decltype(g)>;
    if (!tintavo::image::GroupBelongsTo<Group>(p.FileType)) return;
    Json fields = ToJson(g);
    for (auto& field : fields.get_ref<Json::object_t&>()) members.emplace_back(field.first, std::move(field.second));
  });
  MergeRepeatedNames(members);
  j["Group"] = std::move(group);
  return j;
}

// The buffer as 8-bit RGB(A) rows, top row first.
struct RgbaImage {
  int width = 0;
  int height = 0;
  bool alpha = false;
  std::vector<unsigned char> pixels;
};

RgbaImage ToRgba(TIEBitmap& buffer) {
  TIEBitmap copy;
  copy.SetLocation(tintavo::image::ieInMemory);
  copy.Assign(buffer);
  copy.ChangePixelFormat(tintavo::image::ie24RGB);
  RgbaImage out;
  out.width = copy.Width();
  out.height = copy.Height();
  TIEBitmap* alpha = buffer.HasAlphaPlane() ? buffer.AlphaPlane() : nullptr;
  out.alpha = alpha != nullptr;
  const int channels = out.alpha ? 4 : 3;
  out.pixels.resize(std::size_t(out.width) * out.height * channels);
  for (int y = 0; y < out.height; ++y) {
    const unsigned char* row = copy.Scanline(y);
    const unsigned char* a = alpha && y < alpha->Height() ? alpha->Scanline(y) : nullptr;
    const bool oneBit = alpha && alpha->PixelFormat() == tintavo::image::ie1g;
    unsigned char* o = &out.pixels[std::size_t(y) * out.width * channels];
    for (int x = 0; x < out.width; ++x, o += channels) {
      o[0] = row[3 * x + 2], o[1] = row[3 * x + 1], o[2] = row[3 * x];
      if (out.alpha) {
        unsigned char v = 255;
        if (a != nullptr && x < alpha->Width()) v = oneBit ? ((a[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0) : a[x];
        o[3] = v;
      }
    }
  }
  return out;
}

bool WritePam(const RgbaImage& img, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", img.width, img.height,
               img.alpha ? 4 : 3, img.alpha ? "RGB_ALPHA" : "RGB");
  const bool ok = std::fwrite(img.pixels.data(), 1, img.pixels.size(), f) == img.pixels.size();
  return std::fclose(f) == 0 && ok;
}

bool WritePng(const RgbaImage& img, const std::string& path) {
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = static_cast<png_uint_32>(img.width);
  out.height = static_cast<png_uint_32>(img.height);
  out.format = img.alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  const bool ok = png_image_write_to_file(&out, path.c_str(), 0, img.pixels.data(), 0, nullptr) != 0;
  png_image_free(&out);
  return ok;
}

// Every form of a picked colour: sRGB forms from the colour-managed value
// when the picture has a profile, CMYK ink from the stored values.
tintavo::image::TColourForms Forms(TImageIO& io, const tintavo::image::TPickResult& v,
                                   const std::optional<tintavo::image::TNativeValue>& native) {
  const auto r = std::uint8_t(v.R), g = std::uint8_t(v.G), b = std::uint8_t(v.B);
  std::optional<std::array<std::uint8_t, 3>> srgb;
  if (const auto managed = tintavo::image::ToSrgb(io.Params(), r, g, b)) srgb = {managed->R, managed->G, managed->B};
  std::optional<std::array<double, 4>> ink;
  if (native && native->Kind == "CMYK" && native->Values.size() == 4)
    ink = {native->Values[0], native->Values[1], native->Values[2], native->Values[3]};
  return tintavo::image::DescribeColour(&io.Params(), r, g, b, srgb, ink);
}

// Numbers rounded for print: four decimals say more than any reading needs.
double Rounded(double v, double scale = 1e4) { return std::round(v * scale) / scale; }

nlohmann::json SpacesJson(const tintavo::image::TColourForms& f) {
  nlohmann::json j;
  j["HSL"] = {Rounded(f.Hsl.H), Rounded(f.Hsl.S), Rounded(f.Hsl.L)};
  j["HSV"] = {Rounded(f.Hsv.H), Rounded(f.Hsv.S), Rounded(f.Hsv.V)};
  j["Lab"] = f.Lab ? nlohmann::json{Rounded(f.Lab->L), Rounded(f.Lab->A), Rounded(f.Lab->B)} : nlohmann::json(nullptr);
  j["LCh"] = f.Lab ? nlohmann::json{Rounded(f.Lch.L), Rounded(f.Lch.C), Rounded(f.Lch.H)} : nlohmann::json(nullptr);
  j["OKLab"] = {Rounded(f.OkLab.L, 1e6), Rounded(f.OkLab.A, 1e6), Rounded(f.OkLab.B, 1e6)};
  j["OKLCH"] = {Rounded(f.OkLch.L, 1e6), Rounded(f.OkLch.C, 1e6), Rounded(f.OkLch.H)};
  j["CMYK"] = f.Cmyk ? nlohmann::json{Rounded((*f.Cmyk)[0]), Rounded((*f.Cmyk)[1]), Rounded((*f.Cmyk)[2]),
                                      Rounded((*f.Cmyk)[3])}
                     : nlohmann::json(nullptr);
  return j;
}

nlohmann::json CompareJson(const tintavo::image::TColourForms& a, const tintavo::image::TColourForms& b) {
  using namespace tintavo::image;
  nlohmann::json j;
  j["DeltaE2000"] = a.Lab && b.Lab ? nlohmann::json(Rounded(DeltaE2000(*a.Lab, *b.Lab))) : nlohmann::json(nullptr);
  j["DeltaE76"] = a.Lab && b.Lab ? nlohmann::json(Rounded(DeltaE76(*a.Lab, *b.Lab))) : nlohmann::json(nullptr);
  const double ratio = ContrastRatio(RelativeLuminance(a.R, a.G, a.B), RelativeLuminance(b.R, b.G, b.B));
  const TContrastVerdict verdict = JudgeContrast(ratio);
  j["Contrast"] = Rounded(ratio, 100);
  j["AA"] = verdict.AaNormal;
  j["AALarge"] = verdict.AaLarge;
  j["AAA"] = verdict.AaaNormal;
  j["AAALarge"] = verdict.AaaLarge;
  return j;
}

// The region's numbers, as text lines or one JSON object.
void PrintStats(const tintavo::image::TRegionStats& stats, bool json) {
  if (json) {
    Json j;
    j["X"] = stats.Region.X, j["Y"] = stats.Region.Y;
    j["Width"] = stats.Region.Width, j["Height"] = stats.Region.Height;
    j["Count"] = stats.Count;
    j["Kind"] = stats.Kind;
    j["Unit"] = stats.Unit;
    Json channels = Json::array();
    for (const auto& c : stats.Channels)
      channels.push_back({{"Name", c.Name}, {"Mean", c.Mean}, {"Median", c.Median}, {"Min", c.Min}, {"Max", c.Max},
                          {"StdDev", c.StdDev}});
    j["Channels"] = std::move(channels);
    j["AreaMm2"] = stats.AreaMm2 ? Json(*stats.AreaMm2) : Json(nullptr);
    PrintLine(DumpJson(j));
    return;
  }
  char line[256];
  std::snprintf(line, sizeof line, "region %d %d %d %d  count %llu  %s%s%s", stats.Region.X, stats.Region.Y,
                stats.Region.Width, stats.Region.Height, static_cast<unsigned long long>(stats.Count),
                stats.Kind.c_str(), stats.Unit.empty() ? "" : " ", stats.Unit.c_str());
  PrintLine(line);
  for (const auto& c : stats.Channels) {
    std::snprintf(line, sizeof line, "%s  mean %.6g  median %.6g  min %.6g  max %.6g  sd %.6g", c.Name.c_str(), c.Mean,
                  c.Median, c.Min, c.Max, c.StdDev);
    PrintLine(line);
  }
  if (stats.AreaMm2) {
    std::snprintf(line, sizeof line, "area %.6g mm2", *stats.AreaMm2);
    PrintLine(line);
  }
}

// Statistics over a rectangle of the picture in its stored terms: a load
// with NativePixelFormat on into an ordinary memory buffer (a layered
// document counts its picture as drawn).
int Stats(const tintavo::tools::TCommand& c) {
  TImageIO io;
  io.Params().Limits.MaxPixels = c.MaxPixels;
  TIEBitmap& buffer = *io.Buffer();
  buffer.SetLocation(tintavo::image::ieInMemory);
  io.SetNativePixelFormat(true);
  io.Params().SetImageIndex(c.Index);
  io.Params().SetAdjustOrientation(!c.StoredOrientation);
  try {
    TProgressBar bar(io);
    io.LoadFile(c.File);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kExitException;
  }
  if (io.Aborting()) {
    std::fprintf(stderr, "文件加载失败!%s\n", c.File.c_str());
    if (const std::string reason = FailureLine(io.Failure()); !reason.empty()) std::fprintf(stderr, "%s\n", reason.c_str());
    return kExitLoadFailed;
  }
  if (tintavo::io::LoadedTruncated(io.Failure())) std::fprintf(stderr, "%s\n", FailureLine(io.Failure()).c_str());
  const tintavo::image::TRegion region{c.Region.X, c.Region.Y, c.Region.Width, c.Region.Height};
  std::string why;
  const auto stats = tintavo::image::ComputeRegionStats(buffer, io.Params(), region, &why);
  if (!stats) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return kExitUsage;
  }
  PrintStats(*stats, c.StatsJson);
  return kExitOk;
}

// One line per point, all points checked before any is printed.
int Pick(TImageIO& io, TIEBitmap& buffer, const std::string& file, int index, const std::vector<int>& points,
         const tintavo::tools::TPickOptions& options) {
  const auto* device = buffer.DeviceBitmap();
  // As in the window, a layered document is picked from its layers as
  // drawn into the picture.
  const tintavo::image::TCanvasColorAt colorAt = [&](int x, int y) -> std::int32_t {
    return device != nullptr ? device->CanvasPixel(x, y) : -1;
  };
  for (std::size_t i = 0; i + 1 < points.size(); i += 2) {
    if (colorAt(points[i], points[i + 1]) < 0) {
      std::fprintf(stderr, "(%d, %d) lies outside the image\n", points[i], points[i + 1]);
      return kExitUsage;
    }
  }
  std::unique_ptr<TNativeLoad> nativeLoad;
  std::vector<tintavo::image::TColourForms> picked;
  // CMYK ink comes from the stored values too.
  const bool wantNative = options.Native || ((options.Spaces || options.Compare) && io.Params().SamplesPerPixel == 4 &&
                                             io.Params().BitsPerSample == 8);
  if (wantNative && io.Layers().Current() == nullptr)
    nativeLoad = std::make_unique<TNativeLoad>(file, index, io.Params().Limits, io.Params().AdjustOrientation);
  for (std::size_t i = 0; i + 1 < points.size(); i += 2) {
    const int x = points[i], y = points[i + 1];
    const std::int32_t color =
        options.Sample > 1 ? tintavo::image::SampleMean(x, y, options.Sample, colorAt) : colorAt(x, y);
    const auto v = tintavo::image::PickColor(color);
    std::optional<tintavo::image::TNativeValue> native;
    if (nativeLoad) native = nativeLoad->At(x, y);
    if (!options.Format.empty() && !options.Spaces && !options.Compare) {
      using tintavo::image::TPickTextFormat;
      const TPickTextFormat f = options.Format == "hex"   ? TPickTextFormat::Hex
                                : options.Format == "rgb" ? TPickTextFormat::Rgb
                                                          : TPickTextFormat::Decimal;
      std::string text = tintavo::image::PickText(v, f);
      if (native) text += "\t" + native->Text;
      PrintLine(text);
      continue;
    }
    // Keys in sorted order, as the tool has always printed them.
    nlohmann::json j = nlohmann::json::object();
    if (options.Json) j["X"] = x, j["Y"] = y;
    j["Value"] = v.Value, j["R"] = v.R, j["G"] = v.G, j["B"] = v.B, j["H"] = v.H, j["S"] = v.S, j["V"] = v.V;
    if (options.Json) {
      j["Hex"] = tintavo::image::PickText(v, tintavo::image::TPickTextFormat::Hex);
      const auto srgb =
          tintavo::image::ToSrgb(io.Params(), std::uint8_t(v.R), std::uint8_t(v.G), std::uint8_t(v.B));
      j["sRGB"] = srgb ? nlohmann::json::array({srgb->R, srgb->G, srgb->B}) : nlohmann::json(nullptr);
    }
    if (options.Native)
      j["Native"] = native ? nlohmann::json{{"Kind", native->Kind}, {"Values", native->Values}, {"Text", native->Text}}
                           : nlohmann::json(nullptr);
    if (options.Spaces || options.Compare) {
      const auto forms = Forms(io, v, native);
      picked.push_back(forms);
      if (options.Spaces) j["Spaces"] = SpacesJson(forms);
    }
    PrintLine(DumpJson(j));
  }
  if (options.Compare && picked.size() == 2) PrintLine(DumpJson(CompareJson(picked[0], picked[1])));
  return kExitOk;
}

// A thumbnail for file managers: written under a temporary name beside OUT
// and renamed into place, so that OUT never holds a partial picture and a
// failed load leaves nothing behind.
int Thumbnail(TImageIO& io, const tintavo::tools::TCommand& c) {
  try {
    if (!tintavo::tools::LoadForThumbnail(io, c.File, c.ThumbnailSize)) {
      std::fprintf(stderr, "文件加载失败!%s\n", c.File.c_str());
      if (const std::string reason = FailureLine(io.Failure()); !reason.empty()) std::fprintf(stderr, "%s\n", reason.c_str());
      return kExitLoadFailed;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kExitException;
  }
  RgbaImage whole = ToRgba(*io.Buffer());
  tintavo::tools::TPixels source{whole.width, whole.height, whole.alpha ? 4 : 3, std::move(whole.pixels)};
  tintavo::tools::TPixels fitted = tintavo::tools::FitWithin(source, c.ThumbnailSize);
  const RgbaImage out{fitted.Width, fitted.Height, fitted.Channels == 4, std::move(fitted.Data)};
  std::string temporary = c.Out + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    std::fprintf(stderr, "cannot write %s: %s\n", c.Out.c_str(), std::strerror(errno));
    return kExitException;
  }
  ::close(fd);
  if (!WritePng(out, temporary) || std::rename(temporary.c_str(), c.Out.c_str()) != 0) {
    std::remove(temporary.c_str());
    std::fprintf(stderr, "cannot write %s\n", c.Out.c_str());
    return kExitException;
  }
  return kExitOk;
}

int Run(int argc, char** argv) {
  using tintavo::tools::TParsedCommandLine;
  using tintavo::tools::TSubcommand;
  const TParsedCommandLine parsed =
      tintavo::tools::ParseCommandLine(argc, argv, tintavo::image::TIELimits::kDefaultMaxPixels);
  if (parsed.Kind == TParsedCommandLine::TKind::Help) {
    std::fputs(tintavo::tools::HelpText(), stdout);
    return kExitOk;
  }
  if (parsed.Kind == TParsedCommandLine::TKind::Error) {
    std::fprintf(stderr, "%s\nRun with --help for more information.\n", parsed.Error.c_str());
    return kExitUsage;
  }
  const tintavo::tools::TCommand& c = parsed.Command;
  if (c.Subcommand == TSubcommand::Stats) return Stats(c);

  TImageIO io;
  io.Params().Limits.MaxPixels = c.MaxPixels;
  TIEBitmap& buffer = *io.Buffer();
  if (c.Subcommand == TSubcommand::Thumbnail) return Thumbnail(io, c);
  try {
    TProgressBar bar(io);
    if (!Load(io, buffer, c.File, c.Index, !c.StoredOrientation)) {
      if (c.Subcommand == TSubcommand::Info) PrintLine(DumpJson(InfoJson(io, buffer, c.File), 2));
      return kExitLoadFailed;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kExitException;
  }

  if (c.Subcommand == TSubcommand::Info) {
    PrintLine(DumpJson(InfoJson(io, buffer, c.File), 2));
    return kExitOk;
  }
  if (c.Subcommand == TSubcommand::Decode) {
    const RgbaImage img = ToRgba(buffer);
    const bool written =
        c.OutKind == tintavo::tools::TOutputKind::Pam ? WritePam(img, c.Out) : WritePng(img, c.Out);
    if (!written) {
      std::fprintf(stderr, "cannot write %s\n", c.Out.c_str());
      return kExitException;
    }
    return kExitOk;
  }
  return Pick(io, buffer, c.File, c.Index, c.Points, c.Pick);
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
