#include "formats/jpeg2000/jpeg2000.h"

#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "formats/jpeg2000/j2k_header.h"
#include "image/limits.h"
#include "image/owned.h"
#include "image/settings.h"

namespace tintavo::formats {
namespace {

using image::TIEFailureKind;

// A flat picture codes into a byte or two per precinct and resolution:
// OpenJPEG's own encoder stores a flat 6000 × 4000 gray picture in 184 bytes
// (130,000 samples a byte), and larger flat pictures do better still, since
// their headers stay the same size. So the file check only throws out
// headers no encoder could have written for the bytes that follow; the
// memory check below is what bounds a hostile header.
constexpr std::int64_t kBestSamplesPerByte = std::int64_t(1) << 20;
// OpenJPEG keeps every decoded component as 32-bit samples and works on a
// tile's worth of 32-bit coefficients beside them.
constexpr std::int64_t kCodecBytesPerSample = 8;
// What OpenJPEG's header pass allocates per tile (coding parameters, about
// 5.5 KB) and per tile and component (about 1.7 KB).
constexpr std::int64_t kTileBytes = 8192;
constexpr std::int64_t kTileComponentBytes = 2048;
// A tile that is in the file has at least its SOT marker segment (12 bytes)
// and SOD.
constexpr std::int64_t kMinTilePartBytes = 14;
// OpenJPEG's read chunk; small files get a buffer of their own size.
constexpr std::int64_t kStreamChunkBytes = OPJ_J2K_STREAM_CHUNK_SIZE;
// Below this many samples the worker threads cost more than they save.
constexpr std::int64_t kThreadedSamples = std::int64_t(1) << 20;

// The colour spaces the pixel loop knows; anything else fails.
enum class ColourSpace { Other, Gray, Rgb, YCbCr, Lab };

// JP2 colour boxes enumerate these spaces; CIELab is converted to RGB.
constexpr std::uint32_t kEnumeratedCIELab = 14;
constexpr std::uint32_t kEnumeratedD65 = 0x00443635;  // "D65"

// Enumerated colour spaces whose samples are neither RGB, gray nor sYCC:
// drawn as RGB they would show wrong colours, so they are refused by name.
const char* RefusedColourSpace(std::uint32_t enumerated) {
  switch (enumerated) {
    case 1:
    case 3:
    case 4:
      return "YCbCr (ITU-R BT.601 variants)";
    case 9:
      return "PhotoYCC";
    case 11:
      return "CMY";
    case 12:
      return "CMYK";
    case 13:
      return "YCCK";
    case 19:
      return "CIEJab";
    case 20:
      return "e-sRGB";
    case 21:
      return "ROMM-RGB";
    case 22:
      return "YPbPr (1125/60)";
    case 23:
      return "YPbPr (1250/50)";
    case 24:
      return "e-sYCC";
    default:
      return nullptr;
  }
}

// OpenJPEG names sRGB, gray, sYCC, e-YCC, CMYK, or nothing at all (bare code
// streams, ICC-described JP2 files). Nothing named counts as RGB with three
// or more components, as gray with one or two (gray plus opacity).
ColourSpace MapColourSpace(OPJ_COLOR_SPACE space, OPJ_UINT32 components) {
  switch (space) {
    case OPJ_CLRSPC_SRGB:
      return ColourSpace::Rgb;
    case OPJ_CLRSPC_GRAY:
      return ColourSpace::Gray;
    case OPJ_CLRSPC_SYCC:
      return ColourSpace::YCbCr;
    case OPJ_CLRSPC_UNKNOWN:
    case OPJ_CLRSPC_UNSPECIFIED:
      return components >= 3 ? ColourSpace::Rgb : ColourSpace::Gray;
    default:
      return ColourSpace::Other;
  }
}

image::TIOJ2000ColorSpace RecordColourSpace(ColourSpace space) {
  switch (space) {
    case ColourSpace::Gray:
      return image::kJ2000ColorGray;
    case ColourSpace::Rgb:
      return image::kJ2000ColorRGB;
    case ColourSpace::YCbCr:
      return image::kJ2000ColorYCbCr;
    case ColourSpace::Lab:
      // The record names no CIELab: the picture is drawn as RGB.
      return image::kJ2000ColorRGB;
    case ColourSpace::Other:
      break;
  }
  return image::kJ2000ColorNone;
}

// The component that carries colour channel `channel`: OpenJPEG puts the
// colour components in channel order (after applying a JP2 channel
// definition box) and marks opacity components, so channel n is the n-th
// component that is not opacity. Without one, the fixed fallback index.
int FindChannel(const opj_image_t& image, int channel, int fallback) {
  int seen = 0;
  for (OPJ_UINT32 i = 0; i < image.numcomps; ++i) {
    if (image.comps[i].alpha != 0) continue;
    if (seen == channel) return static_cast<int>(i);
    ++seen;
  }
  return fallback;
}

struct ChosenComponents {
  ColourSpace Space = ColourSpace::Other;
  int Count = 0;  // 1 for gray, 3 for colour
  int Index[3] = {0, 0, 0};
};

// The colour space a JP2 colour box enumerates, as OpenJPEG names it.
OPJ_COLOR_SPACE EnumeratedSpace(std::uint32_t enumerated) {
  switch (enumerated) {
    case 16:
      return OPJ_CLRSPC_SRGB;
    case 17:
      return OPJ_CLRSPC_GRAY;
    case 18:
      return OPJ_CLRSPC_SYCC;
    case 24:
      return OPJ_CLRSPC_EYCC;
    case 12:
      return OPJ_CLRSPC_CMYK;
    default:
      return OPJ_CLRSPC_UNKNOWN;
  }
}

// OpenJPEG 2.5 names a JP2 file's colour space only once it has decoded it;
// before that the colour box read with the headers stands in.
OPJ_COLOR_SPACE SpaceOf(const opj_image_t& image, const TJ2000Header& header) {
  if ((image.color_space == OPJ_CLRSPC_UNSPECIFIED || image.color_space == OPJ_CLRSPC_UNKNOWN) &&
      header.EnumeratedColourSpace != 0)
    return EnumeratedSpace(header.EnumeratedColourSpace);
  return image.color_space;
}

ChosenComponents ChooseComponents(const opj_image_t& image, OPJ_COLOR_SPACE space, const TJ2000Header& header) {
  ChosenComponents chosen;
  chosen.Space = MapColourSpace(space, image.numcomps);
  // OpenJPEG names no CIELab space; the colour box read with the headers does.
  if (header.EnumeratedColourSpace == kEnumeratedCIELab) chosen.Space = ColourSpace::Lab;
  switch (chosen.Space) {
    case ColourSpace::Gray:
      chosen.Count = 1;
      chosen.Index[0] = FindChannel(image, 0, 0);
      break;
    case ColourSpace::Rgb:
    case ColourSpace::Lab:
      chosen.Count = 3;
      for (int n = 0; n < 3; ++n) chosen.Index[n] = FindChannel(image, n, n);
      break;
    case ColourSpace::YCbCr:
      chosen.Count = 3;
      for (int n = 0; n < 3; ++n) chosen.Index[n] = FindChannel(image, n, 0);
      break;
    case ColourSpace::Other:
      break;
  }
  return chosen;
}

// --- OpenJPEG's stream over ours ---------------------------------------------

// The caller's stream as OpenJPEG sees it: positions count from where the
// file starts; the stream is never closed here. A stream that throws cannot
// let the exception run through OpenJPEG's C frames: it is kept and raised
// again once OpenJPEG has returned.
struct StreamBinding {
  io::TIEStream* Stream = nullptr;
  std::int64_t Origin = 0;
  // OpenJPEG asked for bytes past the end of the file.
  bool HitEnd = false;
  std::exception_ptr Error;
};

OPJ_SIZE_T ReadFn(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* b = static_cast<StreamBinding*>(user);
  std::int64_t got = 0;
  try {
    got = b->Stream->Read(buffer, static_cast<std::int64_t>(count));
  } catch (...) {
    b->Error = std::current_exception();
    got = 0;
  }
  if (got <= 0 && count > 0) b->HitEnd = true;
  return got > 0 ? static_cast<OPJ_SIZE_T>(got) : static_cast<OPJ_SIZE_T>(-1);
}

OPJ_OFF_T SkipFn(OPJ_OFF_T count, void* user) {
  auto* b = static_cast<StreamBinding*>(user);
  try {
    const std::int64_t here = b->Stream->Position();
    if (here + count < b->Origin) return -1;
    b->Stream->SetPosition(here + count);
    return count;
  } catch (...) {
    b->Error = std::current_exception();
    return -1;
  }
}

OPJ_BOOL SeekFn(OPJ_OFF_T position, void* user) {
  auto* b = static_cast<StreamBinding*>(user);
  if (position < 0) return OPJ_FALSE;
  try {
    b->Stream->SetPosition(b->Origin + position);
    return OPJ_TRUE;
  } catch (...) {
    b->Error = std::current_exception();
    return OPJ_FALSE;
  }
}

// OpenJPEG's errors end up in the failure reason; its warnings and progress
// notes are dropped. Nothing reaches the terminal.
void ErrorFn(const char* message, void* user) {
  auto* first = static_cast<std::string*>(user);
  if (!first->empty() || message == nullptr) return;
  *first = message;
  while (!first->empty() && (first->back() == '\n' || first->back() == ' ')) first->pop_back();
}
void QuietFn(const char* /*message*/, void* /*user*/) {}

// RAII owners of OpenJPEG's handles.
using OpjCodec = image::TOwned<opj_codec_t, opj_destroy_codec>;
using OpjStream = image::TOwned<opj_stream_t, opj_stream_destroy>;
using OpjImage = image::TOwned<opj_image_t, opj_image_destroy>;

// --- Checks before OpenJPEG allocates ----------------------------------------

// What OpenJPEG's header pass allocates for its tile tables.
std::int64_t HeaderBytes(const TJ2000Header& h) {
  const std::int64_t perTile = kTileBytes + std::int64_t(h.Components.size()) * kTileComponentBytes;
  return image::BytesOf(h.TileCount, perTile);
}

// What decoding holds at its peak: every component as decoded (a palette
// adds its columns at the size of the largest component) plus OpenJPEG's
// working memory.
std::int64_t DecodeBytes(const TJ2000Header& h) {
  const std::int64_t paletteSamples = image::BytesOf(h.PaletteColumns, h.LargestComponentSamples());
  const std::int64_t samples = std::min<std::int64_t>(INT64_MAX / 2, h.Samples()) +
                               std::min<std::int64_t>(INT64_MAX / 2, paletteSamples);
  return image::BytesOf(samples, kCodecBytesPerSample);
}

// --- Pixels ------------------------------------------------------------------

// The top 8 bits of a p-bit sample: 12-bit samples lose their low 4 bits,
// 1-bit samples become 0 or 128. The sign of a signed component is ignored.
inline std::uint8_t Top8(OPJ_INT32 value, int shift) {
  return static_cast<std::uint8_t>((static_cast<std::uint32_t>(value) << shift) >> 24);
}

// One component as the pixel loop reads it: for every output column the
// sample column, for every output row the sample row, so sub-sampled
// components repeat their samples and offset ones line up on the grid.
struct Plane {
  const OPJ_INT32* Data = nullptr;
  std::size_t Stride = 0;
  int Shift = 24;
  std::vector<std::uint32_t> Columns;
  std::vector<std::uint32_t> Rows;
  // Column x reads sample x: a full-resolution component on the image's
  // grid, the common case, read without the table.
  bool Direct = false;

