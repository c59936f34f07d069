// The WebP reader through the loading front, checked against dwebp's decode
// of the same files and against the sources of lossless files.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "formats/webp/webp.h"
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

// Joins the directory given by the TINTAVO_FIXTURES macro with the webp subfolder and the file
// name. The build must define that macro, and every file these tests load or compare against is
// found through this path.
std::string FixturePath(const std::string& name) { return std::string(TINTAVO_FIXTURES) + "/webp/" + name; }

using test::ExpectSamePixels;
using test::ExpectSameRows;
using test::FromBuffer;

// Reads a reference picture, a .pam or .ppm file, from the same webp fixture folder. The result is
// compared pixel by pixel with the loaded buffer.
test::RgbaPixels ReadNetpbm(const std::string& name) { return test::ReadNetpbm(FixturePath(name)); }

// One row of the parameterised still-picture test: the WebP file, the picture it must decode to,
// and the flags the loader must report for it.
struct StillCase {
  const char* File;
  const char* Expected;  // dwebp's decode, or the lossless file's source
  // Lossless and Alpha are compared with WebpLossless and WebpHasAlpha. Alpha also chooses whether
  // three or four samples per pixel are expected, and whether the buffer must carry an alpha
  // plane.
  bool Lossless;
  bool Alpha;
};

class WebpStill : public ::testing::TestWithParam<StillCase> {};

// Each case loads one file through TImageIO and checks both the parameter record and the buffer.
// The buffer is always ie24RGB, even for alpha files; their fourth sample lives in the separate
// alpha plane.
TEST_P(WebpStill, DecodesAsTheReference) {
  const StillCase& c = GetParam();
  TImageIO io;
  io.LoadFile(FixturePath(c.File));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  const image::TIOParamsVals& p = io.Params();
  EXPECT_EQ(p.FileType, io::ftWEBP);
  EXPECT_EQ(p.WebpLossless, c.Lossless);
  EXPECT_EQ(p.WebpHasAlpha, c.Alpha);
  EXPECT_FALSE(p.WebpAnimated);
  EXPECT_EQ(p.ImageCount, 1);
  EXPECT_EQ(p.SamplesPerPixel, c.Alpha ? 4 : 3);
  EXPECT_EQ(p.BitsPerSample, 8);
  image::TIEBitmap& buffer = *io.Buffer();
  EXPECT_EQ(buffer.PixelFormat(), image::ie24RGB);
  EXPECT_EQ(buffer.HasAlphaPlane(), c.Alpha);
  // The record's size must agree with the buffer it describes, so a reader that sets one and
  // forgets the other fails here.
  EXPECT_EQ(p.Width, buffer.Width());
  EXPECT_EQ(p.Height, buffer.Height());
  // Compares every pixel with the reference picture, with c.File as the label in any failure
  // message.
  ExpectSamePixels(FromBuffer(buffer), ReadNetpbm(c.Expected), c.File);
}

// icc_exif.webp uses the same reference as lossy.webp, so its extra metadata chunks must not
// change the decoded pixels.
INSTANTIATE_TEST_SUITE_P(Files, WebpStill,
                         ::testing::Values(StillCase{"lossy.webp", "lossy_dwebp.pam", false, false},
                                           StillCase{"tall.webp", "tall_dwebp.pam", false, false},
                                           StillCase{"lossless.webp", "source.ppm", true, false},
                                           StillCase{"alpha_lossless.webp", "alpha_source.pam", true, true},
                                           StillCase{"alpha_lossy.webp", "alpha_lossy_dwebp.pam", false, true},
                                           StillCase{"icc_exif.webp", "lossy_dwebp.pam", false, false}),
                         [](const auto& info) {
                           // The test name is the file name up to its first dot; for example
                           // "alpha_lossless.webp" gives "alpha_lossless". Each file therefore
                           // needs its own stem for the generated names to stay distinct.
                           std::string name = info.param.File;
                           return name.substr(0, name.find('.'));
                         });

TEST(WebpMetadata, IccAndExifChunksReachTheRecordAsStored) {
  TImageIO io;
  io.LoadFile(FixturePath("icc_exif.webp"));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  image::TIOParamsVals& p = io.Params();
  ASSERT_TRUE(p.HasInputProfile());
  // The profile must equal srgb.icc byte for byte, and the Exif block must equal exif.bin, so the
  // reader may not rewrite, trim or reorder either chunk.
  EXPECT_EQ(p.InputProfile().Raw(), test::ReadFileBytes(FixturePath("srgb.icc")));
  EXPECT_EQ(p.WebpExif, test::ReadFileBytes(FixturePath("exif.bin")));
  // This file holds no XMP chunk, so the field must be empty rather than hold anything left over.
  EXPECT_TRUE(p.WebpXmp.empty());

  // A file without them leaves none from the load before.
  io.LoadFile(FixturePath("lossy.webp"));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  // The same TImageIO is reused on purpose: the second load must clear the profile and Exif block
  // that the first load set.
  EXPECT_FALSE(io.Params().HasInputProfile());
  EXPECT_TRUE(io.Params().WebpExif.empty());
}

