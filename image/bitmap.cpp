/*
 * TIEBitmap keeps its pixel rows in one of several stores: a single heap block, a set of heap
 * chunks, a file-backed or adopted mmap region, or a device bitmap that it either owns or wraps.
 * Allocate chooses the store by comparing the image size with the temp-file threshold, and it
 * falls back from memory to chunks and then to a temp file. UpdateRowAccess caches a base pointer
 * and a signed step, so Scanline costs one multiply-add, except for chunks, which go through a
 * division. For device bitmaps, every getter first re-derives size and format from the device,
 * because the device's owner may change it at any time. The alpha plane is a child TIEBitmap
 * created on first request.
 */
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
#include <vector>

#include "image/convert.h"
#include "image/mask.h"
#include "image/pixel_conversions.h"
#include "image/settings.h"

namespace tintavo::image {
namespace {

// UpdateRowAccess rounds the block start up to a 64-byte boundary, which uses up to 63 of these
// extra bytes.
constexpr std::int64_t kBlockSlack = 128;
constexpr std::int64_t kBlockAlign = 64;
// Chunks smaller than 10 MiB are only tried in the first split, into four chunks.
constexpr std::int64_t kMinChunkBytes = 10'485'760;
// Used when total physical memory cannot be read.
constexpr std::int64_t kFallbackTempThreshold = 33'554'432;

// A negative preset means the threshold is derived from memory size: 16 GiB (17,179,869,184 bytes)
// / 1.3 gives about 13.2e9 bytes. A preset of INT64_MAX keeps every image in memory, and a preset
// of 0 sends every non-empty image to a temp file.
std::int64_t DefaultThreshold() {
  const std::int64_t preset = GlobalSettings().DefaultTempFileThreshold;
  if (preset >= 0) return preset;
  const std::int64_t total = TotalPhysicalMemory();
  if (total <= 0) return kFallbackTempThreshold;
  return static_cast<std::int64_t>(static_cast<double>(total) / 1.3);
}

// Trunc for a double that may be out of range or not a number (a fill value
// or a resolution taken from a file): saturates instead of overflowing.
std::int64_t SaturatingTrunc(double v) {
  // NaN gives 0. The bounds sit just inside the int64 range, so the cast that follows is always
  // defined. For example, 3.9 gives 3 and -3.9 gives -3.
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(std::trunc(v));
}

// One block of pixel memory, or null. GlobalSettings().MaxMemoryBlock caps a
// single request so the chunked fallback can be exercised on small images.
std::uint8_t* NewBlock(std::int64_t bytes) {
  // The cap applies to each block separately. A failure returns null, and the caller then tries
  // another split.
  const std::int64_t cap = GlobalSettings().MaxMemoryBlock;
  if (bytes <= 0 || (cap > 0 && bytes > cap)) return nullptr;
  // Matters only where size_t is narrower than int64.
  if (static_cast<std::uint64_t>(bytes) > SIZE_MAX) return nullptr;
  // Value-initialised: a chunk starts cleared, like every other pixel store.
  return new (std::nothrow) std::uint8_t[static_cast<std::size_t>(bytes)]();
}

}  // namespace

// The threshold is fixed when the bitmap is built; later changes to GlobalSettings do not reach
// existing bitmaps.
TIEBitmap::TIEBitmap() : tempFileThreshold_(DefaultThreshold()) {}

TIEBitmap::~TIEBitmap() { ReleaseStorage(); }

// Frees every store, the palette and the row cache. It leaves width_, height_, format_ and the
// device pointer as they are, so callers reset those themselves. A mapping taken in by
// AdoptMapping is unmapped here as well.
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

// rowBase_ stays null for chunked, empty and deviceless bitmaps. Scanline handles chunks on its
// own.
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
    // RowOrderInverted means top-down order.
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

// Rows are not bounds-checked: the caller must keep 0 <= row < Height(). The result is null for an
// empty bitmap.
std::uint8_t* TIEBitmap::Scanline(int row) {
  if (location_ == ieTBitmap) RefreshDeviceRows();
  if (rowBase_ != nullptr) return rowBase_ + row * rowStep_;
  // For example, with rowsPerChunk_ 250, row 612 lies in chunk 2, at row offset 112 within that
  // chunk.
  if (!chunks_.empty())
    return chunks_[static_cast<std::size_t>(row / rowsPerChunk_)].get() +
           std::int64_t(row % rowsPerChunk_) * rowBytes_;
  return nullptr;
}

// Any difference from the device's current bits pointer or row size triggers a full
// SyncFromDevice, which rebuilds the cache.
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

// A no-op for other stores, so the getters below cost nothing there. The depth mapping: 1 gives
// ie1g; 8 gives ie8g for an alpha plane or a gray-ramp table and ie8p otherwise; 32 gives
// ie32BGRX; any other depth is treated as ie24RGB.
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

// Each getter syncs first, so for a device bitmap it reports the device's current state rather
// than a cached value.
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

// Returns the device's 256-entry table when the device is 8-bit, or palette_ for the other stores,
// or null if there is none.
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

// Out-of-range indexes are ignored, and the entry is left untouched.
void TIEBitmap::GetPaletteEntry(int index, TRGB& entry) {
  if (index < 0 || index >= PaletteCount()) return;
  entry = Palette()[index];
}

void TIEBitmap::SetPaletteEntry(int index, TColor color) {
  if (index < 0 || index >= PaletteCount()) return;
  Palette()[index] = ColorToRGB(color);
  // MarkModified tells the device that its table changed.
  if (location_ == ieTBitmap) device_->MarkModified();
}

// The caller must supply count entries. A device keeps its table size and copies at most 256
// entries. Other stores take exactly count entries, with a negative count giving none: replacing
// the 256 entries of an ie8p palette with 16 makes PaletteCount 16, and index 200 is ignored from
// then on.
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
  // Copying to itself is skipped.
  if (count > 0 && &target != this) ReplacePaletteOf(target, Palette(), count);
}

