// The JPEG reader's own part: the probe, the read step and the format's
// descriptor. The decoder behind them is formats/jpeg_codec/jpeg_decode.cpp.
#include "formats/jpeg/jpeg.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"

namespace tintavo::formats {

bool IsJPEGStream(io::TIEStream& stream) { return FindJpegStart(stream, true) >= 0; }

void JPEGReadStep(io::TIEReadContext& context) {
  TJpegReadOptions options;
  options.NativePixelFormat = context.Params.NativePixelFormat;
  JPEGReadStream(context.Stream, context.Bitmap, context.Params, context.Progress, context.Preview, options);
}

// JPEG's own probe runs late in detection: FF D8 FF may start the first 150
// bytes of other files too.
extern const io::TIEFormatDescriptor kJPEGFormat{
    .FileType = io::ftJPEG,
    .Read = JPEGReadStep,
    .Probe = IsJPEGStream,
    .ReadAhead = 8192,
    .Signatures = {0xD8FF},  // FF D8
    .FailsUntilOpen = true,
    .Detection = {{{.Rank = 10, .StreamHeader = "JFIF"}, {.Rank = 260}}},
    .FullName = "JPEG Bitmap",
    .Extensions = "JPG;JPEG;JPE;JIF",
    .Writable = true,
    .DialogPage = 4,
    .MimeTypes = "image/jpeg"};

}  // namespace tintavo::formats
