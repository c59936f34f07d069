// The WebP format.
#include "formats/webp/webp.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"

namespace tintavo::formats {

// Unlike the AVI descriptor, which names the video module, this one gives WEBPReadStream as its
// read step directly, so no module is opened for WebP; the probe and the image count both put the
// stream back where they found it.
extern const io::TIEFormatDescriptor kWEBPFormat{.FileType = io::ftWEBP,
                                                 .Read = io::ReadStepOf<WEBPReadStream>,
                                                 .Probe = IsWEBPStream,
                                                 .ImageCount = WEBPImageCount,
                                                 .Detection = {{{.Rank = io::kDetectAfterOriginalRank}}},
                                                 .FullName = "WebP",
                                                 .Extensions = "WEBP",
                                                 .MimeTypes = "image/webp"};

}  // namespace tintavo::formats
