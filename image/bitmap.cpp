#include "image/bitmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "image/convert.h"
#include "image/mask.h"
#include "image/settings.h"

namespace tintavo::image {
namespace {

constexpr std::int64_t kBlockSlack = 128;
constexpr std::int64_t kBlockAlign = 64;
constexpr std::int64_t kMinChunkBytes = 10'485'760;
constexpr std::int64_t kFallbackTempThreshold = 33'554'432;

// Classic 8 × 8 ordered-dither thresholds, 0 … 63, except that the top entry
// is 62: a bit is set when gray div 4 exceeds the entry, and white (63) must
// set every bit.
constexpr std::uint8_t kDither[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {62, 31, 55, 23, 61, 29, 53, 21}};

std::int64_t DefaultThreshold() {
  const std::int64_t preset = GlobalSettings().DefaultTempFileThreshold;
  if (preset >= 0) return preset;
  const std::int64_t total = TotalPhysicalMemory();
  if (total <= 0) return kFallbackTempThreshold;
  return static_cast<std::int64_t>(static_cast<double>(total) / 1.3);
}

std::uint8_t GrayOf(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  const auto& s = GlobalSettings();
  const int v = (r * s.GrayWeightR + g * s.GrayWeightG + b * s.GrayWeightB) / 100;
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// Trunc for a double that may be out of range or not a number (a fill value
// or a resolution taken from a file): saturates instead of overflowing.
std::int64_t SaturatingTrunc(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(std::trunc(v));
}

// One block of pixel memory, or null. GlobalSettings().MaxMemoryBlock caps a
// single request so the chunked fallback can be exercised on small images.
std::uint8_t* NewBlock(std::int64_t bytes) {
  const std::int64_t cap = GlobalSettings().MaxMemoryBlock;
  if (bytes <= 0 || (cap > 0 && bytes > cap)) return nullptr;
  if (static_cast<std::uint64_t>(bytes) > SIZE_MAX) return nullptr;
  return new (std::nothrow) std::uint8_t[static_cast<std::size_t>(bytes)];
}

std::uint8_t ClampTrunc(double v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v);
}

bool BitAt(const std::uint8_t* row, int x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }

void PutBit(std::uint8_t* row, int x, bool on) {
  const auto mask = static_cast<std::uint8_t>(0x80 >> (x & 7));
  if (on)
    row[x >> 3] |= mask;
  else
    row[x >> 3] &= static_cast<std::uint8_t>(~mask);
}

std::uint16_t Word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
void PutWord(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

// 16-bit gray brought down to 8 bits: through the display window when one is
// set, else the high byte.
std::uint8_t Gray16To8(unsigned v, double low, double high) {
  if (high == low) return static_cast<std::uint8_t>(v >> 8);
  const double lo = std::trunc(low);
  const double hi = std::trunc(high);
  const double w = std::min(std::max(static_cast<double>(v), lo), hi) - lo;
  return ClampTrunc(std::trunc(w / (high - low) * 255.0));
}

// Reads row y of `s` as blue, green, red triples.
void RowToBgr(TIEBitmap& s, int y, std::uint8_t* out) {
  const int w = s.Width();
  const std::uint8_t* row = s.Scanline(y);
  switch (s.PixelFormat()) {
    case ie1g:
      for (int x = 0; x < w; ++x, out += 3) {
        const std::uint8_t v = BitAt(row, x) ? 255 : 0;
        out[0] = out[1] = out[2] = v;
      }
      break;
    case ie8p: {
      // Four-byte entries let every pixel but the last go out as one store
      // whose spare byte the next pixel overwrites.
      std::uint8_t table[256][4] = {};
      const TRGB* pal = s.Palette();
      const int count = pal ? std::min(s.PaletteCount(), 256) : 0;
      for (int i = 0; i < count; ++i) table[i][0] = pal[i].b, table[i][1] = pal[i].g, table[i][2] = pal[i].r;
      int x = 0;
      for (; x + 1 < w; ++x, out += 3) std::memcpy(out, table[row[x]], 4);
      for (; x < w; ++x, out += 3) std::memcpy(out, table[row[x]], 3);
      break;
    }
    case ie8g:
      ConvertRow(kConvertGray8, row, out, w);
      break;
    case ie16gray:
      if (s.GrayWindowHigh == s.GrayWindowLow) {
        // No window: the high byte, spread as for 8-bit gray.
        int x = 0;
        for (; x + 1 < w; ++x, out += 3) {
          const std::uint32_t v = row[2 * x + 1] * 0x01010101u;
          std::memcpy(out, &v, 4);
        }
        for (; x < w; ++x, out += 3) out[0] = out[1] = out[2] = row[2 * x + 1];
        break;
      }
      for (int x = 0; x < w; ++x, out += 3)
        out[0] = out[1] = out[2] = Gray16To8(Word(row + 2 * x), s.GrayWindowLow, s.GrayWindowHigh);
      break;
    case ie24RGB:
      std::memcpy(out, row, std::size_t(w) * 3);
      break;
    case ie32f:
      for (int x = 0; x < w; ++x, out += 3) {
        float f;
        std::memcpy(&f, row + 4 * x, 4);
        out[0] = out[1] = out[2] = ClampTrunc(std::trunc(f * 255.0));
      }
      break;
    case ieCMYK:
      CmykInvToBgr(row, out, w);
      break;
    case ieRGB48:
      ConvertRow(kConvertRGB48LE, row, out, w);
      break;
    case ieCIELab:
      DefaultConvertRow(kConvertCIELab, row, out, w, nullptr);
      break;
    case ie32BGRX:
      for (int x = 0; x < w; ++x, out += 3, row += 4) out[0] = row[0], out[1] = row[1], out[2] = row[2];
      break;
    default:
      std::memset(out, 0, std::size_t(w) * 3);
      break;
  }
}

// Maps colours to the indices of a palette for conversions to ie8p: the
// image's own colours when there are at most 256, else a 3-3-2 cube.
class PaletteMapper {
 public:
  explicit PaletteMapper(TIEBitmap& source) {
    const int w = source.Width();
    std::vector<std::uint8_t> bgr(std::size_t(w) * 3);
    for (int y = 0; y < source.Height() && exact_; ++y) {
      RowToBgr(source, y, bgr.data());
      for (int x = 0; x < w; ++x) {
        const std::uint32_t key = Key(&bgr[std::size_t(x) * 3]);
        if (index_.count(key)) continue;
        if (index_.size() == 256) {
          exact_ = false;
          break;
        }
        const auto i = static_cast<std::uint8_t>(index_.size());
        index_.emplace(key, i);
        palette_.push_back(TRGB{bgr[x * 3], bgr[x * 3 + 1], bgr[x * 3 + 2]});
      }
    }
    if (!exact_) {
      palette_.clear();
      for (int i = 0; i < 256; ++i)
        palette_.push_back(TRGB{static_cast<std::uint8_t>((i & 3) * 255 / 3),
                                static_cast<std::uint8_t>(((i >> 2) & 7) * 255 / 7),
                                static_cast<std::uint8_t>(((i >> 5) & 7) * 255 / 7)});
    }
    palette_.resize(256);
  }
  const std::vector<TRGB>& Palette() const { return palette_; }
  std::uint8_t Index(const std::uint8_t* bgr) const {
    if (exact_) return index_.at(Key(bgr));
    return static_cast<std::uint8_t>(((bgr[2] >> 5) << 5) | ((bgr[1] >> 5) << 2) | (bgr[0] >> 6));
  }

 private:
  static std::uint32_t Key(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (std::uint32_t(p[2]) << 16); }
  bool exact_ = true;
  std::unordered_map<std::uint32_t, std::uint8_t> index_;
  std::vector<TRGB> palette_;
};

// Writes blue, green, red triples into row y of `d` in its pixel format.
void BgrToRow(const std::uint8_t* in, TIEBitmap& d, int y, const PaletteMapper* mapper) {
  const int w = d.Width();
  std::uint8_t* row = d.Scanline(y);
  switch (d.PixelFormat()) {
    case ie1g: {
      // Whole bytes are written, so the bits past the last pixel come out 0.
      std::uint8_t byte = 0;
      for (int x = 0; x < w; ++x, in += 3) {
        const int g = GrayOf(in[0], in[1], in[2]);
        const bool on = d.ThresholdTo1Bit ? g >= 128 : (g >> 2) > kDither[y & 7][x & 7];
        if (on) byte |= static_cast<std::uint8_t>(0x80 >> (x & 7));
        if ((x & 7) == 7 || x == w - 1) {
          row[x >> 3] = byte;
          byte = 0;
        }
      }
      break;
    }
    case ie8p:
      for (int x = 0; x < w; ++x, in += 3) row[x] = mapper ? mapper->Index(in) : 0;
      break;
    case ie8g:
      for (int x = 0; x < w; ++x, in += 3) row[x] = GrayOf(in[0], in[1], in[2]);
      break;
    case ie16gray:
      for (int x = 0; x < w; ++x, in += 3) PutWord(row + 2 * x, GrayOf(in[0], in[1], in[2]) * 257u);
      break;
    case ie24RGB:
      std::memcpy(row, in, std::size_t(w) * 3);
      break;
    case ie32f:
      for (int x = 0; x < w; ++x, in += 3) {
        const float f = static_cast<float>((0.2126 * in[2] + 0.7152 * in[1] + 0.0722 * in[0]) / 255.0);
        std::memcpy(row + 4 * x, &f, 4);
      }
      break;
    case ieCMYK:
      BgrToCmykInv(in, row, w);
      break;
    case ieRGB48:
      for (int x = 0; x < w; ++x, in += 3) {
        PutWord(row + 6 * x, in[2] * 257u);
        PutWord(row + 6 * x + 2, in[1] * 257u);
        PutWord(row + 6 * x + 4, in[0] * 257u);
      }
      break;
    case ieCIELab:
      for (int x = 0; x < w; ++x, in += 3) {
        std::uint8_t l;
        std::int8_t a, b;
        RGBToLab(TRGB{in[0], in[1], in[2]}, l, a, b);
        row[3 * x] = l;
        row[3 * x + 1] = static_cast<std::uint8_t>(a);
        row[3 * x + 2] = static_cast<std::uint8_t>(b);
      }
      break;
    case ie32BGRX:
      for (int x = 0; x < w; ++x, in += 3) {
        row[4 * x] = in[0], row[4 * x + 1] = in[1], row[4 * x + 2] = in[2], row[4 * x + 3] = 255;
      }
      break;
    default:
      break;
  }
}

// Pairs that keep more precision than a trip through ie24RGB.
bool DirectConvertRow(TIEBitmap& s, TIEBitmap& d, int y) {
  const TIEPixelKind from = s.PixelFormat();
  const TIEPixelKind to = d.PixelFormat();
  const int w = s.Width();
  const std::uint8_t* in = s.Scanline(y);
  std::uint8_t* out = d.Scanline(y);
  if (from == ie8g && to == ie16gray) {
    for (int x = 0; x < w; ++x) PutWord(out + 2 * x, in[x] * 257u);
    return true;
  }
  if (from == ie8p && to == ie16gray) {
    const TRGB* pal = s.Palette();
    const int count = pal ? s.PaletteCount() : 0;
    for (int x = 0; x < w; ++x) {
      const TRGB c = in[x] < count ? pal[in[x]] : TRGB{};
      const std::int64_t v = (std::int64_t(c.r) * 54484 + std::int64_t(c.g) * 183241 + std::int64_t(c.b) * 19275) / 1000;
      PutWord(out + 2 * x, static_cast<unsigned>(std::min<std::int64_t>(v, 65535)));
    }
    return true;
  }
  if (from == ie16gray && to == ie8g) {
    for (int x = 0; x < w; ++x) out[x] = Gray16To8(Word(in + 2 * x), s.GrayWindowLow, s.GrayWindowHigh);
    return true;
  }
  if (from == ie16gray && to == ie32f) {
    for (int x = 0; x < w; ++x) {
      const float f = Word(in + 2 * x) / 65535.0f;
      std::memcpy(out + 4 * x, &f, 4);
    }
    return true;
  }
  if (from == ie32f && to == ie16gray) {
    for (int x = 0; x < w; ++x) {
      float f;
      std::memcpy(&f, in + 4 * x, 4);
      const double v = std::clamp(static_cast<double>(f), 0.0, 1.0) * 65535.0;
      PutWord(out + 2 * x, static_cast<unsigned>(v));
    }
    return true;
  }
  if (from == ie16gray && to == ieRGB48) {
    for (int x = 0; x < w; ++x) {
      const unsigned v = Word(in + 2 * x);
      PutWord(out + 6 * x, v), PutWord(out + 6 * x + 2, v), PutWord(out + 6 * x + 4, v);
    }
    return true;
  }
  return false;
}

// Converts every pixel of `s` into `d`, which has the same size.
void ConvertPixels(TIEBitmap& s, TIEBitmap& d) {
  std::unique_ptr<PaletteMapper> mapper;
  if (d.PixelFormat() == ie8p && s.PixelFormat() != ie8p) {
    mapper = std::make_unique<PaletteMapper>(s);
    for (int i = 0; i < 256; ++i) {
      const TRGB c = mapper->Palette()[i];
      d.SetPaletteEntry(i, RGBToColor(c));
    }
  }
  std::vector<std::uint8_t> bgr(std::size_t(s.Width()) * 3 + 16);
  const bool toColour = d.PixelFormat() == ie24RGB;
  for (int y = 0; y < s.Height(); ++y) {
    if (DirectConvertRow(s, d, y)) continue;
    if (toColour) {
      // The common case: straight into the target row.
      RowToBgr(s, y, d.Scanline(y));
      continue;
    }
    RowToBgr(s, y, bgr.data());
    BgrToRow(bgr.data(), d, y, mapper.get());
  }
}

}  // namespace

TIEGlobalSettings& GlobalSettings() {
  static TIEGlobalSettings settings;
  return settings;
}

std::int64_t TotalPhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::int64_t>(pages) * pageSize;
}

TIEBitmap::TIEBitmap() : tempFileThreshold_(DefaultThreshold()) {}

TIEBitmap::~TIEBitmap() { ReleaseStorage(); }

void TIEBitmap::ReleaseStorage() {
  block_.Reset();
  chunks_.clear();
  rowsPerChunk_ = 0;
  if (mapping_ != nullptr) {
    ::munmap(mapping_, mappingSize_);
    mapping_ = nullptr;
    mappingSize_ = 0;
  }
  palette_.clear();
  rowBase_ = nullptr;
  rowStep_ = 0;
}

void TIEBitmap::UpdateRowAccess() {
  rowBase_ = nullptr;
  rowStep_ = 0;
  if (!chunks_.empty() || width_ <= 0 || height_ <= 0) return;
  if (location_ == ieTBitmap) {
    if (device_ != nullptr && device_->Bits() != nullptr) {
      rowBase_ = device_->ScanLine(0);
      rowStep_ = device_->RowBytes();
    }
  } else if (mapping_ != nullptr) {
    rowBase_ = mapping_;
    rowStep_ = rowBytes_;
  } else if (block_) {
    auto* base = reinterpret_cast<std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(block_.Data()) + kBlockAlign - 1) & ~std::uintptr_t(kBlockAlign - 1));
    if (RowOrderInverted) {
      rowBase_ = base;
      rowStep_ = rowBytes_;
    } else {
      // One block keeps its rows bottom-up, as a DIB does.
      rowBase_ = base + std::int64_t(rowBytes_) * (height_ - 1);
      rowStep_ = -std::int64_t(rowBytes_);
    }
  }
}

