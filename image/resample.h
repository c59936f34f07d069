#pragma once

#include "image/bitmap.h"

namespace tintavo::image {

// Resizes the picture (and its alpha plane) to width × height. Plain
// resampling picks the nearest pixel in any format; filtered resampling
// converts to ie24RGB first and interpolates bilinearly.
void ResampleBitmap(TIEBitmap& bitmap, int width, int height, bool filtered);

}  // namespace tintavo::image
