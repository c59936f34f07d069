// The metafile formats, WMF and EMF, read by the metafile codec module. One
// loader reads both and tells them apart by content.
#include <cstring>

#include "io/byte_reader.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"
#include "io/stream.h"

namespace tintavo::formats {
namespace {

// The module's test runs only on a placeable header's key, or an enhanced
// header's record type 1 with " EMF" at byte 40.
bool HasPlaceableKey(io::TIEStream& s) {
  std::uint8_t head[4];
  return io::PeekBytes(s, head, sizeof head) && io::U32LEAt(head, 0) == 0x9AC6CDD7;
}
bool HasEnhancedHeader(io::TIEStream& s) {
  std::uint8_t head[44];
  return io::PeekBytes(s, head, sizeof head) && io::U32LEAt(head, 0) == 1 && std::memcmp(head + 40, " EMF", 4) == 0;
}

}  // namespace

extern const io::TIEFormatDescriptor kWMFFormat{.FileType = io::ftWMF,
                                                .Probe = HasPlaceableKey,
                                                .FileTypeFromContent = true,
                                                .Module = "metafile",
                                                .ModuleProbe = true,
                                                .Detection = {{{.Rank = 200}}},
                                                .FullName = "Windows Metafile",
                                                .Extensions = "WMF",
                                                .MimeTypes = "image/wmf;image/x-wmf"};

extern const io::TIEFormatDescriptor kEMFFormat{.FileType = io::ftEMF,
                                                .Probe = HasEnhancedHeader,
                                                .FileTypeFromContent = true,
                                                .Module = "metafile",
                                                .ModuleProbe = true,
                                                .Detection = {{{.Rank = 210}}},
                                                .FullName = "Enhanced Windows Metafile",
                                                .Extensions = "EMF",
                                                .MimeTypes = "image/emf;image/x-emf"};

}  // namespace tintavo::formats
