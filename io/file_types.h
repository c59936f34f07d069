#pragma once

// The file-type codes (ftTIFF …) as the loading front and the readers name
// them. They are defined below the front, beside the parameters record.
#include "image/file_types.h"

namespace tintavo::io {
using namespace image::file_types;
}  // namespace tintavo::io
