#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/device_bitmap.h"
#include "image/pixel_block.h"
#include "image/pixel_format.h"

namespace tintavo::image {

class TIEMask;

// Where the pixel rows of a TIEBitmap live.
enum TIELocation : std::uint8_t {
  ieInMemory = 0,
  ieTempFile = 1,
  ieTBitmap = 2,
};

// The operations shared by TIEBitmap and TIEDibbitmap, in slot order.
class TIEBaseBitmap {
 public:
  virtual ~TIEBaseBitmap() = default;

  virtual std::uint8_t* Scanline(int row) = 0;
  virtual int BitCount() = 0;
  virtual int Height() = 0;
  virtual int Width() = 0;
  virtual TIEPixelKind PixelFormat() = 0;
  virtual int RowBytes() = 0;
  virtual TRGB* Palette() = 0;
  virtual void GetPaletteEntry(int index, TRGB& entry) = 0;
  virtual void SetPaletteEntry(int index, TColor color) = 0;
  virtual int PaletteCount() = 0;
  virtual bool Allocate(int width, int height, TIEPixelKind format) = 0;
  virtual void Assign(TIEBaseBitmap& source) = 0;
  virtual void CopyPaletteTo(TIEBaseBitmap& target) = 0;

 protected:
  // Replaces the palette with `count` entries (used by CopyPaletteTo).
  virtual void ReplacePalette(const TRGB* entries, int count) = 0;
  // Lets one kind of buffer hand its palette to another kind.
  static void ReplacePaletteOf(TIEBaseBitmap& target, const TRGB* entries, int count) {
    target.ReplacePalette(entries, count);
  }
};

// The image buffer every reader fills and the view displays. Scanline(0) is
// the top row whatever the storage.
class TIEBitmap final : public TIEBaseBitmap {
 public:
  TIEBitmap();
  ~TIEBitmap() override;
  TIEBitmap(const TIEBitmap&) = delete;
  TIEBitmap& operator=(const TIEBitmap&) = delete;

  std::uint8_t* Scanline(int row) override;
  int BitCount() override;
  int Height() override;
  int Width() override;
  TIEPixelKind PixelFormat() override;
  int RowBytes() override;
  TRGB* Palette() override;
  void GetPaletteEntry(int index, TRGB& entry) override;
  void SetPaletteEntry(int index, TColor color) override;
  int PaletteCount() override;
  bool Allocate(int width, int height, TIEPixelKind format) override;
  void Assign(TIEBaseBitmap& source) override;
  void CopyPaletteTo(TIEBaseBitmap& target) override;

  int ChannelCount();
  bool IsEmpty() { return Width() == 0 || Height() == 0 || PixelFormat() == ieEmpty; }

  // Takes over `bytes` bytes the caller mapped with mmap (a shared memory
  // file another process decoded into, say) as the rows of a width × height
  // picture of `format`: top row first, RowBytes() apart as Allocate would
  // lay them out. The buffer unmaps them when it lets them go, and counts
  // them as ieInMemory. False, with the mapping still the caller's and the
  // buffer untouched, for a device bitmap, an alpha plane, a format or size
  // Allocate would refuse, or a mapping too small for the rows.
  bool AdoptMapping(std::uint8_t* mapping, std::size_t bytes, int width, int height, TIEPixelKind format);

  // Row alignment in bits (default 32); takes effect at the next Allocate.
  int RowAlign() const { return rowAlign_; }
  void SetRowAlign(int bits);

  TIELocation Location() const { return location_; }
  // Frees the pixels and moves to another storage kind (ieTBitmap gets a
  // device bitmap of its own at the next Allocate).
  void SetLocation(TIELocation location);
  std::int64_t TempFileThreshold() const { return tempFileThreshold_; }
  void SetTempFileThreshold(std::int64_t bytes) { tempFileThreshold_ = bytes; }
  // True while the rows live in several memory chunks (the large-image fallback).
  bool IsChunked() const { return !chunks_.empty(); }