TEST(WebpMetadata, ExifChunkFillsTheExifGroupAndLeavesThePixelsAsStored) {
  TImageIO io;
  io.LoadFile(FixturePath("exif6.webp"));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  // The Exif chunk is parsed into the shared Exif fields, here giving orientation 6.
  EXPECT_TRUE(io.Params().ExifPresent);
  EXPECT_EQ(io.Params().ExifOrientation, 6);
  // WebP has no orientation rule of its own: the picture is not turned.
  EXPECT_EQ(io.Buffer()->Width(), 20);
  // Width 20 and height 14 are the stored size. A quarter turn for orientation 6 would swap them
  // to 14 × 20.
  EXPECT_EQ(io.Buffer()->Height(), 14);
}

// A fresh TImageIO is used for each frame, with the image index set before LoadFile, so the reader
// must honour the index on its own. durations holds the expected duration of frames 0, 1 and 2 in
// order.
TEST(WebpAnimation, EveryFrameComposedOnTheCanvasEqualsItsSource) {
  const int durations[] = {70, 80, 90};
  for (int index = 0; index < 3; ++index) {
    TImageIO io;
    io.Params().SetImageIndex(index);
    io.LoadFile(FixturePath("anim.webp"));
    ASSERT_FALSE(io.Aborting()) << index << ": " << io.Failure().Text;
    const image::TIOParamsVals& p = io.Params();
    EXPECT_TRUE(p.WebpAnimated);
    EXPECT_TRUE(p.WebpLossless);
    EXPECT_EQ(p.ImageCount, 3);
    EXPECT_EQ(p.WebpFrameCount, 3);
    EXPECT_EQ(p.WebpLoopCount, 3);
    EXPECT_EQ(p.WebpFrameDuration, durations[index]);
    EXPECT_EQ(p.ImageIndex, index);
    image::TIEBitmap& buffer = *io.Buffer();
    // 12 × 10 is the canvas size. Each frame is composed onto the canvas before it is compared, so
    // the size is never a frame's own rectangle.
    EXPECT_EQ(p.Width, 12);
    EXPECT_EQ(p.Height, 10);
    ASSERT_TRUE(buffer.HasAlphaPlane());
    ExpectSamePixels(FromBuffer(buffer), ReadNetpbm("frame" + std::to_string(index) + ".pam"),
               "frame " + std::to_string(index));
  }
}

// Index 3 is one past the last of the three frames in anim.webp. The load must abort with
// InvalidData rather than fall back to an earlier frame.
TEST(WebpAnimation, AFrameBeyondTheLastFails) {
  TImageIO io;
  io.Params().SetImageIndex(3);
  io.LoadFile(FixturePath("anim.webp"));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Failure().Kind, image::TIEFailureKind::InvalidData);
}