// Only whole-byte alignments are accepted. The new alignment takes effect at the next Allocate,
// through ReallocNeeded.
void TIEBitmap::SetRowAlign(int bits) {
  if (bits <= 0 || bits % 8 != 0) return;
  rowAlign_ = bits;
  ReallocNeeded = true;
}

// Leaves the bitmap empty and drops any owned or wrapped device. The alpha plane is not touched.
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
  // The cap is checked with the slack included, since the slack is part of the request.
  if (cap > 0 && size + kBlockSlack > cap) return false;
  // Rows are stored bottom-up and readers mostly write the top row first.
  return block_.Allocate(size + kBlockSlack, TPixelBlock::TFillOrder::BackToFront);
}

// For example, with height 10000 and rowBytes 12000, the first try is 4 chunks of 2500 rows
// (30,000,000 bytes each), then 8 chunks of 15,000,000 bytes each. At 16 chunks each would hold
// 7,500,000 bytes, under 10 MiB, so the loop stops and fails. Chunks hold their rows top-down,
// without slack or alignment.
bool TIEBitmap::AllocateChunks() {
  // Rows spread over 4, 8, 16 … chunks until one allocation succeeds; past
  // four chunks, a chunk under 10 MiB is not worth it.
  for (std::int64_t count = 4; count <= height_; count *= 2) {
    // The rounding up can give fewer chunks than count: with height 10 and count 8, rows is 2,
    // giving 5 chunks.
    const std::int64_t rows = (height_ + count - 1) / count;
    const std::int64_t chunkBytes = rows * rowBytes_;
    if (count > 4 && chunkBytes < kMinChunkBytes) break;
    // A failed attempt frees its partial chunks when this vector goes out of scope.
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

// The directory is taken from TempDirectory first, then TMPDIR, then /tmp. The descriptor is
// closed after mmap, because the mapping keeps the file alive. On failure mapping_ is left
// untouched.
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
  // posix_fallocate returns an error number rather than -1, hence the comparison with 0. A size of
  // 0, or a size larger than size_t can hold, fails here.
  if (size > 0 && static_cast<std::uint64_t>(size) <= SIZE_MAX &&
      ::posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0)
    map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  mapping_ = static_cast<std::uint8_t*>(map);
  mappingSize_ = static_cast<std::size_t>(size);
  return true;
}

// Refuses an image whose plain size exceeds physical memory, when that size is known. A device is
// created only if none is wrapped.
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
  // The gray ramp is what makes SyncFromDevice read this back as ie8g rather than ie8p.
  if (format_ == ie8g) device_->LoadGrayRamp();
  bitCount_ = bits;
  channelCount_ = PixelKindChannels(format_);
  // The device's own row size wins over rowAlign_.
  rowBytes_ = device_->RowBytes();
  device_->MarkModified();
  return true;
}