std::uint8_t* TIEBitmap::Scanline(int row) {
  if (location_ == ieTBitmap) RefreshDeviceRows();
  if (rowBase_ != nullptr) return rowBase_ + row * rowStep_;
  if (!chunks_.empty())
    return chunks_[static_cast<std::size_t>(row / rowsPerChunk_)].get() +
           std::int64_t(row % rowsPerChunk_) * rowBytes_;
  return nullptr;
}

void TIEBitmap::RefreshDeviceRows() {
  // The owner of a wrapped device bitmap may have resized it since the row
  // cache was built; never hand out a row of the old pixels.
  if (device_ == nullptr) {
    rowBase_ = nullptr;
    rowStep_ = 0;
    return;
  }
  if (rowBase_ != device_->Bits() || rowStep_ != device_->RowBytes()) SyncFromDevice();
}

void TIEBitmap::SyncFromDevice() {
  if (location_ != ieTBitmap || device_ == nullptr) return;
  TIEPixelKind f;
  switch (device_->BitsPerPixel()) {
    case 1:
      f = ie1g;
      break;
    case 8:
      f = (isAlphaPlane_ || device_->HasGrayRamp()) ? ie8g : ie8p;
      break;
    case 32:
      f = ie32BGRX;
      break;
    default:
      f = ie24RGB;
      break;
  }
  format_ = f;
  width_ = device_->Width();
  height_ = device_->Height();
  bitCount_ = PixelKindBits(f);
  channelCount_ = PixelKindChannels(f);
  rowBytes_ = device_->RowBytes();
  UpdateRowAccess();
}

