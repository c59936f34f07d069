// The JPEG reader's own part: the probe and the read step of JPEG files. The
// decoder behind them is formats/jpeg_codec/jpeg_decode.cpp.
#include "formats/jpeg/jpeg.h"

namespace tintavo::formats {

bool IsJPEGStream(io::TIEStream& stream) { return FindJpegStart(stream, true) >= 0; }

void JPEGReadStep(io::TIEReadContext& context) {
  TJpegReadOptions options;
  options.NativePixelFormat = context.Params.NativePixelFormat;
  JPEGReadStream(context.Stream, context.Bitmap, context.Params, context.Progress, context.Preview, options);
}

}  // namespace tintavo::formats
