// EXIF and GPS directories of TIFF files, and EXIF blocks in JPEG files: the
// thumbnail, the resolution and the orientation.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "formats/jpeg/jpeg.h"
#include "formats/metadata/exif.h"
#include "tests/formats/tiff/tiff_builder.h"
#include "tests/formats/tiff/tiff_test_support.h"

namespace tintavo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads a whole file as bytes; a file that cannot be opened gives an empty vector, not an error.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A TIFF whose page 0 points at an EXIF and a GPS directory; those two are
// built as further directories outside the chain. The first build finds
// where they land.
Bytes WithExif(const std::vector<TiffTag>& exifTags, const std::vector<TiffTag>& gpsTags) {
  // Tags 34665 and 34853 are the TIFF pointers to the EXIF and GPS directories; the lambda returns
  // the file with the offsets where directories 1 and 2 were placed.
  auto build = [&](std::uint32_t exifAt, std::uint32_t gpsAt) {
    TiffBuilder b;
    std::vector<TiffTag> main = StripTags(b, 1, 1, 1, 8, 1, {7});
    main.push_back(b.Long(34665, {exifAt}));
    main.push_back(b.Long(34853, {gpsAt}));
    b.AddPage(main, 0);
    b.AddPage(exifTags, 0);
    b.AddPage(gpsTags, 0);
    Bytes file = b.Build();
    return std::make_tuple(file, b.DirectoryOffsets()[1], b.DirectoryOffsets()[2]);
  };
  // The first build uses zero pointers only to learn the offsets; each pointer is a single LONG
  // whose size does not depend on its value, so the second build places the directories at those
  // same offsets.
  const auto first = build(0, 0);
  return std::get<0>(build(std::get<1>(first), std::get<2>(first)));
}

