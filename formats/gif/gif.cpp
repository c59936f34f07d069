#include "formats/gif/gif.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/limits.h"
#include "image/owned.h"
#include "image/settings.h"
#include "io/byte_reader.h"
#include "io/errors.h"

namespace tintavo::formats {
namespace {

using image::TIEBitmap;
using image::TIEMask;
using image::TIOParamsVals;
using image::TRGB;

constexpr std::uint8_t kExtensionIntroducer = 0x21;  // "!"
constexpr std::uint8_t kImageIntroducer = 0x2C;      // ","
constexpr std::uint8_t kTrailer = 0x3B;              // ";"
constexpr std::uint8_t kGraphicControlLabel = 0xF9;
constexpr std::uint8_t kCommentLabel = 0xFE;

constexpr int kHeaderSize = 13;
constexpr int kDescriptorSize = 9;
// Size byte, packed byte, delay (2), transparent index, terminator.
constexpr int kGraphicControlSize = 6;
constexpr int kSignatureSize = 3;
constexpr int kVersionSize = 6;
constexpr std::int64_t kProbeMinimumSize = 14;

constexpr std::uint8_t kGlobalTableFlag = 0x80;
constexpr std::uint8_t kLocalTableFlag = 0x80;
constexpr std::uint8_t kInterlacedFlag = 0x40;
constexpr std::uint8_t kTableSizeMask = 0x07;
constexpr std::uint8_t kTransparentFlag = 0x01;

// A colour image this wide or tall needs at least this much data after the
// descriptor to be worth allocating.
constexpr int kHugeSide = 65000;
constexpr std::int64_t kHugeSideMinimumData = 2000;

// LZW at its best: a 12-bit code stands for a string of up to 4,091
// indices (one per table entry above the clear and end codes of a 2-bit
// code size, plus one), about 2,727 pixels per byte; counted up to 4096
// pixels per 1.5 bytes.
constexpr std::int64_t kLzwBestPixelsPerByte = 4096 * 2 / 3;

// A frame's data may end early (an end code, or the file) and leave the rest
// of the frame at index 0, so a frame needs the sparse share of file behind
// it, or the share its coded data could fill at LZW's best.
bool FileBacksFrame(std::int64_t pixels, std::int64_t dataBytes) {
  return pixels > 0 && (image::SparseFileCanBack(pixels, dataBytes) ||
                        image::FileCanBack(pixels, dataBytes, kLzwBestPixelsPerByte));
}

// The index buffer, the optional transparency mask and the frame's own
// buffer (24-bit rows, or 8-bit and 1-bit ones that are smaller).
std::int64_t FrameBufferBytes(std::int64_t width, std::int64_t height) {
  return image::BytesOf(height, width) * 2 + image::BytesOf(height, image::RowBytesFor(width, 24));
}

// A colour table padded to 256 entries: indices beyond the file's table read
// black instead of reading outside it.
struct ColorTable {
  std::array<TRGB, 256> Entries{};
  int Bits = 1;  // the table holds 2^Bits entries
  int Count() const { return 1 << Bits; }
};

bool ReadByte(io::TIEStream& stream, std::uint8_t& value) { return stream.Read(&value, 1) == 1; }

// The file stores red, green, blue; tables are kept blue, green, red.
void ReadColorTable(io::TIEStream& stream, ColorTable& table, int bits) {
  table.Bits = bits;
  table.Entries.fill(TRGB{});
  std::array<std::uint8_t, 256 * 3> rgb{};
  io::ReadZeroFilled(stream, rgb.data(), std::int64_t(table.Count()) * 3);
  for (int i = 0; i < table.Count(); ++i) table.Entries[i] = TRGB{rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i]};
}

void SkipSubBlocks(io::TIEStream& stream) {
  std::uint8_t length = 0;
  while (ReadByte(stream, length) && length != 0) stream.Seek(length, io::TSeekOrigin::Current);
}

// Image data: the minimum-code-size byte, then the sub-blocks.
void SkipImageData(io::TIEStream& stream) {
  std::uint8_t minCodeSize = 0;
  if (ReadByte(stream, minCodeSize)) SkipSubBlocks(stream);
}

// Every sub-block of a comment is one text, up to its first zero byte.
void ReadComments(io::TIEStream& stream, std::vector<std::string>& comments) {
  std::uint8_t length = 0;
  std::array<char, 255> text{};
  while (ReadByte(stream, length) && length != 0) {
    const std::int64_t got = std::max<std::int64_t>(stream.Read(text.data(), length), 0);
    const auto end = std::find(text.begin(), text.begin() + got, '\0');
    if (end != text.begin()) comments.emplace_back(text.begin(), end);
    if (got < length) break;
  }
}

struct GifHeader {
  std::string Version;
  int ScreenWidth = 0;
  int ScreenHeight = 0;
  bool HasGlobalTable = false;
  int BackgroundIndex = 0;
  int Aspect = 0;
};

// The 13-byte header and the global table (all black when absent). False when
// the stream does not start with "GIF".
bool ReadHeader(io::TIEStream& stream, GifHeader& header, ColorTable& global) {
  std::array<std::uint8_t, kHeaderSize> h{};
  if (stream.Read(h.data(), kHeaderSize) != kHeaderSize) return false;
  if (std::memcmp(h.data(), "GIF", kSignatureSize) != 0) return false;
  header.Version.assign(reinterpret_cast<const char*>(h.data()), kVersionSize);
  header.ScreenWidth = io::U16LEAt(h, 6);
  header.ScreenHeight = io::U16LEAt(h, 8);
  header.HasGlobalTable = (h[10] & kGlobalTableFlag) != 0;
  header.BackgroundIndex = h[11];
  header.Aspect = h[12];
  const int bits = (h[10] & kTableSizeMask) + 1;
  if (header.HasGlobalTable) {
    ReadColorTable(stream, global, bits);
  } else {
    global.Entries.fill(TRGB{});
    global.Bits = bits;
  }
  return true;
}

// Reads a block introducer. False at the end of the blocks: no byte left, or
// the byte is the file's last (a last byte never starts a block).
bool ReadIntroducer(io::TIEStream& stream, std::uint8_t& introducer) {
  if (!ReadByte(stream, introducer)) return false;
  return stream.Position() < stream.Size();
}

struct GraphicControl {
  int Disposal = 0;
  int Delay = 0;
  bool Transparent = false;
  int TransparentIndex = 0;
};

struct ImageDescriptor {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  bool HasLocalTable = false;
  bool Interlaced = false;
  int LocalBits = 1;
};

ImageDescriptor ReadDescriptor(io::TIEStream& stream) {
  std::array<std::uint8_t, kDescriptorSize> d{};
  io::ReadZeroFilled(stream, d.data(), kDescriptorSize);
  ImageDescriptor desc;
  desc.Left = io::U16LEAt(d, 0);
  desc.Top = io::U16LEAt(d, 2);
  desc.Width = io::U16LEAt(d, 4);
  desc.Height = io::U16LEAt(d, 6);
  desc.HasLocalTable = (d[8] & kLocalTableFlag) != 0;
  desc.Interlaced = (d[8] & kInterlacedFlag) != 0;
  desc.LocalBits = (d[8] & kTableSizeMask) + 1;
  return desc;
}

bool IsMonochrome(const ColorTable& table) {
  return table.Bits == 1 && table.Entries[0] == TRGB{0, 0, 0} && table.Entries[1] == TRGB{255, 255, 255};
}

// Turns the decoded indices into the buffer (and the transparency mask).
void BuildImage(io::TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, io::TIEProgressRec& progress,
                const ColorTable& table, const std::uint8_t* indices, int width, int height,
                int transparentIndex, bool ignoreAlpha, std::unique_ptr<TIEMask>& mask) {
  const bool monochrome = IsMonochrome(table);
  if (!monochrome && (width > kHugeSide || height > kHugeSide) && stream.Remaining() < kHugeSideMinimumData) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return;
  }
  const image::TIEPixelKind format = monochrome ? image::ie1g : params.NativePixelFormat ? image::ie8p : image::ie24RGB;
  if (params.GifTransparent && !ignoreAlpha) {
    if (!mask) mask = std::make_unique<TIEMask>();
    if (!mask->Allocate(width, height, 8)) {
      mask.reset();
      progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the frame's transparency");
      return;
    }
    mask->Fill(255);
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* in = indices + std::int64_t(y) * width;
      std::uint8_t* out = mask->RowAddress(y);
      for (int x = 0; x < width; ++x)
        if (in[x] == transparentIndex) out[x] = 0;
    }
  }

  if (!bitmap.Allocate(width, height, format)) {
    mask.reset();
    progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the frame");
    return;
  }

  if (format == image::ie8p) {
    for (int i = 0; i < bitmap.PaletteCount(); ++i)
      bitmap.SetPaletteEntry(i, i < table.Count() ? image::RGBToColor(table.Entries[i]) : 0);
  }
  std::array<std::array<std::uint8_t, 4>, 256> packed{};
  for (int i = 0; i < 256; ++i) packed[i] = {table.Entries[i].b, table.Entries[i].g, table.Entries[i].r, 0};
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = indices + std::int64_t(y) * width;
    std::uint8_t* row = bitmap.Scanline(y);
    switch (format) {
      case image::ie8p:
        std::memcpy(row, in, static_cast<std::size_t>(width));
        break;
      case image::ie1g:
        std::memset(row, 0, static_cast<std::size_t>(bitmap.RowBytes()));
        for (int x = 0; x < width; ++x)
          if (in[x] == 1) row[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
        break;
      default: {
        // Four-byte stores, each overwritten by the next pixel but the last.
        int x = 0;
        for (; x + 1 < width; ++x, row += 3) std::memcpy(row, &packed[in[x]], 4);
        if (x < width) std::memcpy(row, &packed[in[x]], 3);
        break;
      }
    }
  }

  if (mask) {
    mask->CheckAllOpaque();
    if (mask->AllOpaque) mask.reset();
  }
}

}  // namespace