// With the same geometry and no ReallocNeeded, the existing pixels are kept as they are. Any real
// reallocation drops the alpha plane.
bool TIEBitmap::Allocate(int width, int height, TIEPixelKind format) {
  if (!ReallocNeeded && width == width_ && height == height_ && format == format_) return true;
  ReallocNeeded = false;
  alpha_.reset();
  if (!wrapsForeign_) ReleaseStorage();
  rowBase_ = nullptr;
  chunks_.clear();

  width_ = width;
  height_ = height;
  // An invalid format becomes ieEmpty, which the check below rejects.
  format_ = IsValidPixelKind(format) ? format : ieEmpty;
  bitCount_ = PixelKindBits(format_);
  channelCount_ = PixelKindChannels(format_);
  const std::int64_t rowBytes = width > 0 ? RowBytesFor(width, bitCount_, rowAlign_) : 0;
  // A row size above INT32_MAX is stored as 0 and fails below.
  rowBytes_ = rowBytes <= INT32_MAX ? static_cast<int>(rowBytes) : 0;

  // Leaves the bitmap empty (0×0, no rows) and shrinks the device to 0×0.
  auto fail = [this] {
    width_ = height_ = 0;
    rowBytes_ = 0;
    if (location_ == ieTBitmap && device_ != nullptr) device_->SetSize(0, 0);
    UpdateRowAccess();
    return false;
  };
  if (width < 1 || height < 1 || format_ == ieEmpty || rowBytes > INT32_MAX) return fail();

  // Memory-held ie8p bitmaps start with 256 black entries.
  if (format_ == ie8p && location_ != ieTBitmap) palette_.assign(256, TRGB{});

  if (location_ == ieTBitmap) {
    if (!AllocateDevice()) return fail();
  } else {
    const std::int64_t size = std::int64_t(rowBytes_) * height_;
    // For example, with the 32 MiB fallback threshold, 36,000,000 bytes of pixels go to a temp
    // file, while a temp-file request for 1 MB comes back to memory. A size exactly at the
    // threshold stays where it was asked to go.
    if (location_ == ieTempFile && size < tempFileThreshold_) location_ = ieInMemory;
    if (location_ == ieInMemory && size > tempFileThreshold_) location_ = ieTempFile;
    // A failed temp file falls back to memory.
    if (location_ == ieTempFile && !AllocateTempFile(size)) location_ = ieInMemory;
    if (location_ == ieInMemory && !AllocateInMemory(size)) {
      const auto& settings = GlobalSettings();
      // Chunks were allocated. location_ stays ieInMemory.
      if (settings.AllowMemoryChunks && AllocateChunks()) {
      } else if (settings.AllowTempFiles && AllocateTempFile(size)) {
        location_ = ieTempFile;
      } else {
        return fail();
      }
    }
  }
  UpdateRowAccess();
  // The new pixels are not known to be opaque.
  AlphaAllOpaque = false;
  return true;
}

