#include "formats/psd/psd_channels.h"

#include <string>

#include "io/truncation.h"

namespace tintavo::formats::psd_detail {

PsdLayout LayoutFor(int depth, int mode) {
  PsdLayout l;
  l.Depth = depth;
  l.Mode = mode;
  if (depth == 8) {
    switch (mode) {
      case kModeGray:
      case kModeMultichannel:
      case kModeDuotone:
        l.Format = image::ie8g, l.ColorChannels = 1;
        break;
      case kModeIndexed:
        // An extra channel that the document marks as its transparency is
        // the alpha, like in the other modes; the transparent index is
        // applied on top.
        l.Format = image::ie8p, l.ColorChannels = 1;
        break;
      case kModeRGB:
        l.Format = image::ie24RGB, l.ColorChannels = 3;
        break;
      case kModeCMYK:
        l.Format = image::ieCMYK, l.ColorChannels = 4;
        break;
      case kModeLab:
        l.Format = image::ieCIELab, l.ColorChannels = 3;
        break;
      default:
        break;
    }
  } else if (depth == 16) {
    switch (mode) {
      case kModeGray:
      case kModeMultichannel:
      case kModeDuotone:
        l.Format = image::ie16gray, l.ColorChannels = 1;
        break;
      case kModeRGB:
        l.Format = image::ieRGB48, l.ColorChannels = 3;
        break;
      case kModeCMYK:
        l.Format = image::ieCMYK, l.ColorChannels = 4;
        break;
      case kModeLab:
        l.Format = image::ieCIELab, l.ColorChannels = 3;
        break;
      default:
        break;
    }
  } else if (depth == 32) {
    // Floating-point documents come in gray and RGB; their 0.0 to 1.0
    // samples are brought to 8 bits as the rows arrive.
    if (mode == kModeGray) l.Format = image::ie8g, l.ColorChannels = 1;
    if (mode == kModeRGB) l.Format = image::ie24RGB, l.ColorChannels = 3;
  } else if (depth == 1 && mode == kModeBitmap) {
    l.Format = image::ie1g, l.ColorChannels = 1, l.AlphaSlot = false;
  }
  return l;
}

// Buffer bytes of a width × height picture of the layout, alpha plane included.
std::int64_t BufferBytesFor(const PsdLayout& l, std::int64_t width, std::int64_t height, bool alpha) {
  const std::int64_t pixels = image::BytesOf(height, image::RowBytesFor(width, image::PixelKindBits(l.Format)));
  const std::int64_t alphaBytes = alpha ? image::BytesOf(height, image::RowBytesFor(width, 8)) : 0;
  // Both saturate at INT64_MAX for forged sizes; so does their sum.
  return pixels > INT64_MAX - alphaBytes ? INT64_MAX : pixels + alphaBytes;
}

void ChannelSink::PutRow(int y, const std::uint8_t* src, int width) const {
  if (What == kSkip || Target == nullptr) return;
  const bool wide = Layout.Depth == 16;
  const bool floats = Layout.Depth == 32;
  if (What == kAlpha || What == kGray) {
    TIEBitmap* plane = What == kAlpha ? Target->AlphaPlane() : Target;
    if (plane == nullptr) return;
    std::uint8_t* dst = plane->Scanline(y);
    if (floats) {
      for (int x = 0; x < width; ++x) dst[x] = FloatSampleTo8(src + 4 * x);
    } else if (wide) {
      for (int x = 0; x < width; ++x) dst[x] = src[2 * x];
    } else {
      std::memcpy(dst, src, std::size_t(width));
    }
    return;
  }
  std::uint8_t* dst = Target->Scanline(y);
  switch (Layout.Format) {
    case image::ie8g:
    case image::ie8p:
      if (floats) {
        for (int x = 0; x < width; ++x) dst[x] = FloatSampleTo8(src + 4 * x);
      } else {
        std::memcpy(dst, src, std::size_t(width));
      }
      break;
    case image::ie1g: {
      // PSD's set bit is black; the buffer's set bit is white.
      const int bytes = (width + 7) / 8;
      for (int i = 0; i < bytes; ++i) dst[i] = static_cast<std::uint8_t>(~src[i]);
      if (width % 8 != 0) dst[bytes - 1] &= static_cast<std::uint8_t>(0xFF00 >> (width % 8));
      break;
    }
    case image::ie24RGB: {
      // Blue, green, red in the buffer.
      std::uint8_t* d = dst + (2 - Index);
      if (floats) {
        for (int x = 0; x < width; ++x) d[3 * x] = FloatSampleTo8(src + 4 * x);
      } else {
        for (int x = 0; x < width; ++x) d[3 * x] = src[x];
      }
      break;
    }
    case image::ieCMYK: {
      // Both store ink inverted (255 is no ink), so the bytes go as they are.
      std::uint8_t* d = dst + Index;
      if (wide) {
        for (int x = 0; x < width; ++x) d[4 * x] = src[2 * x];
      } else {
        for (int x = 0; x < width; ++x) d[4 * x] = src[x];
      }
      break;
    }
    case image::ieCIELab: {
      // a and b are stored with 128 for zero; the buffer holds them signed.
      const int bias = Index == 0 ? 0 : 128;
      const int step = wide ? 2 : 1;
      std::uint8_t* d = dst + Index;
      for (int x = 0; x < width; ++x) d[3 * x] = static_cast<std::uint8_t>(src[step * x] - bias);
      break;
    }
    case image::ie16gray:
      // Big-endian words in the file, the host's little-endian in the buffer.
      for (int x = 0; x < width; ++x) dst[2 * x] = src[2 * x + 1], dst[2 * x + 1] = src[2 * x];
      break;
    case image::ieRGB48: {
      std::uint8_t* d = dst + 2 * Index;
      for (int x = 0; x < width; ++x) d[6 * x] = src[2 * x + 1], d[6 * x + 1] = src[2 * x];
      break;
    }
    default:
      break;
  }
}

// Red, green and blue rows into blue, green, red pixels, eight pixels (three
// 64-bit words, little-endian) at a time.
void InterleaveBgr(std::uint8_t* dst, const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b, int width) {
  int x = 0;
  for (; x + 8 <= width; x += 8, dst += 24) {
    std::uint64_t rr, gg, bb;
    std::memcpy(&rr, r + x, 8);
    std::memcpy(&gg, g + x, 8);
    std::memcpy(&bb, b + x, 8);
    auto at = [](std::uint64_t v, int i) { return (v >> (8 * i)) & 0xFF; };
    const std::uint64_t w0 = at(bb, 0) | at(gg, 0) << 8 | at(rr, 0) << 16 | at(bb, 1) << 24 | at(gg, 1) << 32 |
                             at(rr, 1) << 40 | at(bb, 2) << 48 | at(gg, 2) << 56;
    const std::uint64_t w1 = at(rr, 2) | at(bb, 3) << 8 | at(gg, 3) << 16 | at(rr, 3) << 24 | at(bb, 4) << 32 |
                             at(gg, 4) << 40 | at(rr, 4) << 48 | at(bb, 5) << 56;
    const std::uint64_t w2 = at(gg, 5) | at(rr, 5) << 8 | at(bb, 6) << 16 | at(gg, 6) << 24 | at(rr, 6) << 32 |
                             at(bb, 7) << 40 | at(gg, 7) << 48 | at(rr, 7) << 56;
    std::memcpy(dst, &w0, 8);
    std::memcpy(dst + 8, &w1, 8);
    std::memcpy(dst + 16, &w2, 8);
  }
  for (; x < width; ++x, dst += 3) {
    dst[0] = b[x];
    dst[1] = g[x];
    dst[2] = r[x];
  }
}

// The plane's bytes in the stream (for skipping it).
std::int64_t PlaneBytes(const PlaneSource& p) {
  if (!p.PackBits) return image::BytesOf(p.Rows, p.RowBytes);
  std::int64_t total = 0;
  for (std::uint16_t c : p.Counts) total += c;
  return total;
}

// Decodes a plane row by row into a sink.
int DecodePlaneInto(TIEStream& stream, const PlaneSource& p, const ChannelSink& sink, int width, PlaneBuffers& work,
                    const TIEProgressRec& progress) {
  work.Row.resize(static_cast<std::size_t>(p.RowBytes));
  return DecodePlane(
      stream, p, [&](int) { return work.Row.data(); },
      [&](int y, const std::uint8_t* row) { sink.PutRow(y, row, width); }, work, progress);
}

// Reads n big-endian row counts; false when the stream ends first.
bool ReadRowCounts(TIEStream& stream, std::int64_t n, std::int64_t end, std::vector<std::uint16_t>& counts) {
  if (n < 0 || end - stream.Position() < 2 * n) return false;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(2 * n));
  if (!raw.empty() && stream.Read(raw.data(), 2 * n) != 2 * n) return false;
  counts.resize(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < counts.size(); ++i)
    counts[i] = static_cast<std::uint16_t>((raw[2 * i] << 8) | raw[2 * i + 1]);
  return true;
}

