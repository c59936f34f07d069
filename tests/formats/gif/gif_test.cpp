/*
 * Tests for the GIF reader. Each test builds a GIF in memory with the test-support writer, passes
 * it to GIFReadStream, and checks the bitmap, the parameter record, the image count, the progress
 * reports and the transparency mask. Read starts from a fully reset record. ReadInto applies only
 * the per-load reset, so calling it again on the same record shows which fields a read leaves
 * alone. Parameterised cases compare decoded pixels with the tables they were written from. Other
 * tests cover image selection, comments, missing trailers, damaged data, preview, probing and a
 * replacement LZW decoder.
 */
#include "formats/gif/gif.h"

#include <gtest/gtest.h>

#include "formats/gif/gif_lzw.h"
#include "image/bitmap.h"
#include "image/params.h"
#include "io/stream.h"
#include "tests/support/gif_writer.h"

namespace tintavo::formats {
namespace {

using testing::GifImage;
using testing::GifWriter;
using testing::PackCodes;
using testing::Rgb;

const Rgb kBlack{0, 0, 0};
const Rgb kWhite{255, 255, 255};
const Rgb kRed{255, 0, 0};
const Rgb kGreen{0, 255, 0};
const Rgb kBlue{0, 0, 255};
const Rgb kYellow{255, 255, 0};

// Turns a writer triple into the reader's colour value, so expected and decoded pixels compare as
// TColor.
image::TColor ColorOf(const Rgb& c) { return image::MakeColor(c[0], c[1], c[2]); }

// Indices are row by row, width times height of them; Expected and the pixel loops index them as y
// * width + x.
GifImage Picture(int width, int height, std::vector<std::uint8_t> indices) {
  GifImage image;
  image.Width = width;
  image.Height = height;
  image.Indices = std::move(indices);
  return image;
}

// Everything one read produces. Count starts at -1, so a test can see that the reader wrote it.
// Aborting is also the progress record's abort flag. Progress keeps every percentage passed to
// OnProgress, in order.
struct ReadResult {
  image::TIEBitmap Bitmap;
  image::TIOParamsVals Params;
  bool Aborting = false;
  int Count = -1;
  std::unique_ptr<image::TIEMask> Mask;
  std::vector<int> Progress;
};

// The defaults read image 0, converted out of palette form, with alpha and full decoding.
struct ReadOptions {
  int Index = 0;
  bool Native = false;
  bool IgnoreAlpha = false;
  bool Preview = false;
};

// Reads into a fresh record, or into `into` to see what a read keeps.
void ReadInto(ReadResult& r, const std::vector<std::uint8_t>& bytes, ReadOptions options = {}) {
  InstallGifLzwHooks();
  // Only the per-load part is reset here. GathersEveryCommentOnce relies on this emptying the
  // comment list, and FieldsAReadDoesNotSetKeepEarlierValues relies on it keeping GifBackground
  // and GifDelay.
  r.Params.ResetForLoad();
  r.Params.SetImageIndex(options.Index);
  r.Params.NativePixelFormat = options.Native;
  // Mask and progress are cleared so that a reused record reports only this read.
  r.Mask.reset();
  r.Progress.clear();
  io::TIEMemoryStream stream(bytes);
  io::TIEProgressRec progress;
  // The reader's failure shows up in r.Aborting, and a flag that is already true stops the read
  // before anything happens.
  progress.Aborting = &r.Aborting;
  progress.OnProgress = [&r](void*, int percent) { r.Progress.push_back(percent); };
  GIFReadStream(stream, r.Bitmap, r.Params, progress, r.Count, options.IgnoreAlpha, r.Mask, options.Preview);
}

std::unique_ptr<ReadResult> Read(const std::vector<std::uint8_t>& bytes, ReadOptions options = {}) {
  InstallGifLzwHooks();
  auto r = std::make_unique<ReadResult>();
  // A fresh record gets the full reset first; ReadInto then adds the per-load reset on top.
  r->Params.ResetAll();
  ReadInto(*r, bytes, options);
  return r;
}

struct PixelCase {
  const char* Name;
  std::vector<Rgb> Global;
  GifImage Image;
  bool Native;
  image::TIEPixelKind Format;
};

// The colour the test meant for each pixel: its table entry, or black for an
// index the table does not have.
std::vector<image::TColor> Expected(const PixelCase& c) {
  // A local table, when the image has one, replaces the global table for that image.
  const auto& table = c.Image.LocalTable.empty() ? c.Global : c.Image.LocalTable;
  std::vector<image::TColor> colors;
  // Example: IndicesBeyondTable has a 2-entry table and indices 0, 1, 2, 3, so the last two pixels
  // expect 0.
  for (const std::uint8_t i : c.Image.Indices) colors.push_back(i < table.size() ? ColorOf(table[i]) : 0);
  return colors;
}

class GifPixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(GifPixels, DecodeToTheColoursWritten) {
  const PixelCase& c = GetParam();
  const auto bytes = GifWriter(c.Image.Width, c.Image.Height, c.Global).Image(c.Image).Trailer().Bytes();
  // Native asks the reader to keep palette indices in an ie8p bitmap instead of converting them to
  // RGB.
  auto r = Read(bytes, {.Native = c.Native});
  ASSERT_FALSE(r->Aborting);
  ASSERT_EQ(r->Bitmap.PixelFormat(), c.Format);
  ASSERT_EQ(r->Bitmap.Width(), c.Image.Width);
  ASSERT_EQ(r->Bitmap.Height(), c.Image.Height);
  const auto expected = Expected(c);
  for (int y = 0; y < c.Image.Height; ++y)
    for (int x = 0; x < c.Image.Width; ++x)
      EXPECT_EQ(r->Bitmap.GetPixelColor(x, y), expected[std::size_t(y) * c.Image.Width + x]) << x << "," << y;
  // In palette output the scanline bytes are the raw indices, even those the table lacks:
  // IndicesBeyondTableNative keeps 3 and 2.
  if (c.Format == image::ie8p) {
    for (int x = 0; x < c.Image.Width; ++x) EXPECT_EQ(r->Bitmap.Scanline(0)[x], c.Image.Indices[x]);
  }
  // No case sets a transparent index, so no read may produce a mask.
  EXPECT_FALSE(r->Mask);
}

GifImage Interlaced(GifImage image) {
  image.Interlaced = true;
  return image;
}
GifImage WithLocal(GifImage image, std::vector<Rgb> table) {
  image.LocalTable = std::move(table);
  return image;
}

// Monochrome output needs entry 0 black and entry 1 white; swapping the order gives RGB. Width 11
// leaves a row that does not fill whole bytes. Height 9 makes the interlaced case use every pass.
// With no table at all, every pixel reads black.
INSTANTIATE_TEST_SUITE_P(
    Tables, GifPixels,
    ::testing::Values(
        PixelCase{"BlackWhiteIsMonochrome", {kBlack, kWhite}, Picture(11, 2, {0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1,  //
                                                                             1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0}),
                  false, image::ie1g},
        PixelCase{"WhiteBlackIsColour", {kWhite, kBlack}, Picture(3, 1, {0, 1, 0}), false, image::ie24RGB},
        PixelCase{"FourColours", {kRed, kGreen, kBlue, kYellow}, Picture(4, 2, {0, 1, 2, 3, 3, 2, 1, 0}), false,
                  image::ie24RGB},
        PixelCase{"NativeKeepsIndices", {kRed, kGreen, kBlue, kYellow}, Picture(4, 1, {3, 1, 0, 2}), true,
                  image::ie8p},
        PixelCase{"LocalTableWins", {kRed, kGreen},
                  WithLocal(Picture(4, 1, {0, 1, 2, 3}), {kBlue, kYellow, kWhite, kGreen}), false, image::ie24RGB},
        // Indices 2 and 3 are beyond a 2-entry table: they read black.
        PixelCase{"IndicesBeyondTable", {kRed, kGreen}, Picture(4, 1, {0, 1, 2, 3}), false, image::ie24RGB},
        PixelCase{"IndicesBeyondTableNative", {kRed, kGreen}, Picture(4, 1, {0, 1, 3, 2}), true, image::ie8p},
        PixelCase{"NoTableAtAll", {}, Picture(2, 1, {1, 0}), false, image::ie24RGB},
        PixelCase{"InterlacedRows", {kRed, kGreen, kBlue, kYellow},
                  Interlaced(Picture(2, 9, {0, 0, 1, 1, 2, 2, 3, 3, 0, 1, 1, 2, 2, 3, 3, 0, 0, 2})), false,
                  image::ie24RGB}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(GifRead, ReportsTheLoadedImage) {
  GifImage first = Picture(2, 2, {0, 1, 1, 0});
  GifImage second = WithLocal(Picture(3, 1, {0, 1, 2}), {kBlue, kYellow, kGreen});
  second.Left = 5;
  second.Top = 7;
  second.Interlaced = true;
  second.Control = true;
  second.Delay = 25;
  second.Disposal = 3;
  second.Transparent = true;
  second.TransparentIndex = 1;
  // The 2 is the background index, which is why GifBackground is checked against entry 2, blue.
  const auto bytes = GifWriter(20, 10, {kRed, kGreen, kBlue, kWhite}, 2, "GIF87a")
                         .Image(first)
                         .Image(second)
                         .Image(first)
                         .Trailer()
                         .Bytes();
  // Index 1 selects the second image, so the position, size, control and local-table fields come
  // from it. Screen size and version come from the header.
  auto r = Read(bytes, {.Index = 1});
  ASSERT_FALSE(r->Aborting);
  const auto& p = r->Params;
  EXPECT_EQ(p.GifVersion, "GIF87a");
  EXPECT_EQ(p.GifScreenWidth, 20);
  EXPECT_EQ(p.GifScreenHeight, 10);
  EXPECT_EQ(p.GifBackground, ColorOf(kBlue));
  EXPECT_EQ(p.GifLeft, 5);
  EXPECT_EQ(p.GifTop, 7);
  EXPECT_EQ(p.Width, 3);
  EXPECT_EQ(p.Height, 1);
  EXPECT_EQ(p.SourceWidth, 3);
  EXPECT_EQ(p.SourceHeight, 1);
  EXPECT_EQ(p.GifDelay, 25);
  EXPECT_EQ(p.GifDisposal, 3);
  EXPECT_TRUE(p.GifTransparent);
  // The transparent colour is entry 1 of the local table, yellow, not entry 1 of the global table.
  EXPECT_EQ(p.GifTransparentColor, ColorOf(kYellow));
  EXPECT_TRUE(p.GifInterlaced);
  EXPECT_EQ(p.BitsPerSample, 2);
  EXPECT_EQ(p.SamplesPerPixel, 1);
  // A 3-entry local table is reported as 4 entries with 2 bits per sample. The fourth entry is
  // padding.
  EXPECT_EQ(p.ColorMapCount, 4);
  ASSERT_EQ(p.ColorMap.size(), 4u);
  EXPECT_EQ(image::RGBToColor(p.ColorMap[2]), ColorOf(kGreen));
  EXPECT_EQ(image::RGBToColor(p.ColorMap[3]), 0u) << "padding entry of a 3-colour table";
  EXPECT_EQ(p.DpiX, 96);
  EXPECT_EQ(p.DpiY, 96);
  // All three image blocks are counted, although only the second one is decoded.
  EXPECT_EQ(p.ImageCount, 3);
  EXPECT_EQ(p.GifImageCount, 3);
  EXPECT_EQ(r->Count, 3);
  EXPECT_EQ(r->Progress, (std::vector<int>{0, 30, 70, 100}));
  ASSERT_TRUE(r->Mask);
  // The mask is 8-bit: 255 is opaque, and 0 marks the pixel holding transparent index 1.
  EXPECT_EQ(r->Mask->Depth, 8);
  EXPECT_EQ(r->Mask->GetPixel(0, 0), 255);
  EXPECT_EQ(r->Mask->GetPixel(1, 0), 0);
  EXPECT_EQ(r->Mask->GetPixel(2, 0), 255);
}

// A graphic control block applies only to the image after it. Image 1 has none and reads as delay
// 0, not transparent, disposal 0. It does not inherit image 0's values or the fresh record's
// disposal of 2.
TEST(GifRead, GraphicControlOfAnotherImageIsIgnored) {
  GifImage first = Picture(2, 1, {0, 1});
  first.Control = true;
  first.Delay = 5;
  first.Transparent = true;
  first.TransparentIndex = 1;
  first.Disposal = 2;
  GifImage second = Picture(2, 1, {1, 0});
  GifImage third = Picture(2, 1, {1, 1});
  third.Control = true;
  third.Delay = 70;
  third.Disposal = 1;
  const auto bytes = GifWriter(2, 1, {kRed, kGreen}).Image(first).Image(second).Image(third).Trailer().Bytes();
  struct Row {
    int Index;
    int Delay;
    bool Transparent;
    int Disposal;
  };
  for (const Row row : {Row{0, 5, true, 2}, Row{1, 0, false, 0}, Row{2, 70, false, 1}}) {
    SCOPED_TRACE(row.Index);
    auto r = Read(bytes, {.Index = row.Index});
    ASSERT_FALSE(r->Aborting);
    EXPECT_EQ(r->Params.GifDelay, row.Delay);
    EXPECT_EQ(r->Params.GifTransparent, row.Transparent);
    EXPECT_EQ(r->Params.GifDisposal, row.Disposal);
    // A mask appears only for an image whose control block marks it transparent.
    EXPECT_EQ(r->Mask != nullptr, row.Transparent);
  }
}

TEST(GifRead, GathersEveryCommentOnce) {
  // A zero byte ends a comment's text: "cut\0here" reads as "cut", and a block starting with zero
  // is left out of the list.
  const std::string withZero("cut\0here", 8);
  const auto bytes = GifWriter(2, 1, {kRed, kGreen})
                         .Comment({"before"})
                         .Image(Picture(2, 1, {0, 1}))
                         .Comment({"two", std::string("\0empty", 6), "lines"})
                         .Application("NETSCAPE2.0")
                         .Image(Picture(2, 1, {1, 0}))
                         .Comment({withZero})
                         .Trailer()
                         .Bytes();
  const std::vector<std::string> all{"before", "two", "lines", "cut"};
  // The comments of the whole file are gathered whichever image is read, each one once, in file
  // order.
  auto r = Read(bytes, {.Index = 0});
  EXPECT_EQ(r->Params.GifComments, all);
  ReadInto(*r, bytes, {.Index = 1});
  EXPECT_EQ(r->Params.GifComments, all) << "the per-load reset empties the list";
}

TEST(GifRead, FieldsAReadDoesNotSetKeepEarlierValues) {
  image::TIOParamsVals fresh;
  EXPECT_EQ(fresh.GifVersion, "GIF89a");
  EXPECT_EQ(fresh.GifDisposal, 2);
  EXPECT_EQ(fresh.GifBackground, 0u);
  EXPECT_EQ(fresh.GifTransparentColor, 0u);

  GifImage control = Picture(1, 1, {0});
  control.Control = true;
  control.Delay = 40;
  // Background index 1 of the two-entry table is blue.
  auto r = Read(GifWriter(1, 1, {kRed, kBlue}, 1).Image(control).Trailer().Bytes());
  ASSERT_EQ(r->Params.GifBackground, ColorOf(kBlue));
  // No global table, and image 0 lies beyond the last image block.
  ReadInto(*r, GifWriter(3, 3).Trailer().Raw({0, 0}).Bytes());
  EXPECT_FALSE(r->Aborting);
  // The second file has no global table, so the background stays blue. No image is decoded, so
  // delay 40 stays too. Image count and screen width are written by every read.
  EXPECT_EQ(r->Params.GifBackground, ColorOf(kBlue));
  EXPECT_EQ(r->Params.GifDelay, 40);
  EXPECT_EQ(r->Params.ImageCount, 0);
  EXPECT_EQ(r->Params.GifScreenWidth, 3);
}

TEST(GifRead, CountsImageBlocks) {
  GifWriter writer(2, 1, {kRed, kGreen});
  for (int i = 0; i < 4; ++i) writer.Image(Picture(2, 1, {0, 1}));
  const auto bytes = writer.Trailer().Bytes();
  io::TIEMemoryStream stream(bytes);
  // GIFImageCount walks the blocks and then rewinds the stream to the start.
  EXPECT_EQ(GIFImageCount(stream), 4);
  EXPECT_EQ(stream.Position(), 0);

  auto first = Read(bytes, {.Index = 0});
  EXPECT_EQ(first->Params.ImageCount, 4);
  EXPECT_EQ(first->Count, 4);

  // A wanted image beyond the last decodes nothing and is no error.
  auto beyond = Read(bytes, {.Index = 9});
  EXPECT_FALSE(beyond->Aborting);
  EXPECT_EQ(beyond->Params.ImageCount, 4);
  EXPECT_TRUE(beyond->Bitmap.IsEmpty());
}

TEST(GifRead, EndsWithoutATrailer) {
  // The body has no trailer; each row appends a different tail.
  const auto body = GifWriter(3, 1, {kRed, kGreen}).Image(Picture(3, 1, {1, 0, 1})).Bytes();
  struct Row {
    const char* Name;
    std::vector<std::uint8_t> Tail;
  };
  // A last byte that would start a block is taken as the trailer.
  for (const Row& row : {Row{"NoTrailer", {}}, Row{"LastByteImageIntroducer", {0x2C}},
                         Row{"LastByteExtension", {0x21}}, Row{"StrayBytes", {0x00, 0x07, 0x2C}}}) {
    SCOPED_TRACE(row.Name);
    auto bytes = body;
    bytes.insert(bytes.end(), row.Tail.begin(), row.Tail.end());
    auto r = Read(bytes);
    EXPECT_FALSE(r->Aborting);
    EXPECT_EQ(r->Params.ImageCount, 1);
    // Index 1 is green in the two-entry table.
    EXPECT_EQ(r->Bitmap.GetPixelColor(0, 0), ColorOf(kGreen));
    io::TIEMemoryStream stream(bytes);
    EXPECT_EQ(GIFImageCount(stream), 1);
  }
}

// An image data block: the minimum code size byte, followed by the packed codes split into
// sub-blocks.
std::vector<std::uint8_t> Data(int minCodeSize, const std::vector<std::uint8_t>& packed) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(minCodeSize)};
  const auto blocks = testing::SubBlocks(packed);
  bytes.insert(bytes.end(), blocks.begin(), blocks.end());
  return bytes;
}

// Places the given bytes where the image's data goes, so the reader meets them right after the
// descriptor.
std::vector<std::uint8_t> WithRawData(int width, int height, std::vector<std::uint8_t> raw) {
  GifImage image = Picture(width, height, {});
  image.RawData = std::move(raw);
  return GifWriter(width, height, {kRed, kGreen}).Image(image).Trailer().Bytes();
}

TEST(GifRead, BadFilesSetAborting) {
  const auto good = GifWriter(2, 1, {kRed, kGreen}).Image(Picture(2, 1, {0, 1})).Trailer().Bytes();
  auto notGif = good;
  notGif[0] = 'J';
  // The first 13 bytes are the header and logical screen descriptor; 6 more hold the two 3-byte
  // global table entries.
  const std::vector<std::uint8_t> headerOnly(good.begin(), good.begin() + 13 + 6);
  auto truncatedData = good;
  truncatedData.resize(13 + 6 + 10);
  struct Row {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
  };
  const Row rows[] = {
      {"NotGif", notGif},
      {"ShortHeader", std::vector<std::uint8_t>(good.begin(), good.begin() + 9)},
      {"EndsAfterGlobalTable", headerOnly},
      {"EndsInsideDescriptor", truncatedData},
      {"MinimumCodeSizeTwelve", WithRawData(2, 1, {12, 2, 0x4C, 0x01, 0})},
      {"CodeAboveNextFree", WithRawData(2, 1, Data(2, PackCodes({{4, 3}, {1, 3}, {7, 3}, {5, 3}})))},
      {"ZeroWidth", WithRawData(0, 1, {2, 2, 0x4C, 0x01, 0})},
      // Sizes no file this small could fill: refused before allocating.
      {"HugeImageTinyFile", WithRawData(65535, 65535, {2, 2, 0x4C, 0x01, 0})},
      {"WideImageTinyFile", WithRawData(65535, 4000, {2, 2, 0x4C, 0x01, 0})},
  };
  // Every bad file sets Aborting, leaves the bitmap empty and produces no mask. Progress may start
  // but never reports 100.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    auto r = Read(row.Bytes);
    EXPECT_TRUE(r->Aborting);
    EXPECT_TRUE(r->Bitmap.IsEmpty());
    EXPECT_FALSE(r->Mask);
    EXPECT_TRUE(r->Progress.empty() || r->Progress.back() != 100);
  }
}

TEST(GifRead, TransparencyMask) {
  // Transparent index 2 is used by three of the six pixels, and the mask is 0 at exactly those
  // pixels.
  GifImage image = Picture(3, 2, {0, 2, 1, 2, 2, 0});
  image.Control = true;
  image.Transparent = true;
  image.TransparentIndex = 2;
  const auto bytes = GifWriter(3, 2, {kRed, kGreen, kBlue}).Image(image).Trailer().Bytes();
  auto r = Read(bytes);
  ASSERT_TRUE(r->Mask);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(r->Mask->GetPixel(x, y), image.Indices[std::size_t(y) * 3 + x] == 2 ? 0 : 255) << x << "," << y;
  EXPECT_EQ(r->Params.GifTransparentColor, ColorOf(kBlue));

  // IgnoreAlpha suppresses the mask even when the image is transparent.
  EXPECT_FALSE(Read(bytes, {.IgnoreAlpha = true})->Mask);

  // A transparent index no pixel uses leaves no mask.
  image.TransparentIndex = 3;
  EXPECT_FALSE(Read(GifWriter(3, 2, {kRed, kGreen, kBlue}).Image(image).Trailer().Bytes())->Mask);
}

TEST(GifRead, PreviewFillsParametersOnly) {
  // There is no trailer. Preview still reports the size, table count and image count, but decodes
  // no pixels.
  const auto bytes = GifWriter(4, 3, {kRed, kGreen}).Image(Picture(4, 3, std::vector<std::uint8_t>(12, 1))).Bytes();
  auto r = Read(bytes, {.Preview = true});
  EXPECT_FALSE(r->Aborting);
  EXPECT_TRUE(r->Bitmap.IsEmpty());
  EXPECT_EQ(r->Params.Width, 4);
  EXPECT_EQ(r->Params.Height, 3);
  EXPECT_EQ(r->Params.ColorMapCount, 2);
  EXPECT_EQ(r->Params.ImageCount, 1);
}

// GIFReadStream is called directly so that the flag can be true before the read. The read then
// sets the count to 0, reports no progress and leaves the header fields unset.
TEST(GifRead, NothingHappensWhenAlreadyAborting) {
  const auto bytes = GifWriter(2, 1, {kRed, kGreen}).Image(Picture(2, 1, {0, 1})).Bytes();
  ReadResult r;
  r.Aborting = true;
  io::TIEMemoryStream stream(bytes);
  io::TIEProgressRec progress;
  progress.Aborting = &r.Aborting;
  progress.OnProgress = [&r](void*, int percent) { r.Progress.push_back(percent); };
  GIFReadStream(stream, r.Bitmap, r.Params, progress, r.Count, false, r.Mask, false);
  EXPECT_EQ(r.Count, 0);
  EXPECT_TRUE(r.Progress.empty());
  EXPECT_EQ(r.Params.GifScreenWidth, 0);
}

// Stands in for another LZW implementation: every pixel gets index 1.
void FillWithOnes(io::TIEStream& stream, int height, int width, std::uint8_t* buffer, bool) {
  // The product is widened to 64 bits before it sizes the fill.
  std::fill(buffer, buffer + std::int64_t(width) * height, 1);
  // Skips the minimum code size byte, then each sub-block by its length byte, stopping at the zero
  // terminator or the end of the stream. This leaves the stream just past the image data.
  stream.Seek(1, io::TSeekOrigin::Current);
  std::uint8_t length = 0;
  while (stream.Read(&length, 1) == 1 && length != 0) stream.Seek(length, io::TSeekOrigin::Current);
}

TEST(GifRead, UsesTheDecoderInTheRecord) {
  const auto bytes = GifWriter(3, 1, {kRed, kGreen}).Image(Picture(3, 1, {0, 0, 0})).Trailer().Bytes();
  auto r = std::make_unique<ReadResult>();
  // The per-load reset in ReadInto keeps this field, so the read uses this decoder. Pixels written
  // as index 0 come out as index 1, green.
  r->Params.GifLzwDecoder = &FillWithOnes;
  ReadInto(*r, bytes);
  ASSERT_FALSE(r->Aborting);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(r->Bitmap.GetPixelColor(x, 0), ColorOf(kGreen));
}

TEST(GifProbe, NeedsMoreThanThirteenBytesStartingGif) {
  const auto bytes = GifWriter(2, 1, {kRed, kGreen}).Image(Picture(2, 1, {0, 1})).Bytes();
  io::TIEMemoryStream full(bytes);
  // The probe leaves the stream at position 0.
  EXPECT_TRUE(IsGIFStream(full));
  EXPECT_EQ(full.Position(), 0);
  // Exactly 13 bytes are refused; the probe needs more than that.
  io::TIEMemoryStream thirteen(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 13));
  EXPECT_FALSE(IsGIFStream(thirteen));
  auto other = bytes;
  other[2] = 'X';
  io::TIEMemoryStream notGif(other);
  EXPECT_FALSE(IsGIFStream(notGif));
}

}  // namespace
}  // namespace tintavo::formats
