// The AVI format, whose first frame the video codec module reads.
#include <cstring>

#include "formats/video/avi.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"
#include "io/stream.h"

namespace tintavo::formats {
namespace {

bool HasAVIHeader(io::TIEStream& s) {
  std::uint8_t head[12];
  return s.Size() - s.Position() >= 12 && io::PeekBytes(s, head, sizeof head) && std::memcmp(head, "RIFF", 4) == 0 &&
         std::memcmp(head + 8, "AVI ", 4) == 0;
}

}  // namespace

// No registry entry: LoadFile gives ".avi" names to the video path before
// the registry is asked, and content detection finds RIFF AVI streams.
extern const io::TIEFormatDescriptor kAVIFormat{.FileType = io::ftAVI,
                                                .Probe = IsAVIStream,
                                                .OwnExtension = ".avi",
                                                .Module = "video",
                                                .ModuleImageCount = true,
                                                .Detection = {{{.Rank = 180, .Test = HasAVIHeader}}},
                                                .MimeTypes = "video/x-msvideo"};

}  // namespace tintavo::formats
