// The TIFF format.
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_lzw.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"

namespace tintavo::formats {

// Camera raw files with a TIFF structure are not TIFF pictures: the probe
// leaves them to the raw reader.
extern const io::TIEFormatDescriptor kTIFFFormat{
    .FileType = io::ftTIFF,
    .Read = TIFFReadStep,
    .Probe = IsPlainTIFFStream,
    .ImageCount = TIFFImageCount,
    .ReadAhead = 8192,
    .StreamHeader = "TIFF",
    .Signatures = {0x4949, 0x4D4D},  // "II", "MM"
    .Detection = {{{.Rank = 70, .StreamHeader = "TIFF"}, {.Rank = 90}}},
    .FullName = "TIFF Bitmap",
    .Extensions = "TIF;TIFF;FAX;G3N;G3F;XIF",
    .Writable = true,
    .DialogPage = 8,
    .Startup = InstallTiffLzwHooks,
    .MimeTypes = "image/tiff"};

}  // namespace tintavo::formats
