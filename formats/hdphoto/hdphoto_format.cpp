// The HD Photo (JPEG XR) format.
#include "formats/hdphoto/hdphoto.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"

namespace tintavo::formats {

// HD Photo files start with "II" as TIFF files do, and are tested before
// TIFF's own probe; the TIFF reader could not read them.
extern const io::TIEFormatDescriptor kHDPFormat{.FileType = io::ftHDP,
                                                .Read = io::ReadStepOf<HDPReadStream>,
                                                .Probe = IsHDPhotoStream,
                                                .ImageCount = HDPImageCount,
                                                .Detection = {{{.Rank = 80}}},
                                                .ProbeBeatsSignature = true,
                                                .FullName = "Microsoft HD Photo",
                                                .Extensions = "WDP;HDP;JXR",
                                                .Writable = true,
                                                .RegisterOnlyWithReader = true,
                                                .MimeTypes = "image/vnd.ms-photo;image/jxr"};

}  // namespace tintavo::formats
