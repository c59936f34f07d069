#pragma once

// The picture side of the DICOM reader: the image description group 0x0028
// gives, and the decoders that turn one frame into the buffer.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::formats::dicom_detail {

// What the data set says about its picture.
struct TDicomImageInfo {
  bool LittleEndian = true;
  std::string TransferSyntax;
  int SamplesPerPixel = 1;
  std::string Photometric;  // trimmed, upper case
  int PlanarConfiguration = 0;
  std::int64_t Frames = 1;
  int PixelRepresentation = 0;
  int Columns = 0;
  int Rows = 0;
  int BitsAllocated = 0;
  int BitsStored = 0;
  std::array<std::vector<std::uint16_t>, 3> Lut;  // red, green, blue, 16-bit entries
  std::array<std::vector<std::uint16_t>, 3> LutWords;  // the tables' words as stored
  // Entry count and bits per entry of each table's descriptor (0 when the
  // file gives none); 8-bit entries are widened to 16 bits as they are read.
  std::array<std::int64_t, 3> LutEntries{};
  std::array<int, 3> LutEntryBits{};
  // The VR the file gives the pixel data ("OB", "OW"; "xs" when implicit).
  std::string PixelDataVR;
  double WindowCenter = -1.0;
  double WindowWidth = -1.0;
  double RescaleIntercept = 0.0;
  double RescaleSlope = 1.0;

  int BytesPerSample() const {
    return std::max((BitsAllocated + 7) / 8, (BitsStored + 7) / 8);
  }
  bool IsPalette() const { return Photometric == "PALETTE COLOR"; }
  bool IsMonochrome1() const { return Photometric == "MONOCHROME1"; }
  bool IsYbrFull() const { return Photometric == "YBR_FULL"; }
  // Two pixels share one Cb and one Cr: Y0 Y1 Cb Cr.
  bool IsYbrFull422() const { return Photometric == "YBR_FULL_422"; }
  // One bit per pixel, eight pixels to a byte, first pixel in the lowest bit
  // (gray, or an index 0/1 into the palette).
  bool IsOneBit() const { return SamplesPerPixel == 1 && BitsAllocated == 1; }
  // In a big-endian data set 1-bit data is OW: the bit stream runs through
  // 16-bit words, each stored high byte first, so the stream's byte k is the
  // file's byte k ^ 1. OB data keeps the stream's byte order.
  bool OneBitInSwappedWords() const { return IsOneBit() && !LittleEndian && PixelDataVR != "OB"; }
  // 8-bit samples stored as OW in a big-endian data set: two to a word, the
  // first in the word's low byte, which the file stores second.
  bool EightBitInSwappedWords() const { return BitsAllocated == 8 && !LittleEndian && PixelDataVR == "OW"; }
  // Palette entry `index` of table `c`; indices past a short table take its
  // last entry, an empty table gives 0.
  std::uint16_t LutAt(int c, std::uint32_t index) const {
    const auto& t = Lut[c];
    if (t.empty()) return 0;
    return t[std::min<std::size_t>(index, t.size() - 1)];
  }
};

// The palette tables from their elements: the descriptor ((0028,1101) …,
// entry count, first mapped value, bits per entry) and the data ((0028,1201)
// …). Tables of 8-bit entries are kept as 16-bit entries (× 257), so that
// every palette path reads one kind of table.
void SetLutDescriptor(TDicomImageInfo& info, int table, std::span<const std::uint8_t> value);
void SetLutData(TDicomImageInfo& info, int table, std::span<const std::uint8_t> value);

// Reports Trunc(row ÷ rows × 100) each time the value changes.
class TRowProgress {
 public:
  TRowProgress(io::TIEProgressRec& progress, int rows) : progress_(progress), rows_(rows) {}
  void Row(int row) {
    if (rows_ <= 0) return;
    const int percent = static_cast<int>(std::int64_t(row) * 100 / rows_);
    if (percent != last_) {
      last_ = percent;
      progress_.Report(percent);
    }
  }

 private:
  io::TIEProgressRec& progress_;
  int rows_;
  int last_ = -1;
};

// Sizes `bitmap` for the picture after asking the record's limits; fails
// the load when it may not or cannot.
bool AllocateFrame(image::TIEBitmap& bitmap, int width, int height, image::TIEPixelKind format,
                   image::TIOParamsVals& params, io::TIEProgressRec& progress);

