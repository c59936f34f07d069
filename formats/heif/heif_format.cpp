// The HEIF format (HEIC, AVIF), read by the heif codec module.
#include <cstring>

#include "io/file_types.h"
#include "io/format_descriptor.h"
#include "io/stream.h"

namespace tintavo::formats {
namespace {

// libheif tells its brands apart; the module is asked only about files with
// an ISO box "ftyp" first.
bool HasFileTypeBox(io::TIEStream& s) {
  std::uint8_t head[12];
  return io::PeekBytes(s, head, sizeof head) && std::memcmp(head + 4, "ftyp", 4) == 0;
}

}  // namespace

extern const io::TIEFormatDescriptor kHEIFFormat{.FileType = io::ftHEIF,
                                                 .Probe = HasFileTypeBox,
                                                 .Module = "heif",
                                                 .ModuleProbe = true,
                                                 .ModuleImageCount = true,
                                                 .Detection = {{{.Rank = io::kDetectAfterOriginalRank}}},
                                                 .FullName = "HEIF Image (HEIC, AVIF)",
                                                 .Extensions = "HEIC;HEIF;HIF;AVIF",
                                                 .MimeTypes = "image/heic;image/heif;image/avif"};

}  // namespace tintavo::formats