  // Alpha channel.
  TIEBitmap* AlphaPlane();
  bool HasAlphaPlane() const { return alpha_ != nullptr; }
  void DropAlphaPlane(bool merge = false, TColor background = 0);
  void LoadAlphaFromMask(const TIEMask* mask);
  void FreeAlphaPlane() { alpha_.reset(); }
  bool IsAlphaPlane() const { return isAlphaPlane_; }
  bool AlphaAllOpaque = false;

  void Fill(double value);
  void ChangePixelFormat(TIEPixelKind format);
  void SetWidth(int width);
  void SetHeight(int height);
  void Resize(int width, int height);

  // Puts the buffer into ieTBitmap over `bitmap`, which stays its owner's.
  void WrapDeviceBitmap(TDeviceBitmap* bitmap, bool releaseFirst);
  TDeviceBitmap* DeviceBitmap() { return device_; }
  bool WrapsForeignBitmap() const { return wrapsForeign_; }
  // Copies a device bitmap (1, 8, 24 or 32 bits) with its colour table.
  void AssignDeviceBitmap(const TDeviceBitmap& source);

  // Per-pixel access. Setters clear AlphaAllOpaque when they store a value
  // below the format's maximum.
  TColor GetPixelColor(int x, int y);
  void SetPixelBit(int x, int y, bool white);
  void SetPixelByte(int x, int y, std::uint8_t value);
  void SetPixelWord(int x, int y, std::uint16_t value);
  void SetPixelRGB(int x, int y, TRGB value);
  void SetPixelFloat(int x, int y, float value);
  void SetPixelRGB48(int x, int y, std::uint16_t r, std::uint16_t g, std::uint16_t b);

  bool ReallocNeeded = true;
  // Window applied when 16-bit gray is brought down to 8 bits.
  double GrayWindowLow = 0;
  double GrayWindowHigh = 0;
  // Conversions to ie1g threshold at half gray instead of dithering.
  bool ThresholdTo1Bit = false;
  // Rows of wrapped foreign memory run top-down; readers never set it.
  bool RowOrderInverted = false;

 protected:
  void ReplacePalette(const TRGB* entries, int count) override;

 private:
  void ReleaseStorage();
  void UpdateRowAccess();
  void RefreshDeviceRows();
  bool AllocateInMemory(std::int64_t size);
  bool AllocateChunks();
  bool AllocateTempFile(std::int64_t size);
  bool AllocateDevice();
  void SyncFromDevice();
  void SwapPixels(TIEBitmap& other);
  bool ChangeDevicePixelFormat(TIEPixelKind format);

  int width_ = 0;
  int height_ = 0;
  TIEPixelKind format_ = ieEmpty;
  int bitCount_ = 0;
  int channelCount_ = 0;
  int rowBytes_ = 0;
  int rowAlign_ = 32;
  TIELocation location_ = ieTempFile;
  std::int64_t tempFileThreshold_ = 0;
  std::vector<TRGB> palette_;
  std::unique_ptr<TIEBitmap> alpha_;
  bool isAlphaPlane_ = false;

  // ieInMemory, one block: rows bottom-up from an aligned base.
  TPixelBlock block_;
  // ieInMemory, chunked: rows top-down inside each chunk.
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
  int rowsPerChunk_ = 0;
  // ieTempFile: the whole unlinked file mapped; rows top-down.
  std::uint8_t* mapping_ = nullptr;
  std::size_t mappingSize_ = 0;
  // ieTBitmap.
  TDeviceBitmap* device_ = nullptr;
  std::unique_ptr<TDeviceBitmap> ownDevice_;
  bool wrapsForeign_ = false;

  // Row r starts at rowBase_ + r × rowStep_ for every storage but chunks.
  std::uint8_t* rowBase_ = nullptr;
  std::int64_t rowStep_ = 0;
};

}  // namespace tintavo::image
