#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/pixel_format.h"

namespace tintavo::test {

// The buffer's pixels, row by row, as colour values.
std::vector<image::TColor> BufferColors(image::TIEBitmap& bitmap);

// A fixture written by an outside encoder decodes to the picture it was made
// from: `sourceName`, a binary 8-bit PPM in tests/fixtures/<family>/. Checks
// the buffer's size and every pixel; `what` names the fixture in messages.
void ExpectMatchesSourcePpm(image::TIEBitmap& bitmap, const std::string& family, const std::string& sourceName,
                            const std::string& what);

// The same against an outside decoder's red, green, blue bytes (width × 3 a
// row), each channel within `tolerance`.
void ExpectMatchesRgb(image::TIEBitmap& bitmap, std::span<const std::uint8_t> rgb, int width, int height,
                      int tolerance, const std::string& what);

}  // namespace tintavo::test
