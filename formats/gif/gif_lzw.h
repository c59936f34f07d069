#pragma once

#include <cstdint>

#include "io/stream.h"

namespace tintavo::formats {

// Decodes the LZW data of one GIF image: the minimum-code-size byte and the
// data sub-blocks at the stream's position. Indices land in `buffer`
// (width × height bytes, row y at y × width), interlaced rows in their final
// place. On success the stream stands after the sub-blocks; on rejected data
// it is put back where it was, which is how the caller sees the failure.
// Pixels the data does not reach keep what the buffer held.
void GIFLZWDecode(io::TIEStream& stream, int height, int width, std::uint8_t* buffer, bool interlaced);

// Makes GIFLZWDecode the pack-wide default GIF decoder (the parameters
// record copies it into GifLzwDecoder on every reset). Called at start-up.
void InstallGifLzwHooks();

}  // namespace tintavo::formats
