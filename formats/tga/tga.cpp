#include "formats/tga/tga.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "formats/shared/stream_cursor.h"
#include "formats/two_threads.h"
#include "image/limits.h"
#include "image/settings.h"
#include "io/byte_reader.h"

namespace tintavo::formats {
namespace {

using image::TRGB;

constexpr int kTgaHeaderSize = 18;
constexpr int kTgaFooterSize = 26;
constexpr int kTgaSignatureOffset = 8;
constexpr char kTgaSignature[] = "TRUEVISION-XFILE.";  // stored with its zero byte
constexpr int kTgaExtensionSize = 495;
constexpr int kTgaAuthorOffset = 2;
constexpr int kTgaNameLength = 41;
constexpr int kTgaDateOffset = 367;
constexpr int kTgaJobNameOffset = 379;
constexpr int kTgaKeyColorOffset = 470;
constexpr int kTgaAspectOffset = 474;
constexpr int kTgaGammaOffset = 478;
// The stream is read ahead in chunks of this size, or of what it holds when
// that is less.
constexpr std::size_t kTgaReadAheadSize = std::size_t(1) << 20;
constexpr int kTgaPaletteEntries = 256;
constexpr std::uint8_t kTgaTopOrigin = 0x20;
constexpr std::uint8_t kTgaRightOrigin = 0x10;
constexpr std::uint8_t kTgaRunPacket = 0x80;
constexpr int kTgaLongestPacket = 128;

// Text of a fixed field, up to its first zero byte.
std::string TextAt(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t length) {
  if (offset >= bytes.size()) return {};
  const auto field = bytes.subspan(offset, std::min(length, bytes.size() - offset));
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return std::string(field.begin(), end);
}

struct TgaHeader {
  int IdLength = 0;
  int ColorMapType = 0;
  int ImageType = 0;
  int MapFirst = 0;
  int MapLength = 0;
  int MapEntryBits = 0;
  int XOrigin = 0;
  int YOrigin = 0;
  int Width = 0;
  int Height = 0;
  int Depth = 0;
  std::uint8_t Descriptor = 0;
};

TgaHeader ParseHeader(std::span<const std::uint8_t> raw) {
  TgaHeader h;
  h.IdLength = raw[0];
  h.ColorMapType = raw[1];
  h.ImageType = raw[2];
  h.MapFirst = io::U16LEAt(raw, 3);
  h.MapLength = io::U16LEAt(raw, 5);
  h.MapEntryBits = raw[7];
  h.XOrigin = io::U16LEAt(raw, 8);
  h.YOrigin = io::U16LEAt(raw, 10);
  h.Width = io::U16LEAt(raw, 12);
  h.Height = io::U16LEAt(raw, 14);
  h.Depth = raw[16];
  h.Descriptor = raw[17];
  return h;
}

bool SupportedImageType(int type) { return type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11; }
bool SupportedDepth(int depth) {
  return depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
}

// A 5-bit channel widened by repeating its top bits, so that 31 gives 255.
constexpr std::uint8_t Widen5(unsigned v) { return static_cast<std::uint8_t>((v << 3) | (v >> 2)); }

// 5 bits per channel, red highest; the top bit is left to the alpha rule.
TRGB From555(std::uint16_t v) { return TRGB{Widen5(v & 31), Widen5((v >> 5) & 31), Widen5((v >> 10) & 31)}; }

constexpr std::uint8_t kTgaAlphaBits = 0x0F;

// Gray images (types 3 and 11) of 16 bits hold a gray byte, then an alpha byte.
bool GrayWithAlpha(const TgaHeader& h) { return h.Depth == 16 && (h.ImageType == 3 || h.ImageType == 11); }
// 16-bit colour pixels carry alpha in their top bit when the descriptor
// declares an alpha bit.
bool ColourWithAlphaBit(const TgaHeader& h) {
  return h.Depth == 16 && (h.ImageType == 2 || h.ImageType == 10) && (h.Descriptor & kTgaAlphaBits) != 0;
}

struct TgaPalette {
  std::array<TRGB, kTgaPaletteEntries> Colors{};
  std::array<std::uint8_t, kTgaPaletteEntries> Alpha{};
  bool HasAlpha = false;