int TIEBitmap::BitCount() {
  SyncFromDevice();
  return bitCount_;
}
int TIEBitmap::Height() {
  SyncFromDevice();
  return height_;
}
int TIEBitmap::Width() {
  SyncFromDevice();
  return width_;
}
TIEPixelKind TIEBitmap::PixelFormat() {
  SyncFromDevice();
  return format_;
}
int TIEBitmap::RowBytes() {
  SyncFromDevice();
  return rowBytes_;
}
int TIEBitmap::ChannelCount() {
  SyncFromDevice();
  return channelCount_;
}

TRGB* TIEBitmap::Palette() {
  if (location_ == ieTBitmap) {
    if (device_ != nullptr && device_->BitsPerPixel() == 8) return device_->ColorTable().data();
    return nullptr;
  }
  return palette_.empty() ? nullptr : palette_.data();
}

int TIEBitmap::PaletteCount() {
  if (location_ == ieTBitmap) return (device_ != nullptr && device_->BitsPerPixel() == 8) ? 256 : 0;
  return static_cast<int>(palette_.size());
}

void TIEBitmap::GetPaletteEntry(int index, TRGB& entry) {
  if (index < 0 || index >= PaletteCount()) return;
  entry = Palette()[index];
}

void TIEBitmap::SetPaletteEntry(int index, TColor color) {
  if (index < 0 || index >= PaletteCount()) return;
  Palette()[index] = ColorToRGB(color);
  if (location_ == ieTBitmap) device_->MarkModified();
}

