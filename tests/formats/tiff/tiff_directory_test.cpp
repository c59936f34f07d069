// The directory reader: pages and chains, value access, tags into the
// record, probes, and the guards that keep hostile counts and offsets cheap.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "formats/metadata/embedded_tiff.h"
#include "formats/metadata/orientation.h"
#include "tests/formats/tiff/tiff_builder.h"
#include "tests/formats/tiff/tiff_test_support.h"

namespace tintavo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 1 × 1 RGB page of one colour.
std::vector<TiffTag> OnePixel(const TiffBuilder& b, std::uint8_t r, std::uint8_t g, std::uint8_t bl) {
  return StripTags(b, 1, 1, 3, 8, 2, {r, g, bl});
}

// Rgba(load) converts the whole bitmap on every call, and the index assumes four bytes per pixel
// with rows packed end to end. For example, a width of 3 and pixel (1, 2) give (2 × 3 + 1) × 4 =
// 28.
std::array<std::uint8_t, 4> PixelAt(TiffLoad& load, int x, int y) {
  const Bytes rgba = Rgba(load);
  const std::size_t i = (static_cast<std::size_t>(y) * load.Bitmap.Width() + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

// The stream views the caller's bytes through a span, so the vector must outlive the call. Each
// probe gets a fresh stream positioned at the start.
bool Probe(bool (*probe)(io::TIEStream&), const Bytes& bytes) {
  io::TIEMemoryStream stream(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  return probe(stream);
}

// Page selection is zero-based, so index 1 is the blue page. An index past the last page must
// neither abort nor touch the bitmap the caller prepared, while the page count is still reported.
TEST(TiffPages, SecondPageLoadsAndMissingPageLeavesTheBuffer) {
  TiffBuilder b;
  b.AddPage(OnePixel(b, 255, 0, 0));
  b.AddPage(OnePixel(b, 0, 0, 255));
  const Bytes file = b.Build();

  TiffLoad second;
  second.Params.SetImageIndex(1);
  ReadTiffBytes(file, second);
  EXPECT_FALSE(second.Aborting);
  EXPECT_EQ(second.Count, 2);
  EXPECT_EQ(second.Params.ImageCount, 2);
  EXPECT_EQ(PixelAt(second, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));

  TiffLoad missing;
  // The 2 × 2 gray bitmap is allocated beforehand so the test can see that loading a missing page
  // leaves its size and format unchanged.
  missing.Bitmap.SetLocation(image::ieInMemory);
  missing.Bitmap.Allocate(2, 2, image::ie8g);
  missing.Params.SetImageIndex(5);
  ReadTiffBytes(file, missing);
  EXPECT_FALSE(missing.Aborting);
  EXPECT_EQ(missing.Count, 2);
  EXPECT_EQ(missing.Bitmap.Width(), 2);
  EXPECT_EQ(missing.Bitmap.PixelFormat(), image::ie8g);

  io::TIEMemoryStream stream(std::span<const std::uint8_t>(file.data(), file.size()));
  EXPECT_EQ(formats::TIFFImageCount(stream), 2);
  // Counting pages must put the stream back at 0, so a load that follows the count still starts at
  // the header.
  EXPECT_EQ(stream.Position(), 0);
}

// The expected count is the number of distinct directories reached. A link back to an earlier
// page, or an offset that is out of range or inside the 8-byte header, ends the walk without
// counting any page twice. For example, {-1, -2} links page 1 back to page 0 and gives 2.
TEST(TiffPages, ChainsThatComeBackEndAfterEachDirectoryOnce) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> next;  // per page; −2 − k points at page k
    int expected;
  };
  const Case cases[] = {
      {"last page points at itself", {-1, -1, -4}, 3},
      {"two-step cycle A→B→A", {-1, -2}, 2},
      {"three-step cycle", {-1, -1, -2}, 3},
      {"next offset past the end", {-1, 0x7FFFFFF0}, 2},
      {"next offset inside the header", {-1, 4}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b;
    for (std::size_t i = 0; i < c.next.size(); ++i) b.AddPage(OnePixel(b, 10, 20, 30), c.next[i]);
    const Bytes file = b.Build();
    io::TIEMemoryStream stream(std::span<const std::uint8_t>(file.data(), file.size()));
    EXPECT_EQ(formats::TIFFImageCount(stream), c.expected);
  }
}

TEST(TiffPages, VersionIsNotExamined) {
  // Build(version) writes the given word into the header's version field. Every value must load
  // the same pixel, opaque, with no abort.
  for (std::uint16_t version : {42, 0, 99, 0x4F52}) {
    TiffBuilder b;
    b.AddPage(OnePixel(b, 1, 2, 3));
    TiffLoad load;
    ReadTiffBytes(b.Build(version), load);
    EXPECT_FALSE(load.Aborting) << version;
    EXPECT_EQ(PixelAt(load, 0, 0), (std::array<std::uint8_t, 4>{1, 2, 3, 255})) << version;
  }
}

// The same picture stored in classic and BigTIFF layout must decode to identical RGBA bytes and
// report one page.
TEST(TiffPages, BigTiffHasTheSamePixelsAsItsClassicTwin) {
  TiffLoad classic, big;
  ReadTiffFile(TiffFixture("base_rgb.tif"), classic);
  ReadTiffFile(TiffFixture("rgb_bigtiff.tif"), big);
  ASSERT_FALSE(classic.Aborting);
  ASSERT_FALSE(big.Aborting) << big.Failure.Text;
  EXPECT_EQ(Rgba(classic), Rgba(big));
  EXPECT_EQ(big.Count, 1);
}

// Each file must finish within 5 seconds under a 64 MiB buffer limit. The resulting bitmap must
// hold at most 2^20 pixels, so nothing was allocated from the claimed sizes.
TEST(TiffGuards, HostileCountsAndOffsetsCostNothing) {
  struct Case {
    const char* name;
    Bytes file;
  };
  TiffBuilder b;
  // A 100-byte file whose directory claims 65535 entries.
  Bytes manyEntries = {'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF};
  // After the 2-byte count at offset 8, the 100-byte file has room for only seven complete 12-byte
  // classic entries of the 65535 it claims.
  manyEntries.resize(100, 0);
  // A picture of 60000 × 60000 (uncompressed and Deflate) in a few bytes.
  auto huge = [&](unsigned compression) {
    std::vector<TiffTag> tags = StripTags(b, 60000, 60000, 3, 8, 2, Bytes(64, 0x55));
    tags.push_back(b.Short(259, {compression}));
    // Swapping the new Compression tag into slot 2 and popping the old slot-2 entry replaces that
    // entry in place. The tag count stays the same.
    std::swap(tags[2], tags.back());
    tags.pop_back();
    TiffBuilder one;
    one.AddPage(tags);
    return one.Build();
  };
  // Strip offsets and byte counts arrays with a billion entries.
  TiffBuilder arrays;
  std::vector<TiffTag> tags = StripTags(arrays, 4, 4, 1, 8, 1, Bytes(16, 7));
  // Both LONG arrays claim a billion entries, about 4 GB each, while the value carries a single
  // number.
  tags.push_back(TiffTag{279, 4, 1000000000u, arrays.U32s({16})});
  tags.push_back(TiffTag{273, 4, 1000000000u, arrays.U32s({8})});
  // This swap moves the StripOffsets entry to the front and the former first entry to the end of
  // the list.
  std::swap(tags.front(), tags.back());
  arrays.AddPage(tags);
  // A tile as large as the format allows on a 4 × 4 picture.
  TiffBuilder tile;
  // TileWidth and TileLength of 0xFFFFFFF0 describe a single tile of about 2^64 pixels over a 4 ×
  // 4 picture, backed by only 32 Deflate bytes.
  std::vector<TiffTag> tileTags = {tile.Long(256, {4}), tile.Long(257, {4}), tile.Short(258, {8}),
                                   tile.Short(259, {8}), tile.Short(262, {1}), tile.Long(322, {0xFFFFFFF0u}),
                                   tile.Long(323, {0xFFFFFFF0u}), tile.OffsetOf(324, Bytes(32, 0x78)),
                                   tile.Long(325, {32})};
  tile.AddPage(tileTags);
  // 60000 one-row Deflate strips that each claim the rest of a 1 MB file.
  TiffBuilder strips;
  // The 1 MB blob travels in private tag 65000 with type UNDEFINED, which makes the file about 1
  // MB. This list has no StripByteCounts entry.
  std::vector<TiffTag> stripTags = {strips.Long(256, {8}), strips.Long(257, {60000}), strips.Short(258, {8}),
                                    strips.Short(259, {8}), strips.Short(262, {1}), strips.Long(278, {1}),
                                    strips.Bytes(65000, 7, Bytes(1 << 20, 0x78))};
  TiffTag offsets{273, 4, 60000, {}};
  // All 60000 offset entries are built from the same value 8, so every one-row strip points at the
  // same place.
  for (int i = 0; i < 60000; ++i) strips.Put(offsets.Value, 8, 4);
  stripTags.push_back(offsets);
  strips.AddPage(stripTags);
  const Case cases[] = {{"many entries", manyEntries},
                        {"strips claiming the whole file", strips.Build()},
                        {"huge uncompressed", huge(1)},
                        {"huge Deflate", huge(8)},
                        {"billion-entry arrays", arrays.Build()},
                        {"huge tile", tile.Build()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    TiffLoad load;
    // 64 << 20 is 67,108,864 bytes, or 64 MiB.
    load.Params.Limits.MaxBufferBytes = 64 << 20;
    ReadTiffBytes(c.file, load);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Widening to 64 bits keeps the product from overflowing. For example, 60000 × 60000 = 3.6 ×
    // 10^9 would not fit in a 32-bit int.
    EXPECT_LE(std::int64_t{load.Bitmap.Width()} * load.Bitmap.Height(), std::int64_t{1} << 20);
  }
}

TEST(TiffTags, BigEndianByteTagComesFromTheTopByte) {
  // A big-endian file stores a BYTE value in the first byte of its 4-byte value field. If the
  // reader took the low byte of a 32-bit read, it would get 0 instead of 2.
  TiffBuilder b(true);
  std::vector<TiffTag> tags = OnePixel(b, 1, 2, 3);
  tags.push_back(b.Bytes(266, 1, {2}));  // FillOrder written as BYTE
  b.AddPage(tags);
  TiffLoad load;
  ReadTiffBytes(b.Build(), load, true);
  EXPECT_EQ(load.Params.TiffFillOrder, 2);
  // The assertion expects TiffByteOrder to be false for a big-endian file.
  EXPECT_FALSE(load.Params.TiffByteOrder);
}

TEST(TiffTags, BilevelWithoutPhotometricIsWhiteIsZero) {
  TiffBuilder b;
  // The page is 8 × 1 at one bit per pixel. 0x0F is 00001111, so pixels 0–3 are 0 bits and pixels
  // 4–7 are 1 bits. Once tag 262 is erased, the page must read as photometric 0.
  std::vector<TiffTag> tags = StripTags(b, 8, 1, 1, 1, 2, {0x0F});
  std::erase_if(tags, [](const TiffTag& t) { return t.Tag == 262; });
  b.AddPage(tags);
  TiffLoad load;
  ReadTiffBytes(b.Build(), load);
  ASSERT_FALSE(load.Aborting);
  EXPECT_EQ(load.Params.TiffPhotometric, 0);
  EXPECT_EQ(PixelAt(load, 0, 0)[0], 255);  // bit 0 is white
  EXPECT_EQ(PixelAt(load, 7, 0)[0], 0);
}

TEST(TiffTags, SamplesOfDifferentDepthsFail) {
  TiffBuilder b;
  // Changing BitsPerSample to 8, 8, 16 must abort with an Unsupported failure rather than decode.
  std::vector<TiffTag> tags = StripTags(b, 1, 1, 3, 8, 2, Bytes(4, 0));
  for (TiffTag& t : tags)
    if (t.Tag == 258) t.Value = b.U16s({8, 8, 16});
  b.AddPage(tags);
  TiffLoad load;
  ReadTiffBytes(b.Build(), load);
  EXPECT_TRUE(load.Aborting);
  EXPECT_EQ(load.Failure.Kind, image::TIEFailureKind::Unsupported);
}

TEST(TiffTags, CentimetreResolutionBecomesDotsPerInch) {
  TiffBuilder b;
  std::vector<TiffTag> tags = OnePixel(b, 0, 0, 0);
  // ResolutionUnit 3 means centimetres.
  tags.push_back(b.Short(296, {3}));
  // 11811 / 100 = 118.11 pixels per centimetre, and × 2.54 gives 299.9994 per inch. The integer
  // DPI is therefore 299, truncated rather than rounded to 300, while the EXIF field keeps the
  // fraction.
  tags.push_back(b.Rational(282, {{11811, 100}}));
  tags.push_back(b.Rational(283, {{11811, 100}}));
  b.AddPage(tags);
  TiffLoad load;
  ReadTiffBytes(b.Build(), load, true);
  EXPECT_EQ(load.Params.DpiX, 299);
  EXPECT_EQ(load.Params.DpiY, 299);
  EXPECT_NEAR(load.Params.ExifXResolution, 299.9994, 1e-9);
}

TEST(TiffTags, ColorMapOf8And16BitValues) {
  for (const bool sixteen : {false, true}) {
    SCOPED_TRACE(sixteen ? "65535" : "255");
    TiffBuilder b;
    // The page is 2 × 1 at one bit per pixel. 0x40 is 01000000, so pixel 0 uses entry 0 and pixel
    // 1 uses entry 1. A 1-bit palette has 2^1 = 2 entries, hence six shorts.
    std::vector<TiffTag> tags = StripTags(b, 2, 1, 1, 1, 3, {0x40});
    const unsigned hi = sixteen ? 65535 : 255, mid = sixteen ? 32768 : 128;
    // Red run, green run, blue run: entry 0 = (hi, 0, 0), entry 1 = (0, mid, hi).
    tags.push_back(b.Short(320, {hi, 0, 0, mid, 0, hi}));
    b.AddPage(tags);
    TiffLoad load;
    ReadTiffBytes(b.Build(), load);
    ASSERT_FALSE(load.Aborting);
    EXPECT_EQ(load.Params.ColorMapCount, 2);
    EXPECT_EQ(PixelAt(load, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    // Both the 0–255 and the 0–65535 spelling must give the same 8-bit pixels. For example, 32768
    // and 128 both yield 128.
    EXPECT_EQ(PixelAt(load, 1, 0), (std::array<std::uint8_t, 4>{0, 128, 255, 255}));
  }
}

TEST(TiffTags, SubIfdReplacesThePage) {
  // Directory 1 is not in the main chain: page 0 points at it only through
  // its SubIFDs tag. The first build finds where it lands.
  auto build = [](std::uint32_t subOffset) {
    TiffBuilder b;
    std::vector<TiffTag> main = OnePixel(b, 255, 0, 0);
    main.push_back(b.Long(330, {subOffset}));
    b.AddPage(main, 0);
    b.AddPage(OnePixel(b, 0, 255, 0), 0);
    Bytes file = b.Build();
    return std::make_pair(file, b.DirectoryOffsets()[1]);
  };
  // The first build only learns where directory 1 lands. Changing the LONG's value does not change
  // the layout, so the second build puts directory 1 at the same offset.
  const Bytes file = build(build(0).second).first;
  TiffLoad sub;
  sub.Params.TiffSubIndex = 0;
  ReadTiffBytes(file, sub);
  // Page 0's next link is 0, so the chain holds one page even though the file has two directories.
  EXPECT_EQ(sub.Count, 1);
  EXPECT_EQ(PixelAt(sub, 0, 0), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));

  TiffBuilder plain;
  plain.AddPage(OnePixel(plain, 255, 0, 0));
  TiffLoad main;
  // When the page has no SubIFDs tag, asking for sub-directory 0 still gives the main page's red
  // pixel.
  main.Params.TiffSubIndex = 0;
  ReadTiffBytes(plain.Build(), main);
  EXPECT_EQ(PixelAt(main, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
}

TEST(TiffProbes, RefusalsAndCameraRawSigns) {
  TiffBuilder b;
  b.AddPage(OnePixel(b, 0, 0, 0));
  const Bytes plain = b.Build();
  EXPECT_TRUE(Probe(formats::IsTIFFStream, plain));
  EXPECT_TRUE(Probe(formats::IsPlainTIFFStream, plain));
  EXPECT_FALSE(Probe(formats::IsCameraRawTIFF, plain));

  // Big-endian with the first directory at 10 (a 2-byte pixel blob comes
  // first), then byte 8 changed to 0xBA.
  TiffBuilder padded(true);
  padded.AddPage(StripTags(padded, 1, 1, 1, 8, 1, {9, 9}));
  Bytes at10 = padded.Build();
  // This assertion confirms the layout: the blob's first byte sits at offset 8, just before the
  // directory.
  ASSERT_EQ(at10[8], 9);
  EXPECT_TRUE(Probe(formats::IsTIFFStream, at10));
  at10[8] = 0xBA;
  EXPECT_FALSE(Probe(formats::IsTIFFStream, at10));

  TiffBuilder noHeight;
  std::vector<TiffTag> tags = OnePixel(noHeight, 0, 0, 0);
  // Without ImageLength (tag 257), the general probe must refuse the file.
  std::erase_if(tags, [](const TiffTag& t) { return t.Tag == 257; });
  noHeight.AddPage(tags);
  EXPECT_FALSE(Probe(formats::IsTIFFStream, noHeight.Build()));

  TiffBuilder dng;
  std::vector<TiffTag> dngTags = OnePixel(dng, 0, 0, 0);
  // Tag 50706 marks the page as camera raw. The plain probe then refuses the file while the
  // general probe still accepts it.
  dngTags.push_back(dng.Bytes(50706, 1, {1, 4, 0, 0}));
  dng.AddPage(dngTags);
  const Bytes dngFile = dng.Build();
  EXPECT_TRUE(Probe(formats::IsTIFFStream, dngFile));
  EXPECT_TRUE(Probe(formats::IsCameraRawTIFF, dngFile));
  EXPECT_FALSE(Probe(formats::IsPlainTIFFStream, dngFile));

  TiffBuilder cfa;
  std::vector<TiffTag> cfaTags = OnePixel(cfa, 0, 0, 0);
  // A photometric value of 32803 alone is enough for the camera-raw probe.
  for (TiffTag& t : cfaTags)
    if (t.Tag == 262) t.Value = cfa.U16s({32803});
  cfa.AddPage(cfaTags);
  EXPECT_TRUE(Probe(formats::IsCameraRawTIFF, cfa.Build()));
}

TEST(TiffHeaderSearch, FindsTheHeaderAfterOtherBytes) {
  TiffBuilder b;
  b.AddPage(OnePixel(b, 0, 0, 0));
  Bytes file(37, 0x11);
  const Bytes tiff = b.Build();
  file.insert(file.end(), tiff.begin(), tiff.end());
  io::TIEMemoryStream stream(std::span<const std::uint8_t>(file.data(), file.size()));
  // The header is found at offset 37 after the junk bytes, and the search restores the stream
  // position to 0. With no header in the 300 bytes, the search returns -1.
  EXPECT_EQ(formats::FindTIFFHeader(stream), 37);
  EXPECT_EQ(stream.Position(), 0);
  Bytes none(300, 0x11);
  io::TIEMemoryStream empty(std::span<const std::uint8_t>(none.data(), none.size()));
  EXPECT_EQ(formats::FindTIFFHeader(empty), -1);
}

TEST(TiffOrientation, SixTurnsAQuarterClockwise) {
  // 3 × 2: top row red, green, blue; bottom row white, gray, black.
  TiffBuilder b;
  std::vector<TiffTag> tags =
      StripTags(b, 3, 2, 3, 8, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 128, 128, 128, 0, 0, 0});
  tags.push_back(b.Short(274, {6}));
  b.AddPage(tags);
  TiffLoad load;
  load.Params.SetAdjustOrientation(true);
  ReadTiffBytes(b.Build(), load);
  ASSERT_FALSE(load.Aborting);
  ASSERT_EQ(load.Bitmap.Width(), 2);
  ASSERT_EQ(load.Bitmap.Height(), 3);
  // Params.Width follows the turned bitmap: the 3 × 2 picture becomes 2 × 3.
  EXPECT_EQ(load.Params.Width, 2);
  EXPECT_EQ(load.Params.TiffOrientation, 6);
  // The former left column (red over white) is the top row, read upwards.
  EXPECT_EQ(PixelAt(load, 0, 0), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  // For orientation 6, output (x, y) takes stored column y, row 1 − x. For example, (1, 2) takes
  // column 2, row 0, which is blue.
  EXPECT_EQ(PixelAt(load, 1, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(PixelAt(load, 1, 2), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
}

TEST(TiffOrientation, EveryValueMapsPixelsAsDefined) {
  // Stored 3 × 2 gray picture with values 0 … 5; expected top-left rows.
  const Bytes stored = {0, 1, 2, 3, 4, 5};
  struct Case {
    int value;
    int width;
    Bytes rows;
  };
  // Values 5–8 swap the axes, so width becomes 2. For example, value 5 is a transpose giving rows
  // 0 3 / 1 4 / 2 5. Value 9 lies outside 1–8 and must leave the pixels as stored.
  const Case cases[] = {
      {1, 3, {0, 1, 2, 3, 4, 5}}, {2, 3, {2, 1, 0, 5, 4, 3}}, {3, 3, {5, 4, 3, 2, 1, 0}},
      {4, 3, {3, 4, 5, 0, 1, 2}}, {5, 2, {0, 3, 1, 4, 2, 5}}, {6, 2, {3, 0, 4, 1, 5, 2}},
      {7, 2, {5, 2, 4, 1, 3, 0}}, {8, 2, {2, 5, 1, 4, 0, 3}}, {9, 3, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    image::TIEBitmap bitmap;
    bitmap.SetLocation(image::ieInMemory);
    ASSERT_TRUE(bitmap.Allocate(3, 2, image::ie8g));
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) bitmap.Scanline(y)[x] = stored[static_cast<std::size_t>(y * 3 + x)];
    // ApplyOrientation works in place and may change the bitmap's width and height, so both are
    // read back from the bitmap afterwards.
    formats::ApplyOrientation(bitmap, c.value);
    ASSERT_EQ(bitmap.Width(), c.width);
    Bytes got;
    for (int y = 0; y < bitmap.Height(); ++y)
      for (int x = 0; x < bitmap.Width(); ++x) got.push_back(bitmap.Scanline(y)[x]);
    EXPECT_EQ(got, c.rows);
  }
}

}  // namespace
}  // namespace tintavo::test