  // Entry j × 32 + k × 4 + l holds red j, green k, blue l of a 8 × 8 × 4 cube.
  void SetColorCube() {
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 8; ++k)
        for (int l = 0; l < 4; ++l)
          Colors[j * 32 + k * 4 + l] = TRGB{static_cast<std::uint8_t>(l * 64 + 60),
                                            static_cast<std::uint8_t>(k * 32 + 28),
                                            static_cast<std::uint8_t>(j * 32 + 28)};
    Alpha.fill(255);
  }
  void SetGrayRamp() {
    for (int i = 0; i < kTgaPaletteEntries; ++i) {
      const auto v = static_cast<std::uint8_t>(i);
      Colors[i] = TRGB{v, v, v};
    }
  }
};

// The picture's data shared by two threads, from a place in it on, as a
// stream of its own for one thread's cursor.
class TgaSharedDataStream final : public io::TIEStream {
 public:
  TgaSharedDataStream(TSharedData& data, std::uint64_t from) : data_(data), at_(from) {}

  std::int64_t Read(void* buffer, std::int64_t count) override {
    if (count <= 0) return 0;
    const std::size_t got = data_.ReadAt(at_, {static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(count)});
    at_ += got;
    return static_cast<std::int64_t>(got);
  }
  std::int64_t Seek(std::int64_t offset, io::TSeekOrigin origin) override {
    const std::int64_t base = origin == io::TSeekOrigin::Begin     ? 0
                              : origin == io::TSeekOrigin::Current ? static_cast<std::int64_t>(at_)
                                                                   : Size();
    at_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, base + offset));
    return static_cast<std::int64_t>(at_);
  }
  std::int64_t Size() override { return static_cast<std::int64_t>(data_.Size()); }

 private:
  TSharedData& data_;
  std::uint64_t at_;
};

// Decodes the stored rows one after another. A run-length packet that reaches
// past a row end continues at the start of the next row.
class TgaRowDecoder {
 public:
  TgaRowDecoder(TStreamCursor& input, const TgaHeader& h, const TgaPalette& palette)
      : in_(input),
        palette_(palette),
        depth_(h.Depth),
        compressed_(h.ImageType >= 9),
        grayAlpha_(GrayWithAlpha(h)),
        alphaBit_(ColourWithAlphaBit(h)) {
    unitBytes_ = depth_ == 1 ? 1 : depth_ / 8;
    rowUnits_ = depth_ == 1 ? (std::size_t(h.Width) + 7) / 8 : std::size_t(h.Width);
    packed24_ = compressed_ && depth_ == 24;
  }

  // Goes on inside a packet begun before: `left` units of it remain, a run of
  // the unit at `unit` or, for a raw packet, units read from the input.
  void ResumeInPacket(std::size_t left, bool run, const std::uint8_t* unit) {
    left_ = left;
    run_ = run;
    if (!run) return;
    std::memcpy(runValue_.data(), unit, unitBytes_);
    Convert(runValue_.data(), 1, runPixel_.data(), &runAlpha_);
  }

  // Fills the row buffer (width × 3 bytes, or one byte per unit at 1 bit) and,
  // when given, the alpha row (width bytes).
  void Decode(std::uint8_t* row, std::uint8_t* alpha) {
    if (depth_ == 4) return;  // 4-bit pixels have no decoder; the row stays as it was
    row_ = row;
    alpha_ = alpha;
    std::size_t x = 0;
    if (!compressed_) {
      Raw(x, rowUnits_);
      return;
    }
    while (x < rowUnits_) {
      // 24-bit packets need no conversion and mostly lie wholly inside a
      // row: those go straight from the read-ahead into the row.
      if (left_ == 0 && packed24_ && !alpha_) {
        x = PackedRow24(x);
        if (x == rowUnits_) break;
      }
      if (left_ == 0) {
        const std::uint8_t header = in_.Byte();
        left_ = (header & 0x7F) + 1;
        run_ = (header & kTgaRunPacket) != 0;
        if (run_) {
          in_.ReadZeroFilled(runValue_.data(), unitBytes_);
          Convert(runValue_.data(), 1, runPixel_.data(), &runAlpha_);
        }
      }
      const std::size_t n = std::min(left_, rowUnits_ - x);
      if (run_)
        Repeat(x, n);
      else
        Raw(x, n);
      x += n;
      left_ -= n;
    }
  }

