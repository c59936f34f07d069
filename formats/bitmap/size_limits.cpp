/*
 * Checks an announced picture's size against the bytes a file still holds and against physical
 * memory, multiplying in 128 bits so no product overflows.
 */
#include "formats/bitmap/size_limits.h"

#include "image/settings.h"

namespace tintavo::formats {

bool PlainDataCoversImage(std::int64_t rowBytes, std::int64_t height, std::int64_t available) {
  if (rowBytes <= 0 || height <= 0) return true;
  if (available < rowBytes) return false;
  using Wide = unsigned __int128;
  // Example: 1000-byte rows and a height of 6400 pass once 100000 bytes are available.
  return Wide(rowBytes) * Wide(height) <= Wide(available) * Wide(kMinDataShare);
}

bool CodedDataCoversImage(std::int64_t width, std::int64_t height, std::int64_t available) {
  if (width <= 0 || height <= 0) return true;
  if (available <= 0) return false;
  using Wide = unsigned __int128;
  return Wide(width) * Wide(height) <= Wide(available) * Wide(kMaxPixelsPerByte);
}

bool BufferFitsMemory(std::int64_t rowBytes, std::int64_t height, std::int64_t extraRowBytes) {
  using Wide = unsigned __int128;
  const Wide bytes = (Wide(rowBytes) + Wide(extraRowBytes)) * Wide(height);
  const std::int64_t physical = image::TotalPhysicalMemory();
  // A memory size of zero or less counts as unknown and lets any buffer through.
  return physical <= 0 || bytes <= Wide(physical);
}

}  // namespace tintavo::formats