// Takes ownership of the region: ReleaseStorage later munmaps mappingSize_ bytes from it. The
// region must hold rowBytes × height bytes, with rows top-down. Device-held bitmaps, wrapped
// devices and alpha planes refuse the mapping.
bool TIEBitmap::AdoptMapping(std::uint8_t* mapping, std::size_t bytes, int width, int height, TIEPixelKind format) {
  if (mapping == nullptr || location_ == ieTBitmap || wrapsForeign_ || isAlphaPlane_) return false;
  if (width < 1 || height < 1 || !IsValidPixelKind(format) || format == ieEmpty) return false;
  const std::int64_t rowBytes = RowBytesFor(width, PixelKindBits(format), rowAlign_);
  if (rowBytes <= 0 || rowBytes > INT32_MAX || static_cast<std::uint64_t>(rowBytes) * std::uint64_t(height) > bytes)
    return false;
  alpha_.reset();
  ReleaseStorage();
  width_ = width;
  height_ = height;
  format_ = format;
  bitCount_ = PixelKindBits(format_);
  channelCount_ = PixelKindChannels(format_);
  rowBytes_ = static_cast<int>(rowBytes);
  if (format_ == ie8p) palette_.assign(256, TRGB{});
  mapping_ = mapping;
  mappingSize_ = bytes;
  // Recorded as memory-held, so a later Allocate releases the mapping and chooses a store afresh.
  location_ = ieInMemory;
  ReallocNeeded = false;
  UpdateRowAccess();
  AlphaAllOpaque = false;
  return true;
}

// An alpha plane has no alpha plane of its own. A new plane inherits the store and threshold,
// except that it is never device-held, and it starts fully opaque.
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
  // Blending happens only for ie24RGB. Other formats simply drop the plane. Only the area that
  // both bitmaps cover is merged.
  if (merge && PixelFormat() == ie24RGB) {
    // Held in B, G, R order to match the row layout.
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
          // The result is bg + floor((v - bg) × alpha / 256). For example, v=0, bg=255 and
          // alpha=128 give delta -32640, q = -(32895/256) = -128, and the result 127.
          const int q = delta >= 0 ? delta / 256 : -((-delta + 255) / 256);
          row[3 * x + c] = static_cast<std::uint8_t>(std::clamp(bg[c] + q, 0, 255));
        }
      }
    }
  }
  alpha_.reset();
}

void TIEBitmap::LoadAlphaFromMask(const TIEMask* mask) {
  // A null mask means a fully opaque plane.
  if (mask == nullptr) {
    if (TIEBitmap* alpha = AlphaPlane()) alpha->Fill(255);
    return;
  }
  // Masks of another depth, or inconsistent masks, leave the plane as it was.
  if (mask->Depth != 1 && mask->Depth != 8) return;
  if (!mask->IsConsistent()) return;
  TIEBitmap* alpha = AlphaPlane();
  if (alpha == nullptr) return;
  // The plane takes the mask's size, which may differ from the image's size.
  if (!alpha->Allocate(mask->Width, mask->Height, mask->Depth == 1 ? ie1g : ie8g)) return;
  const int bytes = std::min(alpha->RowBytes(), mask->RowBytes);
  for (int y = 0; y < mask->Height; ++y) std::memcpy(alpha->Scanline(y), mask->RowAddress(y), std::size_t(bytes));
  AlphaAllOpaque = mask->AllOpaque;
  alpha->AlphaAllOpaque = mask->AllOpaque;
}

// The value is read per format. For ie1g any nonzero value is white. For 8-bit formats the low
// byte is used, so 300 becomes 44. For ie16gray the low 16 bits are used. For ie32f the value is
// used as is. The other formats treat it as a TColor. One row pattern is built and then copied
// into every row.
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
      // AlphaAllOpaque is set only for the formats an alpha plane can take, plus ie24RGB and
      // ie32f. CMYK, RGB48, Lab and BGRX leave it unchanged.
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
      // Multiplying by 257 maps 255 to 65535.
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
    // An unknown format leaves the pixels untouched.
    default:
      return;
  }
  // The ie1g pattern is already RowBytes long; the other patterns cover only the pixels, not the
  // padding.
  const std::size_t bytes = std::min<std::size_t>(pattern.size(), static_cast<std::size_t>(RowBytes()));
  for (int y = 0; y < h; ++y) std::memcpy(Scanline(y), pattern.data(), bytes);
  if (location_ == ieTBitmap) device_->MarkModified();
}