 private:
  // Decodes whole 24-bit packets from the read-ahead from unit x on while
  // each fits in the row and the read-ahead holds the longest packet; returns
  // the unit position reached. The rest is left to the general path.
  std::size_t PackedRow24(std::size_t x) {
    constexpr std::size_t kLongestPacketBytes = 1 + kTgaLongestPacket * 3;
    // Raw packets go across in 16-byte pieces, runs eight pixels at a time;
    // either may write past the packet, never past the row.
    constexpr std::size_t kRunStepPixels = 8;
    const auto bytes = in_.Buffered();
    const std::uint8_t* const begin = bytes.data();
    const std::uint8_t* p = begin;
    const std::uint8_t* const end = begin + bytes.size();
    while (x < rowUnits_ && std::size_t(end - p) >= kLongestPacketBytes) {
      const std::uint8_t header = p[0];
      const std::size_t n = std::size_t(header & 0x7F) + 1;
      const std::size_t room = rowUnits_ - x;
      if (n > room) break;
      std::uint8_t* out = row_ + x * 3;
      if (header & kTgaRunPacket) {
        if (room >= n + kRunStepPixels) {
          // Eight copies of the pixel are three 8-byte words, put together
          // in registers (assembled in memory from 3-byte pieces, the wide
          // reads after them would stall on the narrow writes). Most runs
          // are short: one step covers them without a loop branch.
          const std::uint64_t pixel = std::uint64_t(p[1]) | (std::uint64_t(p[2]) << 8) | (std::uint64_t(p[3]) << 16);
          std::array<std::uint64_t, 3> words = {pixel | (pixel << 24) | (pixel << 48),
                                                (pixel >> 16) | (pixel << 8) | (pixel << 32) | (pixel << 56),
                                                (pixel >> 8) | (pixel << 16) | (pixel << 40)};
          if constexpr (std::endian::native == std::endian::big)
            for (auto& word : words) word = __builtin_bswap64(word);
          std::size_t k = 0;
          do {
            std::memcpy(out + k * 3, words.data(), sizeof words);
            k += kRunStepPixels;
          } while (k < n);
        } else {
          for (std::size_t k = 0; k < n; ++k) std::memcpy(out + k * 3, p + 1, 3);
        }
        p += 4;
      } else {
        // In 16-byte pieces where the row has room for the last piece whole;
        // the read-ahead holds a longest packet, so the source is there too.
        const std::size_t pieces = (n * 3 + 15) / 16;
        if (pieces * 16 <= room * 3) {
          for (std::size_t k = 0; k < pieces * 16; k += 16) std::memcpy(out + k, p + 1 + k, 16);
        } else {
          std::memcpy(out, p + 1, n * 3);
        }
        p += 1 + n * 3;
      }
      x += n;
    }
    in_.Skip(std::size_t(p - begin));
    return x;
  }

  // Stores `count` units read from the input at unit position x.
  void Raw(std::size_t x, std::size_t count) {
    while (count > 0) {
      // Whole units read ahead; one that straddles the window's end is read
      // on its own.
      const auto bytes = in_.Buffered();
      std::size_t n = std::min(count, bytes.size() / unitBytes_);
      if (n == 0) {
        std::array<std::uint8_t, 4> unit{};
        in_.ReadZeroFilled(unit.data(), unitBytes_);
        Store(x, unit.data(), 1);
        n = 1;
      } else {
        Store(x, bytes.data(), n);
        in_.Skip(n * unitBytes_);
      }
      x += n;
      count -= n;
    }
  }

  void Store(std::size_t x, const std::uint8_t* src, std::size_t n) {
    if (depth_ == 1) {
      std::memcpy(row_ + x, src, n);
      return;
    }
    Convert(src, n, row_ + x * 3, alpha_ ? alpha_ + x : nullptr);
  }

  void Repeat(std::size_t x, std::size_t n) {
    if (depth_ == 1) {
      std::memset(row_ + x, runValue_[0], n);
      return;
    }
    // One pixel, then the filled part copied onto the rest, doubling each time.
    std::uint8_t* out = row_ + x * 3;
    std::memcpy(out, runPixel_.data(), 3);
    for (std::size_t filled = 3; filled < n * 3; filled *= 2)
      std::memcpy(out + filled, out, std::min(filled, n * 3 - filled));
    if (alpha_ && (depth_ == 32 || grayAlpha_ || alphaBit_ || palette_.HasAlpha)) std::memset(alpha_ + x, runAlpha_, n);
  }

