// The HD Photo (JPEG XR) format.
#include "formats/hdphoto/hdphoto.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"
#include "io/stream.h"

namespace tintavo::formats {
namespace {

// HD Photo files are little-endian: a file load tests every file this way,
// and "II" first spares the others the directory walk.
bool IsLittleEndianHDPhoto(io::TIEStream& s) {
  char head[2];
  return io::PeekBytes(s, head, sizeof head) && head[0] == 'I' && head[1] == 'I' && IsHDPhotoStream(s);
}

}  // namespace

// HD Photo files start with "II" as TIFF files do: their probe decides, and
// runs before TIFF's own in detection, since the TIFF reader could not read
// them.
extern const io::TIEFormatDescriptor kHDPFormat{.FileType = io::ftHDP,
                                                .Read = HDPReadStep,
                                                .Probe = IsLittleEndianHDPhoto,
                                                .ImageCount = HDPImageCount,
                                                .Detection = {{{.Rank = 80}}},
                                                .DecisiveProbe = true,
                                                .FullName = "Microsoft HD Photo",
                                                .Extensions = "WDP;HDP;JXR",
                                                .Writable = true,
                                                .RegisterOnlyWithReader = true,
                                                .MimeTypes = "image/vnd.ms-photo;image/jxr"};

}  // namespace tintavo::formats
