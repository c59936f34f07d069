// The PNG format.
#include "formats/png/png.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"
#include "io/stream.h"

namespace tintavo::formats {
namespace {

// Detection asks the probe only with the whole signature there.
bool IsWholePNGSignature(io::TIEStream& s) { return s.Size() - s.Position() > 8 && IsPNGStream(s); }

}  // namespace

// Detection runs IsWholePNGSignature at rank 100, which calls the probe only when more than 8
// bytes remain. A stream with exactly 8 bytes left therefore fails detection, while Probe alone
// can still accept it on the signature's first four bytes. The Signatures entry 0x5089 is the
// bytes 89 50 read as a little-endian 16-bit value.
extern const io::TIEFormatDescriptor kPNGFormat{.FileType = io::ftPNG,
                                                .Read = PNGReadStep,
                                                .Probe = IsPNGStream,
                                                .Signatures = {0x5089},  // 89 50
                                                .FailsUntilOpen = true,
                                                .Detection = {{{.Rank = 100, .Test = IsWholePNGSignature}}},
                                                .FullName = "Portable Network Graphics",
                                                .Extensions = "PNG",
                                                .Writable = true,
                                                .DialogPage = 128,
                                                .MimeTypes = "image/png"};

}  // namespace tintavo::formats