  // Converts n pixels of the file's depth into blue, green, red (+ alpha).
  void Convert(const std::uint8_t* src, std::size_t n, std::uint8_t* out, std::uint8_t* alpha) const {
    switch (depth_) {
      case 8:
        for (std::size_t i = 0; i < n; ++i) std::memcpy(out + i * 3, &palette_.Colors[src[i]], 3);
        if (alpha && palette_.HasAlpha)
          for (std::size_t i = 0; i < n; ++i) alpha[i] = palette_.Alpha[src[i]];
        break;
      case 16:
        if (grayAlpha_) {
          for (std::size_t i = 0; i < n; ++i) {
            std::memset(out + i * 3, src[i * 2], 3);
            if (alpha) alpha[i] = src[i * 2 + 1];
          }
          break;
        }
        for (std::size_t i = 0; i < n; ++i) {
          const TRGB c = From555(static_cast<std::uint16_t>(src[i * 2] | (src[i * 2 + 1] << 8)));
          std::memcpy(out + i * 3, &c, 3);
          if (alpha && alphaBit_) alpha[i] = (src[i * 2 + 1] & 0x80) != 0 ? 255 : 0;
        }
        break;
      case 24:
        std::memcpy(out, src, n * 3);
        break;
      case 32:
        for (std::size_t i = 0; i < n; ++i) {
          std::memcpy(out + i * 3, src + i * 4, 3);
          if (alpha) alpha[i] = src[i * 4 + 3];
        }
        break;
      default:
        break;
    }
  }

  TStreamCursor& in_;
  const TgaPalette& palette_;
  int depth_;
  bool compressed_;
  bool grayAlpha_;
  bool alphaBit_;
  bool packed24_ = false;
  std::size_t unitBytes_ = 1;
  std::size_t rowUnits_ = 0;
  std::uint8_t* row_ = nullptr;
  std::uint8_t* alpha_ = nullptr;
  // The packet still open from an earlier row.
  std::size_t left_ = 0;
  bool run_ = false;
  std::array<std::uint8_t, 4> runValue_{};
  std::array<std::uint8_t, 3> runPixel_{};
  std::uint8_t runAlpha_ = 255;
};

void ReverseRow(std::uint8_t* row, std::uint8_t* alpha, int width, int depth) {
  if (depth == 1) {
    std::vector<std::uint8_t> copy(row, row + (width + 7) / 8);
    for (int x = 0; x < width; ++x) {
      const int from = width - 1 - x;
      const bool set = copy[from / 8] & (0x80 >> (from & 7));
      const auto bit = static_cast<std::uint8_t>(0x80 >> (x & 7));
      row[x / 8] = static_cast<std::uint8_t>(set ? row[x / 8] | bit : row[x / 8] & ~bit);
    }
    return;
  }
  for (int l = 0, r = width - 1; l < r; ++l, --r) {
    std::swap_ranges(row + l * 3, row + l * 3 + 3, row + r * 3);
    if (alpha) std::swap(alpha[l], alpha[r]);
  }
}

bool ValidDate(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1 || year > 2499 || hour >= 24 || minute >= 60 ||
      second >= 60)
    return false;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                         std::chrono::day(unsigned(day))};
  return date.ok();
}

// Sets the extension fields to their defaults, then from the file's TGA 2.0
// extension area when its footer carries the signature.
void ReadExtensionArea(io::TIEStream& stream, std::int64_t start, image::TIOParamsVals& params) {
  params.TgaAuthor.clear();
  params.TgaJobName.clear();
  params.TgaDate = image::TTgaDateTime::Today();
  params.TgaKeyColor = 0;
  params.TgaAspectRatio = 1.0;
  params.TgaGamma = 2.2;

  const std::int64_t size = stream.Size();
  if (size < kTgaFooterSize) return;
  std::array<std::uint8_t, kTgaFooterSize> footer{};
  stream.SetPosition(size - kTgaFooterSize);
  if (stream.Read(footer.data(), kTgaFooterSize) != kTgaFooterSize) return;
  if (std::memcmp(footer.data() + kTgaSignatureOffset, kTgaSignature, sizeof kTgaSignature) != 0) return;
  // Offset 0 means the file has no extension area.
  const std::uint32_t offset = io::U32LEAt(footer, 0);
  if (offset == 0) return;

  std::array<std::uint8_t, kTgaExtensionSize> ext{};
  stream.SetPosition(start + offset);
  if (stream.Read(ext.data(), kTgaExtensionSize) != kTgaExtensionSize) return;
  params.TgaAuthor = TextAt(ext, kTgaAuthorOffset, kTgaNameLength);
  params.TgaJobName = TextAt(ext, kTgaJobNameOffset, kTgaNameLength);
  const int month = io::U16LEAt(ext, kTgaDateOffset), day = io::U16LEAt(ext, kTgaDateOffset + 2),
            year = io::U16LEAt(ext, kTgaDateOffset + 4), hour = io::U16LEAt(ext, kTgaDateOffset + 6),
            minute = io::U16LEAt(ext, kTgaDateOffset + 8), second = io::U16LEAt(ext, kTgaDateOffset + 10);
  if (ValidDate(year, month, day, hour, minute, second))
    params.TgaDate = image::TTgaDateTime{year, month, day, hour, minute, second};
  params.TgaKeyColor = image::MakeColor(ext[kTgaKeyColorOffset + 1], ext[kTgaKeyColorOffset + 2],
                                        ext[kTgaKeyColorOffset + 3]);
  const int aspectNum = io::U16LEAt(ext, kTgaAspectOffset), aspectDen = io::U16LEAt(ext, kTgaAspectOffset + 2);
  if (aspectNum != 0 && aspectDen != 0) params.TgaAspectRatio = double(aspectNum) / aspectDen;
  const int gammaNum = io::U16LEAt(ext, kTgaGammaOffset), gammaDen = io::U16LEAt(ext, kTgaGammaOffset + 2);
  if (gammaNum != 0 && gammaDen != 0) params.TgaGamma = double(gammaNum) / gammaDen;
}