void GIFReadStream(io::TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, io::TIEProgressRec& progress,
                   int& imageCount, bool ignoreAlpha, std::unique_ptr<TIEMask>& mask, bool preview) {
  imageCount = 0;
  if (progress.IsAborting()) return;
  progress.Report(0);

  GifHeader header;
  ColorTable global;
  if (!ReadHeader(stream, header, global)) {
    progress.Fail(image::TIEFailureKind::InvalidData, "not a GIF header");
    return;
  }
  params.GifVersion = header.Version;
  params.GifScreenWidth = header.ScreenWidth;
  params.GifScreenHeight = header.ScreenHeight;
  params.GifAspect = header.Aspect;
  params.SetDpiX(image::GlobalSettings().DefaultDpiX);
  params.SetDpiY(image::GlobalSettings().DefaultDpiY);
  params.SamplesPerPixel = 1;
  if (header.HasGlobalTable) params.GifBackground = image::RGBToColor(global.Entries[header.BackgroundIndex]);
  if (stream.Position() >= stream.Size()) progress.Fail(image::TIEFailureKind::Truncated, "file ends after the header");

  GraphicControl control;
  int counter = 0;
  std::uint8_t introducer = 0;
  while (!progress.IsAborting() && ReadIntroducer(stream, introducer)) {
    if (introducer == kTrailer) break;
    if (introducer == kExtensionIntroducer) {
      std::uint8_t label = 0;
      if (!ReadByte(stream, label)) break;
      if (label == kGraphicControlLabel && counter == params.GifImageIndex) {
        std::array<std::uint8_t, kGraphicControlSize> g{};
        io::ReadZeroFilled(stream, g.data(), kGraphicControlSize);
        control.Disposal = (g[1] >> 2) & 7;
        control.Transparent = (g[1] & kTransparentFlag) != 0;
        control.Delay = io::U16LEAt(g, 2);
        control.TransparentIndex = g[4];
      } else if (label == kCommentLabel) {
        ReadComments(stream, params.GifComments);
      } else {
        SkipSubBlocks(stream);
      }
      continue;
    }
    if (introducer != kImageIntroducer) continue;

    const ImageDescriptor desc = ReadDescriptor(stream);
    ColorTable local;
    if (desc.HasLocalTable) ReadColorTable(stream, local, desc.LocalBits);
    const ColorTable& table = desc.HasLocalTable ? local : global;
    if (counter != params.GifImageIndex) {
      SkipImageData(stream);
      ++counter;
      continue;
    }

    progress.Report(30);
    if (progress.IsAborting()) break;
    params.GifTransparentColor = image::RGBToColor(table.Entries[control.TransparentIndex]);
    params.GifLeft = desc.Left;
    params.GifTop = desc.Top;
    params.Width = desc.Width;
    params.Height = desc.Height;
    params.SourceWidth = desc.Width;
    params.SourceHeight = desc.Height;
    params.GifDelay = control.Delay;
    params.GifTransparent = control.Transparent;
    params.GifInterlaced = desc.Interlaced;
    params.GifDisposal = control.Disposal;

    image::TOwned<std::uint8_t, image::FreeMallocated> indices;
    if (preview) {
      SkipImageData(stream);
    } else {
      const std::int64_t pixels = std::int64_t(desc.Width) * desc.Height;
      if (pixels <= 0) {
        progress.Fail(image::TIEFailureKind::InvalidData, "frame of zero width or height");
        break;
      }
      if (!params.Limits.Allows(desc.Width, desc.Height, FrameBufferBytes(desc.Width, desc.Height))) {
        progress.Fail(image::TIELimitBreach::Picture);
        break;
      }
      if (!FileBacksFrame(pixels, stream.Remaining())) {
        progress.Fail(image::TIELimitBreach::FileTooSmall);
        break;
      }
      // Zeroed, so pixels the data never reaches read as index 0.
      indices.reset(static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(pixels), 1)));
      if (!indices) {
        progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the frame");
        break;
      }
      image::TGifLzwDecodeProc decoder =
          params.GifLzwDecoder != nullptr ? params.GifLzwDecoder : image::GlobalSettings().GifLzwDecoder;
      const std::int64_t before = stream.Position();
      if (decoder != nullptr) decoder(stream, desc.Height, desc.Width, indices.get(), desc.Interlaced);
      if (stream.Position() == before) {
        progress.Fail(image::TIEFailureKind::Truncated, "file ends before the frame's data");
        break;
      }
      progress.Report(70);
      if (progress.IsAborting()) break;
    }

    params.SetColorMap(table.Entries.data(), table.Count());
    params.BitsPerSample = table.Bits;
    if (!preview) {
      BuildImage(stream, bitmap, params, progress, table, indices.get(), desc.Width, desc.Height,
                 control.TransparentIndex, ignoreAlpha, mask);
    }
    ++counter;
  }

  params.SetImageCount(counter);
  imageCount = counter;
  if (!progress.IsAborting()) progress.Report(100);
}

