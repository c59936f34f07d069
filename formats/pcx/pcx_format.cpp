// The PCX formats: single pictures and multipage DCX files.
#include <cstring>

#include "formats/pcx/dcx.h"
#include "formats/pcx/pcx.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"
#include "io/stream.h"

namespace tintavo::formats {
namespace {

// A PCX picture runs from the stream's position to its end.
void PCXReadStep(io::TIEReadContext& c) {
  PCXReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, c.Preview, c.Stream.Size() - c.Stream.Position());
}

// Detection's early tests: the text "PCX" and a zero byte, then (after the
// BMP signature) the maker byte 0x0A with a version up to 5 and a full
// header after it.
bool HasPCXText(io::TIEStream& s) {
  char head[4];
  return s.Size() - s.Position() > 4 && io::PeekBytes(s, head, sizeof head) && std::memcmp(head, "PCX", 4) == 0;
}
bool HasPCXMaker(io::TIEStream& s) {
  std::uint8_t head[2];
  return s.Size() - s.Position() > 128 && io::PeekBytes(s, head, sizeof head) && head[0] == 0x0A && head[1] <= 5;
}

}  // namespace

extern const io::TIEFormatDescriptor kPCXFormat{
    .FileType = io::ftPCX,
    .Read = PCXReadStep,
    .Probe = IsPCXStream,
    .Detection = {{{.Rank = 30, .StreamHeader = "PCX2"}, {.Rank = 40, .Test = HasPCXText},
                   {.Rank = 60, .Test = HasPCXMaker}}},
    .FullName = "PaintBrush",
    .Extensions = "PCX",
    .Writable = true,
    .DialogPage = 64,
    .MimeTypes = "image/x-pcx"};

extern const io::TIEFormatDescriptor kDCXFormat{.FileType = io::ftDCX,
                                                .Read = io::ReadStepOf<DCXReadStream>,
                                                .Probe = IsDCXStream,
                                                .ImageCount = DCXImageCount,
                                                .Detection = {{{.Rank = 190}}},
                                                .FullName = "Multipage PCX",
                                                .Extensions = "DCX",
                                                .Writable = true,
                                                .MimeTypes = "image/x-dcx"};

}  // namespace tintavo::formats
