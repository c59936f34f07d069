// The HEIF reader (HEIC and AVIF) through the loading front, checked against
// heif-convert's decode of the same files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/heif/heif.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/file_types.h"
#include "io/image_io.h"
#include "io/registry.h"
#include "io/stream.h"
#include "tests/support/rgba_pixels.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats {
namespace {

using io::TImageIO;
using test::ExpectSamePixels;
using test::FromBuffer;

std::string FixturePath(const std::string& name) { return std::string(TINTAVO_FIXTURES) + "/heif/" + name; }

struct StillCase {
  const char* File;
  const char* Expected;  // heif-convert's decode
  bool Avif;
  bool Alpha;
  int Bits;
};

class HeifStill : public ::testing::TestWithParam<StillCase> {};

// Deep samples keep their top 8 bits, as the top byte of heif-convert's
// 16-bit output.
TEST_P(HeifStill, DecodesAsHeifConvert) {
  const StillCase& c = GetParam();
  TImageIO io;
  io.LoadFile(FixturePath(c.File));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  const image::TIOParamsVals& p = io.Params();
  EXPECT_EQ(p.FileType, io::ftHEIF);
  EXPECT_EQ(p.HeifAvif, c.Avif);
  EXPECT_EQ(p.HeifHasAlpha, c.Alpha);
  EXPECT_EQ(p.HeifBitsPerSample, c.Bits);
  EXPECT_EQ(p.BitsPerSample, c.Bits);
  EXPECT_EQ(p.ImageCount, 1);
  EXPECT_EQ(p.SamplesPerPixel, c.Alpha ? 4 : 3);
  image::TIEBitmap& buffer = *io.Buffer();
  EXPECT_EQ(buffer.PixelFormat(), image::ie24RGB);
  EXPECT_EQ(buffer.HasAlphaPlane(), c.Alpha);
  EXPECT_EQ(p.Width, buffer.Width());
  EXPECT_EQ(p.Height, buffer.Height());
  ExpectSamePixels(FromBuffer(buffer), test::ReadNetpbm(FixturePath(c.Expected)), c.File);
}

INSTANTIATE_TEST_SUITE_P(Files, HeifStill,
                         ::testing::Values(StillCase{"lossy.heic", "lossy_heic_convert.pam", false, false, 8},
                                           StillCase{"lossy.avif", "lossy_avif_convert.pam", true, false, 8},
                                           StillCase{"alpha.heic", "alpha_heic_convert.pam", false, true, 8},
                                           StillCase{"deep10.heic", "deep10_heic_convert.pam", false, false, 10},
                                           StillCase{"deep10.avif", "deep10_avif_convert.pam", true, false, 10},
                                           StillCase{"deep12.avif", "deep12_avif_convert.pam", true, false, 12}),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param.File; *c != '\0'; ++c) name += *c == '.' ? '_' : *c;
                           return name;
                         });

TEST(HeifDeep, NativePixelFormatKeepsTheWholeSample) {
  TImageIO narrow;
  narrow.LoadFile(FixturePath("deep10.avif"));
  TImageIO native;
  native.SetNativePixelFormat(true);
  native.LoadFile(FixturePath("deep10.avif"));
  ASSERT_FALSE(narrow.Aborting()) << narrow.Failure().Text;
  ASSERT_FALSE(native.Aborting()) << native.Failure().Text;
  image::TIEBitmap& wide = *native.Buffer();
  ASSERT_EQ(wide.PixelFormat(), image::ieRGB48);
  // Each 16-bit sample's top byte is the 8-bit decode's sample, and its low
  // 6 bits repeat the 10-bit value's top bits.
  const test::RgbaPixels w = FromBuffer(wide);
  const test::RgbaPixels n = FromBuffer(*narrow.Buffer());
  ASSERT_EQ(w.Samples.size(), n.Samples.size());
  for (std::size_t i = 0; i < w.Samples.size(); i += 4)
    for (std::size_t c = 0; c < 3; ++c) {
      ASSERT_EQ(w.Samples[i + c] >> 8, n.Samples[i + c]) << i;
      ASSERT_EQ(w.Samples[i + c] & 0x3F, w.Samples[i + c] >> 10) << i;
    }
}

