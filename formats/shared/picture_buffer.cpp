/*
 * Allocates the decode buffer and checks that it came out at the size and in the format asked,
 * failing the load otherwise.
 */
#include "formats/shared/picture_buffer.h"

#include <string>

namespace tintavo::formats {

bool AllocatePicture(image::TIEBitmap& bitmap, int width, int height, image::TIEPixelKind format, bool withAlpha,
                     io::TIEProgressRec& progress) {
  bool ok = bitmap.Allocate(width, height, format) && bitmap.PixelFormat() == format && bitmap.Width() == width &&
            bitmap.Height() == height;
  if (ok && withAlpha) {
    image::TIEBitmap* alpha = bitmap.AlphaPlane();
    ok = alpha != nullptr && alpha->Width() == width && alpha->Height() == height;
    // Marking the plane as not all opaque makes later stages keep the alpha the codec writes.
    if (ok) alpha->AlphaAllOpaque = false;
  } else if (ok) {
    // Without alpha, any alpha plane the bitmap carries is freed.
    bitmap.FreeAlphaPlane();
  }
  // Every mismatch, not just a failed allocation, is reported as over a limit.
  if (!ok)
    progress.Fail(image::TIEFailureKind::OverLimit,
                  "no memory for a " + std::to_string(width) + " × " + std::to_string(height) + " picture");
  return ok;
}

}  // namespace tintavo::formats
