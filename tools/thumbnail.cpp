#include "tools/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "image/bitmap.h"
#include "image/params.h"
#include "image/settings.h"
#include "io/detect.h"
#include "io/embedded.h"
#include "io/stream.h"

namespace tintavo::tools {
namespace {

int LongerSide(image::TIEBitmap& bitmap) { return std::max(bitmap.Width(), bitmap.Height()); }

bool Load(io::TImageIO& io, const std::string& file) {
  io.LoadFile(file);
  return !io.Aborting();
}

// A JPEG's header: its stored size and, when it carries one, its EXIF
// thumbnail. False when the header cannot be read.
bool ReadJpegHeader(const std::string& file, image::TIOParamsVals& header) {
  try {
    io::TIEWideFileStream stream(file);
    image::TIEBitmap none;
    return io::LoadEmbedded(image::ftJPEG, stream, none, header, true) && header.Width > 0 && header.Height > 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool LoadJpeg(io::TImageIO& io, const std::string& file, int size) {
  image::TIOParamsVals header;
  if (!ReadJpegHeader(file, header)) return Load(io, file);
  // The EXIF thumbnail is stored as the camera held it; one that needs
  // turning is left for the main picture, which the front turns.
  const int orientation = std::max(header.ExifOrientation, header.TiffOrientation);
  if (header.ExifThumbnail && !header.ExifThumbnail->IsEmpty() && LongerSide(*header.ExifThumbnail) >= size &&
      orientation <= 1) {
    io.Buffer()->Assign(*header.ExifThumbnail);
    return true;
  }
  // The smallest DCT scale whose picture still covers the box of `size`
  // around the stored proportions.
  const double longer = std::max(header.Width, header.Height);
  image::TIOParamsVals& params = io.Params();
  params.JpegScale = image::kJpegScaleAuto;
  params.Width = std::max(1, static_cast<int>(std::ceil(size * header.Width / longer)));
  params.Height = std::max(1, static_cast<int>(std::ceil(size * header.Height / longer)));
  return Load(io, file);
}

// The embedded preview of a camera raw, when it has one: read with the
// header, without decoding the sensor data.
int RawPreviewLongerSide(const std::string& file) {
  try {
    io::TIEWideFileStream stream(file);
    image::TIEBitmap none;
    image::TIOParamsVals header;
    header.RawEmbeddedThumbnail = true;
    if (!io::LoadEmbedded(image::ftRAW, stream, none, header, true) || !header.ExifThumbnail) return 0;
    return LongerSide(*header.ExifThumbnail);
  } catch (const std::exception&) {
    return 0;
  }
}

bool LoadRaw(io::TImageIO& io, const std::string& file, int size) {
  image::TIOParamsVals& params = io.Params();
  if (RawPreviewLongerSide(file) >= size) {
    // Through the front, which turns the preview upright as it would the
    // sensor's picture.
    params.RawEmbeddedThumbnail = true;
    if (Load(io, file) && LongerSide(*io.Buffer()) >= size) return true;
    params.RawEmbeddedThumbnail = false;
  }
  params.RawHalfSize = true;
  if (Load(io, file) && LongerSide(*io.Buffer()) >= size) return true;
  params.RawHalfSize = false;
  return Load(io, file);
}

// A metafile is drawn straight at the thumbnail's size: sharper than a
// downscale, and a fraction of the work. The side limit is the pack's
// setting, given back after the load.
bool LoadMetafile(io::TImageIO& io, const std::string& file, int size) {
  int& maxSide = image::GlobalSettings().MetafileMaxSide;
  struct TRestore {
    int& Setting;
    int Saved;
    ~TRestore() { Setting = Saved; }
  } restore{maxSide, maxSide};
  maxSide = std::min(maxSide, size);
  return Load(io, file);
}

bool LoadPsd(io::TImageIO& io, const std::string& file, int size) {
  io.Params().SetWantExifThumbnail(true);
  if (Load(io, file) && LongerSide(*io.Buffer()) >= size) return true;
  io.Params().SetWantExifThumbnail(false);
  return Load(io, file);
}

// Mean of source cells [first, last) along one axis for output cell `i`:
// the cells it covers and how much of each.
struct TSpan {
  int First = 0;
  std::vector<double> Weights;
};

std::vector<TSpan> Spans(int source, int target) {
  std::vector<TSpan> spans(static_cast<std::size_t>(target));
  const double ratio = static_cast<double>(source) / target;
  for (int i = 0; i < target; ++i) {
    const double begin = i * ratio, end = (i + 1) * ratio;
    TSpan& span = spans[static_cast<std::size_t>(i)];
    span.First = static_cast<int>(std::floor(begin));
    const int last = std::min(source, static_cast<int>(std::ceil(end)));
    for (int s = span.First; s < last; ++s)
      span.Weights.push_back((std::min<double>(end, s + 1) - std::max<double>(begin, s)) / ratio);
  }
  return spans;
}

}  // namespace

bool LoadForThumbnail(io::TImageIO& io, const std::string& file, int size) {
  image::TIEBitmap& buffer = *io.Buffer();
  buffer.SetLocation(image::ieTBitmap);
  io.Params().SetImageIndex(0);
  io.Params().SetAdjustOrientation(true);
  switch (io::DetectFileFormat(file, false)) {
    case image::ftJPEG:
      return LoadJpeg(io, file, size);
    case image::ftRAW:
      return LoadRaw(io, file, size);
    case image::ftPSD:
      return LoadPsd(io, file, size);
    case image::ftEMF:
    case image::ftWMF:
      return LoadMetafile(io, file, size);
    default:
      return Load(io, file);
  }
}

TPixels FitWithin(const TPixels& source, int size) {
  const int longer = std::max(source.Width, source.Height);
  if (size <= 0 || longer <= size) return source;
  const double scale = static_cast<double>(size) / longer;
  TPixels out;
  out.Channels = source.Channels;
  out.Width = std::clamp(static_cast<int>(std::lround(source.Width * scale)), 1, size);
  out.Height = std::clamp(static_cast<int>(std::lround(source.Height * scale)), 1, size);
  const int channels = source.Channels;
  const bool alpha = channels == 4;
  // Rows first, into premultiplied doubles; then columns.
  const std::vector<TSpan> columns = Spans(source.Width, out.Width);
  const std::vector<TSpan> rows = Spans(source.Height, out.Height);
  const std::size_t rowValues = static_cast<std::size_t>(out.Width) * channels;
  std::vector<double> narrowed(rowValues * static_cast<std::size_t>(source.Height));
  for (int y = 0; y < source.Height; ++y) {
    const std::uint8_t* in = &source.Data[static_cast<std::size_t>(y) * source.Width * channels];
    double* o = &narrowed[rowValues * static_cast<std::size_t>(y)];
    for (int x = 0; x < out.Width; ++x, o += channels) {
      const TSpan& span = columns[static_cast<std::size_t>(x)];
      for (std::size_t k = 0; k < span.Weights.size(); ++k) {
        const std::uint8_t* p = in + (static_cast<std::size_t>(span.First) + k) * channels;
        const double a = alpha ? p[3] / 255.0 : 1.0;
        for (int c = 0; c < 3; ++c) o[c] += span.Weights[k] * p[c] * a;
        if (alpha) o[3] += span.Weights[k] * p[3];
      }
    }
  }
  out.Data.resize(rowValues * static_cast<std::size_t>(out.Height));
  std::vector<double> sum(static_cast<std::size_t>(channels));
  for (int y = 0; y < out.Height; ++y) {
    const TSpan& span = rows[static_cast<std::size_t>(y)];
    for (int x = 0; x < out.Width; ++x) {
      std::fill(sum.begin(), sum.end(), 0.0);
      for (std::size_t k = 0; k < span.Weights.size(); ++k) {
        const double* p = &narrowed[rowValues * (static_cast<std::size_t>(span.First) + k) +
                                    static_cast<std::size_t>(x) * channels];
        for (int c = 0; c < channels; ++c) sum[static_cast<std::size_t>(c)] += span.Weights[k] * p[c];
      }
      std::uint8_t* o = &out.Data[rowValues * static_cast<std::size_t>(y) + static_cast<std::size_t>(x) * channels];
      const double a = alpha ? sum[3] / 255.0 : 1.0;
      for (int c = 0; c < 3; ++c) {
        const double value = a > 0 ? sum[static_cast<std::size_t>(c)] / a : 0.0;
        o[c] = static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
      }
      if (alpha) o[3] = static_cast<std::uint8_t>(std::clamp(std::lround(sum[3]), 0L, 255L));
    }
  }
  return out;
}

}  // namespace tintavo::tools