TEST(HeifMetadata, IccNclxAndExifReachTheRecord) {
  TImageIO icc;
  icc.LoadFile(FixturePath("icc.heic"));
  ASSERT_FALSE(icc.Aborting()) << icc.Failure().Text;
  ASSERT_TRUE(icc.Params().HasInputProfile());
  EXPECT_EQ(icc.Params().InputProfile().Raw(),
            test::ReadFileBytes(std::string(TINTAVO_FIXTURES) + "/webp/srgb.icc"));

  TImageIO nclx;
  nclx.LoadFile(FixturePath("deep10.avif"));
  ASSERT_FALSE(nclx.Aborting()) << nclx.Failure().Text;
  EXPECT_TRUE(nclx.Params().HeifNclx);
  EXPECT_FALSE(nclx.Params().HasInputProfile());

  TImageIO exif;
  exif.LoadFile(FixturePath("exif.heic"));
  ASSERT_FALSE(exif.Aborting()) << exif.Failure().Text;
  // Pillow's block starts with "Exif\0\0"; the record holds the TIFF structure.
  const std::vector<std::uint8_t> block = test::ReadFileBytes(FixturePath("exif_tiff.bin"));
  EXPECT_EQ(exif.Params().HeifExif, std::vector<std::uint8_t>(block.begin() + 6, block.end()));
}

TEST(HeifCount, TopLevelImages) {
  for (const char* name : {"lossy.heic", "lossy.avif", "alpha.heic"}) {
    io::TIEMemoryStream stream(test::ReadFileBytes(FixturePath(name)));
    EXPECT_EQ(HEIFImageCountStream(stream), 1) << name;
    EXPECT_EQ(stream.Position(), 0) << name;
  }
  io::TIEMemoryStream other(test::ReadFileBytes(FixturePath("source.ppm")));
  EXPECT_EQ(HEIFImageCountStream(other), 0);

  TImageIO beyond;
  beyond.Params().SetImageIndex(1);
  beyond.LoadFile(FixturePath("lossy.heic"));
  EXPECT_TRUE(beyond.Aborting());
}

TEST(HeifDetect, BothBrandsAndTheirExtensions) {
  for (const char* name : {"lossy.heic", "lossy.avif", "deep10.avif"}) {
    io::TIEMemoryStream stream(test::ReadFileBytes(FixturePath(name)));
    EXPECT_EQ(io::DetectStreamFormat(stream), io::ftHEIF) << name;
  }
  for (const char* ext : {"heic", "heif", "avif"}) {
    const io::TIEFileFormatInfo* entry = io::FindByExtension(ext);
    ASSERT_NE(entry, nullptr) << ext;
    EXPECT_EQ(entry->FileType, io::ftHEIF) << ext;
  }
}

TEST(HeifFailures, CutDamagedAndOverLimitFilesAbortWithAReason) {
  for (const char* name : {"truncated.heic", "truncated.avif"}) {
    TImageIO io;
    io.LoadFileAs(FixturePath(name), io::ftHEIF);
    EXPECT_TRUE(io.Aborting()) << name;
    EXPECT_NE(io.Failure().Kind, image::TIEFailureKind::None) << name;
    EXPECT_EQ(io.Failure().Text.rfind("libheif: ", 0), 0u) << name << ": " << io.Failure().Text;
  }
  {
    TImageIO io;
    io.Params().Limits.MaxWidth = 19;
    io.LoadFile(FixturePath("lossy.avif"));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Failure().Kind, image::TIEFailureKind::OverLimit);
  }
}

}  // namespace
}  // namespace tintavo::formats

namespace tintavo::formats {
namespace {

// Files the fuzz target found; each must load or fail cleanly, with nothing
// left allocated (the sanitizer build checks for leaks).
TEST(HeifFuzzFinds, LoadOrFailCleanly) {
  // An AVIF whose nclx box holds a value libheif refuses: libheif still
  // hands over the profile it allocated.
  for (const char* name : {"fuzz/nclx_refused_leak.heic"}) {
    io::TImageIO io;
    io.LoadFileAs(FixturePath(name), io::ftHEIF);
    if (io.Aborting()) {
      EXPECT_NE(io.Failure().Kind, image::TIEFailureKind::None) << name;
    }
  }
}

}  // namespace
}  // namespace tintavo::formats
