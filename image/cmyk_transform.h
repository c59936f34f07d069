#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tintavo::image {

// The CMYK profile the library carries, unpacked; empty when its bytes do not
// inflate.
std::vector<std::uint8_t> EmbeddedCmykProfile();

// The transforms between inverted CMYK (255 = no ink) and sRGB through the
// embedded CMYK profile, built on first use by whichever thread gets there
// first (relative colorimetric with black point compensation, so paper
// white is white and the darkest ink is black). False when they could not be
// built; the caller then uses the plain formulas.
bool CmykTransformsAvailable();
bool TransformCmykInvToBgr(const std::uint8_t* cmyk, std::uint8_t* bgr, int count);
bool TransformBgrToCmykInv(const std::uint8_t* bgr, std::uint8_t* cmyk, int count);

}  // namespace tintavo::image
