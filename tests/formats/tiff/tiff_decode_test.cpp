// Strip and tile decoding: one picture stored many ways, and the row layouts
// with values worked out by hand.
#include <tiffio.h>

#include <gtest/gtest.h>

#include <cstring>

#include "tests/formats/tiff/tiff_builder.h"
#include "tests/support/rgba_pixels.h"
#include "tests/formats/tiff/tiff_test_support.h"
#include "tests/support/plain_cmyk.h"

namespace tintavo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rgba4 = std::array<std::uint8_t, 4>;

// Converts the whole bitmap to RGBA on every call, then indexes row-major with four bytes per
// pixel.
Rgba4 PixelAt(TiffLoad& load, int x, int y) {
  const Bytes rgba = Rgba(load);
  const std::size_t i = (static_cast<std::size_t>(y) * load.Bitmap.Width() + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

// libtiff's RGBA decode of the uncompressed original.
Bytes LibtiffRgba(const std::string& path) {
  // Returns an empty vector when libtiff cannot open the file, so callers must check the size
  // before comparing.
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return {};
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  Bytes out;
  // Each pixel becomes R, G, B, A bytes in row order from the top-left corner, the same layout
  // Rgba(load) returns.
  for (std::uint32_t p : raster) out.insert(out.end(), {std::uint8_t(TIFFGetR(p)), std::uint8_t(TIFFGetG(p)),
                                                        std::uint8_t(TIFFGetB(p)), std::uint8_t(TIFFGetA(p))});
  return out;
}

TEST(TiffStoredManyWays, LosslessFormsDecodeIdentically) {
  const Bytes expected = LibtiffRgba(TiffFixture("base_rgb.tif"));
  // Checks the size first, so a missing reference (empty vector) fails here instead of every file
  // being compared against nothing.
  ASSERT_EQ(expected.size(), 61u * 45u * 4u);
  for (const char* name :
       {"base_rgb.tif", "rgb_none_strips.tif", "rgb_packbits.tif", "rgb_zip.tif", "rgb_zip_pred.tif",
        "rgb_deflate_old.tif", "rgb_lzw.tif", "rgb_lzw_pred.tif", "rgb_lzw_fill2.tif", "rgb_tiled.tif",
        "rgb_tiled_zip.tif", "rgb_planar.tif", "rgb_planar_lzw_pred.tif", "rgb_bigendian.tif",
        "rgb_bigendian_lzw_pred.tif", "rgb_bigtiff.tif", "rgb_lzma.tif", "rgb_lzma_pred.tif", "rgb_zstd.tif",
        "rgb_webp_lossless.tif", "rgb_none_fill2.tif", "rgb_packbits_fill2.tif"}) {
    SCOPED_TRACE(name);
    TiffLoad load;
    ReadTiffFile(TiffFixture(name), load);
    // An ASSERT inside the loop ends the whole test at the first file that aborts, so later files
    // are not tried.
    ASSERT_FALSE(load.Aborting) << load.Failure.Text;
    EXPECT_EQ(Rgba(load), expected);
  }
}

// Every 1-bit form, white-is-zero included, must stay in the one-bit format and give exactly the
// pixels of the uncompressed file.
TEST(TiffStoredManyWays, BilevelFormsDecodeIdentically) {
  const Bytes expected = LibtiffRgba(TiffFixture("bilevel_none.tif"));
  for (const char* name : {"bilevel_miniswhite.tif", "bilevel_lzw.tif", "bilevel_packbits.tif", "bilevel_g3_1d.tif",
                           "bilevel_g3_2d.tif", "bilevel_g4.tif", "bilevel_g4_fill2.tif"}) {
    SCOPED_TRACE(name);
    TiffLoad load;
    ReadTiffFile(TiffFixture(name), load);
    ASSERT_FALSE(load.Aborting) << load.Failure.Text;
    EXPECT_EQ(load.Bitmap.PixelFormat(), image::ie1g);
    EXPECT_EQ(Rgba(load), expected);
  }
}

TEST(TiffStoredManyWays, JpegFormsStayCloseToTheOriginal) {
  const Bytes expected = LibtiffRgba(TiffFixture("base_rgb.tif"));
  for (const char* name : {"rgb_jpeg_ycbcr.tif", "rgb_jpeg_rgb.tif", "rgb_jpeg_tiled.tif"}) {
    SCOPED_TRACE(name);
    TiffLoad load;
    ReadTiffFile(TiffFixture(name), load);
    ASSERT_FALSE(load.Aborting) << load.Failure.Text;
    const Bytes got = Rgba(load);
    ASSERT_EQ(got.size(), expected.size());
    double error = 0;
    // Sums absolute differences over all four bytes of every pixel; the bytes are promoted to int,
    // so the subtraction may go negative before abs.
    for (std::size_t i = 0; i < got.size(); ++i) error += std::abs(got[i] - expected[i]);
    // Quality 90: a few steps on average, and red stays red (no swapped bytes).
    EXPECT_LT(error / static_cast<double>(got.size()), 4.0);
  }
}

// Old-style JPEG (compression 6) comes in two forms: the whole stream named
// by JPEGInterchangeFormat with no strip byte counts, and strips whose byte
// counts cover the stream. Both give what djpeg gives for the stream.
TEST(TiffStoredManyWays, OldStyleJpegInBothFormsDecodesAsDjpeg) {
  const Bytes jpeg = ReadFileBytes(TiffFixture("exif/thumb_160x120.jpg"));
  const RgbaPixels expected = ReadNetpbm(TiffFixture("exif/thumb_160x120_djpeg.ppm"));
  const auto length = static_cast<std::uint32_t>(jpeg.size());
  // Both forms wrap the same stream: true points tag 513 at the blob and gives its length in 514,
  // false makes it the one strip of 120 rows with its byte count.
  for (const bool interchangeForm : {true, false}) {
    SCOPED_TRACE(interchangeForm ? "JPEGInterchangeFormat" : "StripByteCounts");
    TiffBuilder b;
    std::vector<TiffTag> tags = {b.Long(256, {160}), b.Long(257, {120}), b.Short(258, {8, 8, 8}),
                                 b.Short(259, {6}),  b.Short(262, {6}),  b.Short(277, {3})};
    if (interchangeForm) {
      tags.push_back(b.OffsetOf(513, jpeg));
      tags.push_back(b.Long(514, {length}));
    } else {
      tags.push_back(b.OffsetOf(273, jpeg));
      tags.push_back(b.Long(278, {120}));
      tags.push_back(b.Long(279, {length}));
    }
    b.AddPage(tags);
    TiffLoad load;
    // Build() writes a little-endian classic header, so the blob lands just after it, before the
    // directory.
    ReadTiffBytes(b.Build(), load);
    ASSERT_FALSE(load.Aborting) << load.Failure.Text;
    ExpectSamePixels(FromBuffer(load.Bitmap), expected, "old-style JPEG");
  }
}

// Old-style JPEG that keeps no JPEG headers: the tables in their tags and
// bare entropy-coded data in the strips (one strip without RowsPerStrip, or
// one restart interval per strip) or in the block JPEGInterchangeFormat
// names. fixtures/tiff/oldjpeg/make_oldjpeg.py cuts them out of one
// baseline JPEG; each gives what djpeg gives for that JPEG.
TEST(TiffStoredManyWays, OldStyleJpegFromTablesTagsDecodesAsDjpeg) {
  const RgbaPixels expected = ReadNetpbm(TiffFixture("oldjpeg/baseline_djpeg.ppm"));
  for (const char* name : {"oldjpeg_tables_one_strip.tif", "oldjpeg_tables_strips.tif", "oldjpeg_bare_interchange.tif"}) {
    SCOPED_TRACE(name);
    TiffLoad load;
    ReadTiffFile(TiffFixture(std::string("oldjpeg/") + name), load);
    ASSERT_FALSE(load.Aborting) << load.Failure.Text;
    // Stricter than the Aborting check: even a partial or truncated result fails.
    EXPECT_EQ(load.Failure.Kind, image::TIEFailureKind::None) << load.Failure.Text;
    ExpectSamePixels(FromBuffer(load.Bitmap), expected, name);
  }
}

// A stream without strip byte counts whose frame is another size than the
// tags: the picture has the tags' size, the JPEG cropped or padded, and the
// record describes the buffer.
TEST(TiffStoredManyWays, OldStyleJpegTakesTheTagsSize) {
  const Bytes jpeg = ReadFileBytes(TiffFixture("exif/thumb_160x120.jpg"));
  const RgbaPixels djpeg = ReadNetpbm(TiffFixture("exif/thumb_160x120_djpeg.ppm"));
  // The JPEG frame has 120 rows, so 100 crops it and 130 pads it with 10 extra rows.
  for (const std::uint32_t height : {100u, 130u}) {
    SCOPED_TRACE(height);
    TiffBuilder b;
    b.AddPage({b.Long(256, {160}), b.Long(257, {height}), b.Short(258, {8, 8, 8}), b.Short(259, {6}),
               b.Short(262, {6}), b.Short(277, {3}), b.OffsetOf(513, jpeg),
               b.Long(514, {static_cast<std::uint32_t>(jpeg.size())})});
    TiffLoad load;
    ReadTiffBytes(b.Build(), load);
    ASSERT_FALSE(load.Aborting) << load.Failure.Text;
    ASSERT_EQ(load.Bitmap.Width(), 160);
    ASSERT_EQ(load.Bitmap.Height(), static_cast<int>(height));
    EXPECT_EQ(load.Params.Width, 160);
    EXPECT_EQ(load.Params.Height, static_cast<int>(height));
    // Padding rows the JPEG lacks makes the picture a cut one.
    EXPECT_EQ(load.Failure.Kind, height > 120 ? image::TIEFailureKind::Truncated : image::TIEFailureKind::None);
    const Bytes rgba = Rgba(load);
    for (std::uint32_t y = 0; y < height; ++y)
      for (int x = 0; x < 160; ++x) {
        const std::size_t i = (static_cast<std::size_t>(y) * 160 + static_cast<std::size_t>(x)) * 4;
        for (int c = 0; c < 3; ++c) {
          // Rows the frame covers must equal djpeg's samples at the same index, since both buffers
          // are 160 wide with four bytes per pixel; padded rows must be 0 in every colour channel,
          // and alpha is not checked.
          const int want = y < 120 ? djpeg.Samples[(static_cast<std::size_t>(y) * 160 + static_cast<std::size_t>(x)) * 4 + c] : 0;
          // ASSERT stops at the first bad sample instead of reporting up to 160 × 130 × 3
          // failures.
          ASSERT_EQ(rgba[i + static_cast<std::size_t>(c)], want) << x << "," << y;
        }
      }
  }
}

// Fuzzing findings (fuzz/regressions/tiff, made by make_oldjpeg.py): a
// load that succeeds says nothing but "truncated", and its record always
// describes its buffer.
TEST(TiffStoredManyWays, OldStyleJpegFuzzFindingsKeepTheRecordTrue) {
  struct Case {
    const char* File;
    bool Loads;
  };
  // Only the first finding is expected to load; the second must abort.
  for (const Case c : {Case{"oldjpeg-one-strip-cut-after-half.tif", true}, Case{"oldjpeg-tags-850-frame-870.tif", false}}) {
    SCOPED_TRACE(c.File);
    TiffLoad load;
    ReadTiffFile(std::string(TINTAVO_FIXTURES) + "/../../fuzz/regressions/tiff/" + c.File, load);
    EXPECT_EQ(!load.Aborting, c.Loads) << load.Failure.Text;
    // Checks below apply only to loads that succeed, so here only to the first file.
    if (load.Aborting) continue;
    EXPECT_EQ(load.Failure.Kind, image::TIEFailureKind::Truncated) << load.Failure.Text;
    EXPECT_EQ(load.Bitmap.Width(), load.Params.Width);
    EXPECT_EQ(load.Bitmap.Height(), load.Params.Height);
    EXPECT_EQ(load.Bitmap.Width(), 4160);
    EXPECT_EQ(load.Bitmap.Height(), 870);
  }
}

TEST(TiffStoredManyWays, SixteenBitBigEndianWithPredictorMatchesLittleEndian) {
  TiffLoad be, le;
  // Both reads keep the native 16-bit format, so the comparison sees whole 16-bit samples, not
  // values cut to 8 bits.
  be.Params.NativePixelFormat = le.Params.NativePixelFormat = true;
  ReadTiffFile(TiffFixture("gray16_be_lzw_pred.tif"), be);
  ReadTiffFile(TiffFixture("gray16_le_lzw_pred.tif"), le);
  ASSERT_FALSE(be.Aborting);
  ASSERT_FALSE(le.Aborting);
  ASSERT_EQ(be.Bitmap.PixelFormat(), image::ie16gray);
  for (int y = 0; y < be.Bitmap.Height(); ++y)
    ASSERT_EQ(0, std::memcmp(be.Bitmap.Scanline(y), le.Bitmap.Scanline(y), static_cast<std::size_t>(be.Bitmap.Width()) * 2));
}

// One-row pictures built in code, with the expected RGBA worked out by hand.
struct LayoutCase {
  const char* name;
  unsigned width, samples, bits, photometric;
  // Raw bytes of the single row, passed to StripTags as the strip's data.
  Bytes pixels;
  // Tags appended after the strip tags.
  std::vector<TiffTag> extra;
  // One expected RGBA value per column, indexed by x.
  std::vector<Rgba4> expected;
};

TEST(TiffLayouts, RowsConvertAsDefined) {
  const tintavo::test::PlainCmykFormulas plainCmyk;  // the expected colours are the plain ink formulas
  TiffBuilder b;
  // 4-bit 0xF8 0x10 is 15, 8, 1, 0 times 17; 2-bit 0b11100100 is 3, 2, 1, 0 times 85; 7-bit 0xFE
  // 0x04 splits into 127 and 1, which doubled give 254 and 2; white-is-zero gives 255 − 0 and 255
  // − 200 = 55.
  const LayoutCase cases[] = {
      {"4-bit gray scales by 17", 4, 1, 4, 1, {0xF8, 0x10}, {},
       {{255, 255, 255, 255}, {136, 136, 136, 255}, {17, 17, 17, 255}, {0, 0, 0, 255}}},
      {"2-bit gray scales by 85", 4, 1, 2, 1, {0b11100100}, {},
       {{255, 255, 255, 255}, {170, 170, 170, 255}, {85, 85, 85, 255}, {0, 0, 0, 255}}},
      {"7-bit gray doubles", 2, 1, 7, 1, {0xFE, 0x04}, {}, {{254, 254, 254, 255}, {2, 2, 2, 255}}},
      {"8-bit white-is-zero inverts", 2, 1, 8, 0, {0, 200}, {}, {{255, 255, 255, 255}, {55, 55, 55, 255}}},
      {"RGBA fills the mask", 2, 4, 8, 2, {10, 20, 30, 255, 40, 50, 60, 0}, {b.Short(338, {2})},
       {{10, 20, 30, 255}, {40, 50, 60, 0}}},
      {"gray + alpha, black-is-zero", 2, 2, 8, 1, {90, 128, 200, 255}, {b.Short(338, {2})},
       {{90, 90, 90, 128}, {200, 200, 200, 255}}},
      {"CMYK no ink is white, full black ink is black", 2, 4, 8, 5, {0, 0, 0, 0, 0, 0, 0, 255}, {},
       {{255, 255, 255, 255}, {0, 0, 0, 255}}},
      {"5-5-5 colour word", 1, 1, 16, 2, {0x1F, 0x7C}, {}, {{248, 0, 248, 255}}},
      {"16-bit gray keeps the high byte", 2, 1, 16, 1, {0x34, 0x12, 0xFF, 0xAB}, {},
       {{0x12, 0x12, 0x12, 255}, {0xAB, 0xAB, 0xAB, 255}}},
      {"12-bit gray of Look@Molli shifts by 4", 1, 1, 16, 1, {0xF0, 0x0A}, {b.Ascii(305, "Look@Molli v1.1")},
       {{0xAF, 0xAF, 0xAF, 255}}},
      {"YCbCr 4:2:2 with an odd width", 3, 3, 8, 6, {10, 200, 128, 128, 90, 0, 128, 128},
       {b.Short(530, {2, 1})}, {{10, 10, 10, 255}, {200, 200, 200, 255}, {90, 90, 90, 255}}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder one;
    // Builds a one-row uncompressed strip whose byte count is the size of c.pixels.
    std::vector<TiffTag> tags = StripTags(one, c.width, 1, c.samples, c.bits, c.photometric, c.pixels);
    tags.insert(tags.end(), c.extra.begin(), c.extra.end());
    one.AddPage(tags);
    TiffLoad load;
    ReadTiffBytes(one.Build(), load);
    ASSERT_FALSE(load.Aborting) << load.Failure.Text;
    ASSERT_EQ(load.Bitmap.Width(), static_cast<int>(c.width));
    // Every column is checked, and the failure message names x.
    for (unsigned x = 0; x < c.width; ++x) EXPECT_EQ(PixelAt(load, static_cast<int>(x), 0), c.expected[x]) << x;
  }
}

TEST(TiffLayouts, PaletteAlphaAndIgnoredAlpha) {
  TiffBuilder b;
  // Palette of 256 entries: index 1 is pure green.
  std::vector<unsigned> map(768, 0);
  // The map holds 256 reds, then 256 greens, then 256 blues, so 256 + 1 is the green of entry 1,
  // and 65535 comes out as 255.
  map[256 + 1] = 65535;
  TiffTag colorMap{320, 3, 768, {}};
  for (unsigned v : map) b.Put(colorMap.Value, v, 2);
  // Two samples per pixel: index 1 with alpha 0, then index 1 with alpha 77; the colour stays full
  // green even at alpha 0.
  std::vector<TiffTag> tags = StripTags(b, 2, 1, 2, 8, 3, {1, 0, 1, 77});
  tags.push_back(colorMap);
  b.AddPage(tags);
  TiffLoad load;
  ReadTiffBytes(b.Build(), load);
  ASSERT_FALSE(load.Aborting);
  EXPECT_EQ(PixelAt(load, 0, 0), (Rgba4{0, 255, 0, 0}));
  EXPECT_EQ(PixelAt(load, 1, 0), (Rgba4{0, 255, 0, 77}));

  TiffBuilder rgba;
  std::vector<TiffTag> rgbaTags = StripTags(rgba, 1, 1, 4, 8, 2, {10, 20, 30, 40});
  rgbaTags.push_back(rgba.Short(338, {2}));
  rgba.AddPage(rgbaTags);
  TiffLoad ignored;
  // With IgnoreAlpha the fourth sample is dropped, so the bitmap gets no mask and the pixel reads
  // as opaque.
  formats::TTiffReadOptions options{.FromCurrentPosition = true, .IgnoreAlpha = true};
  const Bytes file = rgba.Build();
  io::TIEMemoryStream stream(std::span<const std::uint8_t>(file.data(), file.size()));
  ReadTiff(stream, ignored, false, options);
  EXPECT_FALSE(ignored.Mask);
  EXPECT_EQ(PixelAt(ignored, 0, 0), (Rgba4{10, 20, 30, 255}));
}

TEST(TiffLayouts, NativeCmykHoldsInvertedInk) {
  TiffBuilder b;
  b.AddPage(StripTags(b, 1, 1, 4, 8, 5, {0, 0, 0, 0}));
  TiffLoad load;
  load.Params.NativePixelFormat = true;
  ReadTiffBytes(b.Build(), load);
  ASSERT_EQ(load.Bitmap.PixelFormat(), image::ieCMYK);
  const std::uint8_t* p = load.Bitmap.Scanline(0);
  // No ink in any channel is stored as 255 in all four native bytes.
  EXPECT_EQ((Rgba4{p[0], p[1], p[2], p[3]}), (Rgba4{255, 255, 255, 255}));
}

// A tiled gray picture: tile i (left to right, then down) is filled with 10 × (i + 1).
Bytes TiledGray(unsigned width, unsigned height, unsigned tile) {
  TiffBuilder b;
  // Rounds up, so 300 × 200 with 256-pixel tiles gives 2 × 1 tiles, and 32 × 32 with 16-pixel
  // tiles gives 2 × 2.
  const unsigned across = (width + tile - 1) / tile, down = (height + tile - 1) / tile;
  std::vector<TiffTag> tags = {b.Long(256, {width}), b.Long(257, {height}), b.Short(258, {8}), b.Short(259, {1}),
                               b.Short(262, {1}), b.Short(277, {1}), b.Long(322, {tile}), b.Long(323, {tile})};
  Bytes all;
  std::vector<std::uint32_t> offsets, counts;
  for (unsigned i = 0; i < across * down; ++i) {
    offsets.push_back(static_cast<std::uint32_t>(all.size()));
    counts.push_back(tile * tile);
    // Edge tiles are still stored at full tile × tile size, as the tile grid requires; the reader
    // must clip them.
    all.insert(all.end(), static_cast<std::size_t>(tile) * tile, static_cast<std::uint8_t>(10 * (i + 1)));
  }
  // Offsets are relative to the blob; the builder puts the blob first, at 8.
  TiffTag offsetTag{324, 4, across * down, {}};
  TiffTag countTag{325, 4, across * down, {}};
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    // Adds 8 because the blob is written right after the 8-byte header.
    b.Put(offsetTag.Value, offsets[i] + 8, 4);
    b.Put(countTag.Value, counts[i], 4);
  }
  // The blob tag goes first so that, being the first value over four bytes, Build() places it at
  // offset 8; any earlier large value would move it and break the offsets above.
  std::vector<TiffTag> withBlob = {b.Bytes(65000, 7, all)};
  withBlob.insert(withBlob.end(), tags.begin(), tags.end());
  withBlob.push_back(offsetTag);
  withBlob.push_back(countTag);
  b.AddPage(withBlob);
  return b.Build();
}

TEST(TiffTiles, EdgeTilesAreClippedAndOneTileCanBeLoaded) {
  TiffLoad load;
  ReadTiffBytes(TiledGray(300, 200, 256), load);
  ASSERT_FALSE(load.Aborting) << load.Failure.Text;
  EXPECT_EQ(load.Bitmap.Width(), 300);
  EXPECT_EQ(load.Bitmap.Height(), 200);
  // (255, 199) is the last pixel of tile 0 (value 10); (256, 0) and (299, 199) lie in the clipped
  // tile 1 (value 20).
  EXPECT_EQ(PixelAt(load, 255, 199)[0], 10);
  EXPECT_EQ(PixelAt(load, 256, 0)[0], 20);
  EXPECT_EQ(PixelAt(load, 299, 199)[0], 20);

  TiffLoad one;
  // Index 3 is the fourth tile in row order, the bottom-right one of the 2 × 2 grid, filled with
  // 10 × 4 = 40.
  one.Params.TiffTileIndex = 3;
  ReadTiffBytes(TiledGray(32, 32, 16), one);
  ASSERT_FALSE(one.Aborting);
  EXPECT_EQ(one.Bitmap.Width(), 16);
  EXPECT_EQ(one.Bitmap.Height(), 16);
  EXPECT_EQ(PixelAt(one, 0, 0)[0], 40);
  EXPECT_EQ(PixelAt(one, 15, 15)[0], 40);
}

TEST(TiffFailures, ReasonsForBadData) {
  TiffBuilder b;
  // Deflate data that is not a zlib stream.
  std::vector<TiffTag> tags = StripTags(b, 4, 4, 1, 8, 1, Bytes(16, 0x55));
  for (TiffTag& t : tags)
    if (t.Tag == 259) t.Value = b.U16s({8});
  b.AddPage(tags);
  TiffLoad load;
  ReadTiffBytes(b.Build(), load);
  EXPECT_TRUE(load.Aborting);
  EXPECT_EQ(load.Failure.Kind, image::TIEFailureKind::InvalidData);

  // No strip offsets.
  TiffBuilder none;
  std::vector<TiffTag> noStrips = StripTags(none, 4, 4, 1, 8, 1, Bytes(16, 1));
  // Removing the offsets tag leaves the byte count with no strip to read, and the load must abort.
  std::erase_if(noStrips, [](const TiffTag& t) { return t.Tag == 273; });
  none.AddPage(noStrips);
  TiffLoad missing;
  ReadTiffBytes(none.Build(), missing);
  EXPECT_TRUE(missing.Aborting);

  // Not a byte order mark.
  TiffLoad junk;
  // A header whose first two bytes are neither 'I' nor 'M', with an otherwise well-formed rest.
  ReadTiffBytes({'X', 'X', 42, 0, 8, 0, 0, 0}, junk);
  EXPECT_TRUE(junk.Aborting);

  // An unsupported layout decodes nothing without failing.
  TiffBuilder odd;
  // 32-bit gray: two pixels of 4 bytes each; the load keeps the size without aborting.
  odd.AddPage(StripTags(odd, 2, 1, 1, 32, 1, Bytes(8, 9)));
  TiffLoad unsupported;
  ReadTiffBytes(odd.Build(), unsupported);
  EXPECT_FALSE(unsupported.Aborting);
  EXPECT_EQ(unsupported.Bitmap.Width(), 2);
}

TEST(TiffFailures, ShortUncompressedDataKeepsTheRowsItHas) {
  TiffBuilder b;
  // Two of four rows present.
  std::vector<TiffTag> tags = StripTags(b, 4, 4, 1, 8, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  b.AddPage(tags);
  TiffLoad load;
  ReadTiffBytes(b.Build(), load);
  ASSERT_EQ(load.Bitmap.Height(), 4);
  // Pixel (3, 1) is byte 1 × 4 + 3 = 7 of the data, which holds 8.
  EXPECT_EQ(PixelAt(load, 3, 1)[0], 8);
}

}  // namespace
}  // namespace tintavo::test
