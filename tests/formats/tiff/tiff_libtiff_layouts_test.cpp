// Layouts beyond the common ones, each file against libtiff's own decode:
// every one must load without any failure, with colours within the stated
// tolerance (0 where both decoders compute the same integers; JPEG data a
// step or two for upsampling and rounding).
#include <gtest/gtest.h>

#include <string>

#include "tests/formats/tiff/libtiff_reference.h"
#include "tests/formats/tiff/tiff_test_support.h"

namespace tintavo::test {
namespace {

struct LayoutCase {
  const char* Name;
  const char* File;
  int Tolerance;
};

TEST(TiffLibtiffLayouts, DecodeAsLibtiffDoes) {
  const LayoutCase cases[] = {
      {"YCbCr 4:2:0, partial blocks at both edges", "ycbcr/ycbcr_420.tif", 0},
      {"YCbCr 4:1:1", "ycbcr/ycbcr_411.tif", 0},
      {"YCbCr 4:4:4", "ycbcr/ycbcr_444.tif", 0},
      {"YCbCr 4:2:0, LZW, BT.709 luma weights", "ycbcr/ycbcr_420_bt709_lzw.tif", 0},
      {"tiles with separate planes", "rgb_tiled_planar.tif", 0},
      {"tiles with separate planes, LZW and predictor, partial edge tiles", "rgb_tiled_planar_lzw_pred.tif", 0},
      {"RGBA tiles with separate planes, Deflate", "rgba_tiled_planar_zip.tif", 0},
      {"JPEG with separate planes, strips", "rgb_jpeg_planar.tif", 1},
      {"JPEG with separate planes, tiles", "rgb_jpeg_tiled_planar.tif", 1},
      {"32-bit LogLuv, strips", "sgilog/logluv32.tif", 0},
      {"32-bit LogLuv, tiles", "sgilog/logluv32_tiled.tif", 0},
      {"LogL", "sgilog/logl.tif", 0},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectLoadMatchesLibtiff(TiffFixture(c.File), c.Tolerance);
  }
}

}  // namespace
}  // namespace tintavo::test
