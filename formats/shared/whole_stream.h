#pragma once

#include <cstdint>
#include <vector>

#include "image/limits.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::formats {

// Copies the stream from its position to its end into `data`, for a codec
// library that works on the whole file in memory. The copy counts against
// the codec's memory budget: a file larger than `limits` let a load hold is
// not read, and fails the load as over a limit when `progress` is given (a
// probe passes null). A stream that delivers fewer bytes leaves `data`
// shorter.
bool ReadRestOfStream(io::TIEStream& stream, const image::TIELimits& limits, std::vector<std::uint8_t>& data,
                      io::TIEProgressRec* progress);

}  // namespace tintavo::formats