TEST(TiffExif, CameraValuesFromTheExifAndGpsDirectories) {
  TiffBuilder b;
  Bytes comment = {'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'H', 'e', 'l', 'l', 'o'};
  const Bytes file = WithExif(
      {b.Rational(33434, {{1, 125}}), b.Bytes(37510, 7, comment), b.Short(34855, {200}),
       b.Bytes(36864, 7, {'0', '2', '2', '0'})},
      {b.Bytes(0, 1, {2, 2, 0, 0}), b.Ascii(1, "N"), b.Rational(2, {{51, 1}, {30, 1}, {1234, 100}})});
  TiffLoad load;
  ReadTiffBytes(file, load, true);
  ASSERT_FALSE(load.Aborting);
  const image::TIOParamsVals& p = load.Params;
  EXPECT_TRUE(p.ExifPresent);
  EXPECT_DOUBLE_EQ(p.ExifExposureTime, 0.008);
  EXPECT_EQ(p.ExifUserComment, "Hello");
  EXPECT_EQ(p.ExifUserCommentCode, std::string("ASCII\0\0\0", 8));
  EXPECT_EQ(p.ExifISOSpeedRatings[0], 200);
  EXPECT_EQ(p.ExifExifVersion, "0220");
  EXPECT_EQ(p.ExifGpsVersionID, "2.2.0.0");
  EXPECT_EQ(p.ExifGpsLatitudeRef, "N");
  EXPECT_DOUBLE_EQ(p.ExifGpsLatitude[2], 12.34);
  // Fields the file does not have keep their reset values.
  EXPECT_EQ(p.ExifFNumber, -1.0);
  EXPECT_EQ(p.ExifBrightnessValue, -1000.0);
  EXPECT_EQ(p.ExifPixelXDimension, 0);
}

// With no user comment tag at all, the code reads "UNICODE\0" and the text stays empty.
TEST(TiffExif, MissingUserCommentGivesTheUnicodeCode) {
  TiffBuilder b;
  const Bytes file = WithExif({b.Rational(33434, {{1, 60}})}, {b.Bytes(0, 1, {2, 3, 0, 0})});
  TiffLoad load;
  ReadTiffBytes(file, load, true);
  EXPECT_EQ(load.Params.ExifUserCommentCode, std::string("UNICODE\0", 8));
  EXPECT_TRUE(load.Params.ExifUserComment.empty());
}

TEST(TiffExif, TextWithoutTerminatingZeroStopsAtItsEnd) {
  TiffBuilder b;
  std::vector<TiffTag> tags = StripTags(b, 1, 1, 1, 8, 1, {7});
  // The false argument writes the text without a trailing zero, so reading must stop at the tag's
  // count; tag 270 fills both the TIFF and the EXIF description.
  tags.push_back(b.Ascii(270, "no zero here", false));
  tags.push_back(b.Ascii(271, "Make"));
  b.AddPage(tags);
  TiffLoad load;
  ReadTiffBytes(b.Build(), load, true);
  EXPECT_EQ(load.Params.TiffImageDescription, "no zero here");
  EXPECT_EQ(load.Params.ExifImageDescription, "no zero here");
  EXPECT_EQ(load.Params.ExifMake, "Make");
}

// An EXIF block: "Exif\0\0", then a TIFF with the orientation and resolution
// in directory 0 and a JPEG thumbnail in directory 1.
Bytes ExifBlock(int orientation, std::uint32_t resolution, const Bytes& thumbnail) {
  TiffBuilder b(true);
  // Directory 0 holds orientation (274), X and Y resolution (282, 283), resolution unit 2 for
  // inches (296) and the make (271).
  std::vector<TiffTag> ifd0 = {b.Short(274, {static_cast<unsigned>(orientation)}),
                               b.Rational(282, {{resolution, 1}}), b.Rational(283, {{resolution, 1}}),
                               b.Short(296, {2}), b.Ascii(271, "Phone")};
  b.AddPage(ifd0);
  if (!thumbnail.empty())
    b.AddPage({b.Short(259, {6}), b.OffsetOf(513, thumbnail),
               b.Long(514, {static_cast<std::uint32_t>(thumbnail.size())})});
  Bytes block = {'E', 'x', 'i', 'f', 0, 0};
  const Bytes tiff = b.Build();
  block.insert(block.end(), tiff.begin(), tiff.end());
  return block;
}

// The main JPEG with the APP1 segment after its JFIF header, or instead of it.
Bytes JpegWithExif(const Bytes& block, bool keepJfif) {
  const Bytes main = ReadFile(TiffFixture("exif/main_300dpi.jpg"));
  // Bytes 4 and 5 are the big-endian length of the first segment, which counts its own two length
  // bytes and starts after SOI and the marker; a length of 16 gives app0End = 20. This assumes
  // that first segment is APP0.
  const std::size_t app0End = 4 + ((main[4] << 8) | main[5]);
  // The APP1 length counts its own two bytes plus the block, and it must fit in 16 bits.
  const std::size_t length = block.size() + 2;
  Bytes out = {0xFF, 0xD8};
  // With keepJfif the APP0 marker and body are copied before APP1; without it, APP1 follows SOI
  // directly and the JFIF segment is dropped.
  if (keepJfif) out.insert(out.end(), main.begin() + 2, main.begin() + static_cast<std::ptrdiff_t>(app0End));
  const Bytes marker = {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), marker.begin(), marker.end());
  out.insert(out.end(), block.begin(), block.end());
  out.insert(out.end(), main.begin() + static_cast<std::ptrdiff_t>(app0End), main.end());
  return out;
}

struct JpegLoad {
  image::TIEBitmap Bitmap;
  image::TIOParamsVals Params;
  bool Aborting = false;
};

// The progress record points at load.Aborting, so a reader abort becomes visible in the returned
// struct.
void LoadJpeg(const Bytes& file, JpegLoad& load) {
  load.Bitmap.SetLocation(image::ieInMemory);
  io::TIEMemoryStream stream(std::span<const std::uint8_t>(file.data(), file.size()));
  io::TIEProgressRec progress;
  progress.Aborting = &load.Aborting;
  formats::JPEGReadStream(stream, load.Bitmap, load.Params, progress, false);
}

