// tintavo-cli: the loading front without a window, for scripts and for
// running every reader end to end.
//   info FILE [--index N]             the parameters record as JSON
//   decode FILE OUT.png|OUT.pam [--index N]
//   pick FILE X Y [--index N]         what the window shows for that pixel
//   --max-pixels N (before or after the subcommand): the largest picture a
//   load may build.
// Exit status: 0 success, 1 load failed (or gave an empty picture to decode
// or pick), 2 usage, 3 exception.

#include <png.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "image/bitmap.h"
#include "image/params.h"
#include "image/pick.h"
#include "io/detect.h"
#include "io/image_io.h"
#include "io/registry.h"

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

// Loads like the window does: into a device-bitmap buffer, so the pixels are
// the ones the window would show and pick. A failure prints the window's
// message, then the reason on a line of its own.
bool Load(TImageIO& io, TIEBitmap& buffer, const std::string& file, int index) {
  buffer.SetLocation(tintavo::image::ieTBitmap);
  io.Params().SetImageIndex(index);
  io.LoadFile(file);
  if (io.Aborting()) {
    std::cerr << "文件加载失败!" << file << "\n";
    if (const std::string reason = FailureLine(io.Failure()); !reason.empty()) std::cerr << reason << "\n";
    return false;
  }
  return true;
}

using Json = nlohmann::ordered_json;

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
template <tintavo::image::TIOListsFields T>
Json ToJson(const T& record) {
  Json out = Json::object();
  tintavo::image::ForEachField(record, [&](std::string_view name, const auto& value) {
    out[std::string(name)] = ToJson(value);
  });
  return out;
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
  j["InputProfileBytes"] = p.HasInputProfile() ? Json(p.InputProfile().Raw().size()) : Json(nullptr);
  Json group = Json::object();
  p.ForEachGroup([&](const auto& g) {
    using Group = std::decay_t<decltype(g)>;
    if (!tintavo::image::GroupBelongsTo<Group>(p.FileType)) return;
    const Json fields = ToJson(g);
    for (const auto& field : fields.items()) group[field.key()] = field.value();
  });
  j["Group"] = group;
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

int Run(int argc, char** argv) {
  CLI::App app{"Tintavo command-line tool: load an image the way the window does."};
  app.require_subcommand(1);
  // Global options may also follow the subcommand.
  app.fallthrough();
  std::string file, out;
  int index = 0, x = 0, y = 0;
  std::int64_t maxPixels = tintavo::image::TIELimits::kDefaultMaxPixels;
  app.add_option("--max-pixels", maxPixels, "largest picture a load may build, in pixels")
      ->check(CLI::PositiveNumber);

  auto* info = app.add_subcommand("info", "print the parameters record as JSON");
  info->add_option("FILE", file)->required();
  info->add_option("--index", index, "image, page or frame (0 = first)");

  auto* decode = app.add_subcommand("decode", "write the loaded image as PNG or PAM");
  decode->add_option("FILE", file)->required();
  decode->add_option("OUT", out, "OUT.png or OUT.pam")->required();
  decode->add_option("--index", index, "image, page or frame (0 = first)");

  auto* pick = app.add_subcommand("pick", "print what the window shows for one pixel");
  pick->add_option("FILE", file)->required();
  pick->add_option("X", x)->required();
  pick->add_option("Y", y)->required();
  pick->add_option("--index", index, "image, page or frame (0 = first)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (decode->parsed()) {
    const std::string lower = out.size() >= 4 ? out.substr(out.size() - 4) : "";
    if (lower != ".png" && lower != ".pam" && lower != ".PNG" && lower != ".PAM") {
      std::cerr << "OUT must end in .png or .pam\n";
      return kExitUsage;
    }
  }

  TImageIO io;
  io.Params().Limits.MaxPixels = maxPixels;
  TIEBitmap& buffer = *io.Buffer();
  try {
    if (!Load(io, buffer, file, index)) {
      if (info->parsed()) std::cout << InfoJson(io, buffer, file).dump(2) << "\n";
      return kExitLoadFailed;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return kExitException;
  }

  if (info->parsed()) {
    std::cout << InfoJson(io, buffer, file).dump(2) << "\n";
    return kExitOk;
  }
  // A reader may succeed without a picture (an icon index beyond the
  // entries): there is nothing to write or pick, and that is a failed load.
  if (buffer.Width() <= 0 || buffer.Height() <= 0) {
    std::cerr << file << ": the load gave an empty picture (" << buffer.Width() << " x " << buffer.Height() << ")";
    if (index > 0) std::cerr << "; --index " << index << " may lie beyond the file's images";
    std::cerr << "\n";
    return kExitLoadFailed;
  }
  if (decode->parsed()) {
    const RgbaImage img = ToRgba(buffer);
    const bool pam = out.size() >= 4 && (out.substr(out.size() - 4) == ".pam" || out.substr(out.size() - 4) == ".PAM");
    if (!(pam ? WritePam(img, out) : WritePng(img, out))) {
      std::cerr << "cannot write " << out << "\n";
      return kExitException;
    }
  } else if (pick->parsed()) {
    const auto* device = buffer.DeviceBitmap();
    std::int32_t color = device ? device->CanvasPixel(x, y) : -1;
    // As in the window, a layered document is picked from its current layer.
    if (auto* layer = io.Layers().Current(); layer != nullptr && color >= 0) {
      const int lx = x - layer->PosX, ly = y - layer->PosY;
      color = lx < 0 || ly < 0 || lx >= layer->Bitmap->Width() || ly >= layer->Bitmap->Height()
                  ? -1
                  : static_cast<std::int32_t>(layer->Bitmap->GetPixelColor(lx, ly));
    }
    if (color < 0) {
      std::cerr << "(" << x << ", " << y << ") lies outside the image\n";
      return kExitUsage;
    }
    const auto v = tintavo::image::PickColor(color);
    nlohmann::json j{{"Value", v.Value}, {"R", v.R}, {"G", v.G}, {"B", v.B},
                     {"H", v.H},         {"S", v.S}, {"V", v.V}};
    std::cout << j.dump() << "\n";
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
