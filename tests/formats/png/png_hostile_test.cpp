// Files built to make the reader allocate far more than they hold; how each
// was made is in tests/fixtures/png/README.md.
#include <gtest/gtest.h>

#include <filesystem>

#include "io/image_io.h"
#include "io/stream.h"
#include "tests/support/hostile_load.h"
#include "tests/support/png_writer.h"

namespace tintavo {
namespace {

std::string Hostile(const char* name) {
  return (std::filesystem::path(TINTAVO_FIXTURES) / "png" / "hostile" / name).string();
}

// A 353-byte file whose tEXt chunk after gAMA announces nearly 2 GB: libpng
// asks for the whole chunk before reading it, and only warns when the chunk
// passes its own limit. Refused that block, libpng reads on inside the text
// and fails on what it finds there.
TEST(PngHostile, TextChunkOfTwoGigabytesIsNeverAllocated) {
  const test::HostileLoad load = test::LoadHostile(Hostile("text_length_2gb.png"));
  EXPECT_TRUE(load.Aborting);
  EXPECT_EQ(load.Kind, image::TIEFailureKind::InvalidData) << load.Text;
  EXPECT_LT(load.PeakGrowth, test::kHostileMemoryBudget);
}

// The cap on libpng's blocks must not refuse a legitimate wide row: 300,000
// gray-and-alpha pixels of zero compress to a few hundred bytes, and libpng's
// row buffers for them (expanded to blue, green, red, alpha) take over 1 MiB.
TEST(PngHostile, WideRowOfATinyFileStillLoads) {
  test::PngPicture pic;
  pic.Width = 300000;
  pic.Height = 1;
  pic.ColorType = test::kPngGrayAlpha;
  pic.Samples.assign(std::size_t(pic.Width) * 2, 0);
  const std::vector<std::uint8_t> bytes = test::WritePng(pic);
  ASSERT_FALSE(bytes.empty());
  ASSERT_LT(bytes.size(), 4096u);
  io::TImageIO io;
  io::TIEMemoryStream stream(bytes);
  io.LoadStream(stream);
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  ASSERT_EQ(io.Buffer()->Width(), pic.Width);
  EXPECT_EQ(io.Buffer()->GetPixelColor(pic.Width - 1, 0), 0u);
  ASSERT_TRUE(io.Buffer()->HasAlphaPlane());
  EXPECT_EQ(io.Buffer()->AlphaPlane()->Scanline(0)[pic.Width - 1], 0);
}

}  // namespace
}  // namespace tintavo