void TIEBitmap::ReplacePalette(const TRGB* entries, int count) {
  if (location_ == ieTBitmap) {
    if (device_ == nullptr || device_->BitsPerPixel() != 8) return;
    auto& table = device_->ColorTable();
    for (int i = 0; i < std::min(count, 256); ++i) table[i] = entries[i];
    device_->MarkModified();
    return;
  }
  palette_.assign(entries, entries + std::max(count, 0));
}

void TIEBitmap::CopyPaletteTo(TIEBaseBitmap& target) {
  const int count = PaletteCount();
  if (count > 0 && &target != this) ReplacePaletteOf(target, Palette(), count);
}

void TIEBitmap::SetRowAlign(int bits) {
  if (bits <= 0 || bits % 8 != 0) return;
  rowAlign_ = bits;
  ReallocNeeded = true;
}

void TIEBitmap::SetLocation(TIELocation location) {
  ReleaseStorage();
  ownDevice_.reset();
  device_ = nullptr;
  wrapsForeign_ = false;
  width_ = height_ = 0;
  format_ = ieEmpty;
  bitCount_ = channelCount_ = rowBytes_ = 0;
  location_ = location;
  ReallocNeeded = true;
}

bool TIEBitmap::AllocateInMemory(std::int64_t size) {
  const std::int64_t cap = GlobalSettings().MaxMemoryBlock;
  if (cap > 0 && size + kBlockSlack > cap) return false;
  // Rows are stored bottom-up and readers mostly write the top row first.
  return block_.Allocate(size + kBlockSlack, TPixelBlock::TFillOrder::BackToFront);
}

bool TIEBitmap::AllocateChunks() {
  // Rows spread over 4, 8, 16 … chunks until one allocation succeeds; past
  // four chunks, a chunk under 10 MiB is not worth it.
  for (std::int64_t count = 4; count <= height_; count *= 2) {
    const std::int64_t rows = (height_ + count - 1) / count;
    const std::int64_t chunkBytes = rows * rowBytes_;
    if (count > 4 && chunkBytes < kMinChunkBytes) break;
    std::vector<std::unique_ptr<std::uint8_t[]>> chunks;
    bool ok = true;
    for (std::int64_t first = 0; first < height_; first += rows) {
      chunks.emplace_back(NewBlock(chunkBytes));
      if (!chunks.back()) {
        ok = false;
        break;
      }
    }
    if (ok) {
      chunks_ = std::move(chunks);
      rowsPerChunk_ = static_cast<int>(rows);
      return true;
    }
  }
  return false;
}