// Reads the colour map into the palette from its first entry index on;
// entries past the 256th are read over but kept nowhere.
void ReadColorMap(TStreamCursor& in, const TgaHeader& h, TgaPalette& palette) {
  const int entryBytes = h.MapEntryBits == 15 || h.MapEntryBits == 16 ? 2
                         : h.MapEntryBits == 24                       ? 3
                         : h.MapEntryBits == 32                       ? 4
                                                                      : 0;
  if (entryBytes == 0) return;  // unknown entry size: the map is not read
  palette.HasAlpha = entryBytes == 4;
  std::array<std::uint8_t, 4> e{};
  for (int i = 0; i < h.MapLength; ++i) {
    const int index = h.MapFirst + i;
    if (index >= kTgaPaletteEntries) {
      in.Skip(std::size_t(h.MapLength - i) * entryBytes);
      return;
    }
    in.ReadZeroFilled(e.data(), std::size_t(entryBytes));
    if (entryBytes == 2)
      palette.Colors[index] = From555(static_cast<std::uint16_t>(e[0] | (e[1] << 8)));
    else
      palette.Colors[index] = TRGB{e[0], e[1], e[2]};
    if (entryBytes == 4) palette.Alpha[index] = e[3];
  }
}

// Whether the pixel data can back the image before its buffer is allocated.
// Stored pixels load the rows the file has, so they need one whole row and a
// fair share of the rest; run-length data must be able to decode to every
// unit at its best ratio: one run packet of 1 + unit bytes makes 128 units
// (TGA has no end-of-picture code). A small image loads whatever the file
// holds.
bool FileBacksImage(const TgaHeader& h, std::int64_t dataBytes, std::int64_t bufferBytes) {
  if (bufferBytes <= image::kFreeBufferBytes) return true;
  const std::int64_t unitBytes = h.Depth <= 8 ? 1 : h.Depth / 8;
  const std::int64_t rowUnits = h.Depth == 1 ? (h.Width + 7) / 8 : h.Depth == 4 ? (h.Width + 1) / 2 : h.Width;
  if (h.ImageType < 9) return image::PlainFileCanBack(rowUnits * unitBytes, h.Height, dataBytes);
  return image::FileCanBack(image::BytesOf(rowUnits * h.Height, 1 + unitBytes), dataBytes, kTgaLongestPacket);
}

// Passes over whole run-length packets lying inside `data` from `position`
// while before `until`, adding their units to `units`; returns the position
// reached.
std::size_t PassPackets(std::span<const std::uint8_t> data, std::size_t position, std::size_t until,
                        std::size_t unitBytes, std::uint64_t& units) {
  while (position < until && position < data.size()) {
    const std::uint8_t header = data[position];
    const std::size_t n = std::size_t(header & 0x7F) + 1;
    const std::size_t bytes = 1 + ((header & kTgaRunPacket) ? unitBytes : n * unitBytes);
    if (bytes > data.size() - position) break;
    units += n;
    position += bytes;
  }
  return position;
}

// Writes decoded rows into the buffer and the mask, in the file's row order
// and direction.
struct TgaRowWriter {
  const TgaHeader& Header;
  image::TIEBitmap& Bitmap;
  image::TIEMask* Mask;  // null without alpha

