// Every reader's own files, found by content alone, and loaded through
// LoadFile when their name carries the wrong extension: the two-byte sniff
// takes JPEG, TIFF, BMP and PNG whatever the name, and any other file that
// the named reader rejects is read as what its content says.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "io/detect.h"
#include "io/file_types.h"
#include "io/image_io.h"
#include "tests/support/temp_dir.h"

namespace tintavo::io {
namespace {

struct FixtureCase {
  const char* path;  // under the source tree
  int fileType;
  const char* wrongExtension;
};

const std::filesystem::path kSource = std::filesystem::path(TINTAVO_FIXTURES).parent_path().parent_path();

class DetectFixtureTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(DetectFixtureTest, ContentGivesItsTypeAndAWrongNameStillLoads) {
  const FixtureCase& c = GetParam();
  const std::filesystem::path source = kSource / c.path;
  EXPECT_EQ(DetectFileFormat(source.string(), false), c.fileType) << c.path;

  test::TempDir dir;
  const std::filesystem::path renamed = dir.Path() / (std::string("renamed") + c.wrongExtension);
  std::filesystem::copy_file(source, renamed);
  TImageIO io;
  io.LoadFile(renamed.string());
  EXPECT_FALSE(io.Aborting()) << c.path << ": " << io.Failure().Text;
  EXPECT_EQ(io.Params().FileType, c.fileType) << c.path;
  EXPECT_GT(io.Buffer()->Width(), 0) << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Detection, DetectFixtureTest,
    ::testing::Values(FixtureCase{"tests/fixtures/tiff/base_rgb.tif", ftTIFF, ".png"},
                      FixtureCase{"tests/fixtures/gif/anim_bg.gif", ftGIF, ".png"},
                      FixtureCase{"tests/fixtures/jpeg/rose_progressive.jpg", ftJPEG, ".gif"},
                      FixtureCase{"tests/fixtures/pcx/im_rgb_rle.pcx", ftPCX, ".gif"},
                      FixtureCase{"tests/fixtures/bitmap/im_565.bmp", ftBMP, ".pcx"},
                      FixtureCase{"tests/fixtures/bitmap/m_8x8.ico", ftICO, ".gif"},
                      FixtureCase{"fuzz/corpus/png/rgba_adam7.png", ftPNG, ".jpg"},
                      FixtureCase{"tests/fixtures/tga/im_rgb_rle_top.tga", ftTGA, ".gif"},
                      FixtureCase{"tests/fixtures/bitmap/nb_p6.ppm", ftPXM, ".gif"},
                      FixtureCase{"tests/fixtures/jpeg2000/gray8.jp2", ftJP2, ".gif"},
                      FixtureCase{"tests/fixtures/jpeg2000/gray12.j2k", ftJ2K, ".gif"},
                      FixtureCase{"tests/fixtures/video/cinepak.avi", ftAVI, ".gif"},
                      FixtureCase{"fuzz/corpus/dcx/two_pages.dcx", ftDCX, ".gif"},
                      FixtureCase{"tests/fixtures/psd/cmyk.psd", ftPSD, ".gif"},
                      FixtureCase{"fuzz/corpus/lyr/three_raw_v6.lyr", ftLYR, ".gif"},
                      FixtureCase{"tests/fixtures/webp/alpha_lossy.webp", ftWEBP, ".gif"},
                      FixtureCase{"tests/fixtures/jxl/alpha_lossless.jxl", ftJXL, ".gif"},
                      FixtureCase{"tests/fixtures/heif/alpha.heic", ftHEIF, ".gif"}),
    [](const auto& info) {
      std::string name = std::filesystem::path(info.param.path).filename().string();
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// The content-detection edge cases: a stream header names JPEG; a GIF
// signature needs more than 13 bytes.
TEST(Detection, StreamHeaderAndShortGif) {
  const std::string jfif = std::string("JFIF\0\0\0\0\x10\0\0\0", 12) + std::string(20, 'x');
  TIEMemoryStream withHeader(std::vector<std::uint8_t>(jfif.begin(), jfif.end()));
  EXPECT_EQ(DetectStreamFormat(withHeader), ftJPEG);
  const std::string gif13 = "GIF89a" + std::string(7, '\0');
  TIEMemoryStream shortGif(std::vector<std::uint8_t>(gif13.begin(), gif13.end()));
  EXPECT_NE(DetectStreamFormat(shortGif), ftGIF);
  const std::string gif14 = gif13 + '\0';
  TIEMemoryStream longEnough(std::vector<std::uint8_t>(gif14.begin(), gif14.end()));
  EXPECT_EQ(DetectStreamFormat(longEnough), ftGIF);
}

// Page counts go by content: frames, pages, icon entries; one for a single
// picture; none for what is not a picture.
TEST(Detection, FileImageCountByContent) {
  EXPECT_EQ(FileImageCount((kSource / "tests/fixtures/gif/anim_bg.gif").string()), 5);
  EXPECT_EQ(FileImageCount((kSource / "fuzz/corpus/dcx/two_pages.dcx").string()), 2);
  EXPECT_EQ(FileImageCount((kSource / "tests/fixtures/bitmap/im_565.bmp").string()), 1);
  EXPECT_EQ(FileImageCount((kSource / "tests/fixtures/gif/README.md").string()), 0);
  EXPECT_EQ(FileImageCount("/no/such/file.gif"), 0);
}

// A camera raw file with a TIFF structure is camera raw by its name.
TEST(Detection, TiffStructuredCameraRawKeepsItsType) {
  test::TempDir dir;
  const std::filesystem::path raw = dir.Path() / "shot.nef";
  std::filesystem::copy_file(kSource / "tests/fixtures/tiff/base_rgb.tif", raw);
  EXPECT_EQ(DetectFileFormat(raw.string(), false), ftRAW);
  EXPECT_EQ(DetectFileFormat(raw.string(), true), ftRAW);
}

}  // namespace
}  // namespace tintavo::io
