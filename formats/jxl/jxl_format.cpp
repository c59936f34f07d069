// The JPEG XL format, read by the jxl codec module; its content test is the
// core's own.
#include "formats/jxl/jxl.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"

namespace tintavo::formats {

extern const io::TIEFormatDescriptor kJXLFormat{.FileType = io::ftJXL,
                                                .Probe = IsJXLStream,
                                                .Module = "jxl",
                                                .ModuleImageCount = true,
                                                .Detection = {{{.Rank = io::kDetectAfterOriginalRank}}},
                                                .FullName = "JPEG XL",
                                                .Extensions = "JXL",
                                                .MimeTypes = "image/jxl"};

}  // namespace tintavo::formats