  // Decodes stored rows [first, last), calling `keepGoing(stored)` before
  // each and stopping where it returns false.
  template <typename KeepGoing>
  void Rows(TgaRowDecoder& decoder, int first, int last, KeepGoing keepGoing) const {
    const TgaHeader& h = Header;
    const std::size_t rowBytes = h.Depth == 1 ? (std::size_t(h.Width) + 7) / 8 : std::size_t(h.Width) * 3;
    std::vector<std::uint8_t> row(rowBytes);
    std::vector<std::uint8_t> alphaRow(Mask != nullptr ? std::size_t(h.Width) : 0, 255);
    const bool topFirst = (h.Descriptor & kTgaTopOrigin) != 0;
    const bool rightFirst = (h.Descriptor & kTgaRightOrigin) != 0;
    std::uint8_t* alpha = Mask != nullptr ? alphaRow.data() : nullptr;
    // Rows that need no mirroring decode straight into the buffer; depth 4,
    // which decodes nothing, keeps going through the (black) row buffer.
    const bool throughRowBuffer = rightFirst || h.Depth == 4;
    for (int stored = first; stored < last; ++stored) {
      if (!keepGoing(stored)) return;
      const int y = topFirst ? stored : h.Height - 1 - stored;
      std::uint8_t* target = throughRowBuffer ? row.data() : Bitmap.Scanline(y);
      decoder.Decode(target, alpha);
      if (rightFirst) ReverseRow(target, alpha, h.Width, h.Depth);
      if (throughRowBuffer) std::memcpy(Bitmap.Scanline(y), row.data(), rowBytes);
      if (alpha) std::memcpy(Mask->RowAddress(y), alpha, alphaRow.size());
    }
  }
};

// The helper's part: counts its way over the loading thread's share of the
// data, then decodes from the next whole stored row on, unless the loading
// thread got there first.
void DecodeHelperRows(const TgaRowWriter& writer, const TgaPalette& palette, TSharedData& data, TRowSplit& split,
                      std::atomic<int>& rowsDone, const std::stop_token& stop) {
  const TgaHeader& h = writer.Header;
  const std::size_t unitBytes = h.Depth == 1 ? 1 : std::size_t(h.Depth) / 8;
  const std::uint64_t rowUnits = h.Depth == 1 ? (std::uint64_t(h.Width) + 7) / 8 : std::uint64_t(h.Width);
  // A packet is at most a header and 128 units.
  const std::size_t longestPacket = 1 + kTgaLongestPacket * unitBytes;
  try {
    std::uint64_t units = 0;
    std::uint64_t position = PassShare(
        data, longestPacket,
        [&](std::span<const std::uint8_t> window, std::size_t from, std::size_t until) {
          return PassPackets(window, from, until, unitBytes, units);
        },
        stop);
    const std::uint64_t row = (units + rowUnits - 1) / rowUnits;
    if (row >= std::uint64_t(h.Height) || stop.stop_requested()) return;
    // On to the row's first unit; a packet across the row start is resumed.
    // Where the data ends or is cut first, the loading thread decodes all.
    const std::uint64_t target = row * rowUnits;
    std::size_t resumeLeft = 0;
    bool resumeRun = false;
    std::array<std::uint8_t, 4> resumeUnit{};
    {
      TDataWindow walk(data, position);
      walk.Advance(0);
      std::size_t at = 0;
      while (units < target) {
        if (walk.Bytes().size() - at < longestPacket && !walk.AtEnd()) {
          walk.Advance(at);
          at = 0;
        }
        const auto bytes = walk.Bytes();
        if (at >= bytes.size()) return;
        const std::uint8_t header = bytes[at];
        const std::size_t n = std::size_t(header & 0x7F) + 1;
        const bool run = (header & kTgaRunPacket) != 0;
        const std::size_t packet = 1 + (run ? unitBytes : n * unitBytes);
        if (packet > bytes.size() - at) return;
        if (units + n <= target) {
          units += n;
          at += packet;
          continue;
        }
        const auto taken = static_cast<std::size_t>(target - units);
        resumeLeft = n - taken;
        resumeRun = run;
        if (run) std::memcpy(resumeUnit.data(), bytes.data() + at + 1, unitBytes);
        at += run ? packet : 1 + taken * unitBytes;
        units = target;
      }
      position = walk.Start() + at;
    }
    TgaSharedDataStream source(data, position);
    TStreamCursor in(source, kTgaReadAheadSize);
    TgaRowDecoder decoder(in, h, palette);
    if (resumeLeft > 0) decoder.ResumeInPacket(resumeLeft, resumeRun, resumeUnit.data());
    const int first = static_cast<int>(row);
    if (!split.HelperTakesFrom(first)) return;
    try {
      writer.Rows(decoder, first, h.Height, [&](int stored) {
        if (stored > first) rowsDone.fetch_add(1, std::memory_order_relaxed);
        return !stop.stop_requested();
      });
    } catch (...) {
      split.HelperGivesBack();
    }
  } catch (...) {
    // Nothing taken: the loading thread decodes every row.
  }
}