bool TIEBitmap::AllocateTempFile(std::int64_t size) {
  const auto& settings = GlobalSettings();
  std::string dir;
  if (settings.TempDirectory != nullptr && *settings.TempDirectory) {
    dir = settings.TempDirectory;
  } else if (const char* env = std::getenv("TMPDIR"); env != nullptr && *env) {
    dir = env;
  } else {
    dir = "/tmp";
  }
  std::string path = dir + "/tintavo-pixels-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return false;
  // The name goes at once: nothing stays on disk even if the process dies.
  ::unlink(path.c_str());
  // Reserve the blocks now: a sparse file on a full disk would kill the
  // process with SIGBUS at the first row written, not fail here.
  void* map = MAP_FAILED;
  if (size > 0 && static_cast<std::uint64_t>(size) <= SIZE_MAX &&
      ::posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0)
    map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  mapping_ = static_cast<std::uint8_t*>(map);
  mappingSize_ = static_cast<std::size_t>(size);
  return true;
}

bool TIEBitmap::AllocateDevice() {
  const std::int64_t physical = TotalPhysicalMemory();
  if (physical > 0 && std::int64_t(height_) * rowBytes_ > physical) return false;
  if (device_ == nullptr) {
    ownDevice_ = std::make_unique<TDeviceBitmap>();
    device_ = ownDevice_.get();
  }
  int bits;
  switch (format_) {
    case ie1g:
      bits = 1;
      break;
    case ie8p:
    case ie8g:
      bits = 8;
      break;
    case ie16gray:
      // The device has no 16-bit gray: the caller gets an 8-bit buffer.
      bits = 8;
      format_ = ie8g;
      break;
    case ie24RGB:
      bits = 24;
      break;
    case ie32BGRX:
      bits = 32;
      break;
    default:
      return false;
  }
  device_->SetSize(0, 0);
  if (!device_->SetBitsPerPixel(bits)) return false;
  if (!device_->SetSize(width_, height_)) return false;
  if (format_ == ie8g) device_->LoadGrayRamp();
  bitCount_ = bits;
  channelCount_ = PixelKindChannels(format_);
  rowBytes_ = device_->RowBytes();
  device_->MarkModified();
  return true;
}

bool TIEBitmap::Allocate(int width, int height, TIEPixelKind format) {
  if (!ReallocNeeded && width == width_ && height == height_ && format == format_) return true;
  ReallocNeeded = false;
  alpha_.reset();
  if (!wrapsForeign_) ReleaseStorage();
  rowBase_ = nullptr;
  chunks_.clear();

  width_ = width;
  height_ = height;
  format_ = IsValidPixelKind(format) ? format : ieEmpty;
  bitCount_ = PixelKindBits(format_);
  channelCount_ = PixelKindChannels(format_);
  const std::int64_t rowBytes = width > 0 ? RowBytesFor(width, bitCount_, rowAlign_) : 0;
  rowBytes_ = rowBytes <= INT32_MAX ? static_cast<int>(rowBytes) : 0;

  auto fail = [this] {
    width_ = height_ = 0;
    rowBytes_ = 0;
    if (location_ == ieTBitmap && device_ != nullptr) device_->SetSize(0, 0);
    UpdateRowAccess();
    return false;
  };
  if (width < 1 || height < 1 || format_ == ieEmpty || rowBytes > INT32_MAX) return fail();

  if (format_ == ie8p && location_ != ieTBitmap) palette_.assign(256, TRGB{});

  if (location_ == ieTBitmap) {
    if (!AllocateDevice()) return fail();
  } else {
    const std::int64_t size = std::int64_t(rowBytes_) * height_;
    if (location_ == ieTempFile && size < tempFileThreshold_) location_ = ieInMemory;
    if (location_ == ieInMemory && size > tempFileThreshold_) location_ = ieTempFile;
    if (location_ == ieTempFile && !AllocateTempFile(size)) location_ = ieInMemory;
    if (location_ == ieInMemory && !AllocateInMemory(size)) {
      const auto& settings = GlobalSettings();
      if (settings.AllowMemoryChunks && AllocateChunks()) {
      } else if (settings.AllowTempFiles && AllocateTempFile(size)) {
        location_ = ieTempFile;
      } else {
        return fail();
      }
    }
  }
  UpdateRowAccess();
  AlphaAllOpaque = false;
  return true;
}

TIEBitmap* TIEBitmap::AlphaPlane() {
  if (isAlphaPlane_) return nullptr;
  if (!alpha_) {
    auto alpha = std::make_unique<TIEBitmap>();
    alpha->isAlphaPlane_ = true;
    alpha->location_ = location_ == ieTBitmap ? ieInMemory : location_;
    alpha->tempFileThreshold_ = tempFileThreshold_;
    // An empty owner gets an empty plane rather than null: callers may use
    // the result without checking.
    if (alpha->Allocate(Width(), Height(), ie8g)) alpha->Fill(255);
    alpha_ = std::move(alpha);
  }
  return alpha_.get();
}