int GIFImageCount(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  GifHeader header;
  ColorTable global;
  int counter = 0;
  if (ReadHeader(stream, header, global)) {
    std::uint8_t introducer = 0;
    while (ReadIntroducer(stream, introducer) && introducer != kTrailer) {
      if (introducer == kExtensionIntroducer) {
        std::uint8_t label = 0;
        if (!ReadByte(stream, label)) break;
        SkipSubBlocks(stream);
      } else if (introducer == kImageIntroducer) {
        const ImageDescriptor desc = ReadDescriptor(stream);
        if (desc.HasLocalTable) stream.Seek(std::int64_t(3) << desc.LocalBits, io::TSeekOrigin::Current);
        SkipImageData(stream);
        ++counter;
      }
    }
  }
  stream.SetPosition(start);
  return counter;
}

int GIFImageCount(const std::string& fileName) {
  try {
    io::TIEWideFileStream file(fileName);
    io::TIEBufferedReadStream stream(file);
    return GIFImageCount(stream);
  } catch (const io::EIEError&) {
    return 0;
  }
}

bool IsGIFStream(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  std::array<char, kSignatureSize> signature{};
  const bool result = stream.Remaining() >= kProbeMinimumSize &&
                      stream.Read(signature.data(), kSignatureSize) == kSignatureSize &&
                      std::memcmp(signature.data(), "GIF", kSignatureSize) == 0;
  stream.SetPosition(start);
  return result;
}

}  // namespace tintavo::formats