// Coordinates outside the image give 0, which is black. A set 1-bit pixel reads as white.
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

// Each setter writes only into its own format (SetPixelByte into any 8-bit format) and ignores
// every other case. A value below the maximum clears AlphaAllOpaque, but no setter ever sets it.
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

// Swaps the stores, geometry and row cache. alpha_, the device, the threshold and ReallocNeeded
// stay with each bitmap. Heap memory does not move, so a swapped rowBase_ still points at its own
// rows.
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

  // A device supports only these three conversions; the rest are ignored.
  if (location_ == ieTBitmap) {
    const bool converts = (from == ie1g && format == ie24RGB) || (from == ie24RGB && (format == ie1g || format == ie8g));
    if (!converts) {
      // The device bitmap decides its own format; nothing to convert.
      return;
    }
    // The pixels are converted in memory first, because Allocate on this bitmap releases its rows.
    // The copy carries the gray window and threshold settings along.
    TIEBitmap copy;
    copy.SetLocation(ieInMemory);
    copy.GrayWindowLow = GrayWindowLow;
    copy.GrayWindowHigh = GrayWindowHigh;
    copy.ThresholdTo1Bit = ThresholdTo1Bit;
    if (!copy.Allocate(Width(), Height(), format)) return;
    ConvertPixels(*this, copy);
    // Moved out because Allocate drops alpha_, and restored after the rows are copied back.
    std::unique_ptr<TIEBitmap> alpha = std::move(alpha_);
    ReallocNeeded = true;
    if (!Allocate(copy.Width(), copy.Height(), format)) return;
    for (int y = 0; y < Height(); ++y)
      std::memcpy(Scanline(y), copy.Scanline(y), std::size_t(std::min(RowBytes(), copy.RowBytes())));
    alpha_ = std::move(alpha);
    return;
  }

  // The target takes this bitmap's store, threshold and alignment. If allocation fails, the bitmap
  // is left as it was. After the swap, the old pixels are freed along with target.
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

// Keeps the top-left area when the format is unchanged, and zeroes the rest. The old rows are
// copied into a memory bitmap first, because Allocate releases them. An empty format becomes
// ie24RGB.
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
    // Formats can differ after a device reallocation (ie16gray comes back as 8-bit). In that case
    // the rows stay zero.
    if (y < old.Height() && old.PixelFormat() == PixelFormat() && keepBytes > 0) {
      const std::size_t n = std::min(keepBytes, static_cast<std::size_t>(RowBytes()));
      std::memcpy(row, old.Scanline(y), n);
      if (n == keepBytes) row[n - 1] &= lastMask;
    }
  }
  if (alpha) {
    // The alpha plane is resized the same way, keeping its own content.
    alpha->Resize(width, height);
    alpha_ = std::move(alpha);
  }
}

void TIEBitmap::SetWidth(int width) { Resize(width, Height()); }
void TIEBitmap::SetHeight(int height) { Resize(Width(), height); }

// Copies the size, format, rows and palette. When the source is a TIEBitmap, it also copies
// AlphaAllOpaque and the alpha plane. Assigning a bitmap to itself does nothing, and an empty
// source empties this bitmap.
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
      // An alpha plane copies with the same Assign, one level deep.
      if (TIEBitmap* alpha = AlphaPlane()) alpha->Assign(*sourceBitmap->alpha_);
    }
  }
  if (location_ == ieTBitmap && device_ != nullptr) device_->MarkModified();
}

// Copies the device's pixels into this bitmap's own store, with the same depth mapping as
// SyncFromDevice but without the alpha-plane rule.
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

// The device stays owned by the caller. wrapsForeign_ marks it as such, and a null device leaves
// an empty device-held bitmap. The alpha plane is dropped only with releaseFirst. ReallocNeeded
// forces the next Allocate to resize the device, even for the same geometry.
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