  const OPJ_INT32* Row(int r) const { return Data + Rows[static_cast<std::size_t>(r)] * Stride; }
};

// Sample index for output position `at` of an area starting at `areaStart`
// on the grid: (at − offset) div step against the component, where offset is
// where the component's first sample sits relative to the area; anything
// outside the component reads its first sample.
std::vector<std::uint32_t> IndexTable(std::uint32_t count, std::uint32_t areaStart, OPJ_UINT32 componentStart,
                                      OPJ_UINT32 step, OPJ_UINT32 size) {
  std::vector<std::uint32_t> table(count);
  const std::int64_t offset = std::int64_t(componentStart) * step - areaStart;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::int64_t index = (std::int64_t(i) - offset) / std::int64_t(step);
    table[i] = index < 0 || index >= std::int64_t(size) ? 0 : static_cast<std::uint32_t>(index);
  }
  return table;
}

bool MakePlane(const opj_image_t& image, int index, std::uint32_t width, std::uint32_t height, Plane& plane) {
  if (index < 0 || static_cast<OPJ_UINT32>(index) >= image.numcomps) return false;
  const opj_image_comp_t& c = image.comps[index];
  if (c.data == nullptr || c.w == 0 || c.h == 0 || c.dx == 0 || c.dy == 0 || c.prec < 1 || c.prec > 32)
    return false;
  plane.Data = c.data;
  plane.Stride = c.w;
  plane.Shift = 32 - static_cast<int>(c.prec);
  plane.Columns = IndexTable(width, image.x0, c.x0, c.dx, c.w);
  plane.Rows = IndexTable(height, image.y0, c.y0, c.dy, c.h);
  plane.Direct = true;
  for (std::uint32_t x = 0; x < width && plane.Direct; ++x) plane.Direct = plane.Columns[x] == x;
  return true;
}

inline std::uint8_t Clamp255(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Reports Trunc(r × StepPercent) after row r (from 0) and stops once a
// progress handler has set Aborting; the rows written so far stay.
bool RowDone(io::TIEProgressRec& progress, int row) {
  if (progress.OnProgress) progress.Report(static_cast<int>(row * progress.StepPercent));
  return !progress.IsAborting();
}

void WriteGray(image::TIEBitmap& bitmap, const Plane& y, int width, int height, io::TIEProgressRec& progress) {
  const bool oneBit = bitmap.PixelFormat() == image::ie1g;
  for (int r = 0; r < height; ++r) {
    const OPJ_INT32* src = y.Row(r);
    std::uint8_t* dst = bitmap.Scanline(r);
    if (oneBit) {
      std::memset(dst, 0, static_cast<std::size_t>(width + 7) / 8);
      for (int x = 0; x < width; ++x)
        if (Top8(src[y.Columns[x]], y.Shift) != 0) dst[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
    } else if (y.Direct) {
      for (int x = 0; x < width; ++x, dst += 3) dst[0] = dst[1] = dst[2] = Top8(src[x], y.Shift);
    } else {
      for (int x = 0; x < width; ++x, dst += 3) dst[0] = dst[1] = dst[2] = Top8(src[y.Columns[x]], y.Shift);
    }
    if (!RowDone(progress, r)) return;
  }
}

void WriteRgb(image::TIEBitmap& bitmap, const Plane (&p)[3], int width, int height, io::TIEProgressRec& progress) {
  const bool direct = p[0].Direct && p[1].Direct && p[2].Direct;
  for (int r = 0; r < height; ++r) {
    const OPJ_INT32* red = p[0].Row(r);
    const OPJ_INT32* green = p[1].Row(r);
    const OPJ_INT32* blue = p[2].Row(r);
    std::uint8_t* dst = bitmap.Scanline(r);
    if (direct) {
      const int rs = p[0].Shift, gs = p[1].Shift, bs = p[2].Shift;
      for (int x = 0; x < width; ++x, dst += 3) {
        dst[0] = Top8(blue[x], bs);
        dst[1] = Top8(green[x], gs);
        dst[2] = Top8(red[x], rs);
      }
    } else {
      for (int x = 0; x < width; ++x, dst += 3) {
        dst[0] = Top8(blue[p[2].Columns[x]], p[2].Shift);
        dst[1] = Top8(green[p[1].Columns[x]], p[1].Shift);
        dst[2] = Top8(red[p[0].Columns[x]], p[0].Shift);
      }
    }
    if (!RowDone(progress, r)) return;
  }
}

void WriteYCbCr(image::TIEBitmap& bitmap, const Plane (&p)[3], int width, int height, io::TIEProgressRec& progress) {
  const TJ2000YCbCrTables& t = J2000YCbCrTables();
  for (int r = 0; r < height; ++r) {
    const OPJ_INT32* ys = p[0].Row(r);
    const OPJ_INT32* cbs = p[1].Row(r);
    const OPJ_INT32* crs = p[2].Row(r);
    std::uint8_t* dst = bitmap.Scanline(r);
    for (int x = 0; x < width; ++x, dst += 3) {
      const int y = Top8(ys[p[0].Columns[x]], p[0].Shift);
      const std::uint8_t cb = Top8(cbs[p[1].Columns[x]], p[1].Shift);
      const std::uint8_t cr = Top8(crs[p[2].Columns[x]], p[2].Shift);
      dst[0] = Clamp255(y + t.BlueFromCb[cb]);
      dst[1] = Clamp255(y + t.GreenFromCb[cb] + t.GreenFromCr[cr]);
      dst[2] = Clamp255(y + t.RedFromCr[cr]);
    }
    if (!RowDone(progress, r)) return;
  }
}

// CIELab samples as 8-bit sRGB. L, a and b come from the samples through
// the colour box's ranges and offsets (by default L 0..100 over the whole
// range, a over 170 and b over 200 units around their offsets), then go to
// XYZ under the box's illuminant (D50 unless it names D65) and to sRGB,
// adapted to sRGB's D65 white with the Bradford transform.
struct LabToRgb {
  double Scale[3] = {};   // units per sample step
  double Offset[3] = {};  // sample value of 0 units
  double White[3] = {};
  const double (*Matrix)[3] = nullptr;

  LabToRgb(const TJ2000Header& header, const int (&precision)[3]) {
    for (int i = 0; i < 3; ++i) {
      const int p = std::clamp(precision[i], 1, 31);
      const double top = std::ldexp(1.0, p) - 1.0;
      double range = 0, offset = 0;
      if (header.LabRangesGiven && header.LabRange[i] != 0) {
        range = header.LabRange[i];
        offset = header.LabOffset[i];
      } else {
        constexpr double kDefaultRange[3] = {100.0, 170.0, 200.0};
        range = kDefaultRange[i];
        offset = i == 0 ? 0.0 : i == 1 ? std::ldexp(1.0, p - 1) : std::ldexp(1.0, p - 2) + std::ldexp(1.0, p - 3);
      }
      Scale[i] = range / top;
      Offset[i] = offset;
    }
    static constexpr double kD50[3] = {0.9642, 1.0, 0.8249};
    static constexpr double kD65[3] = {0.95047, 1.0, 1.08883};
    // XYZ to linear sRGB, for D65 XYZ and for D50 XYZ (Bradford-adapted).
    static constexpr double kFromD65[3][3] = {
        {3.2404542, -1.5371385, -0.4985314}, {-0.9692660, 1.8760108, 0.0415560}, {0.0556434, -0.2040259, 1.0572252}};
    static constexpr double kFromD50[3][3] = {
        {3.1338561, -1.6168667, -0.4906146}, {-0.9787684, 1.9161415, 0.0334540}, {0.0719453, -0.2289914, 1.4052427}};
    const bool d65 = header.LabRangesGiven && header.LabIlluminant == kEnumeratedD65;
    std::copy(std::begin(d65 ? kD65 : kD50), std::end(d65 ? kD65 : kD50), White);
    Matrix = d65 ? kFromD65 : kFromD50;
  }

  static double Inverse(double t) {
    constexpr double kDelta = 6.0 / 29.0;
    return t > kDelta ? t * t * t : 3.0 * kDelta * kDelta * (t - 4.0 / 29.0);
  }
  static std::uint8_t Encode(double linear) {
    const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
  }
  // Blue, green, red of one sample triple.
  void Convert(OPJ_INT32 l, OPJ_INT32 a, OPJ_INT32 b, std::uint8_t* bgr) const {
    const double lightness = (l - Offset[0]) * Scale[0];
    const double fy = (lightness + 16.0) / 116.0;
    const double fx = fy + (a - Offset[1]) * Scale[1] / 500.0;
    const double fz = fy - (b - Offset[2]) * Scale[2] / 200.0;
    const double xyz[3] = {White[0] * Inverse(fx), White[1] * Inverse(fy), White[2] * Inverse(fz)};
    for (int c = 0; c < 3; ++c) {
      const double linear = Matrix[c][0] * xyz[0] + Matrix[c][1] * xyz[1] + Matrix[c][2] * xyz[2];
      bgr[2 - c] = Encode(linear);
    }
  }
};

void WriteLab(image::TIEBitmap& bitmap, const Plane (&p)[3], const LabToRgb& lab, int width, int height,
              io::TIEProgressRec& progress) {
  for (int r = 0; r < height; ++r) {
    const OPJ_INT32* ls = p[0].Row(r);
    const OPJ_INT32* as = p[1].Row(r);
    const OPJ_INT32* bs = p[2].Row(r);
    std::uint8_t* dst = bitmap.Scanline(r);
    for (int x = 0; x < width; ++x, dst += 3)
      lab.Convert(ls[p[0].Columns[x]], as[p[1].Columns[x]], bs[p[2].Columns[x]], dst);
    if (!RowDone(progress, r)) return;
  }
}

// An opacity component into the alpha plane, its top 8 bits as for colour.
void WriteAlpha(image::TIEBitmap& alpha, const Plane& p, int width, int height) {
  for (int r = 0; r < height; ++r) {
    const OPJ_INT32* src = p.Row(r);
    std::uint8_t* dst = alpha.Scanline(r);
    for (int x = 0; x < width; ++x) dst[x] = Top8(src[p.Columns[x]], p.Shift);
  }
}

// The first component the channel definitions mark as opacity (plain or
// premultiplied), or −1. OpenJPEG moves each colour component to the place
// of its channel, but when it has to move one past an opacity component
// that came first it loses the opacity mark; the opacity is then the first
// component no colour channel took.
int OpacityComponent(const opj_image_t& image, const TJ2000Header& header) {
  for (OPJ_UINT32 i = 0; i < image.numcomps; ++i)
    if (image.comps[i].alpha != 0) return static_cast<int>(i);
  if (!header.DefinesOpacity) return -1;
  for (OPJ_UINT32 i = 0; i < image.numcomps; ++i) {
    const bool colour = std::find(header.ColourAssociations.begin(), header.ColourAssociations.end(), i + 1) !=
                        header.ColourAssociations.end();
    if (!colour) return static_cast<int>(i);
  }
  return -1;
}

// --- The read ----------------------------------------------------------------

// One decode over the caller's stream: the headers as read, OpenJPEG's
// handles and the image they produce. OpenJPEG keeps the binding's address
// as its user data, so the record never moves.
struct TOpenJ2000 {
  TOpenJ2000() = default;
  TOpenJ2000(const TOpenJ2000&) = delete;
  TOpenJ2000& operator=(const TOpenJ2000&) = delete;

  TJ2000Header Header;
  StreamBinding Binding;
  // OpenJPEG's first error; declared before the handles, which may still
  // report while they are torn down.
  std::string Message;
  OpjCodec Codec;
  OpjStream Stream;
  OpjImage Image;
  std::int64_t Width = 0;
  std::int64_t Height = 0;

  // Fails the load with OpenJPEG's message behind `stage`; an exception the
  // caller's stream threw is raised again instead.
  void Failed(io::TIEProgressRec& progress, const char* stage) const {
    if (Binding.Error) std::rethrow_exception(Binding.Error);
    std::string text = std::string(stage) + (Message.empty() ? std::string() : ": " + Message);
    // OpenJPEG measures tile parts against the stream's length before it
    // reads them, so a cut file shows in its message as often as in a short read.
    const bool cut = Binding.HitEnd || Message.find("stream length") != std::string::npos ||
                     Message.find("too short") != std::string::npos;
    progress.Fail(cut ? TIEFailureKind::Truncated : TIEFailureKind::InvalidData, std::move(text));
  }

  // Decodes the whole image; false with Aborting set on failure.
  bool Decode(io::TIEProgressRec& progress) {
    if (!opj_decode(Codec.get(), Stream.get(), Image.get()) || !opj_end_decompress(Codec.get(), Stream.get())) {
      Failed(progress, "the JPEG 2000 data cannot be decoded");
      return false;
    }
    if (Binding.Error) std::rethrow_exception(Binding.Error);
    return true;
  }
};

// The signature-checked stream up to OpenJPEG's header: the headers are
// read and sized against the file and the limits first, where the picture
// handed back takes `outputBitsPerPixel` per pixel of the image area. False
// with Aborting set on failure.
bool OpenJ2000(io::TIEStream& stream, const image::TIELimits& limits, io::TIEProgressRec& progress, bool preview,
               int outputBitsPerPixel, TOpenJ2000& j) {
  TJ2000Header& header = j.Header;
  std::string why;
  const TJ2000HeaderStatus status = ReadJ2000Header(stream, header, why);
  if (status != TJ2000HeaderStatus::Ok) {
    progress.Fail(status == TJ2000HeaderStatus::Truncated ? TIEFailureKind::Truncated : TIEFailureKind::InvalidData,
                  why);
    return false;
  }

  const std::int64_t origin = stream.Position();
  const std::int64_t fileBytes = std::max<std::int64_t>(0, stream.Size() - origin);
  // OpenJPEG builds its tile tables while it reads the headers, preview or not.
  if (header.TileCount > fileBytes / kMinTilePartBytes) {
    progress.Fail(TIEFailureKind::OverLimit, "the file is too small for the " + std::to_string(header.TileCount) +
                                                 " tiles it announces");
    return false;
  }
  if (!limits.AllowsCodecMemory(HeaderBytes(header))) {
    progress.Fail(image::TIELimitBreach::CodecMemory);
    return false;
  }
  const std::int64_t width = header.Width();
  const std::int64_t height = header.Height();
  if (width > INT32_MAX || height > INT32_MAX) {
    progress.Fail(image::TIELimitBreach::BufferSide);
    return false;
  }
  if (!preview) {
    const std::int64_t bufferBytes = image::BytesOf(height, image::RowBytesFor(width, outputBitsPerPixel));
    const std::int64_t decodeBytes = DecodeBytes(header);
    if (!image::FileCanBack(header.Samples(), fileBytes, kBestSamplesPerByte)) {
      progress.Fail(image::TIELimitBreach::FileTooSmall);
      return false;
    }
    if (!limits.Allows(width, height, std::min(INT64_MAX - decodeBytes, bufferBytes) + decodeBytes)) {
      progress.Fail(image::TIELimitBreach::Picture);
      return false;
    }
  }

  j.Binding.Stream = &stream;
  j.Binding.Origin = origin;
  j.Codec.reset(opj_create_decompress(header.CodeStream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
  const std::size_t chunk = static_cast<std::size_t>(std::clamp<std::int64_t>(fileBytes, 1, kStreamChunkBytes));
  j.Stream.reset(opj_stream_create(chunk, OPJ_TRUE));
  if (!j.Codec || !j.Stream) {
    progress.Fail(TIEFailureKind::OverLimit, "OpenJPEG could not be set up");
    return false;
  }
  opj_set_error_handler(j.Codec.get(), ErrorFn, &j.Message);
  opj_set_warning_handler(j.Codec.get(), QuietFn, nullptr);
  opj_set_info_handler(j.Codec.get(), QuietFn, nullptr);
  opj_stream_set_user_data(j.Stream.get(), &j.Binding, nullptr);
  opj_stream_set_user_data_length(j.Stream.get(), static_cast<OPJ_UINT64>(fileBytes));
  opj_stream_set_read_function(j.Stream.get(), ReadFn);
  opj_stream_set_skip_function(j.Stream.get(), SkipFn);
  opj_stream_set_seek_function(j.Stream.get(), SeekFn);

  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  // A code stream that ends early fails instead of decoding what it has.
  if (!opj_setup_decoder(j.Codec.get(), &parameters) || !opj_decoder_set_strict_mode(j.Codec.get(), OPJ_TRUE)) {
    progress.Fail(TIEFailureKind::InvalidData, "OpenJPEG refused the decoder settings");
    return false;
  }
  if (!preview && header.Samples() >= kThreadedSamples && opj_has_thread_support())
    opj_codec_set_threads(j.Codec.get(), opj_get_num_cpus());

  opj_image_t* rawImage = nullptr;
  const OPJ_BOOL headerRead = opj_read_header(j.Stream.get(), j.Codec.get(), &rawImage);
  j.Image.reset(rawImage);
  if (!headerRead || !j.Image || j.Image->numcomps == 0 || j.Image->comps == nullptr) {
    j.Failed(progress, "the JPEG 2000 header cannot be read");
    return false;
  }
  const opj_image_t& image = *j.Image;
  if (image.x1 <= image.x0 || image.y1 <= image.y0 || std::int64_t(image.x1) - image.x0 != width ||
      std::int64_t(image.y1) - image.y0 != height) {
    progress.Fail(TIEFailureKind::InvalidData, "OpenJPEG reads another image size than the SIZ marker");
    return false;
  }
  j.Width = width;
  j.Height = height;
  return true;
}

// Everything after the signature test. Returns with Aborting set on failure.
void ReadJ2000(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
               io::TIEProgressRec& progress, bool preview) {
  TOpenJ2000 j;
  if (!OpenJ2000(stream, params.Limits, progress, preview, 24, j)) return;
  const TJ2000Header& header = j.Header;
  const std::int64_t width = j.Width;
  const std::int64_t height = j.Height;
  opj_image_t* image = j.Image.get();

  params.SetImageCount(1);
  if (const char* refused = RefusedColourSpace(header.EnumeratedColourSpace)) {
    progress.Fail(TIEFailureKind::Unsupported, std::string("the ") + refused + " colour space is not decoded");
    return;
  }
  ChosenComponents chosen = ChooseComponents(*image, SpaceOf(*image, header), header);
  if (chosen.Space == ColourSpace::Other) {
    progress.Fail(TIEFailureKind::Unsupported, "colour space other than gray, RGB, YCbCr or CIELab");
    return;
  }
  const int firstIndex = chosen.Index[0] < static_cast<int>(image->numcomps) ? chosen.Index[0] : 0;
  params.BitsPerSample = static_cast<int>(image->comps[firstIndex].prec);
  params.SamplesPerPixel = chosen.Space == ColourSpace::Gray ? 1 : 3;
  params.SetDpiX(image::GlobalSettings().DefaultDpiX);
  params.SetDpiY(image::GlobalSettings().DefaultDpiY);
  params.FreeColorMap();
  params.Width = params.SourceWidth = static_cast<int>(width);
  params.Height = params.SourceHeight = static_cast<int>(height);
  params.J2000CodeStream = header.CodeStream;
  params.J2000ColorSpace = RecordColourSpace(chosen.Space);
  params.J2000ComponentCount = static_cast<int>(image->numcomps);
  if (preview) return;

  if (!j.Decode(progress)) return;

  // A JP2 palette turns one decoded component into several: choose again
  // from what was decoded, and take the precision as decoded.
  chosen = ChooseComponents(*image, SpaceOf(*image, header), header);
  if (chosen.Space == ColourSpace::Other) {
    progress.Fail(TIEFailureKind::Unsupported, "colour space other than gray, RGB, YCbCr or CIELab");
    return;
  }
  // One or two components draw gray whatever the colour space says (the
  // second of two is opacity); with three or more, a gray space draws its
  // first colour component and a colour space its three.
  const bool colour = chosen.Space != ColourSpace::Gray && image->numcomps >= 3;
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  Plane planes[3];
  for (int n = 0; n < (colour ? 3 : 1); ++n) {
    if (!MakePlane(*image, chosen.Index[n], static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), planes[n])) {
      progress.Fail(TIEFailureKind::InvalidData, "OpenJPEG decoded a component without samples");
      return;
    }
  }
  params.BitsPerSample = static_cast<int>(image->comps[chosen.Index[0]].prec);
  params.SamplesPerPixel = chosen.Space == ColourSpace::Gray ? 1 : 3;
  params.J2000ColorSpace = RecordColourSpace(chosen.Space);
  params.J2000ComponentCount = static_cast<int>(image->numcomps);

  const image::TIEPixelKind format =
      params.BitsPerSample == 1 && params.SamplesPerPixel == 1 ? image::ie1g : image::ie24RGB;
  if (!bitmap.Allocate(w, h, format) || bitmap.PixelFormat() != format || bitmap.Width() != w ||
      bitmap.Height() != h) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory for a " + std::to_string(w) + " × " + std::to_string(h) +
                                                 " picture");
    return;
  }
  // An opacity component goes into the alpha plane.
  int opacity = OpacityComponent(*image, header);
  for (int n = 0; n < (colour ? 3 : 1); ++n)
    if (chosen.Index[n] == opacity) opacity = -1;
  Plane opacityPlane;
  image::TIEBitmap* alpha = nullptr;
  if (opacity >= 0) {
    if (!MakePlane(*image, opacity, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), opacityPlane)) {
      progress.Fail(TIEFailureKind::InvalidData, "OpenJPEG decoded a component without samples");
      return;
    }
    alpha = bitmap.AlphaPlane();
    if (alpha == nullptr || alpha->Width() != w || alpha->Height() != h) {
      progress.Fail(TIEFailureKind::OverLimit, "no memory for the alpha plane");
      return;
    }
    alpha->AlphaAllOpaque = false;
  }
  progress.Begin(h);
  if (!colour) {
    WriteGray(bitmap, planes[0], w, h, progress);
  } else if (chosen.Space == ColourSpace::YCbCr) {
    WriteYCbCr(bitmap, planes, w, h, progress);
  } else if (chosen.Space == ColourSpace::Lab) {
    const int precision[3] = {static_cast<int>(image->comps[chosen.Index[0]].prec),
                              static_cast<int>(image->comps[chosen.Index[1]].prec),
                              static_cast<int>(image->comps[chosen.Index[2]].prec)};
    WriteLab(bitmap, planes, LabToRgb(header, precision), w, h, progress);
  } else {
    WriteRgb(bitmap, planes, w, h, progress);
  }
  if (alpha != nullptr && !progress.IsAborting()) WriteAlpha(*alpha, opacityPlane, w, h);
}

TJ2000YCbCrTables BuildTables() {
  // Coefficients in single precision from the weights 0.299, 0.587, 0.114;
  // products rounded to the nearest integer, ties to even.
  const float red = 2.0f - 2.0f * 0.299f;
  const float blue = 2.0f - 2.0f * 0.114f;
  const float greenCr = 0.299f * red / 0.587f;
  const float greenCb = 0.114f * blue / 0.587f;
  TJ2000YCbCrTables t;
  for (int v = 0; v < 256; ++v) {
    const float d = static_cast<float>(v - 128);
    t.RedFromCr[v] = static_cast<int>(std::nearbyint(red * d));
    t.BlueFromCb[v] = static_cast<int>(std::nearbyint(blue * d));
    t.GreenFromCr[v] = -static_cast<int>(std::nearbyint(greenCr * d));
    t.GreenFromCb[v] = -static_cast<int>(std::nearbyint(greenCb * d));
  }
  return t;
}

}  // namespace

