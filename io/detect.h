#pragma once

#include <string>

#include "io/stream.h"

namespace tintavo::io {

// The pack's 12-byte stream header: a signature of up to 5 bytes (zero
// padded), 3 bytes of padding, the data length (32-bit little-endian).
inline constexpr int kStreamHeaderSize = 12;
bool HasStreamHeader(TIEStream& stream, const char* signature);

// The format of a stream from its bytes alone (0 = not recognised). The
// position is restored; detection never raises.
int DetectStreamFormat(TIEStream& stream);
// Content and extension combined; 0 for an empty name or a missing file.
int DetectFileFormat(const std::string& fileName, bool verify);
// The number of images (pages, frames, icon entries) of a file, counted by
// the page counter of the type its content shows: 1 for a picture of a
// type without one, 0 when the file is not recognised or cannot be read.
int FileImageCount(const std::string& fileName);

}  // namespace tintavo::io
