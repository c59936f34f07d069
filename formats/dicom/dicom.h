#pragma once

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads one frame (the record's ImageIndex) of a DICOM file, with or without
// its 128-byte preamble and "DICM", or of a bare data set, from the stream's
// position. Every element goes to the record's DicomTags; group 0x0028
// describes the picture. Gray pictures are rescaled, windowed and stretched
// to the full range, MONOCHROME1 is inverted. Bad or undecodable data sets
// Aborting with a reason. With `preview` only the record is filled.
void DICOMReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                     io::TIEProgressRec& progress, bool preview);

// Content probe: "DICM" at offset 128. Restores the position.
bool IsDICOMStream(io::TIEStream& stream);

// Number of frames, read with a parameters-only pass; 0 when that failed.
// Restores the position.
int DICOMFrameCount(io::TIEStream& stream);

}  // namespace tintavo::formats