void TIEBitmap::DropAlphaPlane(bool merge, TColor background) {
  if (isAlphaPlane_ || !alpha_) return;
  if (merge && PixelFormat() == ie24RGB) {
    const int bg[3] = {ColorBlue(background), ColorGreen(background), ColorRed(background)};
    const int w = std::min(Width(), alpha_->Width());
    const int h = std::min(Height(), alpha_->Height());
    const bool oneBit = alpha_->PixelFormat() == ie1g;
    for (int y = 0; y < h; ++y) {
      std::uint8_t* row = Scanline(y);
      const std::uint8_t* a = alpha_->Scanline(y);
      for (int x = 0; x < w; ++x) {
        const int alpha = oneBit ? (BitAt(a, x) ? 255 : 0) : a[x];
        for (int c = 0; c < 3; ++c) {
          const int v = row[3 * x + c];
          // Floor division, also for negative differences.
          const int delta = (v - bg[c]) * alpha;
          const int q = delta >= 0 ? delta / 256 : -((-delta + 255) / 256);
          row[3 * x + c] = static_cast<std::uint8_t>(std::clamp(bg[c] + q, 0, 255));
        }
      }
    }
  }
  alpha_.reset();
}

void TIEBitmap::LoadAlphaFromMask(const TIEMask* mask) {
  if (mask == nullptr) {
    if (TIEBitmap* alpha = AlphaPlane()) alpha->Fill(255);
    return;
  }
  if (mask->Depth != 1 && mask->Depth != 8) return;
  if (!mask->IsConsistent()) return;
  TIEBitmap* alpha = AlphaPlane();
  if (alpha == nullptr) return;
  if (!alpha->Allocate(mask->Width, mask->Height, mask->Depth == 1 ? ie1g : ie8g)) return;
  const int bytes = std::min(alpha->RowBytes(), mask->RowBytes);
  for (int y = 0; y < mask->Height; ++y) std::memcpy(alpha->Scanline(y), mask->RowAddress(y), std::size_t(bytes));
  AlphaAllOpaque = mask->AllOpaque;
  alpha->AlphaAllOpaque = mask->AllOpaque;
}

