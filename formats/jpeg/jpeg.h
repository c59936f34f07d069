#pragma once

#include <cstdint>

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// The switches JPEGReadStream takes besides the reader contract. The defaults
// are what a plain file load passes, except NativePixelFormat, which the
// loading front copies from the parameters record.
struct TJpegReadOptions {
  // A stream holding only table segments (DQT, DHT), read before the image
  // stream: abbreviated JPEG data in TIFF files keeps its tables apart.
  io::TIEStream* TablesStream = nullptr;
  // Keep gray as ie8g and CMYK as ieCMYK instead of expanding to ie24RGB.
  bool NativePixelFormat = false;
  // Stop after this many rows; −1 means every row of the image.
  int MaxRows = -1;
  // Collect an ICC profile from the APP2 segments before decoding.
  bool PreScanIcc = true;
  // After decoding through an ICC transform, drop the APP2 markers.
  bool ReleaseIccTransform = true;
  // The data holds plain (not inverted) ink values, as TIFF stores them.
  bool InvertCmyk = false;
  // Parse IPTC, EXIF and XMP from the saved markers.
  bool CollectMetadata = true;
  // The data is RGB without a colour transform: switch the codec's YCbCr
  // conversion off (the caller reorders the bytes).
  bool RawRgb = false;
};

// Decodes the JPEG image that starts within the first 150 bytes from the
// stream's position into `bitmap` and fills the JPEG group of `params`.
// With `preview` only the parameters are read. Failures set Aborting in
// `progress`. Returns the number of rows delivered.
int JPEGReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview, const TJpegReadOptions& options = {});

// Looks for the bytes FF D8 FF from the current position: only there without
// `scan`, else at the first 150 positions. Returns the offset from the current
// position, or −1. The position is restored.
std::int64_t FindJpegStart(io::TIEStream& stream, bool scan);

// Content probe: FF D8 FF within the first 150 bytes. Restores the position.
bool IsJPEGStream(io::TIEStream& stream);

// The loading front's read step for type 3: the reader with the switches of a
// file load and the record's NativePixelFormat; the header alone when the
// context asks for a preview.
void JPEGReadStep(io::TIEReadContext& context);

}  // namespace tintavo::formats