// A 160 × 120 thumbnail is kept and a 640 × 480 one refused, and a refused one may be either
// absent or empty.
TEST(JpegExif, SmallThumbnailIsKeptAndLargeOneRefused) {
  struct Case {
    const char* thumbnail;
    int width;  // 0: refused
  };
  for (const Case c : {Case{"exif/thumb_160x120.jpg", 160}, Case{"exif/thumb_640x480.jpg", 0}}) {
    SCOPED_TRACE(c.thumbnail);
    JpegLoad load;
    LoadJpeg(JpegWithExif(ExifBlock(1, 72, ReadFile(TiffFixture(c.thumbnail))), true), load);
    ASSERT_FALSE(load.Aborting);
    EXPECT_TRUE(load.Params.ExifPresent);
    EXPECT_EQ(load.Params.ExifMake, "Phone");
    if (c.width > 0) {
      ASSERT_TRUE(load.Params.ExifThumbnail);
      EXPECT_EQ(load.Params.ExifThumbnail->Width(), 160);
      EXPECT_EQ(load.Params.ExifThumbnail->Height(), 120);
    } else {
      EXPECT_TRUE(!load.Params.ExifThumbnail || load.Params.ExifThumbnail->IsEmpty());
    }
  }
}

// With the thumbnail wanted, the bitmap holds the 160 × 120 thumbnail instead of the main picture.
TEST(JpegExif, WantedThumbnailStandsForThePicture) {
  JpegLoad load;
  load.Params.SetWantExifThumbnail(true);
  LoadJpeg(JpegWithExif(ExifBlock(1, 72, ReadFile(TiffFixture("exif/thumb_160x120.jpg"))), true), load);
  ASSERT_FALSE(load.Aborting);
  EXPECT_EQ(load.Bitmap.Width(), 160);
  EXPECT_EQ(load.Bitmap.Height(), 120);
}

// JFIF's 300 dpi stands over EXIF's 72, which is kept only as ExifXResolution; without JFIF, the
// EXIF resolution of 300 fills DpiX and DpiY.
TEST(JpegExif, JfifDensityStandsAndExifFillsIn) {
  JpegLoad jfif;
  LoadJpeg(JpegWithExif(ExifBlock(1, 72, {}), true), jfif);
  EXPECT_EQ(jfif.Params.DpiX, 300);
  EXPECT_EQ(jfif.Params.DpiY, 300);
  EXPECT_DOUBLE_EQ(jfif.Params.ExifXResolution, 72.0);

  JpegLoad exifOnly;
  LoadJpeg(JpegWithExif(ExifBlock(1, 300, {}), false), exifOnly);
  EXPECT_EQ(exifOnly.Params.DpiX, 300);
  EXPECT_EQ(exifOnly.Params.DpiY, 300);
}

// Orientation 6 alone leaves the 64-wide picture as stored; with adjustment it becomes 48 × 64,
// and the recorded orientation drops to 1 because the pixels are now upright.
TEST(JpegExif, PhonePictureTurnsUpright) {
  const Bytes file = JpegWithExif(ExifBlock(6, 72, {}), true);
  JpegLoad plain;
  LoadJpeg(file, plain);
  EXPECT_EQ(plain.Bitmap.Width(), 64);
  EXPECT_EQ(plain.Params.ExifOrientation, 6);

  JpegLoad upright;
  upright.Params.SetAdjustOrientation(true);
  LoadJpeg(file, upright);
  ASSERT_FALSE(upright.Aborting);
  ASSERT_EQ(upright.Bitmap.Width(), 48);
  ASSERT_EQ(upright.Bitmap.Height(), 64);
  EXPECT_EQ(upright.Params.Width, 48);
  EXPECT_EQ(upright.Params.ExifOrientation, 1);
  // The left (red) half is now on top, the blue half below.
  const std::uint8_t* top = upright.Bitmap.Scanline(8) + 24 * 3;
  const std::uint8_t* bottom = upright.Bitmap.Scanline(56) + 24 * 3;
  EXPECT_GT(top[2], 200);  // red
  EXPECT_LT(top[0], 60);
  EXPECT_GT(bottom[0], 200);  // blue
  EXPECT_LT(bottom[2], 60);
}

// Without the "Exif" header the block is refused and ExifPresent is not set; a block with the
// header but a cut-off TIFF is still accepted.
TEST(JpegExif, BlockWithoutExifHeaderIsRefused) {
  image::TIOParamsVals params;
  const Bytes notExif = {'J', 'F', 'I', 'F', 0, 0, 'I', 'I', 42, 0};
  EXPECT_FALSE(formats::ReadExifBlock(notExif.data(), notExif.size(), params));
  EXPECT_FALSE(params.ExifPresent);
  const Bytes truncated = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 200, 0};
  EXPECT_TRUE(formats::ReadExifBlock(truncated.data(), truncated.size(), params));
}

}  // namespace
}  // namespace tintavo::test
