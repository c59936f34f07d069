// The PSD format.
#include "formats/psd/psd.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"

namespace tintavo::formats {

// The PSD load puts the layers into the view when asked for, else takes a
// single layer's transparency as the alpha plane.
extern const io::TIEFormatDescriptor kPSDFormat{.FileType = io::ftPSD,
                                                .Read = PSDLoadToView,
                                                .Probe = IsPSDStream,
                                                .Detection = {{{.Rank = 220}}},
                                                .FullName = "Photoshop PSD",
                                                .Extensions = "PSD",
                                                .Writable = true,
                                                .MimeTypes = "image/vnd.adobe.photoshop;image/x-psd"};

}  // namespace tintavo::formats
