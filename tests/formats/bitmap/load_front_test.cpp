// Bitmap-family files through the loading front: LoadFile by extension and
// sniff, the BMP alpha setting, the resolution post-step and detection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/image_io.h"
#include "io/registry.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/temp_dir.h"

namespace tintavo::io {
namespace {

using image::MakeColor;
using image::TColor;
using test::BmpBuilder;
using test::StoreRows;
using test::TempDir;
using Bytes = std::vector<std::uint8_t>;
using namespace std::string_literals;

// 2 × 1: blue then red, as a 24-bit BMP.
Bytes Bmp24(std::int32_t ppm = 0) {
  // Pixels per metre go into both axes, so one value sets the horizontal and vertical resolution
  // together.
  BmpBuilder b;
  b.width = 2;
  b.height = 1;
  b.ppmX = b.ppmY = ppm;
  b.pixels = StoreRows({{255, 0, 0, 0, 0, 255}});
  return b.Build();
}

// A 2 × 1, 8-bit BMP with compression 1; each run pair is a count then a table index, and the pair
// 0, 1 ends the bitmap.
Bytes Rle8() {
  BmpBuilder b;
  b.width = 2;
  b.height = 1;
  b.bits = 8;
  b.compression = 1;
  b.table = {{255, 0, 0}, {0, 0, 255}};
  b.colorsUsed = 2;
  b.pixels = {1, 1, 1, 0, 0, 1};  // red, blue, end of bitmap
  return b.Build();
}

// Literals with the s suffix keep their embedded zero bytes when copied into Bytes.
Bytes FromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

const TColor kBlue = MakeColor(0, 0, 255), kRed = MakeColor(255, 0, 0);

// One load through the front: the file's name and bytes, whether the load must abort, and the
// numeric FileType it must report.
struct FileCase {
  std::string name;
  std::string fileName;
  Bytes bytes;
  bool aborting;
  int fileType;
  TColor first, second;  // pixels (0,0) and (1,0) when the load succeeds
};

// Lets gtest print a case by its name alone.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class BitmapLoadFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(BitmapLoadFileTest, LoadsThroughTheFront) {
  const FileCase& c = GetParam();
  TempDir dir;
  TImageIO io;
  io.LoadFile(dir.Write(c.fileName, c.bytes));
  EXPECT_EQ(io.Aborting(), c.aborting);
  EXPECT_EQ(io.Params().FileType, c.fileType);
  // Holds even for loads that abort, before any pixel is checked.
  EXPECT_GE(io.Params().DpiX, 2);
  if (c.aborting) return;
  // FileName records the full path of the written file.
  EXPECT_EQ(io.Params().FileName, (dir.Path() / c.fileName).string());
  ASSERT_EQ(io.Buffer()->Width(), 2);
  EXPECT_EQ(io.Buffer()->GetPixelColor(0, 0), c.first);
  EXPECT_EQ(io.Buffer()->GetPixelColor(1, 0), c.second);
}

// Covers extension lookup (in either case), content sniffing over a wrong extension, RLE, the
// portable-map family and WBMP; the bad WBMP still reports its type while aborting.
INSTANTIATE_TEST_SUITE_P(
    Front, BitmapLoadFileTest,
    ::testing::Values(
        FileCase{"bmp", "a.bmp", Bmp24(), false, 5, kBlue, kRed},
        FileCase{"dib", "a.DIB", Bmp24(), false, 5, kBlue, kRed},
        FileCase{"rle", "a.rle", Rle8(), false, 5, kRed, kBlue},
        FileCase{"bmp_named_ppm_sniffed", "a.ppm", Bmp24(), false, 5, kBlue, kRed},
        FileCase{"ppm", "a.ppm", FromString("P6 2 1 255\n\x00\x00\xFF\xFF\x00\x00"s), false, 12, kBlue, kRed},
        FileCase{"pgm", "a.pgm", FromString("P2 2 1 255 0 255"), false, 12, 0, 0xFFFFFF},
        FileCase{"pnm", "a.pnm", FromString("P2 2 1 255 0 255"), false, 12, 0, 0xFFFFFF},
        FileCase{"pbm", "a.pbm", FromString("P1 2 1 1 0"), false, 12, 0, 0xFFFFFF},
        FileCase{"pxm", "a.pxm", FromString("P4 2 1\n\x80"s), false, 12, 0, 0xFFFFFF},
        FileCase{"wbmp", "a.wbmp", FromString("\x00\x00\x02\x01\x40"s), false, 16, 0, 0xFFFFFF},
        // The BMP reader fails at the signature and detection knows better.
        FileCase{"ppm_named_bmp_reads_by_content", "a.bmp", FromString("P6 2 1 255\n123456"), false, 12, 0x333231,
                 0x363534},
        FileCase{"bad_wbmp", "a.wbmp", FromString("\x01\x00\x02\x01\x40"s), true, 16, 0, 0}),
    [](const auto& info) { return info.param.name; });

// ".pnm" is the usual name of an any-map file: the registry knows it as the
// pixmap family's, and such a file loads as one.
TEST(BitmapLoadFileTest, PnmIsAPortableAnyMapExtension) {
  // Lookup accepts the extension with or without the dot and in either case.
  for (const char* ext : {"pnm", ".PNM"}) {
    const io::TIEFileFormatInfo* entry = io::FindByExtension(ext);
    ASSERT_NE(entry, nullptr) << ext;
    EXPECT_EQ(entry->FileType, io::ftPXM) << ext;
  }
}

TEST(BitmapLoadFileTest, BmpUseAlphaDecidesTheAlphaPlane) {
  BmpBuilder b;
  b.width = 2;
  b.height = 1;
  b.bits = 32;
  // Two 32-bit pixels stored blue, green, red, alpha: (1, 2, 3, 40) and (4, 5, 6, 200).
  b.pixels = {1, 2, 3, 40, 4, 5, 6, 200};
  TempDir dir;
  const std::string path = dir.Write("alpha.bmp", b.Build());
  for (const bool useAlpha : {false, true}) {
    TImageIO io;
    io.Params().BmpUseAlpha = useAlpha;
    io.LoadFile(path);
    ASSERT_FALSE(io.Aborting());
    ASSERT_EQ(io.Buffer()->HasAlphaPlane(), useAlpha);
    // The second pixel's bytes 4, 5, 6 are blue, green, red, so it reads as red 6, green 5, blue
    // 4.
    EXPECT_EQ(io.Buffer()->GetPixelColor(1, 0), MakeColor(6, 5, 4));
    if (useAlpha) {
      EXPECT_EQ(io.Buffer()->AlphaPlane()->Scanline(0)[0], 40);
      EXPECT_EQ(io.Buffer()->AlphaPlane()->Scanline(0)[1], 200);
    }
  }
}

// 11811 pixels per metre × 0.0254 = 299.9994, reported as 300 DPI; zero and negative values both
// give 96.
TEST(BitmapLoadFileTest, ResolutionFromTheHeaderOrTheDefault) {
  struct Row {
    std::int32_t ppm;
    int dpi;
  };
  TempDir dir;
  // 11811 pixels per metre is 300 DPI; a negative one leaves the front's 96.
  for (const Row& r : {Row{11811, 300}, Row{0, 96}, Row{-3780, 96}}) {
    TImageIO io;
    io.LoadFile(dir.Write("r.bmp", Bmp24(r.ppm)));
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().DpiX, r.dpi) << r.ppm;
    EXPECT_EQ(io.Params().DpiY, r.dpi) << r.ppm;
  }
}

TEST(BitmapLoadStreamTest, ContentDetectionFindsBmpAndPxm) {
  struct Row {
    std::string name;
    Bytes bytes;
    int fileType;
  };
  const Row rows[] = {
      {"bmp", Bmp24(), 5},
      {"ppm_with_comment", FromString("# lead\nP6 2 1 255\n\x00\x00\xFF\xFF\x00\x00"s), 12},
      {"pbm", FromString("P1\n2 1\n1 0\n"), 12},
  };
  for (const Row& r : rows) {
    TImageIO io;
    // Loading from a stream with no name leaves the format to content detection alone, even after
    // a leading comment line.
    TIEMemoryStream stream{std::span<const std::uint8_t>(r.bytes)};
    io.LoadStream(stream);
    EXPECT_FALSE(io.Aborting()) << r.name;
    EXPECT_EQ(io.Params().FileType, r.fileType) << r.name;
    EXPECT_EQ(io.Buffer()->Width(), 2) << r.name;
  }
}

}  // namespace
}  // namespace tintavo::io
