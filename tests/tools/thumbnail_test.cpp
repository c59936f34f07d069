// The thumbnail subcommand's two halves: the route a load takes to a picture
// at least as large as the thumbnail, and the area-mean downscale. Expected
// means are worked out by hand; expected routes come from the fixtures'
// own descriptions (tests/fixtures/raw/README.md) and LibRaw's dcraw_emu.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/params.h"
#include "io/image_io.h"
#include "tools/thumbnail.h"

namespace tintavo::tools {
namespace {

std::string Fixture(const std::string& name) { return std::string(TINTAVO_FIXTURES) + "/" + name; }

struct TFitCase {
  const char* Name;
  TPixels Source;
  int Size;
  TPixels Expected;
};

// Pixels from a list of values, channel by channel.
TPixels Pixels(int width, int height, int channels, std::vector<std::uint8_t> data) {
  return TPixels{width, height, channels, std::move(data)};
}

const TFitCase kFitCases[] = {
    // Four 2 × 2 cells of one value each mean to that value.
    {"WholeCellsMean",
     Pixels(4, 2, 3, {0, 10, 20, 40, 50, 60, 100, 110, 120, 200, 210, 220,  //
                      4, 14, 24, 44, 54, 64, 104, 114, 124, 204, 214, 224}),
     2, Pixels(2, 1, 3, {(0 + 40 + 4 + 44) / 4, (10 + 50 + 14 + 54) / 4, (20 + 60 + 24 + 64) / 4,  //
                         (100 + 200 + 104 + 204) / 4, (110 + 210 + 114 + 214) / 4, (120 + 220 + 124 + 224) / 4})},
    // 3 → 2: each output pixel covers one and a half source pixels, the
    // middle one half each: (0 + 90 / 2) / 1.5 = 30, (90 / 2 + 180) / 1.5 = 150.
    {"FractionalCoverage",
     Pixels(3, 3, 3, {0, 0, 7, 90, 0, 7, 180, 0, 7,  //
                      0, 90, 7, 90, 90, 7, 180, 90, 7,  //
                      0, 180, 7, 90, 180, 7, 180, 180, 7}),
     2, Pixels(2, 2, 3, {30, 30, 7, 150, 30, 7, 30, 150, 7, 150, 150, 7})},
    // A transparent pixel lends no colour: the mean of transparent red and
    // opaque green is green at half alpha (127.5 rounds up).
    {"AlphaWeightsColour", Pixels(2, 1, 4, {255, 0, 0, 0, 0, 255, 0, 255}), 1, Pixels(1, 1, 4, {0, 255, 0, 128})},
    // Fully transparent stays transparent, black.
    {"AllTransparent", Pixels(2, 1, 4, {255, 255, 255, 0, 9, 9, 9, 0}), 1, Pixels(1, 1, 4, {0, 0, 0, 0})},
    // Small pictures are never enlarged.
    {"SmallStaysAsItIs", Pixels(2, 1, 3, {1, 2, 3, 4, 5, 6}), 64, Pixels(2, 1, 3, {1, 2, 3, 4, 5, 6})},
    // A one-pixel-high strip keeps a row.
    {"ThinStripKeepsARow", Pixels(8, 1, 3, std::vector<std::uint8_t>(24, 60)), 2, Pixels(2, 1, 3, std::vector<std::uint8_t>(6, 60))},
};

void PrintTo(const TFitCase& c, std::ostream* out) { *out << c.Name; }

class FitWithinTest : public testing::TestWithParam<TFitCase> {};

TEST_P(FitWithinTest, MeansTheCoveredArea) {
  const TFitCase& c = GetParam();
  const TPixels out = FitWithin(c.Source, c.Size);
  EXPECT_EQ(out.Width, c.Expected.Width);
  EXPECT_EQ(out.Height, c.Expected.Height);
  EXPECT_EQ(out.Channels, c.Expected.Channels);
  EXPECT_EQ(out.Data, c.Expected.Data);
}

INSTANTIATE_TEST_SUITE_P(Cases, FitWithinTest, testing::ValuesIn(kFitCases),
                         [](const testing::TestParamInfo<TFitCase>& info) { return std::string(info.param.Name); });

TEST(FitWithin, LongerSideIsTheSize) {
  for (const auto& [width, height, size, outWidth, outHeight] :
       std::vector<std::tuple<int, int, int, int, int>>{{640, 480, 128, 128, 96}, {480, 640, 128, 96, 128},
                                                         {1000, 3, 10, 10, 1}, {96, 64, 32, 32, 21}}) {
    const TPixels source{width, height, 3, std::vector<std::uint8_t>(std::size_t(width) * height * 3, 77)};
    const TPixels out = FitWithin(source, size);
    EXPECT_EQ(out.Width, outWidth) << width << " x " << height;
    EXPECT_EQ(out.Height, outHeight) << width << " x " << height;
    EXPECT_EQ(out.Data, std::vector<std::uint8_t>(std::size_t(outWidth) * outHeight * 3, 77));
  }
}

struct TRouteCase {
  const char* Name;
  const char* File;
  int Size;
  int Width;
  int Height;
  int JpegScale;  // the DCT denominator used, 0 when not a JPEG
};

// 640 × 480 JPEG: 1/4 (160 × 120) is the smallest scale still covering a
// 100 box (1/8 gives 80 × 60); a 400 box needs the full size (1/2 is 320).
// preview.dng's preview is 16 × 12: large enough for 12, not for 20, when
// the half-size decode (15 × 11 after the sensor's margins) is not either;
// rggb16.dng has no preview and decodes at half size as dcraw_emu -h does
// (16 × 12).
const TRouteCase kRouteCases[] = {
    {"JpegQuarterScale", "qtplugin/gradient_640x480.jpg", 100, 160, 120, 4},
    {"JpegEighthScale", "qtplugin/gradient_640x480.jpg", 60, 80, 60, 8},
    {"JpegFullScale", "qtplugin/gradient_640x480.jpg", 400, 640, 480, 1},
    {"RawEmbeddedPreview", "raw/preview.dng", 12, 16, 12, 0},
    {"RawPreviewTooSmall", "raw/preview.dng", 20, 30, 22, 0},
    {"RawHalfSize", "raw/rggb16.dng", 10, 16, 12, 0},
    // Drawn at the size: 4015 × 2503 natural, 2503 × 64 / 4015 = 39.9 rows.
    {"MetafileDrawnAtSize", "metafile/drawing_inkscape.emf", 64, 64, 39, 0},
};

void PrintTo(const TRouteCase& c, std::ostream* out) { *out << c.File << " at " << c.Size; }

class ThumbnailRoute : public testing::TestWithParam<TRouteCase> {};

TEST_P(ThumbnailRoute, TakesTheFastestRouteThatIsLargeEnough) {
  const TRouteCase& c = GetParam();
  io::TImageIO io;
  ASSERT_TRUE(LoadForThumbnail(io, Fixture(c.File), c.Size)) << io.Failure().Text;
  EXPECT_EQ(io.Buffer()->Width(), c.Width);
  EXPECT_EQ(io.Buffer()->Height(), c.Height);
  if (c.JpegScale != 0) {
    EXPECT_EQ(io.Params().JpegScaleUsed, c.JpegScale);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThumbnailRoute, testing::ValuesIn(kRouteCases),
                         [](const testing::TestParamInfo<TRouteCase>& info) { return std::string(info.param.Name); });

// The preview's pixels, as the fixture's maker wrote them: red 16 x,
// green 20 y, blue 200.
TEST(ThumbnailRoute, EmbeddedPreviewPixels) {
  io::TImageIO io;
  ASSERT_TRUE(LoadForThumbnail(io, Fixture("raw/preview.dng"), 12));
  image::TIEBitmap& buffer = *io.Buffer();
  ASSERT_NE(buffer.DeviceBitmap(), nullptr);
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {15, 0}, {7, 11}}) {
    const std::int32_t color = buffer.DeviceBitmap()->CanvasPixel(x, y);
    EXPECT_EQ(color & 0xFF, 16 * x) << x << ", " << y;
    EXPECT_EQ((color >> 8) & 0xFF, 20 * y) << x << ", " << y;
    EXPECT_EQ((color >> 16) & 0xFF, 200) << x << ", " << y;
  }
}

TEST(ThumbnailRoute, FailedLoadSaysWhy) {
  io::TImageIO io;
  EXPECT_FALSE(LoadForThumbnail(io, Fixture("bitmap/hostile/depth0_32x84606944.bmp"), 128));
  EXPECT_NE(io.Failure().Kind, image::TIEFailureKind::None);
}

}  // namespace
}  // namespace tintavo::tools