void TIEBitmap::Fill(double value) {
  const int w = Width();
  const int h = Height();
  if (w <= 0 || h <= 0) return;
  const std::int64_t whole = SaturatingTrunc(value);
  const auto color = static_cast<TColor>(whole);
  const TRGB rgb = ColorToRGB(color);
  const TIEPixelKind f = PixelFormat();
  std::vector<std::uint8_t> pattern;
  auto repeat = [&](const std::uint8_t* pixel, int bytes) {
    pattern.resize(std::size_t(w) * bytes);
    for (int x = 0; x < w; ++x) std::memcpy(&pattern[std::size_t(x) * bytes], pixel, std::size_t(bytes));
  };
  switch (f) {
    case ie1g:
      pattern.assign(static_cast<std::size_t>(RowBytes()), whole != 0 ? 0xFF : 0x00);
      AlphaAllOpaque = whole != 0;
      break;
    case ie8p:
    case ie8g:
      pattern.assign(std::size_t(w), static_cast<std::uint8_t>(whole));
      AlphaAllOpaque = static_cast<std::uint8_t>(whole) == 255;
      break;
    case ie16gray: {
      std::uint8_t p[2];
      PutWord(p, static_cast<unsigned>(whole) & 0xFFFF);
      repeat(p, 2);
      AlphaAllOpaque = (whole & 0xFFFF) == 0xFFFF;
      break;
    }
    case ie24RGB: {
      const std::uint8_t p[3] = {rgb.b, rgb.g, rgb.r};
      repeat(p, 3);
      AlphaAllOpaque = (color & 0xFFFFFF) == 0xFFFFFF;
      break;
    }
    case ie32f: {
      const float fv = static_cast<float>(value);
      std::uint8_t p[4];
      std::memcpy(p, &fv, 4);
      repeat(p, 4);
      AlphaAllOpaque = value == 1.0;
      break;
    }
    case ieCMYK: {
      const std::uint8_t bgr[3] = {rgb.b, rgb.g, rgb.r};
      std::uint8_t p[4];
      BgrToCmykInv(bgr, p, 1);
      repeat(p, 4);
      break;
    }
    case ieRGB48: {
      std::uint8_t p[6];
      PutWord(p, rgb.r * 257u), PutWord(p + 2, rgb.g * 257u), PutWord(p + 4, rgb.b * 257u);
      repeat(p, 6);
      break;
    }
    case ieCIELab: {
      std::uint8_t l;
      std::int8_t a, b;
      RGBToLab(rgb, l, a, b);
      const std::uint8_t p[3] = {l, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
      repeat(p, 3);
      break;
    }
    case ie32BGRX: {
      const std::uint8_t p[4] = {rgb.b, rgb.g, rgb.r, 255};
      repeat(p, 4);
      break;
    }
    default:
      return;
  }
  const std::size_t bytes = std::min<std::size_t>(pattern.size(), static_cast<std::size_t>(RowBytes()));
  for (int y = 0; y < h; ++y) std::memcpy(Scanline(y), pattern.data(), bytes);
  if (location_ == ieTBitmap) device_->MarkModified();
}

TColor TIEBitmap::GetPixelColor(int x, int y) {
  if (x < 0 || y < 0 || x >= Width() || y >= Height()) return 0;
  const std::uint8_t* row = Scanline(y);
  switch (PixelFormat()) {
    case ie1g:
      return BitAt(row, x) ? 0xFFFFFF : 0;
    case ie8p: {
      TRGB c{};
      GetPaletteEntry(row[x], c);
      return RGBToColor(c);
    }
    case ie8g:
      return MakeColor(row[x], row[x], row[x]);
    case ie24RGB:
      return MakeColor(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
    case ie32BGRX:
      return MakeColor(row[4 * x + 2], row[4 * x + 1], row[4 * x]);
    default: {
      // Formats without a direct colour go through one converted row.
      std::vector<std::uint8_t> bgr(std::size_t(Width()) * 3);
      RowToBgr(*this, y, bgr.data());
      return MakeColor(bgr[3 * x + 2], bgr[3 * x + 1], bgr[3 * x]);
    }
  }
}

void TIEBitmap::SetPixelBit(int x, int y, bool white) {
  if (x < 0 || y < 0 || x >= Width() || y >= Height() || PixelFormat() != ie1g) return;
  PutBit(Scanline(y), x, white);
  if (!white) AlphaAllOpaque = false;
}

void TIEBitmap::SetPixelByte(int x, int y, std::uint8_t value) {
  if (x < 0 || y < 0 || x >= Width() || y >= Height() || BitCount() != 8) return;
  Scanline(y)[x] = value;
  if (value < 255) AlphaAllOpaque = false;
}

void TIEBitmap::SetPixelWord(int x, int y, std::uint16_t value) {
  if (x < 0 || y < 0 || x >= Width() || y >= Height() || PixelFormat() != ie16gray) return;
  PutWord(Scanline(y) + 2 * x, value);
  if (value < 65535) AlphaAllOpaque = false;
}

void TIEBitmap::SetPixelRGB(int x, int y, TRGB value) {
  if (x < 0 || y < 0 || x >= Width() || y >= Height() || PixelFormat() != ie24RGB) return;
  std::uint8_t* p = Scanline(y) + 3 * x;
  p[0] = value.b, p[1] = value.g, p[2] = value.r;
  if (value.b < 255 || value.g < 255 || value.r < 255) AlphaAllOpaque = false;
}

void TIEBitmap::SetPixelFloat(int x, int y, float value) {
  if (x < 0 || y < 0 || x >= Width() || y >= Height() || PixelFormat() != ie32f) return;
  std::memcpy(Scanline(y) + 4 * x, &value, 4);
  if (value < 1.0f) AlphaAllOpaque = false;
}

void TIEBitmap::SetPixelRGB48(int x, int y, std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  if (x < 0 || y < 0 || x >= Width() || y >= Height() || PixelFormat() != ieRGB48) return;
  std::uint8_t* p = Scanline(y) + 6 * x;
  PutWord(p, r), PutWord(p + 2, g), PutWord(p + 4, b);
  if (r < 65535 || g < 65535 || b < 65535) AlphaAllOpaque = false;
}

void TIEBitmap::SwapPixels(TIEBitmap& other) {
  std::swap(width_, other.width_);
  std::swap(height_, other.height_);
  std::swap(format_, other.format_);
  std::swap(bitCount_, other.bitCount_);
  std::swap(channelCount_, other.channelCount_);
  std::swap(rowBytes_, other.rowBytes_);
  std::swap(rowAlign_, other.rowAlign_);
  std::swap(location_, other.location_);
  std::swap(palette_, other.palette_);
  block_.Swap(other.block_);
  std::swap(chunks_, other.chunks_);
  std::swap(rowsPerChunk_, other.rowsPerChunk_);
  std::swap(mapping_, other.mapping_);
  std::swap(mappingSize_, other.mappingSize_);
  std::swap(rowBase_, other.rowBase_);
  std::swap(rowStep_, other.rowStep_);
}

void TIEBitmap::ChangePixelFormat(TIEPixelKind format) {
  if (!IsValidPixelKind(format) || format == ieEmpty) return;
  const TIEPixelKind from = PixelFormat();
  if (format == from || IsEmpty()) return;

  if (location_ == ieTBitmap) {
    const bool converts = (from == ie1g && format == ie24RGB) || (from == ie24RGB && (format == ie1g || format == ie8g));
    if (!converts) {
      // The device bitmap decides its own format; nothing to convert.
      return;
    }
    TIEBitmap copy;
    copy.SetLocation(ieInMemory);
    copy.GrayWindowLow = GrayWindowLow;
    copy.GrayWindowHigh = GrayWindowHigh;
    copy.ThresholdTo1Bit = ThresholdTo1Bit;
    if (!copy.Allocate(Width(), Height(), format)) return;
    ConvertPixels(*this, copy);
    std::unique_ptr<TIEBitmap> alpha = std::move(alpha_);
    ReallocNeeded = true;
    if (!Allocate(copy.Width(), copy.Height(), format)) return;
    for (int y = 0; y < Height(); ++y)
      std::memcpy(Scanline(y), copy.Scanline(y), std::size_t(std::min(RowBytes(), copy.RowBytes())));
    alpha_ = std::move(alpha);
    return;
  }

  TIEBitmap target;
  target.location_ = location_;
  target.tempFileThreshold_ = tempFileThreshold_;
  target.rowAlign_ = rowAlign_;
  target.ThresholdTo1Bit = ThresholdTo1Bit;
  if (!target.Allocate(width_, height_, format)) return;
  ConvertPixels(*this, target);
  SwapPixels(target);
  ReallocNeeded = false;
}

void TIEBitmap::Resize(int width, int height) {
  if (width == Width() && height == Height()) return;
  const TIEPixelKind format = PixelFormat();
  std::unique_ptr<TIEBitmap> alpha = std::move(alpha_);
  TIEBitmap old;
  old.SetLocation(ieInMemory);
  old.Assign(*this);
  const int oldBits = BitCount();
  ReallocNeeded = true;
  if (!Allocate(width, height, format == ieEmpty ? ie24RGB : format)) return;
  if (old.PaletteCount() > 0) old.CopyPaletteTo(*this);
  const std::int64_t keepBits = std::int64_t(std::min(width, old.Width())) * oldBits;
  const std::size_t keepBytes = static_cast<std::size_t>((keepBits + 7) / 8);
  // A partly kept last byte (1-bit rows) keeps only the bits of kept pixels:
  // the rest held the old row's padding.
  const auto lastMask = static_cast<std::uint8_t>(keepBits % 8 == 0 ? 0xFF : 0xFF00 >> (keepBits % 8));
  for (int y = 0; y < Height(); ++y) {
    std::uint8_t* row = Scanline(y);
    std::memset(row, 0, static_cast<std::size_t>(RowBytes()));
    if (y < old.Height() && old.PixelFormat() == PixelFormat() && keepBytes > 0) {
      const std::size_t n = std::min(keepBytes, static_cast<std::size_t>(RowBytes()));
      std::memcpy(row, old.Scanline(y), n);
      if (n == keepBytes) row[n - 1] &= lastMask;
    }
  }
  if (alpha) {
    alpha->Resize(width, height);
    alpha_ = std::move(alpha);
  }
}

void TIEBitmap::SetWidth(int width) { Resize(width, Height()); }
void TIEBitmap::SetHeight(int height) { Resize(Width(), height); }

void TIEBitmap::Assign(TIEBaseBitmap& source) {
  if (&source == this) return;
  const int w = source.Width();
  const int h = source.Height();
  const TIEPixelKind format = source.PixelFormat();
  auto* sourceBitmap = dynamic_cast<TIEBitmap*>(&source);
  if (sourceBitmap != nullptr) {
    GrayWindowLow = sourceBitmap->GrayWindowLow;
    GrayWindowHigh = sourceBitmap->GrayWindowHigh;
  }
  ReallocNeeded = true;
  if (w <= 0 || h <= 0 || format == ieEmpty) {
    Allocate(0, 0, ieEmpty);
    return;
  }
  // A device bitmap re-derives 8-bit formats from its colour table, so it is
  // enough that the depth came out as asked (ie16gray does not: it is 8-bit there).
  if (Allocate(w, h, format) && BitCount() == PixelKindBits(format)) {
    const std::size_t bytes = static_cast<std::size_t>(std::min(RowBytes(), source.RowBytes()));
    for (int y = 0; y < h; ++y) std::memcpy(Scanline(y), source.Scanline(y), bytes);
    if (source.PaletteCount() > 0) source.CopyPaletteTo(*this);
  } else if (sourceBitmap != nullptr && location_ == ieTBitmap) {
    // The device bitmap cannot hold this format: show it as colour.
    ReallocNeeded = true;
    if (!Allocate(w, h, ie24RGB)) return;
    std::vector<std::uint8_t> bgr(std::size_t(w) * 3);
    for (int y = 0; y < h; ++y) {
      RowToBgr(*sourceBitmap, y, bgr.data());
      std::memcpy(Scanline(y), bgr.data(), bgr.size());
    }
  } else {
    return;
  }
  if (sourceBitmap != nullptr) {
    AlphaAllOpaque = sourceBitmap->AlphaAllOpaque;
    if (sourceBitmap->alpha_ && !isAlphaPlane_) {
      if (TIEBitmap* alpha = AlphaPlane()) alpha->Assign(*sourceBitmap->alpha_);
    }
  }
  if (location_ == ieTBitmap && device_ != nullptr) device_->MarkModified();
}

void TIEBitmap::AssignDeviceBitmap(const TDeviceBitmap& source) {
  TIEPixelKind format;
  switch (source.BitsPerPixel()) {
    case 1:
      format = ie1g;
      break;
    case 8:
      format = source.HasGrayRamp() ? ie8g : ie8p;
      break;
    case 32:
      format = ie32BGRX;
      break;
    default:
      format = ie24RGB;
      break;
  }
  ReallocNeeded = true;
  if (!Allocate(source.Width(), source.Height(), format)) return;
  const std::size_t bytes = static_cast<std::size_t>(std::min(RowBytes(), source.RowBytes()));
  for (int y = 0; y < Height(); ++y) std::memcpy(Scanline(y), source.ScanLine(y), bytes);
  if (format == ie8p) ReplacePalette(source.ColorTable().data(), 256);
}

void TIEBitmap::WrapDeviceBitmap(TDeviceBitmap* bitmap, bool releaseFirst) {
  if (releaseFirst) {
    alpha_.reset();
    ReleaseStorage();
  }
  ReleaseStorage();
  ownDevice_.reset();
  location_ = ieTBitmap;
  device_ = bitmap;
  wrapsForeign_ = bitmap != nullptr;
  width_ = height_ = 0;
  format_ = ieEmpty;
  bitCount_ = channelCount_ = rowBytes_ = 0;
  SyncFromDevice();
  UpdateRowAccess();
  ReallocNeeded = true;
}

}  // namespace tintavo::image
