// The JPEG XL reader through the loading front, checked against djxl's
// decode of the same files and against the sources of lossless files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/jxl/jxl.h"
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

// Fixture names resolve under the jxl folder of the TINTAVO_FIXTURES root, so "lossy.jxl" becomes
// "<root>/jxl/lossy.jxl"; references from other formats build their own paths.
std::string FixturePath(const std::string& name) { return std::string(TINTAVO_FIXTURES) + "/jxl/" + name; }

// One parameterized row: the file to decode, the netpbm reference its pixels must match, and what
// the loader must report for that file.
struct StillCase {
  const char* File;
  const char* Expected;  // djxl's decode, or the lossless file's source
  bool Native;           // NativePixelFormat: 16-bit samples stay 16 bits
  bool Alpha;
  // Bits is the per-sample depth the record must report, and with Native set, a depth above 8 is
  // what selects a 48-bit buffer.
  int Bits;
};

class JxlStill : public ::testing::TestWithParam<StillCase> {};

// SetNativePixelFormat must be called before LoadFile because the buffer format is chosen during
// the load, not changed afterwards.
TEST_P(JxlStill, DecodesAsTheReference) {
  const StillCase& c = GetParam();
  TImageIO io;
  io.SetNativePixelFormat(c.Native);
  io.LoadFile(FixturePath(c.File));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  const image::TIOParamsVals& p = io.Params();
  EXPECT_EQ(p.FileType, io::ftJXL);
  EXPECT_EQ(p.JxlBitsPerSample, c.Bits);
  EXPECT_EQ(p.JxlAlphaBits, c.Alpha ? 8 : 0);
  EXPECT_FALSE(p.JxlAnimated);
  EXPECT_EQ(p.ImageCount, 1);
  // Only gray.jxl reports one colour sample; every other row reports three, and alpha adds one, so
  // alpha_lossless.jxl expects 4.
  EXPECT_EQ(p.SamplesPerPixel, (std::string(c.File) == "gray.jxl" ? 1 : 3) + (c.Alpha ? 1 : 0));
  image::TIEBitmap& buffer = *io.Buffer();
  // Only the native 16-bit row keeps ieRGB48; deep16 without Native, gray and alpha files all come
  // back as 24-bit RGB, with alpha kept in a separate plane.
  EXPECT_EQ(buffer.PixelFormat(), c.Native && c.Bits > 8 ? image::ieRGB48 : image::ie24RGB);
  EXPECT_EQ(buffer.HasAlphaPlane(), c.Alpha);
  EXPECT_EQ(p.Width, buffer.Width());
  EXPECT_EQ(p.Height, buffer.Height());
  // The reference is read with the negation of Native as the second ReadNetpbm argument, matching
  // the buffer's 8-bit or 16-bit form, and the file name labels any mismatch.
  ExpectSamePixels(FromBuffer(buffer), test::ReadNetpbm(FixturePath(c.Expected), !c.Native), c.File);
}

// Test names come from the file name up to its first dot plus "_native", which is what keeps the
// two deep16 rows from sharing a name.
INSTANTIATE_TEST_SUITE_P(
    Files, JxlStill,
    ::testing::Values(StillCase{"lossy.jxl", "lossy_djxl.ppm", false, false, 8},
                      StillCase{"lossless.jxl", "source.ppm", false, false, 8},
                      StillCase{"alpha_lossless.jxl", "alpha_source.pam", false, true, 8},
                      // 16-bit samples: their top 8 bits, or all 16 with NativePixelFormat.
                      StillCase{"deep16.jxl", "source16.ppm", false, false, 16},
                      StillCase{"deep16.jxl", "source16.ppm", true, false, 16},
                      StillCase{"icc.jxl", "source.ppm", false, false, 8},
                      // Gray comes back as equal red, green and blue.
                      StillCase{"gray.jxl", "gray.pgm", false, false, 8},
                      // Orientation 6: the 20 × 14 picture comes back turned to 14 × 20.
                      StillCase{"oriented.jxl", "oriented_djxl.ppm", false, false, 8}),
    [](const auto& info) {
      std::string name = info.param.File;
      return name.substr(0, name.find('.')) + (info.param.Native ? "_native" : "");
    });

// Width and height in the record are those after the turn, so the stored 20 × 14 picture reports
// 14 × 20.
TEST(JxlOrientation, TheRecordDescribesTheTurnedPicture) {
  TImageIO io;
  io.LoadFile(FixturePath("oriented.jxl"));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  EXPECT_EQ(io.Params().Width, 14);
  EXPECT_EQ(io.Params().Height, 20);
}

