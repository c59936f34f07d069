// TGA files end to end through the loading front: the mask becomes the
// buffer's alpha plane.
#include <gtest/gtest.h>

#include <vector>

#include "io/image_io.h"
#include "io/registry.h"
#include "tests/formats/tga/tga_builder.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats {
namespace {

using image::MakeColor;

// Builds a 2×2 run-length 32-bit Targa whose pixels all have blue 0x11, green 0x22 and red 0x33,
// differing only in the top byte, the alpha, taken in row order from the list.
std::vector<std::uint8_t> Rgba(const std::vector<int>& alpha) {
  test::TgaImage img(2, 2, 32);
  img.Rle = true;
  for (int i = 0; i < 4; ++i) img.SetUnit(i % 2, i / 2, 0x00332211u | (std::uint32_t(alpha[std::size_t(i)]) << 24));
  return img.Bytes();
}

TEST(TgaLoadFile, AlphaPlaneFollowsThePixelsAlpha) {
  test::TempDir dir;
  struct Row {
    const char* name;
    std::vector<int> alpha;
    bool wantAlpha;
  };
  // Mixed alpha must give an alpha plane, while an all-zero alpha must give none.
  for (const Row& row : {Row{"mixed.tga", {0, 90, 180, 255}, true}, Row{"clear.targa", {0, 0, 0, 0}, false}}) {
    io::TImageIO io;
    io.LoadFile(dir.Write(row.name, Rgba(row.alpha)));
    ASSERT_FALSE(io.Aborting()) << row.name;
    EXPECT_EQ(io.Params().FileType, io::ftTGA);
    EXPECT_EQ(io.Buffer()->GetPixelColor(1, 1), MakeColor(0x33, 0x22, 0x11));
    ASSERT_EQ(io.Buffer()->HasAlphaPlane(), row.wantAlpha) << row.name;
    if (!row.wantAlpha) continue;
    image::TIEBitmap* alpha = io.Buffer()->AlphaPlane();
    // With alpha {0, 90, 180, 255} in row order, pixel (1, 0) is entry 1, 90, and pixel (0, 1) is
    // entry 2, 180.
    EXPECT_EQ(alpha->Scanline(0)[1], 90);
    EXPECT_EQ(alpha->Scanline(1)[0], 180);
  }
}

TEST(TgaLoadFile, ContentDetectionFindsATarga) {
  test::TgaImage img(3, 2, 8);
  img.ImageType = 3;
  const auto bytes = img.Bytes();
  // A memory stream carries no file name, so the format has to be found from the bytes themselves;
  // gray image type 3 must also set TgaGrayscale.
  io::TIEMemoryStream stream(bytes);
  io::TImageIO io;
  io.LoadStream(stream);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, io::ftTGA);
  EXPECT_TRUE(io.Params().TgaGrayscale);
}

}  // namespace
}  // namespace tintavo::formats