// Moves the stream to `target`, never past `end`. False when it had to stop short.
bool SeekWithin(TIEStream& stream, std::int64_t target, std::int64_t end) {
  stream.SetPosition(std::min(target, end));
  return target <= end;
}

void SetPalette(TIEBitmap& bitmap, const std::vector<std::uint8_t>& palette) {
  for (int i = 0; i < kPsdPaletteEntries; ++i) {
    if (palette.size() == kPsdPaletteBytes) {
      bitmap.SetPaletteEntry(i, image::MakeColor(palette[i], palette[i + kPsdPaletteEntries],
                                                 palette[i + 2 * kPsdPaletteEntries]));
    } else {
      // Without a palette the indices are shown as gray levels.
      const auto v = static_cast<std::uint8_t>(i);
      bitmap.SetPaletteEntry(i, image::MakeColor(v, v, v));
    }
  }
}

namespace {

// The merged image is decoded in bands of about this many bytes per channel.
constexpr std::int64_t kBandBytes = std::int64_t(1) << 18;
// What the rows a cut file never reached show: the white of an empty canvas.
constexpr image::TColor kMissingRowsBackground = 0xFFFFFF;

// Alpha 0 exactly where the index is the transparent one.
void ApplyTransparentIndex(TIEBitmap& bitmap, int transparentIndex) {
  TIEBitmap* alpha = bitmap.AlphaPlane();
  if (alpha == nullptr) return;
  for (int y = 0; y < bitmap.Height(); ++y) {
    const std::uint8_t* index = bitmap.Scanline(y);
    std::uint8_t* a = alpha->Scanline(y);
    for (int x = 0; x < bitmap.Width(); ++x)
      if (index[x] == transparentIndex) a[x] = 0;
  }
}

}  // namespace

