/*
 * Tests the JPEG stream reader end to end. Fixtures are encoded with libjpeg from pixels chosen
 * here, passed through an in-memory stream to JPEGReadStream, and the resulting bitmap and
 * parameter record are compared either with the source pixels or with a bare libjpeg decode. The
 * Read helper gives each call a fresh progress record. It returns the number of rows delivered and
 * the aborting flag, which the tests treat as the failure signal. Groups cover the start-of-image
 * search, colour spaces, density, scaling, preview, truncation and row limits, and failure paths,
 * including a stream that throws. Every test builds its own bitmap and params, so no state carries
 * over between cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "formats/jpeg/jpeg.h"
#include "io/errors.h"
#include "tests/formats/jpeg/jpeg_test_codec.h"
#include "tests/support/plain_cmyk.h"

namespace tintavo::formats {
namespace {

using image::TIEBitmap;
using image::TIOParamsVals;
using io::TIEMemoryStream;
using io::TIEProgressRec;
using test::Bytes;
using test::EncodeJpeg;
using test::JpegEncodeSpec;
using test::ReferenceDecode;

// Rows is the value JPEGReadStream returned; Aborting is the flag the reader raised through the
// progress record.
struct Outcome {
  int Rows = 0;
  bool Aborting = false;
};

// The stream starts at position 0. The aborting flag starts false, so any true value afterwards
// was set by the reader. preview and options are passed straight through.
Outcome Read(const Bytes& file, TIEBitmap& bitmap, TIOParamsVals& params, const TJpegReadOptions& options = {},
             bool preview = false) {
  TIEMemoryStream stream{std::span<const std::uint8_t>(file)};
  bool aborting = false;
  TIEProgressRec progress;
  progress.Aborting = &aborting;
  const int rows = JPEGReadStream(stream, bitmap, params, progress, preview, options);
  return {rows, aborting};
}

struct Rgb {
  int R, G, B;
};

// Four 8-pixel-wide bars, aligned to the 8 × 8 blocks so that a maximum
// quality file keeps each colour within a step or two.
constexpr Rgb kBars[4] = {{230, 20, 30}, {20, 200, 40}, {30, 40, 220}, {128, 128, 128}};

// Pixels are RGB triples, row by row, width × height × 3 bytes. Column x takes bar (x / 8) % 4, so
// a 16-pixel row holds the first two bars and a 32-pixel row holds all four; every row is
// identical.
Bytes BarPixelsRgb(int width, int height) {
  Bytes p;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const Rgb& c = kBars[(x / 8) % 4];
      p.insert(p.end(), {static_cast<std::uint8_t>(c.R), static_cast<std::uint8_t>(c.G),
                         static_cast<std::uint8_t>(c.B)});
    }
  return p;
}

// A smooth picture with detail in every block, for exact comparisons with a
// reference decode.
Bytes GradientPixels(int width, int height, int components) {
  // Each byte is (x·7 + y·3 + c·60 + (x·y) mod 13) & 0xFF. For example, x 2, y 1, c 1 gives 14 + 3
  // + 60 + 2 = 79.
  Bytes p;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c)
        p.push_back(static_cast<std::uint8_t>((x * 7 + y * 3 + c * 60 + (x * y) % 13) & 0xFF));
  return p;
}

// An ie24RGB scanline stores blue, green, red, so px[2] is checked against red and px[0] against
// blue. This helper only fits 3-byte pixel formats.
void ExpectBgrNear(TIEBitmap& bitmap, int x, int y, Rgb expected, int tolerance, const std::string& what) {
  const std::uint8_t* px = bitmap.Scanline(y) + x * 3;
  EXPECT_NEAR(px[2], expected.R, tolerance) << what << " red at " << x << "," << y;
  EXPECT_NEAR(px[1], expected.G, tolerance) << what << " green at " << x << "," << y;
  EXPECT_NEAR(px[0], expected.B, tolerance) << what << " blue at " << x << "," << y;
}

// ---- start of image ----

TEST(JpegStart, LeadingBytesUpTo149AreSkippedAnd150Fail) {
  const Bytes jpeg = EncodeJpeg({}, BarPixelsRgb(16, 8));
  struct Row {
    int garbage;
    bool loads;
  };
  // 149 bytes of garbage are still searched past, and 150 are not, which pins the limit of the
  // search.
  for (const Row row : {Row{0, true}, Row{1, true}, Row{100, true}, Row{149, true}, Row{150, false}}) {
    Bytes file(static_cast<std::size_t>(row.garbage), 0x5A);
    // The planted FF D8 is followed by a garbage byte, not 0xFF, so it lacks the third byte that a
    // start needs (see the next test). Rows with fewer than three bytes of garbage get no plant.
    if (row.garbage > 2) file[1] = 0xFF, file[2] = 0xD8;  // a near miss must not count
    file.insert(file.end(), jpeg.begin(), jpeg.end());
    TIEBitmap bitmap;
    TIOParamsVals params;
    const Outcome out = Read(file, bitmap, params);
    EXPECT_EQ(out.Aborting, !row.loads) << row.garbage << " bytes of garbage";
    EXPECT_EQ(out.Rows, row.loads ? 8 : 0) << row.garbage;

    // This is a fresh stream at position 0, so the probes do not depend on where Read left its own
    // stream.
    TIEMemoryStream stream{std::span<const std::uint8_t>(file)};
    EXPECT_EQ(IsJPEGStream(stream), row.loads) << row.garbage;
    // The searching probe returns the start's offset, which here equals the garbage length. The
    // non-searching probe on the next line accepts only a start at the current position.
    EXPECT_EQ(FindJpegStart(stream, true), row.loads ? row.garbage : -1);
    EXPECT_EQ(FindJpegStart(stream, false), row.garbage == 0 ? 0 : -1);
    // Both probes must leave the stream where they found it.
    EXPECT_EQ(stream.Position(), 0);
  }
}

TEST(JpegStart, SearchStartsAtTheStreamPosition) {
  Bytes file = {1, 2, 3, 0xFF, 0xD8, 0xFF, 0xE0};
  TIEMemoryStream stream{std::span<const std::uint8_t>(file)};
  stream.SetPosition(2);
  // The start is at absolute offset 3, and the result 1 is measured from position 2, not from the
  // beginning.
  EXPECT_EQ(FindJpegStart(stream, true), 1);
  EXPECT_EQ(stream.Position(), 2);
  stream.SetPosition(3);
  // From position 3 the start is right under the cursor, so even the non-searching probe finds it,
  // at offset 0.
  EXPECT_EQ(FindJpegStart(stream, false), 0);
  // Fewer than three bytes left can hold no start.
  stream.SetPosition(5);
  EXPECT_EQ(FindJpegStart(stream, true), -1);
}

// ---- colour spaces ----

TEST(JpegColour, YCbCrFileDecodesToTrueColours) {
  // Default quality 100 with full chroma keeps each flat bar within 3 of its colour. Sixteen rows
  // give two block rows to sample.
  const Bytes file = EncodeJpeg({.Width = 32, .Height = 16}, BarPixelsRgb(32, 16));
  TIEBitmap bitmap;
  TIOParamsVals params;
  const Outcome out = Read(file, bitmap, params);
  ASSERT_FALSE(out.Aborting);
  EXPECT_EQ(out.Rows, 16);
  EXPECT_EQ(bitmap.PixelFormat(), image::ie24RGB);
  EXPECT_EQ(params.JpegColorSpace, image::kJpegColorYCbCr);
  EXPECT_EQ(params.SamplesPerPixel, 3);
  EXPECT_EQ(params.BitsPerSample, 8);
  EXPECT_EQ(params.ImageCount, 1);
  EXPECT_EQ(params.Width, 32);
  EXPECT_EQ(params.Height, 16);
  for (int bar = 0; bar < 4; ++bar) {
    // One sample sits mid-bar on row 4. The other is the last column of each bar on the bottom
    // row, next to a block edge.
    ExpectBgrNear(bitmap, bar * 8 + 3, 4, kBars[bar], 3, "bar");
    ExpectBgrNear(bitmap, bar * 8 + 7, 15, kBars[bar], 3, "bar");
  }
}

TEST(JpegColour, AdobeRgbFileHasItsBytesExchanged) {
  // Without JFIF and with RGB stored, the reader must report kJpegColorRGB and must not apply a
  // YCbCr conversion.
  const Bytes file =
      EncodeJpeg({.Width = 32, .Height = 16, .FileSpace = JCS_RGB, .WriteJfif = false}, BarPixelsRgb(32, 16));
  TIEBitmap bitmap;
  TIOParamsVals params;
  ASSERT_FALSE(Read(file, bitmap, params).Aborting);
  EXPECT_EQ(params.JpegColorSpace, image::kJpegColorRGB);
  for (int bar = 0; bar < 4; ++bar) ExpectBgrNear(bitmap, bar * 8 + 4, 8, kBars[bar], 3, "RGB bar");
  // Exactly the reference decode, reordered.
  const auto ref = ReferenceDecode(file, JCS_RGB);
  // The reference is R, G, B while bitmap byte c holds component 2 − c, so byte 0 is blue.
  // Equality is exact, not within a tolerance.
  for (int y = 0; y < ref.Height; ++y)
    for (int x = 0; x < ref.Width; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(bitmap.Scanline(y)[x * 3 + c], ref.At(x, y, 2 - c));
}

TEST(JpegColour, GrayExpandsOrStaysNative) {
  const Bytes gray = GradientPixels(24, 10, 1);
  const Bytes file = EncodeJpeg({.Width = 24, .Height = 10, .InputComponents = 1, .InputSpace = JCS_GRAYSCALE}, gray);
  const auto ref = ReferenceDecode(file, JCS_GRAYSCALE);
  // When native is false, gray is copied into all three bytes of ie24RGB. When native is true, the
  // bitmap stays ie8g with one byte per pixel.
  for (const bool native : {false, true}) {
    TIEBitmap bitmap;
    TIOParamsVals params;
    ASSERT_FALSE(Read(file, bitmap, params, {.NativePixelFormat = native}).Aborting);
    EXPECT_EQ(params.JpegColorSpace, image::kJpegColorGray);
    EXPECT_EQ(params.SamplesPerPixel, 1);
    ASSERT_EQ(bitmap.PixelFormat(), native ? image::ie8g : image::ie24RGB);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 24; ++x) {
        const std::uint8_t v = ref.At(x, y, 0);
        if (native) {
          ASSERT_EQ(bitmap.Scanline(y)[x], v);
        } else {
          const std::uint8_t* px = bitmap.Scanline(y) + x * 3;
          ASSERT_TRUE(px[0] == v && px[1] == v && px[2] == v) << x << "," << y;
        }
      }
  }
}

// Inverted ink per bar (255 − C, 255 − M, 255 − Y, 255 − K), the way Adobe
// writers store CMYK, and the colour each shows.
struct InkBar {
  // Ink holds the stored bytes in C, M, Y, K order. The first bar stores {255, 0, 0, 255}, which
  // is C 0, M 255, Y 255, K 0 as plain ink, and shows red.
  std::uint8_t Ink[4];
  Rgb Shows;
};
constexpr InkBar kInkBars[4] = {
    {{255, 0, 0, 255}, {255, 0, 0}},        // magenta + yellow
    {{0, 255, 0, 255}, {0, 255, 0}},        // cyan + yellow
    {{0, 0, 255, 255}, {0, 0, 255}},        // cyan + magenta
    {{255, 255, 255, 128}, {128, 128, 128}},  // half black
};

// With inverted set, the result is the bytes as stored in Adobe files; otherwise each byte is
// replaced by 255 − v, the plain ink. The layout is width × height × 4 bytes.
Bytes InkPixels(int width, int height, bool inverted) {
  Bytes p;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (const std::uint8_t v : kInkBars[(x / 8) % 4].Ink) p.push_back(inverted ? v : 255 - v);
  return p;
}

TEST(JpegColour, AdobeCmykAndYcckShowTheirColoursAndKeepTheirBytesNatively) {
  const tintavo::test::PlainCmykFormulas plainCmyk;  // the expected colours are the plain ink formulas
  for (const J_COLOR_SPACE space : {JCS_CMYK, JCS_YCCK}) {
    const std::string name = space == JCS_CMYK ? "CMYK" : "YCCK";
    // The same stored ink is encoded once as CMYK and once as YCCK. Both must show the same
    // colours and report their own colour space.
    const Bytes file = EncodeJpeg({.Width = 32,
                                   .Height = 8,
                                   .InputComponents = 4,
                                   .InputSpace = JCS_CMYK,
                                   .FileSpace = space,
                                   .WriteJfif = false},
                                  InkPixels(32, 8, true));
    TIEBitmap bitmap;
    TIOParamsVals params;
    ASSERT_FALSE(Read(file, bitmap, params).Aborting) << name;
    EXPECT_EQ(params.JpegColorSpace, space == JCS_CMYK ? image::kJpegColorCMYK : image::kJpegColorYCCK);
    EXPECT_EQ(params.SamplesPerPixel, 4);
    ASSERT_EQ(bitmap.PixelFormat(), image::ie24RGB) << name;
    for (int bar = 0; bar < 4; ++bar) ExpectBgrNear(bitmap, bar * 8 + 4, 3, kInkBars[bar].Shows, 3, name);

    // params is reused from the first read. The native bitmap must equal libjpeg's CMYK output
    // byte for byte, so a native read keeps the stored bytes unconverted.
    TIEBitmap native;
    ASSERT_FALSE(Read(file, native, params, {.NativePixelFormat = true}).Aborting) << name;
    ASSERT_EQ(native.PixelFormat(), image::ieCMYK) << name;
    const auto ref = ReferenceDecode(file, JCS_CMYK);
    for (int y = 0; y < 8; ++y)
      ASSERT_EQ(0, std::memcmp(native.Scanline(y), ref.Pixels.data() + y * 32 * 4, 32 * 4)) << name << " row " << y;
  }
}

TEST(JpegColour, PlainInkWithInvertCmykMatchesTheAdobeFileToTheLastPixel) {
  // 36 pixels: the row ends in the middle of a bar, on a pixel of its own.
  const int width = 36;
  // Both files share this spec and differ only in whether the ink bytes are inverted.
  JpegEncodeSpec spec{.Width = width, .Height = 8, .InputComponents = 4, .InputSpace = JCS_CMYK, .WriteJfif = false};
  const Bytes adobe = EncodeJpeg(spec, InkPixels(width, 8, true));
  const Bytes plain = EncodeJpeg(spec, InkPixels(width, 8, false));
  for (const bool native : {false, true}) {
    TIEBitmap expected, actual;
    TIOParamsVals params;
    ASSERT_FALSE(Read(adobe, expected, params, {.NativePixelFormat = native}).Aborting);
    ASSERT_FALSE(Read(plain, actual, params, {.NativePixelFormat = native, .InvertCmyk = true}).Aborting);
    ASSERT_EQ(actual.PixelFormat(), native ? image::ieCMYK : image::ie24RGB);
    // A row holds 4 bytes per pixel natively and 3 after conversion to RGB. The last 4 pixels sit
    // alone in a bar that starts at x 32.
    const int bytes = width * (native ? 4 : 3);
    for (int y = 0; y < 8; ++y)
      for (int i = 0; i < bytes; ++i)
        ASSERT_NEAR(actual.Scanline(y)[i], expected.Scanline(y)[i], 2)
            << (native ? "native" : "rgb") << " row " << y << " byte " << i;
  }
}

TEST(JpegColour, LargeInkPicturesConvertEveryRowWhileDecodingTheNext) {
  // Big enough for the reader to convert ink rows on a second thread while it
  // decodes on; 1210 rows leave a part batch at the end, and 1000 rows
  // (MaxRows) stop inside a batch. Every row read must be in the buffer, in
  // its place. Expected: libjpeg's own decode of the ink through the plain
  // formulas (R = (255 − C)(255 − K) / 255 …).
  const tintavo::test::PlainCmykFormulas plainCmyk;
  constexpr int kWidth = 1200, kHeight = 1210;
  // Each buffer holds 1200 × 1210 × 4 = 5,808,000 bytes.
  Bytes adobe(std::size_t(kWidth) * kHeight * 4), plain(adobe.size());
  std::uint32_t noise = 1;
  for (std::size_t i = 0; i < adobe.size(); ++i) {
    // This is a 32-bit linear congruential step. Its top three bits (noise >> 29, 0 to 7) add
    // per-byte noise to a ramp that depends on the row and the channel.
    noise = noise * 1664525u + 1013904223u;
    const std::size_t y = i / (kWidth * 4);
    // Each pixel is 4 bytes, so i & 3 is the channel: 0 for C and 3 for K.
    adobe[i] = static_cast<std::uint8_t>((y * 7 + (i & 3) * 60 + (noise >> 29)) & 0xFF);
    // The plain buffer is the complement, so with InvertCmyk both files carry the same ink.
    plain[i] = static_cast<std::uint8_t>(255 - adobe[i]);
  }
  const JpegEncodeSpec spec{
      .Width = kWidth, .Height = kHeight, .InputComponents = 4, .InputSpace = JCS_CMYK, .WriteJfif = false};
  const Bytes adobeFile = EncodeJpeg(spec, adobe);
  const Bytes plainFile = EncodeJpeg(spec, plain);
  struct Case {
    const char* name;
    // This is a reference, so adobeFile and plainFile must outlive the cases array, which they do
    // within this test.
    const Bytes& file;
    TJpegReadOptions options;
    int rows;
  };
  const Case cases[] = {
      {"inverted ink as Adobe stores it", adobeFile, {}, kHeight},
      {"plain ink inverted on reading", plainFile, {.InvertCmyk = true}, kHeight},
      {"stopped inside a batch", adobeFile, {.MaxRows = 1000}, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference gives the file's bytes as libjpeg outputs CMYK, with no inversion applied.
    const auto ref = ReferenceDecode(c.file, JCS_CMYK);
    TIEBitmap bitmap;
    TIOParamsVals params;
    const Outcome outcome = Read(c.file, bitmap, params, c.options);
    ASSERT_EQ(outcome.Rows, c.rows);
    ASSERT_EQ(bitmap.PixelFormat(), image::ie24RGB);
    for (int y = 0; y < c.rows; ++y) {
      const std::uint8_t* row = bitmap.Scanline(y);
      for (int x = 0; x < kWidth; ++x) {
        const std::uint8_t* ink = ref.Pixels.data() + (std::size_t(y) * kWidth + x) * 4;
        int v[4];
        // For the plain file, the reference bytes are the complement of the stored Adobe form, so
        // inverting them here gives the same v for both files.
        for (int i = 0; i < 4; ++i) v[i] = c.options.InvertCmyk ? 255 - ink[i] : ink[i];
        // Values are in BGR order: blue = Y·K / 255, and so on, with truncating integer division.
        // For example, v[2] 200 and v[3] 128 give 25600 / 255 = 100.
        const int expected[3] = {v[2] * v[3] / 255, v[1] * v[3] / 255, v[0] * v[3] / 255};
        for (int ch = 0; ch < 3; ++ch)
          ASSERT_EQ(row[x * 3 + ch], expected[ch]) << "row " << y << " pixel " << x << " channel " << ch;
      }
    }
  }
}

TEST(JpegColour, MatchesAReferenceDecodeForEachOutputChoice) {
  const Bytes pixels = GradientPixels(40, 24, 3);
  // With FullChroma false the library's default chroma sampling is kept, which the other rows
  // leave out.
  const Bytes subsampled = EncodeJpeg({.Width = 40, .Height = 24, .Quality = 85, .FullChroma = false}, pixels);
  const Bytes progressive = EncodeJpeg({.Width = 40, .Height = 24, .Quality = 85, .Progressive = true}, pixels);
  // libjpeg-turbo decodes arithmetic coding as well as Huffman coding.
  const Bytes arithmetic = EncodeJpeg({.Width = 40, .Height = 24, .Quality = 85, .Arithmetic = true}, pixels);
  const Bytes arithmeticProgressive =
      EncodeJpeg({.Width = 40, .Height = 24, .Quality = 85, .Progressive = true, .Arithmetic = true}, pixels);
  struct Row {
    const char* name;
    const Bytes& file;
    TJpegReadOptions options;
    image::TJpegDctMethod dct;
    J_COLOR_SPACE refSpace;
    J_DCT_METHOD refDct;
  };
  // Each row decodes its file with the reader and with libjpeg, using the same output space and
  // DCT method. The raw YCbCr row is checked against libjpeg's YCbCr output, so RawRgb must leave
  // the components unconverted.
  const Row rows[] = {
      {"slow integer", subsampled, {}, image::kJpegDctSlowInteger, JCS_EXT_BGR, JDCT_ISLOW},
      {"fast integer", subsampled, {}, image::kJpegDctFastInteger, JCS_EXT_BGR, JDCT_IFAST},
      {"floating point", subsampled, {}, image::kJpegDctFloat, JCS_EXT_BGR, JDCT_FLOAT},
      {"progressive", progressive, {}, image::kJpegDctSlowInteger, JCS_EXT_BGR, JDCT_ISLOW},
      {"raw YCbCr request", subsampled, {.RawRgb = true}, image::kJpegDctSlowInteger, JCS_YCbCr, JDCT_ISLOW},
      {"arithmetic coding", arithmetic, {}, image::kJpegDctSlowInteger, JCS_EXT_BGR, JDCT_ISLOW},
      {"arithmetic progressive", arithmeticProgressive, {}, image::kJpegDctSlowInteger, JCS_EXT_BGR, JDCT_ISLOW},
  };
  for (const Row& row : rows) {
    TIEBitmap bitmap;
    TIOParamsVals params;
    // The DCT method is chosen through params before the read, not through the options.
    params.JpegDctMethod = row.dct;
    ASSERT_FALSE(Read(row.file, bitmap, params, row.options).Aborting) << row.name;
    // Comparing addresses tells which of the four files this row uses.
    EXPECT_EQ(params.JpegProgressive, &row.file == &progressive || &row.file == &arithmeticProgressive) << row.name;
    const auto ref = ReferenceDecode(row.file, row.refSpace, row.refDct);
    // Rows must match exactly. Every output space here has three components, so ref.Width × 3
    // bytes per row.
    for (int y = 0; y < ref.Height; ++y)
      ASSERT_EQ(0, std::memcmp(bitmap.Scanline(y), ref.Pixels.data() + y * ref.Width * 3, ref.Width * 3))
          << row.name << " row " << y;
  }
}

// ---- geometry and resolution ----

TEST(JpegResolution, JfifDensityBecomesDpi) {
  struct Row {
    int unit, x, y, dpiX, dpiY;
  };
  // Dots per centimetre × 2.54, truncated: 118 → 299.72 → 299.
  for (const Row row : {Row{2, 118, 118, 299, 299}, Row{2, 28, 40, 71, 101}, Row{1, 300, 150, 300, 150},
                        Row{0, 1, 1, 1, 1}}) {
    const Bytes file = EncodeJpeg({.DensityUnit = row.unit, .XDensity = row.x, .YDensity = row.y}, BarPixelsRgb(16, 8));
    TIEBitmap bitmap;
    TIOParamsVals params;
    ASSERT_FALSE(Read(file, bitmap, params).Aborting);
    EXPECT_EQ(params.DpiX, row.dpiX) << "unit " << row.unit << " density " << row.x;
    EXPECT_EQ(params.DpiY, row.dpiY) << "unit " << row.unit << " density " << row.y;
  }
}

TEST(JpegScale, FixedAndAutomaticScales) {
  // Being static, this 1600 × 1200 file is encoded once however many times the body runs.
  static const Bytes file = EncodeJpeg({.Width = 1600, .Height = 1200, .Quality = 50, .FullChroma = false},
                                       GradientPixels(1600, 1200, 3));
  struct Row {
    image::TJpegScale scale;
    int requestW, requestH;
    int width, height, used;
  };
  // The automatic rows fit picking the smallest reduction whose output still covers the request.
  // 200 × 150 is met exactly at 1/8. At 201 wide, 1/8 gives only 200, so 1/4 (400 × 300) is used.
  // At 601 rows, 1/2 gives only 600, so full size is used. A request of 0 × 0 means full size.
  const Row rows[] = {
      {image::kJpegScaleFull, 0, 0, 1600, 1200, 1},   {image::kJpegScaleHalf, 0, 0, 800, 600, 2},
      {image::kJpegScaleQuarter, 0, 0, 400, 300, 4},  {image::kJpegScaleEighth, 0, 0, 200, 150, 8},
      {image::kJpegScaleAuto, 200, 150, 200, 150, 8}, {image::kJpegScaleAuto, 201, 150, 400, 300, 4},
      {image::kJpegScaleAuto, 800, 601, 1600, 1200, 1}, {image::kJpegScaleAuto, 0, 0, 1600, 1200, 1},
  };
  for (const Row& row : rows) {
    TIEBitmap bitmap;
    TIOParamsVals params;
    params.JpegScale = row.scale;
    // Width and Height set before the read act as the requested size. Afterwards they hold the
    // output size, while SourceWidth and SourceHeight keep the stored size.
    params.Width = row.requestW;
    params.Height = row.requestH;
    ASSERT_FALSE(Read(file, bitmap, params).Aborting);
    EXPECT_EQ(bitmap.Width(), row.width) << row.scale << " " << row.requestW;
    EXPECT_EQ(bitmap.Height(), row.height) << row.scale << " " << row.requestW;
    EXPECT_EQ(params.Width, row.width);
    EXPECT_EQ(params.Height, row.height);
    EXPECT_EQ(params.SourceWidth, 1600);
    EXPECT_EQ(params.SourceHeight, 1200);
    EXPECT_EQ(params.JpegScaleUsed, row.used);
  }
}

TEST(JpegScale, PreviewGivesTheStoredSizeAndTouchesNoPixels) {
  const Bytes file = EncodeJpeg({.Width = 64, .Height = 32}, GradientPixels(64, 32, 3));
  TIEBitmap bitmap;
  // The small gray bitmap is allocated beforehand so that any resize or format change by a preview
  // would show.
  ASSERT_TRUE(bitmap.Allocate(3, 2, image::ie8g));
  TIOParamsVals params;
  params.JpegScale = image::kJpegScaleHalf;
  const Outcome out = Read(file, bitmap, params, {}, true);
  EXPECT_FALSE(out.Aborting);
  EXPECT_EQ(out.Rows, 0);
  // A preview reports the stored 64 × 32 even though half scale was asked, yet it still records
  // the scale chosen in JpegScaleUsed.
  EXPECT_EQ(params.Width, 64);
  EXPECT_EQ(params.Height, 32);
  EXPECT_EQ(params.JpegScaleUsed, 2);
  EXPECT_EQ(bitmap.Width(), 3);
  EXPECT_EQ(bitmap.PixelFormat(), image::ie8g);
}

// ---- short data and row limits ----

TEST(JpegRows, TruncatedFilesDeliverEveryRowWithAWarning) {
  const Bytes pixels = GradientPixels(64, 48, 3);
  for (const bool progressive : {true, false}) {
    const Bytes whole = EncodeJpeg({.Width = 64, .Height = 48, .Quality = 90, .Progressive = progressive}, pixels);
    for (const double kept : {0.35, 0.7, 0.95}) {
      // The cut keeps the first floor(size × kept) bytes, which is 35, 70 or 95 percent, for both
      // baseline and progressive files.
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * kept));
      TIEBitmap bitmap;
      TIOParamsVals params;
      const Outcome out = Read(cut, bitmap, params);
      EXPECT_FALSE(out.Aborting) << progressive << " " << kept;
      // All 48 rows are still delivered, and the missing data shows only as a warning count and
      // code.
      EXPECT_EQ(out.Rows, 48) << progressive << " " << kept;
      EXPECT_GE(params.JpegWarningCount, 1) << progressive << " " << kept;
      EXPECT_NE(params.JpegWarningCode, 0);
    }
    TIEBitmap bitmap;
    TIOParamsVals params;
    ASSERT_FALSE(Read(whole, bitmap, params).Aborting);
    EXPECT_EQ(params.JpegWarningCount, 0) << "a whole file warns of nothing";
  }
}

TEST(JpegRows, MaxRowsLimitsDeliveryAndShortDeliveryFails) {
  const Bytes file = EncodeJpeg({.Width = 16, .Height = 48}, GradientPixels(16, 48, 3));
  struct Row {
    int maxRows;
    int delivered;
    bool aborting;
  };
  // Stopping before the last row leaves the codec unfinished, which marks the
  // read as failed; callers that stop early on purpose expect that.
  for (const Row row : {Row{-1, 48, false}, Row{48, 48, false}, Row{10, 10, true}, Row{100, 48, true}}) {
    TIEBitmap bitmap;
    TIOParamsVals params;
    const Outcome out = Read(file, bitmap, params, {.MaxRows = row.maxRows});
    EXPECT_EQ(out.Rows, row.delivered) << row.maxRows;
    EXPECT_EQ(out.Aborting, row.aborting) << row.maxRows;
    // The bitmap is the full 48 rows high whatever the limit.
    EXPECT_EQ(bitmap.Height(), 48);
  }
}

// JPEGReadStream is called directly here, not through Read, because the record needs a progress
// callback.
TEST(JpegRows, ProgressClimbsToOneHundred) {
  const Bytes file = EncodeJpeg({.Width = 16, .Height = 30}, GradientPixels(16, 30, 3));
  TIEMemoryStream stream{std::span<const std::uint8_t>(file)};
  TIEBitmap bitmap;
  TIOParamsVals params;
  bool aborting = false;
  std::vector<int> seen;
  TIEProgressRec progress;
  progress.Aborting = &aborting;
  progress.OnProgress = [&](void*, int percent) { seen.push_back(percent); };
  JPEGReadStream(stream, bitmap, params, progress, false);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Sorted with no equal neighbours means the reported percentages strictly increase and end at
  // 100.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "each value reported once";
  EXPECT_EQ(seen.back(), 100);
}

TEST(JpegRows, AbbreviatedDataDecodesWithItsTablesStream) {
  const Bytes pixels = GradientPixels(24, 16, 3);
  const auto [tables, image] = test::EncodeAbbreviatedJpeg({.Width = 24, .Height = 16, .Quality = 80}, pixels);
  TIEMemoryStream tablesStream{std::span<const std::uint8_t>(tables)};
  TIEBitmap bitmap;
  TIOParamsVals params;
  // The tables come from a second stream passed in the options; the image stream itself carries no
  // tables.
  ASSERT_FALSE(Read(image, bitmap, params, {.TablesStream = &tablesStream}).Aborting);
  Bytes whole = tables;
  whole.resize(whole.size() - 2);  // drop the tables' end of image
  // Skipping the image's first two bytes drops its start-of-image marker, so the joined bytes form
  // one datastream that libjpeg can decode on its own.
  whole.insert(whole.end(), image.begin() + 2, image.end());
  const auto ref = ReferenceDecode(whole, JCS_EXT_BGR);
  for (int y = 0; y < 16; ++y)
    ASSERT_EQ(0, std::memcmp(bitmap.Scanline(y), ref.Pixels.data() + y * 24 * 3, 24 * 3)) << y;

  TIEBitmap without;
  EXPECT_TRUE(Read(image, without, params).Aborting) << "no Huffman tables";
}

// ---- failures ----

// Bytes of a file with the frame header's fields changed.
Bytes PatchFrame(Bytes file, int marker, int precision, int height, int width) {
  // The scan starts past the start-of-image marker and patches only the first FF C0, C1 or C2
  // frame marker it meets. The fields are big-endian at these offsets: i+1 is the marker code, i+4
  // the precision, i+5 and i+6 the height, i+7 and i+8 the width. A negative argument leaves its
  // field as it is.
  for (std::size_t i = 2; i + 8 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] >= 0xC0 && file[i + 1] <= 0xC2) {
      if (marker >= 0) file[i + 1] = static_cast<std::uint8_t>(marker);
      if (precision >= 0) file[i + 4] = static_cast<std::uint8_t>(precision);
      // For example, 65000 is written as 0xFD then 0xE8.
      if (height >= 0) file[i + 5] = static_cast<std::uint8_t>(height >> 8), file[i + 6] = height & 0xFF;
      if (width >= 0) file[i + 7] = static_cast<std::uint8_t>(width >> 8), file[i + 8] = width & 0xFF;
      break;
    }
  }
  return file;
}

TEST(JpegFailure, UnsupportedAndBrokenFilesAbortCleanly) {
  const Bytes good = EncodeJpeg({.Width = 16, .Height = 16}, GradientPixels(16, 16, 3));
  // There are 16 × 8 pixels of two components each, 256 bytes, where byte i holds i.
  Bytes twoChannels(16 * 8 * 2);
  for (std::size_t i = 0; i < twoChannels.size(); ++i) twoChannels[i] = static_cast<std::uint8_t>(i);
  struct Row {
    const char* name;
    Bytes file;
  };
  const Row rows[] = {
      {"empty stream", {}},
      {"start marker only", {0xFF, 0xD8, 0xFF}},
      {"header cut short", Bytes(good.begin(), good.begin() + 40)},
      {"12-bit samples", PatchFrame(good, -1, 12, -1, -1)},
      {"lossless process", PatchFrame(good, 0xC3, -1, -1, -1)},
      {"zero width", PatchFrame(good, -1, -1, -1, 0)},
      {"huge size, little data", PatchFrame(good, -1, -1, 65000, 65000)},
      {"two channels", EncodeJpeg({.Width = 16,
                                   .Height = 8,
                                   .InputComponents = 2,
                                   .InputSpace = JCS_UNKNOWN,
                                   .FileSpace = JCS_UNKNOWN,
                                   .WriteJfif = false},
                                  twoChannels)},
  };
  // Every broken file is read both with native output and with RGB output, and must fail with no
  // rows either way.
  for (const Row& row : rows) {
    for (const bool native : {false, true}) {
      TIEBitmap bitmap;
      TIOParamsVals params;
      const Outcome out = Read(row.file, bitmap, params, {.NativePixelFormat = native});
      EXPECT_TRUE(out.Aborting) << row.name;
      EXPECT_EQ(out.Rows, 0) << row.name;
    }
  }
}

// A stream that fails the way a disk can: its reads raise after some bytes.
class FailingStream final : public io::TIEStream {
 public:
  // The stream keeps a reference to bytes, so the vector must outlive it.
  FailingStream(const Bytes& bytes, std::int64_t failAt) : bytes_(bytes), failAt_(failAt) {}
  std::int64_t Read(void* buffer, std::int64_t count) override {
    // A read throws as soon as it would end past failAt, even if the data exists. From position
    // 152, a request for more than 48 bytes throws.
    if (pos_ + count > failAt_) throw io::EReadError();
    // Near the end the read is short, and at or past the end it returns 0.
    const std::int64_t n = std::min<std::int64_t>(count, static_cast<std::int64_t>(bytes_.size()) - pos_);
    if (n <= 0) return 0;
    std::memcpy(buffer, bytes_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
  }
  std::int64_t Seek(std::int64_t offset, io::TSeekOrigin origin) override {
    const std::int64_t base =
        origin == io::TSeekOrigin::Begin ? 0 : origin == io::TSeekOrigin::Current ? pos_ : std::int64_t(bytes_.size());
    // Seeks clamp at 0 but may go past the end; reads from there return 0.
    pos_ = std::max<std::int64_t>(0, base + offset);
    return pos_;
  }

 private:
  const Bytes& bytes_;
  std::int64_t failAt_;
  std::int64_t pos_ = 0;
};

TEST(JpegFailure, AStreamErrorReachesTheCallerAfterCleanUp) {
  const Bytes file = EncodeJpeg({.Width = 16, .Height = 16}, GradientPixels(16, 16, 3));
  // The reader's own probe reads 152 bytes; the codec's first fill asks for more.
  FailingStream stream(file, 200);
  TIEBitmap bitmap;
  TIOParamsVals params;
  bool aborting = false;
  TIEProgressRec progress;
  progress.Aborting = &aborting;
  // The stream's exception must propagate out of JPEGReadStream itself, not be turned into the
  // aborting flag.
  EXPECT_THROW(JPEGReadStream(stream, bitmap, params, progress, false, {.PreScanIcc = false}), io::EReadError);
}

TEST(JpegFailure, AWantedThumbnailWithoutExifFallsBackToTheImage) {
  const Bytes file = EncodeJpeg({.Width = 24, .Height = 16}, GradientPixels(24, 16, 3));
  TIEBitmap bitmap;
  TIOParamsVals params;
  // The file has no EXIF data, so the request cannot be met. The full image loads, the request
  // flag stays set, and no thumbnail is attached.
  params.SetWantExifThumbnail(true);
  const Outcome out = Read(file, bitmap, params);
  EXPECT_FALSE(out.Aborting);
  EXPECT_EQ(out.Rows, 16);
  EXPECT_EQ(bitmap.Width(), 24);
  EXPECT_TRUE(params.JpegWantExifThumbnail);
  EXPECT_EQ(params.ExifThumbnail, nullptr);
}

}  // namespace
}  // namespace tintavo::formats
