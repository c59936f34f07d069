#pragma once
// An EXIF block as cameras write it into a JPEG's APP1 marker: a first
// directory (orientation 1) and a second that holds a JPEG thumbnail.

#include <cstdint>
#include <vector>

namespace tintavo::testing {

inline std::vector<std::uint8_t> ExifWithJpegThumbnail(const std::vector<std::uint8_t>& thumbnailJpeg) {
  std::vector<std::uint8_t> out{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto put16 = [&out](unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto put32 = [&put16](unsigned v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  const auto entry = [&](unsigned tag, unsigned type, unsigned value) {
    put16(tag);
    put16(type);
    put32(1);
    if (type == 3) {  // SHORT: the value in the first two bytes
      put16(value);
      put16(0);
    } else {
      put32(value);
    }
  };
  // Offsets count from the TIFF header, 6 bytes in: the first directory at
  // 8 (one entry), the second at 26 (three), the thumbnail right after it.
  constexpr unsigned kSecond = 8 + 2 + 12 + 4;
  constexpr unsigned kThumbnail = kSecond + 2 + 3 * 12 + 4;
  put16(1);
  entry(0x0112, 3, 1);
  put32(kSecond);
  put16(3);
  entry(0x0103, 3, 6);
  entry(0x0201, 4, kThumbnail);
  entry(0x0202, 4, static_cast<unsigned>(thumbnailJpeg.size()));
  put32(0);
  out.insert(out.end(), thumbnailJpeg.begin(), thumbnailJpeg.end());
  return out;
}

}  // namespace tintavo::testing
