#pragma once

#include <cstddef>
#include <cstdint>

namespace tintavo::fuzz {

// Feeds bytes to the loading front's stream entry: with a type code, through
// that format's loader; with 0, through content detection. `imageIndex`
// picks a frame or page other than the first. Checks the invariants every
// load must keep and aborts on a breach.
void FuzzLoad(const std::uint8_t* data, std::size_t size, int fileType, int imageIndex = 0);

}  // namespace tintavo::fuzz
