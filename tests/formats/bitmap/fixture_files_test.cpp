// Files written by ImageMagick and netpbm, compared with ImageMagick's own
// decode of each (see tests/fixtures/bitmap/README.md).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/bitmap/bmp.h"
#include "formats/bitmap/pxm.h"
#include "tests/support/source_picture.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats {
namespace {

std::vector<std::uint8_t> ReadFixture(const std::string& name) {
  auto bytes = test::FixtureBytes("bitmap", name);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

struct FixtureRow {
  std::string file;
  int tolerance;       // per channel
  bool alpha = false;  // FILE.alpha holds the reference's alpha channel
};

class FixtureTest : public ::testing::TestWithParam<FixtureRow> {};

TEST_P(FixtureTest, MatchesTheReferenceDecode) {
  const FixtureRow& row = GetParam();
  const auto bytes = ReadFixture(row.file);
  const auto reference = ReadFixture(row.file + ".rgb");
  io::TIEMemoryStream stream{std::span<const std::uint8_t>(bytes)};
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  bool aborting = false;
  io::TIEProgressRec progress;
  progress.Aborting = &aborting;
  const bool isBmp = row.file.ends_with(".bmp");
  std::unique_ptr<image::TIEMask> mask;
  if (isBmp)
    BMPReadStream(stream, bitmap, params, progress, 0, false, false, mask, false);
  else
    PXMReadStream(stream, bitmap, params, progress, false);
  ASSERT_FALSE(aborting);
  test::ExpectMatchesRgb(bitmap, reference, 7, 5, row.tolerance, row.file);
  if (row.alpha) {
    const auto alpha = ReadFixture(row.file + ".alpha");
    ASSERT_NE(mask, nullptr);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) EXPECT_EQ(mask->GetPixel(x, y), alpha[y * 7 + x]) << x << "," << y;
  } else {
    EXPECT_EQ(mask, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, FixtureTest,
    ::testing::Values(FixtureRow{"im_v3_24.bmp", 0}, FixtureRow{"im_v5_24.bmp", 0}, FixtureRow{"im_rle8.bmp", 0},
                      // 5- and 6-bit channels widen to full scale: 31 is 255, as the reference has it.
                      FixtureRow{"im_565.bmp", 0}, FixtureRow{"im_555.bmp", 0}, FixtureRow{"im_mono.bmp", 0},
                      FixtureRow{"im_argb.bmp", 0, true}, FixtureRow{"nb_win_24.bmp", 0}, FixtureRow{"nb_os2_24.bmp", 0},
                      FixtureRow{"nb_os2_8.bmp", 0}, FixtureRow{"nb_p1.pbm", 0}, FixtureRow{"nb_p2.pgm", 0},
                      FixtureRow{"nb_p3.ppm", 0}, FixtureRow{"nb_p4.pbm", 0}, FixtureRow{"nb_p5.pgm", 0},
                      FixtureRow{"nb_p5_15.pgm", 0}, FixtureRow{"nb_p5_16.pgm", 0}, FixtureRow{"nb_p6.ppm", 0},
                      FixtureRow{"nb_p6_16.ppm", 0},
                      // Bit fields in any order, alpha from the header's mask, masks before the colour table.
                      FixtureRow{"py_rgba32_v5.bmp", 0, true}, FixtureRow{"py_bgr565_table.bmp", 0},
                      // Any maximum scales to 0 … 255, in text and binary pixmaps alike.
                      FixtureRow{"nb_p3_15.ppm", 0}, FixtureRow{"nb_p6_15.ppm", 0}, FixtureRow{"nb_p3_1000.ppm", 0},
                      FixtureRow{"nb_p6_1000.ppm", 0}),
    [](const auto& info) {
      std::string name = info.param.file;
      for (char& c : name)
        if (c == '.') c = '_';
      return name;
    });

}  // namespace
}  // namespace tintavo::formats
