// PNG files through the loading front: the sniff, content detection and the
// background the front takes from bKGD.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "io/image_io.h"
#include "io/stream.h"
#include "tests/support/png_writer.h"
#include "tests/support/temp_dir.h"

namespace tintavo::io {
namespace {

using image::MakeColor;
using image::TRGB;
using namespace tintavo::test;

// The FileType value these tests expect the front to record for a PNG file.
constexpr int ftPNGCode = 8;

// Each seed gives the same 5 × 4 RGBA picture on every run, with 80 random sample bytes, so tests
// can use different pictures and still be repeatable.
PngPicture Picture(unsigned seed) {
  PngPicture pic;
  pic.Width = 5;
  pic.Height = 4;
  pic.ColorType = kPngRgba;
  std::mt19937 rng(seed);
  pic.Samples.resize(5 * 4 * 4);
  for (auto& b : pic.Samples) b = static_cast<std::uint8_t>(rng());
  return pic;
}

// Samples were written red, green, blue, alpha, while the buffer holds blue, green, red with alpha
// in its own plane, so d[0] is compared with s[2].
void ExpectPixels(TImageIO& io, const PngPicture& pic) {
  auto& buffer = *io.Buffer();
  ASSERT_EQ(buffer.Width(), pic.Width);
  ASSERT_EQ(buffer.PixelFormat(), image::ie24RGB);
  ASSERT_TRUE(buffer.HasAlphaPlane());
  for (int y = 0; y < pic.Height; ++y)
    for (int x = 0; x < pic.Width; ++x) {
      const std::uint8_t* s = &pic.Samples[(y * pic.Width + x) * 4];
      const std::uint8_t* d = buffer.Scanline(y) + 3 * x;
      ASSERT_EQ((TRGB{d[0], d[1], d[2]}), (TRGB{s[2], s[1], s[0]})) << x << "," << y;
      ASSERT_EQ(buffer.AlphaPlane()->Scanline(y)[x], s[3]);
    }
}

TEST(PngLoading, FileLoadsWhateverItsRegisteredExtension) {
  TempDir dir;
  PngPicture pic = Picture(1);
  pic.Phys = std::array<std::uint32_t, 3>{5906, 5906, 1};
  const auto bytes = WritePng(pic);
  // Content decides, not the name: .jpg and .bmp names still load as PNG. pHYs 5906 per metre
  // gives 5906 × 0.0254 = 150.01, which rounds to 150 DPI.
  for (const char* name : {"photo.png", "photo.PNG", "photo.jpg", "photo.bmp"}) {
    SCOPED_TRACE(name);
    TImageIO io;
    const std::string path = dir.Write(name, bytes);
    io.LoadFile(path);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, ftPNGCode);
    EXPECT_EQ(io.Params().FileName, path);
    EXPECT_EQ(io.Params().DpiX, 150);
    ExpectPixels(io, pic);
  }
}

TEST(PngLoading, StreamIsFoundByContent) {
  const PngPicture pic = Picture(2);
  const auto bytes = WritePng(pic);
  // A memory stream carries no name, so only its bytes can identify the format.
  TIEMemoryStream stream{std::span<const std::uint8_t>(bytes)};
  TImageIO io;
  io.LoadStream(stream);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, ftPNGCode);
  ExpectPixels(io, pic);
}

TEST(PngLoading, BkgdBecomesTheFrontsBackgroundAndItsAbsenceKeepsIt) {
  TempDir dir;
  PngPicture withBkgd = Picture(3);
  withBkgd.Background = std::array<std::uint16_t, 3>{200, 100, 50};
  const std::string withPath = dir.Write("with.png", WritePng(withBkgd));
  const std::string withoutPath = dir.Write("without.png", WritePng(Picture(4)));

  TImageIO io;
  io.SetBackground(MakeColor(1, 2, 3));
  // The order matters: a file without bKGD keeps the preset, a file with one replaces it, and a
  // colour set afterwards holds through the next file without bKGD.
  io.LoadFile(withoutPath);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Background(), MakeColor(1, 2, 3));

  io.LoadFile(withPath);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Background(), MakeColor(200, 100, 50));

  // A colour chosen afterwards survives the next file without bKGD.
  io.SetBackground(MakeColor(9, 9, 9));
  io.LoadFile(withoutPath);
  EXPECT_EQ(io.Background(), MakeColor(9, 9, 9));
}

TEST(PngLoading, CutFileFailsAfterTheFrontsPostSteps) {
  TempDir dir;
  auto bytes = WritePng(Picture(5));
  // Dropping 20 bytes removes IEND and the 8 bytes before it, so the read fails.
  bytes.resize(bytes.size() - 20);
  TImageIO io;
  io.LoadFile(dir.Write("cut.png", bytes));
  EXPECT_TRUE(io.Aborting());
  // FileType and a filled DpiX show the front still recorded its results for the failed load.
  EXPECT_EQ(io.Params().FileType, ftPNGCode);
  EXPECT_GE(io.Params().DpiX, 2);
}

}  // namespace
}  // namespace tintavo::io
