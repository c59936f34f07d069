// The DICOM format.
#include "formats/dicom/dicom.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"

namespace tintavo::formats {

extern const io::TIEFormatDescriptor kDICOMFormat{.FileType = io::ftDICOM,
                                                  .Read = io::ReadStepOf<DICOMReadStream>,
                                                  .Probe = IsDICOMStream,
                                                  .ImageCount = DICOMFrameCount,
                                                  .ReadAhead = 8192,
                                                  .Detection = {{{.Rank = 110}}},
                                                  .FullName = "DICOM Bitmap",
                                                  .Extensions = "DCM;DIC;DICOM;V2",
                                                  .MimeTypes = "application/dicom"};

}  // namespace tintavo::formats