// WEBPImageCount walks the chunks of a stream and returns a count: 3 for the animation, 1 for each
// still picture, and 0 for the PPM file, which is not WebP.
TEST(WebpCount, FramesByChunkWalk) {
  struct Row {
    const char* File;
    int Count;
  };
  for (const Row& r : {Row{"anim.webp", 3}, Row{"lossy.webp", 1}, Row{"alpha_lossy.webp", 1},
                       Row{"lossless.webp", 1}, Row{"source.ppm", 0}}) {
    io::TIEMemoryStream stream(test::ReadFileBytes(FixturePath(r.File)));
    stream.SetPosition(0);
    EXPECT_EQ(WEBPImageCount(stream), r.Count) << r.File;
    // Counting must leave the stream at the position it started from, so a caller can still read
    // the same stream from the start afterwards.
    EXPECT_EQ(stream.Position(), 0) << r.File;
  }
  // A signature with no picture chunk after it holds no image.
  io::TIEMemoryStream empty(std::vector<std::uint8_t>{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'});
  EXPECT_EQ(WEBPImageCount(empty), 0);
}

TEST(WebpDetect, ContentAndExtension) {
  for (const char* name : {"lossy.webp", "anim.webp", "alpha_lossless.webp"}) {
    io::TIEMemoryStream stream(test::ReadFileBytes(FixturePath(name)));
    EXPECT_EQ(io::DetectStreamFormat(stream), io::ftWEBP) << name;
    // Detection must also rewind the stream after looking at its content.
    EXPECT_EQ(stream.Position(), 0) << name;
  }
  // A RIFF file of another kind is not WebP.
  std::vector<std::uint8_t> wave = test::ReadFileBytes(FixturePath("lossy.webp"));
  // Overwrites bytes 8 to 11, where a RIFF file stores its form type. The data stays a well-formed
  // RIFF container, only of another kind. copy_n takes the four letters without the string's
  // terminator.
  std::copy_n("WAVE", 4, wave.begin() + 8);
  io::TIEMemoryStream waveStream(wave);
  // Only "not WebP" is required; the test makes no claim about which format, if any, is detected.
  EXPECT_NE(io::DetectStreamFormat(waveStream), io::ftWEBP);

  const io::TIEFileFormatInfo* entry = io::FindByExtension("webp");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->FileType, io::ftWEBP);
  EXPECT_TRUE(entry->InternalFormat);
  // Registered after every entry of the original registry.
  int webpAt = -1, allAt = -1;
  // When a type appears more than once, the last index wins. webpAt is therefore the position of
  // the final WebP entry, and allAt that of the final ftALL entry; -1 means none was found.
  for (int i = 0; i < io::FileFormatCount(); ++i) {
    if (io::FileFormatAt(i)->FileType == io::ftWEBP) webpAt = i;
    if (io::FileFormatAt(i)->FileType == io::ftALL) allAt = i;
  }
  EXPECT_GT(webpAt, allAt);
}

// A cut still loads with the rows it holds and says where the file ended.
TEST(WebpTruncated, ACutStillKeepsTheRowsItHolds) {
  TImageIO io;
  io.LoadFile(FixturePath("truncated_tall.webp"));
  // A cut that still yields rows is not an abort. The Truncated kind is reported alongside a
  // usable buffer.
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Failure().Kind, image::TIEFailureKind::Truncated);
  const std::string& text = io.Failure().Text;
  // rfind with a start position of 0 only matches at the start, so this checks the prefix. stoi
  // then reads the digits after it and stops at the first non-digit; for example "file ends at row
  // 37 of 64" gives 37.
  ASSERT_EQ(text.rfind("file ends at row ", 0), 0u) << text;
  const int rows = std::stoi(text.substr(std::string("file ends at row ").size()));
  EXPECT_GT(rows, 0) << text;
  // The message names 64 as the full height, so a genuine partial load must report between 1 and
  // 63 rows.
  EXPECT_LT(rows, 64) << text;
  EXPECT_NE(text.find(" of 64"), std::string::npos) << text;
  // Only the first rows rows of the buffer are compared with the complete reference decode.
  ExpectSameRows(FromBuffer(*io.Buffer()), ReadNetpbm("tall_dwebp.pam"), rows, "cut file");
}

TEST(WebpTruncated, EveryCutFileAborts) {
  struct Row {
    const char* File;
    image::TIEFailureKind Kind;
  };
  for (const Row& r : {Row{"truncated_header.webp", image::TIEFailureKind::Truncated},
                       Row{"truncated_lossless.webp", image::TIEFailureKind::Truncated},
                       Row{"truncated_anim.webp", image::TIEFailureKind::Truncated}}) {
    TImageIO io;
    // LoadFileAs forces the WebP reader, so these files fail inside the decoder rather than at
    // format detection.
    io.LoadFileAs(FixturePath(r.File), io::ftWEBP);
    EXPECT_TRUE(io.Aborting()) << r.File;
    EXPECT_EQ(io.Failure().Kind, r.Kind) << r.File << ": " << io.Failure().Text;
    EXPECT_FALSE(io.Failure().Text.empty()) << r.File;
  }
}

TEST(WebpLimits, APictureOverTheLimitsFailsBeforeDecoding) {
  TImageIO io;
  // The pixel limit is 279, one below 20 × 14. The load must stop with OverLimit before any
  // decoding takes place.
  io.Params().Limits.MaxPixels = 20 * 14 - 1;
  io.LoadFile(FixturePath("lossy.webp"));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Failure().Kind, image::TIEFailureKind::OverLimit);

  TImageIO canvas;
  // The animation's canvas is 12 wide, so a width limit of 11 rejects it. This shows that the
  // canvas size is checked against the limits.
  canvas.Params().Limits.MaxWidth = 11;
  canvas.LoadFile(FixturePath("anim.webp"));
  EXPECT_TRUE(canvas.Aborting());
  EXPECT_EQ(canvas.Failure().Kind, image::TIEFailureKind::OverLimit);
}

TEST(WebpDamaged, BadBytesFailWithAReason) {
  std::vector<std::uint8_t> bad = test::ReadFileBytes(FixturePath("lossy.webp"));
  // Scramble the VP8 frame after its header.
  for (std::size_t i = 40; i < bad.size(); ++i) bad[i] = static_cast<std::uint8_t>(i * 37);
  // These are the same 12 bytes as a bare signature, with no chunk after them. The reader must
  // fail on them rather than return an empty picture.
  std::vector<std::uint8_t> signatureOnly = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'};
  for (const auto* bytes : {&bad, &signatureOnly}) {
    TImageIO io;
    io::TIEMemoryStream stream(*bytes);
    io.LoadStreamAs(stream, io::ftWEBP);
    EXPECT_TRUE(io.Aborting());
    // Any failure kind other than None passes, but the failure must always come with a reason
    // text.
    EXPECT_NE(io.Failure().Kind, image::TIEFailureKind::None);
    EXPECT_FALSE(io.Failure().Text.empty());
  }
}

}  // namespace
}  // namespace tintavo::formats
