// The DICOM format.
#include "formats/dicom/dicom.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"

namespace tintavo::formats {

// "DICM" at byte 128 decides, whatever the 128-byte preamble holds: some
// writers put a TIFF header there, so that the file is a TIFF file too.
extern const io::TIEFormatDescriptor kDICOMFormat{.FileType = io::ftDICOM,
                                                  .Read = io::ReadStepOf<DICOMReadStream>,
                                                  .Probe = IsDICOMStream,
                                                  .ImageCount = DICOMFrameCount,
                                                  .ReadAhead = 8192,
                                                  .Detection = {{{.Rank = 5}}},
                                                  .DecisiveProbe = true,
                                                  .FullName = "DICOM Bitmap",
                                                  .Extensions = "DCM;DIC;DICOM;V2",
                                                  .MimeTypes = "application/dicom"};

}  // namespace tintavo::formats