// The profile bytes must equal, byte for byte, the sRGB profile kept with the WebP fixtures.
TEST(JxlMetadata, TheIccProfileReachesTheRecordAsStored) {
  TImageIO io;
  io.LoadFile(FixturePath("icc.jxl"));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  ASSERT_TRUE(io.Params().HasInputProfile());
  EXPECT_EQ(io.Params().InputProfile().Raw(), test::ReadFileBytes(std::string(TINTAVO_FIXTURES) + "/webp/srgb.icc"));
}

// Each frame is loaded by a fresh loader whose image index is set before LoadFile; frames 0 to 2
// must each match djxl's matching PAM.
TEST(JxlAnimation, EveryFrameDecodesAsDjxlShowsIt) {
  for (int index = 0; index < 3; ++index) {
    TImageIO io;
    io.Params().SetImageIndex(index);
    io.LoadFile(FixturePath("anim.jxl"));
    ASSERT_FALSE(io.Aborting()) << index << ": " << io.Failure().Text;
    const image::TIOParamsVals& p = io.Params();
    EXPECT_TRUE(p.JxlAnimated);
    EXPECT_EQ(p.ImageCount, 3);
    EXPECT_EQ(p.JxlFrameCount, 3);
    EXPECT_EQ(p.ImageIndex, index);
    ExpectSamePixels(FromBuffer(*io.Buffer()), test::ReadNetpbm(FixturePath("anim_djxl_" + std::to_string(index) + ".pam")),
                     "frame " + std::to_string(index));
  }
  // Index 3 is one past the last of three frames and must abort with InvalidData instead of
  // returning a frame.
  TImageIO beyond;
  beyond.Params().SetImageIndex(3);
  beyond.LoadFile(FixturePath("anim.jxl"));
  EXPECT_TRUE(beyond.Aborting());
  EXPECT_EQ(beyond.Failure().Kind, image::TIEFailureKind::InvalidData);
}

// The count is the frame count for an animation, 1 for a still and 0 for a file that is not JPEG
// XL, and the stream must be back at position 0 so a reader that follows sees the file from its
// start.
TEST(JxlCount, FramesAndStills) {
  struct Row {
    const char* File;
    int Count;
  };
  for (const Row& r : {Row{"anim.jxl", 3}, Row{"lossy.jxl", 1}, Row{"icc.jxl", 1}, Row{"source.ppm", 0}}) {
    io::TIEMemoryStream stream(test::ReadFileBytes(FixturePath(r.File)));
    EXPECT_EQ(JXLImageCount(stream), r.Count) << r.File;
    EXPECT_EQ(stream.Position(), 0) << r.File;
  }
}

TEST(JxlDetect, CodeStreamAndContainer) {
  // cjxl writes a bare code stream, or a container when it keeps an ICC profile.
  for (const char* name : {"lossy.jxl", "deep16.jxl", "icc.jxl"}) {
    io::TIEMemoryStream stream(test::ReadFileBytes(FixturePath(name)));
    EXPECT_EQ(io::DetectStreamFormat(stream), io::ftJXL) << name;
  }
  // The extension lookup takes the leading dot.
  const io::TIEFileFormatInfo* entry = io::FindByExtension(".jxl");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->FileType, io::ftJXL);
}

TEST(JxlFailures, CutDamagedAndOverLimitFilesAbortWithAReason) {
  {
    TImageIO io;
    io.LoadFile(FixturePath("truncated.jxl"));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Failure().Kind, image::TIEFailureKind::Truncated) << io.Failure().Text;
  }
  {
    std::vector<std::uint8_t> bad = test::ReadFileBytes(FixturePath("lossless.jxl"));
    // Every byte from offset 20 on is overwritten with i × 37 cut to 8 bits, for example 20 × 37 =
    // 740 gives 228; only the first 20 bytes stay, and the test checks just that a reason is
    // given, not its kind.
    for (std::size_t i = 20; i < bad.size(); ++i) bad[i] = static_cast<std::uint8_t>(i * 37);
    TImageIO io;
    io::TIEMemoryStream stream(bad);
    // LoadStreamAs forces the JPEG XL reader, so the damaged bytes reach it even if detection
    // would no longer recognise them.
    io.LoadStreamAs(stream, io::ftJXL);
    EXPECT_TRUE(io.Aborting());
    EXPECT_FALSE(io.Failure().Text.empty());
  }
  {
    TImageIO io;
    // A height limit of 13 rows must refuse lossy.jxl with OverLimit rather than decode it.
    io.Params().Limits.MaxHeight = 13;
    io.LoadFile(FixturePath("lossy.jxl"));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Failure().Kind, image::TIEFailureKind::OverLimit);
  }
}

}  // namespace
}  // namespace tintavo::formats