void DecodeMerged(ReadState& st, TIEStream& stream, TIEBitmap& target, const PsdHeader& h,
                  const std::vector<std::uint8_t>& palette, int transparentIndex, bool mergedTransparency) {
  const PsdLayout& l = st.Layout;
  TIEProgressRec& progress = st.Progress;
  if (l.Format == image::ieEmpty) {
    progress.Fail(TIEFailureKind::Unsupported,
                  "depth " + std::to_string(h.Depth) + " in colour mode " + std::to_string(h.Mode) + " is not decoded");
    return;
  }
  if (h.Channels < l.ColorChannels) {
    progress.Fail(TIEFailureKind::InvalidData, std::to_string(h.Channels) + " channels cannot hold colour mode " +
                                                    std::to_string(h.Mode));
    return;
  }
  if (st.FileEnd - stream.Position() < 2) {
    progress.Fail(TIEFailureKind::Truncated, "the file ends before the image data");
    return;
  }
  const std::uint16_t compression = stream.ReadU16BE();
  if (compression != kCompressionRaw && compression != kCompressionPackBits) {
    progress.Fail(TIEFailureKind::Unsupported, "image data compression " + std::to_string(compression) +
                                                   " (ZIP) is not supported");
    return;
  }
  const std::int64_t width = h.Width, height = h.Height;
  const bool alphaChannel = l.AlphaSlot && mergedTransparency && h.Channels > l.ColorChannels;
  const bool alpha = alphaChannel || (l.Format == image::ie8p && transparentIndex >= 0);
  if (!st.Params.Limits.Allows(width, height, BufferBytesFor(l, width, height, alpha))) {
    progress.Fail(image::TIELimitBreach::Picture);
    return;
  }
  const std::int64_t rowBytes = StoredRowBytes(width, l.Depth);
  std::vector<std::uint16_t> counts;
  if (compression == kCompressionPackBits) {
    if (!ReadRowCounts(stream, std::int64_t(h.Channels) * height, st.FileEnd, counts)) {
      progress.Fail(TIEFailureKind::Truncated, "the file ends inside the row table");
      return;
    }
    if (!image::FileCanBack(width * height, st.FileEnd - stream.Position(), BestPixelsPerByte(l.Depth))) {
      progress.Fail(image::TIELimitBreach::FileTooSmall);
      return;
    }
  } else if (!image::PlainFileCanBack(rowBytes, height, st.FileEnd - stream.Position())) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return;
  }
  if (!target.Allocate(static_cast<int>(width), static_cast<int>(height), l.Format)) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory for a " + std::to_string(width) + " × " +
                                                 std::to_string(height) + " picture");
    return;
  }
  if (l.Format == image::ie8p) SetPalette(target, palette);
  if (alpha) target.AlphaPlane();

  // The channels are stored one after the other. They are decoded in bands
  // of rows, each channel from its own place in the file, and each band is
  // put into the buffer row by row while those rows are still in the cache.
  struct MergedPlane {
    ChannelSink Sink;
    PlaneSource Source;
    int Channel = 0;
    std::int64_t Offset = 0;
    bool Ended = false;
  };
  const int w = static_cast<int>(width), rows = static_cast<int>(height);
  std::vector<MergedPlane> planes;
  std::int64_t offset = stream.Position();
  for (int c = 0; c < h.Channels; ++c) {
    MergedPlane plane;
    plane.Channel = c;
    plane.Offset = offset;
    plane.Sink.Layout = l;
    plane.Sink.Target = &target;
    if (c < l.ColorChannels) {
      plane.Sink.What = ChannelSink::kColor, plane.Sink.Index = c;
    } else if (alphaChannel && c == l.ColorChannels) {
      plane.Sink.What = ChannelSink::kAlpha;
    }
    plane.Source.Rows = rows;
    plane.Source.RowBytes = rowBytes;
    plane.Source.End = st.FileEnd;
    if (!counts.empty()) {
      plane.Source.PackBits = true;
      plane.Source.Counts =
          std::span<const std::uint16_t>(counts).subspan(std::size_t(c) * std::size_t(rows), std::size_t(rows));
    }
    offset += PlaneBytes(plane.Source);
    if (plane.Sink.What != ChannelSink::kSkip) planes.push_back(plane);
  }

  // 8-bit red, green and blue go into the buffer's pixels in one pass.
  const bool rgb = l.Format == image::ie24RGB && l.Depth == 8 && planes.size() >= 3 && planes[0].Channel == 0 &&
                   planes[1].Channel == 1 && planes[2].Channel == 2;
  const int bandRows = static_cast<int>(std::clamp<std::int64_t>(kBandBytes / rowBytes, 1, rows));
  const auto bandBytes = static_cast<std::size_t>(bandRows * rowBytes);
  std::vector<std::vector<std::uint8_t>> bands(planes.size(), std::vector<std::uint8_t>(bandBytes));
  int shortRow = rows, shortChannel = 0;
  for (int y0 = 0; y0 < rows; y0 += bandRows) {
    const int n = std::min(bandRows, rows - y0);
    for (std::size_t i = 0; i < planes.size(); ++i) {
      MergedPlane& plane = planes[i];
      std::uint8_t* band = bands[i].data();
      int got = 0;
      if (!plane.Ended) {
        stream.SetPosition(std::min(plane.Offset, st.FileEnd));
        PlaneSource part = plane.Source;
        part.Rows = n;
        if (part.PackBits) part.Counts = plane.Source.Counts.subspan(std::size_t(y0), std::size_t(n));
        got = DecodePlane(
            stream, part, [&](int y) { return band + std::size_t(y) * std::size_t(rowBytes); },
            [](int, const std::uint8_t*) {}, st.Work, progress);
        if (progress.IsAborting()) return;
        plane.Offset = stream.Position();
        if (got < n) {
          plane.Ended = true;
          if (y0 + got < shortRow) shortRow = y0 + got, shortChannel = plane.Channel;
        }
      }
      // Rows the file does not hold stay zero.
      std::memset(band + std::size_t(got) * std::size_t(rowBytes), 0, std::size_t(n - got) * std::size_t(rowBytes));
    }
    for (int r = 0; r < n; ++r) {
      const std::size_t at = std::size_t(r) * std::size_t(rowBytes);
      std::size_t i = 0;
      if (rgb) {
        InterleaveBgr(target.Scanline(y0 + r), bands[0].data() + at, bands[1].data() + at, bands[2].data() + at, w);
        i = 3;
      }
      for (; i < planes.size(); ++i) planes[i].Sink.PutRow(y0 + r, bands[i].data() + at, w);
    }
  }
  if (l.Format == image::ie8p && transparentIndex >= 0) ApplyTransparentIndex(target, transparentIndex);
  if (shortRow < rows) {
    // The channels are stored one after the other, so a cut file leaves the
    // rows from the first one a channel misses without all their colours:
    // those rows show the background, opaque.
    io::FillMissingRows(target, shortRow, kMissingRowsBackground);
    if (target.HasAlphaPlane()) {
      TIEBitmap& alphaPlane = *target.AlphaPlane();
      for (int y = shortRow; y < rows; ++y) std::memset(alphaPlane.Scanline(y), 255, std::size_t(w));
    }
    io::ReportTruncated(progress, io::EndsAtRowText(shortRow, rows) + " in channel " + std::to_string(shortChannel));
  } else if (offset > st.FileEnd) {
    // Only a channel that is not shown is cut: every row is there.
    io::ReportTruncated(progress, "the file ends inside the image data");
  }
}

}  // namespace tintavo::formats::psd_detail
