// PCX and DCX files end to end through the loading front.
#include <gtest/gtest.h>

#include <vector>

#include "formats/pcx/dcx.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "io/registry.h"
#include "tests/formats/pcx/pcx_builder.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats {
namespace {

using image::MakeColor;
using image::TColor;
using test::PcxPicture;

// An 8 × 1 plane picture, every pixel index 1, index 1 mapped to `color`.
std::vector<std::uint8_t> Picture(TColor color, int dpiX, int dpiY) {
  // A 3 × 2 picture at 8 bits in one plane with run-length coding (encoding 1), so the loader must
  // find the 768-byte end palette after the coded rows.
  PcxPicture pic(3, 2, 8, 1, 1);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) pic.SetIndex(x, y, 1);
  std::array<TColor, 256> palette{};
  palette[1] = color;
  pic.SetEndPalette(palette, true);
  pic.DpiX = dpiX;
  pic.DpiY = dpiY;
  return pic.Bytes();
}

TEST(PcxLoadFile, LoadsThroughTheFrontWithItsResolution) {
  test::TempDir dir;
  struct Row {
    int dpiX, dpiY, wantX, wantY;
  };
  // The second row expects a zero horizontal resolution to make the loader report 96 for both
  // axes, not only the zero one.
  for (const Row row : {Row{300, 150, 300, 150}, Row{0, 300, 96, 96}}) {
    io::TImageIO io;
    io.LoadFile(dir.Write("picture.pcx", Picture(MakeColor(9, 8, 7), row.dpiX, row.dpiY)));
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, io::ftPCX);
    // (2, 1) is the last pixel, so every row must decode in full.
    EXPECT_EQ(io.Buffer()->GetPixelColor(2, 1), MakeColor(9, 8, 7));
    EXPECT_EQ(io.Params().DpiX, row.wantX);
    EXPECT_EQ(io.Params().DpiY, row.wantY);
  }
}

TEST(PcxLoadFile, DcxPageIndexIsClampedAndWrittenBack) {
  const std::vector<std::vector<std::uint8_t>> pages = {Picture(MakeColor(1, 0, 0), 72, 72),
                                                        Picture(MakeColor(0, 2, 0), 72, 72),
                                                        Picture(MakeColor(0, 0, 3), 72, 72)};
  std::vector<std::uint8_t> file = {0xB1, 0x68, 0xDE, 0x3A};
  // The table holds three offsets plus a zero end marker, 4 × 4 bytes after the 4-byte magic, so
  // page 0 starts at offset 20 and each later page starts after the previous page's bytes.
  std::size_t offset = 4 + 4 * 4;
  for (const auto& page : pages) {
    for (int i = 0; i < 4; ++i) file.push_back(std::uint8_t(offset >> (8 * i)));
    offset += page.size();
  }
  file.insert(file.end(), 4, 0);
  for (const auto& page : pages) file.insert(file.end(), page.begin(), page.end());

  test::TempDir dir;
  const std::string path = dir.Write("pages.dcx", file);
  io::TImageIO io;
  // Index 7 is past the three pages, so the loader should clamp it to page 2 (the blue one) and
  // write 2 back.
  io.Params().SetImageIndex(7);
  io.LoadFile(path);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, io::ftDCX);
  EXPECT_EQ(io.Buffer()->GetPixelColor(0, 0), MakeColor(0, 0, 3));
  EXPECT_EQ(io.Params().DcxImageIndex, 2);
  // After a load the parameters count only the one page read; the handler below counts all 3 from
  // the file itself.
  EXPECT_EQ(io.Params().ImageCount, 1);

  io::TIEWideFileStream stream(path);
  const io::TIEFormatHandlers* row = io::FindFormatHandlers(io::ftDCX);
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->ImageCount, nullptr);
  EXPECT_EQ(row->ImageCount(stream), 3);

  // Content detection finds the DCX table without the name's help.
  io::TIEMemoryStream memory(file);
  io::TImageIO byContent;
  // A memory stream carries no file name, so the format must come from the bytes alone.
  byContent.LoadStream(memory);
  EXPECT_FALSE(byContent.Aborting());
  EXPECT_EQ(byContent.Params().FileType, io::ftDCX);
}

}  // namespace
}  // namespace tintavo::formats