// Decodes the rest of the data with a helper thread (see
// formats/two_threads.h), each thread reading the stream in pieces at its
// own place. False, with nothing read, when there is no data.
bool DecodeInTwoThreads(const TgaRowWriter& writer, const TgaPalette& palette, io::TIEStream& stream,
                        TStreamCursor& in, io::TIEProgressRec& progress) {
  const TgaHeader& h = writer.Header;
  // A unit costs at most its own bytes and a packet header.
  const std::int64_t unitBytes = h.Depth == 1 ? 1 : h.Depth / 8;
  const std::int64_t rowUnits = h.Depth == 1 ? (std::int64_t(h.Width) + 7) / 8 : h.Width;
  const std::int64_t wanted = std::min(in.Remaining(), rowUnits * h.Height * (1 + unitBytes));
  if (wanted <= 0) return false;
  const std::int64_t dataStart = in.Position();
  TSharedData data(stream, dataStart, wanted);

  std::atomic<int> helperRows{0};
  TRowSplit split(h.Height);
  TgaSharedDataStream callerSource(data, 0);
  TStreamCursor callerIn(callerSource, kTgaReadAheadSize);
  TgaRowDecoder decoder(callerIn, h, palette);
  {
    // Declared after everything it uses: leaving this scope, however, stops
    // and joins it first.
    std::jthread helper = StartHelper([&writer, &palette, &data, &split, &helperRows](const std::stop_token& stop) {
      DecodeHelperRows(writer, palette, data, split, helperRows, stop);
    });
    DecodeCallerRows(progress, split, helperRows, h.Height, helper, [&](int first, int last, auto keepGoing) {
      writer.Rows(decoder, first, last, keepGoing);
    });
  }
  // Leave the stream past the data, as a whole read of it would.
  stream.SetPosition(dataStart + static_cast<std::int64_t>(data.Size()));
  return true;
}

// Frees the mask when no value in it is above 0 (whatever way the read ends).
class NilMaskRule {
 public:
  explicit NilMaskRule(std::unique_ptr<image::TIEMask>& mask) : mask_(mask) {}
  ~NilMaskRule() {
    if (!mask_) return;
    const std::int64_t bytes = std::int64_t(mask_->RowBytes) * mask_->Height;
    const std::uint8_t* plane = mask_->Plane();
    bool any = false;
    bool allOpaque = bytes > 0;
    for (int y = 0; y < mask_->Height; ++y) {
      const std::uint8_t* row = mask_->RowAddress(y);
      for (int x = 0; x < mask_->Width; ++x) {
        any = any || row[x] != 0;
        allOpaque = allOpaque && row[x] == 255;
      }
    }
    if (!any || plane == nullptr)
      mask_.reset();
    else
      mask_->AllOpaque = allOpaque;
  }
  NilMaskRule(const NilMaskRule&) = delete;
  NilMaskRule& operator=(const NilMaskRule&) = delete;

 private:
  std::unique_ptr<image::TIEMask>& mask_;
};

}  // namespace

bool IsTGAStream(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  std::array<std::uint8_t, kTgaHeaderSize> raw{};
  const bool read = stream.Read(raw.data(), kTgaHeaderSize) == kTgaHeaderSize;
  stream.SetPosition(start);
  if (!read) return false;
  const TgaHeader h = ParseHeader(raw);
  return SupportedImageType(h.ImageType) && (h.ColorMapType == 0 || h.ColorMapType == 1) &&
         SupportedDepth(h.Depth) && h.Width != 0 && h.Height != 0;
}

void TGAReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview, std::unique_ptr<image::TIEMask>& mask,
                   bool ignoreAlpha) {
  const std::int64_t start = stream.Position();
  ReadExtensionArea(stream, start, params);

  stream.SetPosition(start);
  std::array<std::uint8_t, kTgaHeaderSize> raw{};
  if (stream.Read(raw.data(), kTgaHeaderSize) != kTgaHeaderSize) {
    progress.Fail(image::TIEFailureKind::Truncated, "file ends inside the 18-byte header");
    return;
  }
  const TgaHeader h = ParseHeader(raw);
  params.TgaXOrigin = h.XOrigin;
  params.TgaYOrigin = h.YOrigin;
  if (!SupportedImageType(h.ImageType) || !SupportedDepth(h.Depth)) {
    progress.Fail(image::TIEFailureKind::Unsupported, "image type or depth without a decoder");
    return;
  }

  TStreamCursor in(stream, kTgaReadAheadSize);
  std::string id(std::size_t(h.IdLength), '\0');
  in.ReadZeroFilled(reinterpret_cast<std::uint8_t*>(id.data()), id.size());
  id.resize(std::strlen(id.c_str()));
  params.TgaImageId = id;

  TgaPalette palette;
  palette.SetColorCube();
  const bool hasMap = h.ColorMapType == 1;
  if (hasMap) {
    ReadColorMap(in, h, palette);
    params.SetColorMap(palette.Colors.data(), std::min(h.MapLength, kTgaPaletteEntries));
    params.TgaGrayscale = false;
  } else if (h.Depth == 8) {
    palette.SetGrayRamp();
    params.TgaGrayscale = true;
  } else if (h.Depth == 1) {
    palette.Colors[0] = TRGB{0, 0, 0};
    palette.Colors[1] = TRGB{255, 255, 255};
  }
  params.TgaCompressed = h.ImageType >= 9;

  params.Width = params.SourceWidth = h.Width;
  params.Height = params.SourceHeight = h.Height;
  params.SetDpiX(image::GlobalSettings().DefaultDpiX);
  params.SetDpiY(image::GlobalSettings().DefaultDpiY);
  params.SetImageCount(1);
  // Depth 4 has no decoder and leaves the sample fields as they were.
  struct SampleLayout {
    int Depth, Bits, Samples;
  };
  constexpr SampleLayout kSampleLayouts[] = {{1, 1, 1}, {8, 8, 1}, {16, 5, 3}, {24, 8, 3}, {32, 8, 4}};
  for (const auto& layout : kSampleLayouts)
    if (layout.Depth == h.Depth) {
      params.BitsPerSample = layout.Bits;
      params.SamplesPerPixel = layout.Samples;
    }
  if (GrayWithAlpha(h)) {
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 2;
    params.TgaGrayscale = true;
  }
  if (preview) return;

  // A zero-sized image has no rows to decode into.
  const bool withAlpha =
      !ignoreAlpha && (h.Depth == 32 || h.MapEntryBits == 32 || GrayWithAlpha(h) || ColourWithAlphaBit(h));
  const image::TIEPixelKind kind = h.Depth == 1 ? image::ie1g : image::ie24RGB;
  if (h.Width == 0 || h.Height == 0) {
    progress.Fail(image::TIEFailureKind::InvalidData, "image of zero width or height");
    return;
  }
  std::int64_t bufferBytes = image::BytesOf(h.Height, image::RowBytesFor(h.Width, image::PixelKindBits(kind)));
  if (withAlpha) bufferBytes += image::BytesOf(h.Height, image::RowBytesFor(h.Width, 8));
  if (!params.Limits.Allows(h.Width, h.Height, bufferBytes)) {
    progress.Fail(image::TIELimitBreach::Picture);
    return;
  }
  if (!FileBacksImage(h, static_cast<std::int64_t>(in.Remaining()), bufferBytes)) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return;
  }
  if (!bitmap.Allocate(h.Width, h.Height, kind)) {
    progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the image");
    return;
  }
  NilMaskRule nilMask(mask);
  if (withAlpha) {
    if (!mask) mask = std::make_unique<image::TIEMask>();
    if (!mask->Allocate(h.Width, h.Height, 8)) {
      mask.reset();
      progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the image's alpha");
      return;
    }
    mask->Fill(255);
  }

  const TgaRowWriter writer{h, bitmap, withAlpha ? mask.get() : nullptr};
  const std::int64_t pixelBytes = std::int64_t(bitmap.RowBytes()) * h.Height;
  if (h.ImageType >= 9 && h.Depth != 4 && WorthTwoThreads(pixelBytes) &&
      DecodeInTwoThreads(writer, palette, stream, in, progress))
    return;
  progress.Begin(h.Height);
  TgaRowDecoder decoder(in, h, palette);
  writer.Rows(decoder, 0, h.Height, [&](int stored) {
    if (stored > 0) progress.Step();
    return !progress.IsAborting();
  });
  if (!progress.IsAborting()) progress.Step();
}

}  // namespace tintavo::formats
