/*
 * Checks a decoded buffer against reference pixels. BufferColors reads the buffer through
 * GetPixelColor row by row. ExpectMatchesSourcePpm compares that list with a P6 fixture that
 * ParsePpm has read, and ExpectMatchesRgb compares each channel against packed red, green, blue
 * bytes within a tolerance. The size assertions come before any pixel comparison, so indexing
 * stays inside both sources.
 */
#include "tests/support/source_picture.h"

#include <gtest/gtest.h>

#include "tests/support/ppm_expectation.h"
#include "tests/support/temp_dir.h"

namespace tintavo::test {

std::vector<image::TColor> BufferColors(image::TIEBitmap& bitmap) {
  std::vector<image::TColor> colors;
  // The max with 0 keeps a negative height from becoming a huge size_t reservation.
  colors.reserve(std::size_t(bitmap.Width()) * std::size_t(std::max(bitmap.Height(), 0)));
  for (int y = 0; y < bitmap.Height(); ++y)
    for (int x = 0; x < bitmap.Width(); ++x) colors.push_back(bitmap.GetPixelColor(x, y));
  return colors;
}

void ExpectMatchesSourcePpm(image::TIEBitmap& bitmap, const std::string& family, const std::string& sourceName,
                            const std::string& what) {
  const PpmPixels ppm = ParsePpm(FixtureBytes(family, sourceName));
  // ParsePpm leaves Pixels empty for an unreadable file, a header other than P6, a maxval other
  // than 255, or too few bytes, so comparison stops here.
  ASSERT_FALSE(ppm.Pixels.empty()) << sourceName;
  ASSERT_EQ(bitmap.Width(), ppm.Width) << what;
  ASSERT_EQ(bitmap.Height(), ppm.Height) << what;
  EXPECT_EQ(BufferColors(bitmap), ppm.Pixels) << what;
}

void ExpectMatchesRgb(image::TIEBitmap& bitmap, std::span<const std::uint8_t> rgb, int width, int height,
                      int tolerance, const std::string& what) {
  ASSERT_EQ(bitmap.Width(), width) << what;
  ASSERT_EQ(bitmap.Height(), height) << what;
  ASSERT_EQ(rgb.size(), std::size_t(width) * std::size_t(height) * 3u) << what;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const image::TColor c = bitmap.GetPixelColor(x, y);
      const std::uint8_t* ref = &rgb[(std::size_t(y) * width + x) * 3];
      // Each channel may differ by up to tolerance: with 2, a reference of 100 accepts 98 to 102.
      EXPECT_NEAR(image::ColorRed(c), ref[0], tolerance) << what << " " << x << "," << y;
      EXPECT_NEAR(image::ColorGreen(c), ref[1], tolerance) << what << " " << x << "," << y;
      EXPECT_NEAR(image::ColorBlue(c), ref[2], tolerance) << what << " " << x << "," << y;
    }
}

}  // namespace tintavo::test