const TJ2000YCbCrTables& J2000YCbCrTables() {
  static const TJ2000YCbCrTables tables = BuildTables();
  return tables;
}

void J2000ReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                     io::TIEProgressRec& progress, bool preview) {
  // Anything but the two signatures fails before OpenJPEG is called.
  if (!HasJP2Signature(stream) && !HasJ2KSignature(stream)) {
    progress.Fail(TIEFailureKind::InvalidData, "no JP2 or JPEG 2000 code-stream signature");
    return;
  }
  ReadJ2000(stream, bitmap, params, progress, preview);
}

bool J2000ReadSamples(io::TIEStream& stream, const image::TIELimits& limits, io::TIEProgressRec& progress,
                      bool headerOnly, TJ2000Samples& samples) {
  samples = TJ2000Samples();
  if (!HasJP2Signature(stream) && !HasJ2KSignature(stream)) {
    progress.Fail(TIEFailureKind::InvalidData, "no JP2 or JPEG 2000 code-stream signature");
    return false;
  }
  // The samples handed back take 32 bits each.
  TOpenJ2000 j;
  if (!OpenJ2000(stream, limits, progress, headerOnly, 32, j)) return false;
  // The component a gray picture draws: the first that is not opacity.
  auto describe = [&](const opj_image_t& image) {
    const int index = FindChannel(image, 0, 0);
    samples.Width = static_cast<int>(j.Width);
    samples.Height = static_cast<int>(j.Height);
    samples.Components = static_cast<int>(image.numcomps);
    samples.Component = index;
    samples.Precision = static_cast<int>(image.comps[index].prec);
    samples.Signed = image.comps[index].sgnd != 0;
    return index;
  };
  describe(*j.Image);
  if (headerOnly) return true;
  if (!j.Decode(progress)) return false;

  // A JP2 palette turns one decoded component into several: describe what
  // was decoded.
  const int index = describe(*j.Image);
  Plane plane;
  const auto w = static_cast<std::uint32_t>(j.Width);
  const auto h = static_cast<std::uint32_t>(j.Height);
  if (!MakePlane(*j.Image, index, w, h, plane)) {
    progress.Fail(TIEFailureKind::InvalidData, "OpenJPEG decoded a component without samples");
    return false;
  }
  try {
    samples.Values.resize(std::size_t(w) * h);
  } catch (const std::bad_alloc&) {
    samples = TJ2000Samples();
    progress.Fail(TIEFailureKind::OverLimit, "no memory for the decoded samples");
    return false;
  }
  // Damaged data can leave samples outside what the precision holds; they
  // are clamped, so a caller may rely on the range.
  const int precision = samples.Precision;
  const std::int64_t lowest = samples.Signed ? -(std::int64_t(1) << (precision - 1)) : 0;
  const std::int64_t highest =
      std::min<std::int64_t>(INT32_MAX, (std::int64_t(1) << (samples.Signed ? precision - 1 : precision)) - 1);
  std::int32_t* out = samples.Values.data();
  for (std::uint32_t r = 0; r < h; ++r) {
    const OPJ_INT32* src = plane.Row(static_cast<int>(r));
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::int64_t v = src[plane.Direct ? x : plane.Columns[x]];
      *out++ = static_cast<std::int32_t>(std::clamp(v, lowest, highest));
    }
  }
  return true;
}

bool IsJP2Stream(io::TIEStream& stream) { return HasJP2Signature(stream); }

bool IsJ2KStream(io::TIEStream& stream) { return HasJ2KSignature(stream); }

}  // namespace tintavo::formats