// Gray pictures reach the buffer by one display rule, whichever path
// decoded them: each stored value is masked to its `bits` (Bits Stored; the
// bits above may hold anything) and read as two's complement when Pixel
// Representation is 1, rescaled by slope and intercept, then put through
// the first VOI window when the data set has one, else stretched so that
// the picture's smallest value is black and its largest white; MONOCHROME1
// is inverted. Up to 8 bits give ie8g, more ie16gray. Only the first
// `validRows` rows are written and take part in the stretch (the rest of a
// cut frame is the caller's). `words` is changed in place. False when the
// buffer could not be had (the load has failed).
bool ShowGray(std::uint16_t* words, int width, int height, int validRows, int bits, const TDicomImageInfo& info,
              image::TIEBitmap& bitmap, image::TIOParamsVals& params, io::TIEProgressRec& progress);
// The same for samples of up to 32 bits (dose grids, secondary captures),
// into ie16gray.
bool ShowGray32(const std::uint32_t* values, int width, int height, int validRows, int bits,
                const TDicomImageInfo& info, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                io::TIEProgressRec& progress);
// The bits of a gray sample: Bits Stored, unless the data set gives none or
// more than the codec delivered (`delivered` bits).
int GrayBits(const TDicomImageInfo& info, int delivered);
// Fails the load as unsupported, naming the layout the data set describes.
void FailNoPath(const TDicomImageInfo& info, io::TIEProgressRec& progress, const std::string& where);

// YBR_FULL (full-range YCbCr) to red, green, blue.
void YbrFullToRgb(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, std::uint8_t& r, std::uint8_t& g, std::uint8_t& b);
// A row of YBR_FULL samples stored as ie24RGB bytes (Cr, Cb, Y) turned into
// blue, green, red where it lies.
void ConvertYbrRow(std::uint8_t* bgr, int width);

// Native samples of the frame at the stream's position, of which `available`
// bytes belong to the pixel data. Up to two bytes missing read as zeros; a
// frame cut further keeps its whole rows and reports the load truncated; one
// without a whole row fails it. `firstBit` is where a 1-bit
// frame starts inside its first byte (frames of 1-bit data are packed back
// to back, not byte-aligned; in swapped words (OneBitInSwappedWords,
// EightBitInSwappedWords) the frame starts at a word and `firstBit` counts
// up to 15).
void DecodeNative(io::TIEStream& stream, std::int64_t available, image::TIEBitmap& bitmap, const TDicomImageInfo& info,
                  image::TIOParamsVals& params, io::TIEProgressRec& progress, int firstBit = 0);
// Bytes of one native frame as the layout stores it; 0 for 1-bit data, whose
// frames are counted in bits (NativeFrameBits).
std::int64_t NativeFrameBytes(const TDicomImageInfo& info);
std::int64_t NativeFrameBits(const TDicomImageInfo& info);
// The unit, in bits, a native frame's start is counted from: 8, or 16 for
// data in swapped words.
int NativeFrameUnitBits(const TDicomImageInfo& info);

// One RLE fragment (64-byte header, then PackBits segments).
void DecodeRle(std::span<const std::uint8_t> fragment, image::TIEBitmap& bitmap, const TDicomImageInfo& info,
               image::TIOParamsVals& params, io::TIEProgressRec& progress);

// Lossless JPEG (the process of ITU-T T.81 Annex H) and JPEG-LS fragments.
void DecodeLosslessFrame(std::span<const std::uint8_t> fragment, image::TIEBitmap& bitmap,
                         const TDicomImageInfo& info, image::TIOParamsVals& params, io::TIEProgressRec& progress);
// The CPU time a JPEG-LS frame of `samples` samples coded in `codedBytes`
// bytes may take before its decode is stopped as damaged.
std::int64_t JpegLsCpuBudgetMs(std::int64_t samples, std::int64_t codedBytes);
void DecodeJpegLsFrame(std::span<const std::uint8_t> fragment, image::TIEBitmap& bitmap,
                       const TDicomImageInfo& info, image::TIOParamsVals& params, io::TIEProgressRec& progress);

}  // namespace tintavo::formats::dicom_detail
