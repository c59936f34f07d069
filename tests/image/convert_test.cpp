/*
 * Checks the image layer's colour conversions against hand-worked values. ConvertRow turns one row
 * of a source layout into blue-green-red triples: a table of short cases, long rows against a
 * per-pixel rule, a gray row widened inside its own buffer, and a replaceable hook.
 * TIEBitmap::ChangePixelFormat is driven from each listed format into ie24RGB and in several other
 * directions, then checked byte by byte with PixelBytes. Tests that read CMYK hold a SettingsGuard
 * and switch ColorManagementCMYK off first, because the expected bytes follow the plain formulas
 * rather than a profile.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/convert.h"
#include "image/settings.h"
#include "tests/image/image_test_support.h"

namespace tintavo::image {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::PixelBytes;
using testing::UseMemory;

// One ConvertRow call: source holds the pixels in the layout named by kind, and the pixel count is
// read from the length of bgr.
struct ConvertCase {
  const char* name;
  int kind;
  Bytes source;
  Bytes bgr;  // expected blue, green, red triples
};

// Expected values worked out by hand from the published formulas.
const ConvertCase kConvertCases[] = {
    {"rgb reordered", kConvertRGB, {10, 20, 30, 200, 100, 0}, {30, 20, 10, 0, 100, 200}},
    {"bgr copied", kConvertBGR, {10, 20, 30, 200, 100, 0}, {10, 20, 30, 200, 100, 0}},
    // red = C′·K′ div 255, green = M′·K′ div 255, blue = Y′·K′ div 255.
    {"cmyk no ink is white", kConvertCMYKInv, {255, 255, 255, 255}, {255, 255, 255}},
    {"cmyk full black", kConvertCMYKInv, {255, 255, 255, 0}, {0, 0, 0}},
    {"cmyk full cyan", kConvertCMYKInv, {0, 255, 255, 255}, {255, 255, 0}},
    // R 128·128/255 = 64.25 → 64, G 64·128/255 = 32.1 → 32, B 255·128/255 = 128.
    {"cmyk mixed", kConvertCMYKInv, {128, 64, 255, 128}, {128, 32, 64}},
    {"lab white", kConvertCIELab, {255, 0, 0}, {255, 255, 255}},
    {"lab black", kConvertCIELab, {0, 0, 0}, {0, 0, 0}},
    // L = 128·100/255 = 50.196, Y = ((L+16)/116)³ = 0.18583; sRGB 0.46829 → 119.4.
    {"lab mid gray", kConvertCIELab, {128, 0, 0}, {119, 119, 119}},
    // L = 7.84 is on the linear part of the curve: Y = (0.20552 − 16/116)/7.787 = 0.00868 → 23.2.
    {"lab dark gray", kConvertCIELab, {20, 0, 0}, {23, 23, 23}},
    // L 53.33, a 80, b 67: X 0.41346, Y 0.21353, Z 0.01974 → linear (1.0018, 0.00075, 0.00034)
    // → red clamped to 255, green 12.92·0.00075·255 = 2.48, blue 1.1.
    {"lab red", kConvertCIELab, {136, 80, 67}, {1, 2, 255}},
    // a = −86 is stored as the signed byte 0xAA.
    {"lab green, negative a", kConvertCIELab, {224, 0xAA, 83}, {4, 255, 7}},
    {"lab blue, negative b", kConvertCIELab, {82, 79, 0x94}, {255, 1, 0}},
    {"gray spread", kConvertGray8, {0, 77, 255}, {0, 0, 0, 77, 77, 77, 255, 255, 255}},
    {"rgb48 little-endian high bytes", kConvertRGB48LE, {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A}, {0x9A, 0x56, 0x12}},
    {"rgb48 big-endian high bytes", kConvertRGB48BE, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, {0x9A, 0x56, 0x12}},
    {"ycbcr neutral", kConvertYCbCr, {128, 128, 128}, {128, 128, 128}},
    // R 100 − 1.402·28 = 60.744, G 100 + 0.34414·28 + 0.71414·28 = 129.63, B 100 − 1.772·28 = 50.38:
    // truncated, not rounded.
    {"ycbcr truncates", kConvertYCbCr, {100, 100, 100}, {50, 129, 60}},
    // R 76 + 1.402·127 = 254.05, G 76 + 14.80 − 90.70 = 0.10, B 76 − 76.196 = −0.196 → 0.
    {"ycbcr saturated red", kConvertYCbCr, {76, 85, 255}, {0, 0, 254}},
    // G 255 − 43.706 − 90.696 = 120.6; R and B clamp high.
    {"ycbcr clamps high", kConvertYCbCr, {255, 255, 255}, {255, 120, 255}},
    // G 0 + 44.05 + 91.41 = 135.46; R and B clamp low.
    {"ycbcr clamps low", kConvertYCbCr, {0, 0, 0}, {0, 135, 0}},
};

class ConvertRowTest : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertRowTest, ConvertsToBlueGreenRed) {
  const ConvertCase& c = GetParam();
  // The CMYK rows state the plain formulas, which apply with colour management off.
  testing::SettingsGuard guard;
  // With the switch on, the CMYK rows would go through the profile transform and miss the formula
  // values; the guard puts the setting back afterwards.
  GlobalSettings().ColorManagementCMYK = false;
  // Three output bytes per pixel, so "gray spread" with nine expected bytes converts three source
  // bytes.
  const int count = static_cast<int>(c.bgr.size() / 3);
  // Four 0xEE guard bytes after the row; any overrun shows up as a changed guard byte.
  Bytes out(c.bgr.size() + 4, 0xEE);
  ConvertRow(c.kind, c.source.data(), out.data(), count);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + c.bgr.size()), c.bgr);
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0xEE)) << "wrote past the row";
}

// Test names may hold only letters, digits and underscores, so "rgb48 little-endian high bytes"
// becomes "rgb48_little_endian_high_bytes".
INSTANTIATE_TEST_SUITE_P(Kinds, ConvertRowTest, ::testing::ValuesIn(kConvertCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Long rows of the simple kinds against a per-pixel statement of the rule,
// over lengths that leave every possible tail after a wide inner loop.
TEST(ConvertRowLong, SimpleKindsAtEveryLengthAndInPlace) {
  // sourceBytes is the width of one source pixel; pixel states the rule for one pixel, writing
  // blue, green and red into d.
  struct Kind {
    int kind;
    int sourceBytes;
    std::function<void(const std::uint8_t*, std::uint8_t*)> pixel;
  };
  const Kind kinds[] = {
      {kConvertRGB, 3, [](const std::uint8_t* s, std::uint8_t* d) { d[0] = s[2], d[1] = s[1], d[2] = s[0]; }},
      {kConvertBGR, 3, [](const std::uint8_t* s, std::uint8_t* d) { d[0] = s[0], d[1] = s[1], d[2] = s[2]; }},
      {kConvertGray8, 1, [](const std::uint8_t* s, std::uint8_t* d) { d[0] = d[1] = d[2] = s[0]; }},
      {kConvertRGB48LE, 6, [](const std::uint8_t* s, std::uint8_t* d) { d[0] = s[5], d[1] = s[3], d[2] = s[1]; }},
      {kConvertRGB48BE, 6, [](const std::uint8_t* s, std::uint8_t* d) { d[0] = s[4], d[1] = s[2], d[2] = s[0]; }},
  };
  for (const Kind& k : kinds) {
    for (int n = 1; n <= 131; ++n) {
      SCOPED_TRACE("kind " + std::to_string(k.kind) + ", " + std::to_string(n) + " pixels");
      Bytes source(std::size_t(n) * k.sourceBytes);
      // The bytes depend on both position and length, so a pixel written to the wrong place or a
      // length mixed up gives different bytes.
      for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + n);
      // Eight trailing 0xEE bytes that ConvertRow must leave alone; out is one byte longer still
      // because the row starts at out + 1.
      Bytes expected(std::size_t(n) * 3 + 8, 0xEE);
      for (int i = 0; i < n; ++i) k.pixel(&source[std::size_t(i) * k.sourceBytes], &expected[std::size_t(i) * 3]);
      // Offset by one byte so no alignment is assumed.
      Bytes out(expected.size() + 1, 0xEE);
      ConvertRow(k.kind, source.data(), out.data() + 1, n);
      ASSERT_EQ(Bytes(out.begin() + 1, out.end()), expected);
      // In place only where a source pixel and an output pixel are both three bytes, so each pixel
      // is rewritten exactly where it was read.
      if (k.sourceBytes == 3) {
        // Three-byte layouts may be converted where they lie.
        Bytes inPlace = source;
        ConvertRow(k.kind, inPlace.data(), inPlace.data(), n);
        // inPlace is only 3n bytes long, so the comparison leaves out expected's guard bytes.
        ASSERT_EQ(inPlace, Bytes(expected.begin(), expected.begin() + inPlace.size()));
      }
    }
  }
}

// Readers expand gray bytes they put in the last third of the row itself.
TEST(GrayToBgr, ExpandsFromTheRowsOwnTail) {
  for (int n = 1; n <= 41; ++n) {
    SCOPED_TRACE(std::to_string(n) + " pixels");
    Bytes row(std::size_t(n) * 3);
    Bytes expected(row.size());
    for (int i = 0; i < n; ++i) {
      const auto g = static_cast<std::uint8_t>(i * 37 + n);
      // The gray bytes go in the last third of the row, bytes 2n to 3n − 1; with n = 1 the single
      // gray byte sits at index 2 and must end up in bytes 0 to 2.
      row[std::size_t(2 * n + i)] = g;
      expected[std::size_t(3 * i)] = expected[std::size_t(3 * i + 1)] = expected[std::size_t(3 * i + 2)] = g;
    }
    // Source and destination overlap, so the expansion must not overwrite gray bytes it has not
    // read yet.
    GrayToBgr(row.data() + 2 * n, row.data(), n);
    ASSERT_EQ(row, expected);
  }
}

TEST(ConvertRowHook, ReplacesTheConverterUntilReset) {
  // Static, so the lambda can reach it without a capture.
  static int calls = 0;
  SetConvertRowHook([](int, const std::uint8_t*, std::uint8_t* d, int n, TIOParamsVals*) {
    ++calls;
    std::memset(d, 1, std::size_t(n) * 3);
  });
  std::uint8_t in[3] = {9, 9, 9}, out[3] = {};
  ConvertRow(kConvertRGB, in, out, 1);
  // Reset before the checks so that a failed expectation never leaves the hook installed for later
  // tests.
  SetConvertRowHook(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out[0], 1);
  // Once the hook is gone the normal RGB reorder of {9, 9, 9} gives 9 again.
  ConvertRow(kConvertRGB, in, out, 1);
  EXPECT_EQ(out[0], 9);
}

struct ToRgbCase {
  const char* name;
  TIEPixelKind format;
  std::function<void(TIEBitmap&)> write;  // fills a 3 × 1 buffer
  Bytes bgr;                               // the three converted pixels
};

// Copies raw bytes into row 0; the caller keeps them within the row's length.
void PutRow(TIEBitmap& b, const Bytes& bytes) { std::memcpy(b.Scanline(0), bytes.data(), bytes.size()); }

// Each float's four bytes in host byte order, as they would sit in an ie32f scanline.
Bytes FloatBytes(std::initializer_list<float> values) {
  Bytes out;
  for (float f : values) {
    std::uint8_t p[4];
    std::memcpy(p, &f, 4);
    for (std::uint8_t byte : p) out.push_back(byte);
  }
  return out;
}

// 0xA0 is 1010 0000, so the first three pixels read on, off, on from the high bit down, which
// gives white, black, white.
const ToRgbCase kToRgbCases[] = {
    {"1-bit", ie1g, [](TIEBitmap& b) { PutRow(b, {0xA0}); }, {255, 255, 255, 0, 0, 0, 255, 255, 255}},
    {"palette", ie8p,
     [](TIEBitmap& b) {
       // Pixel bytes 7, 0, 255 pick these entries, and each colour comes out reversed as blue,
       // green, red.
       b.SetPaletteEntry(0, MakeColor(1, 2, 3));
       b.SetPaletteEntry(7, MakeColor(200, 100, 50));
       b.SetPaletteEntry(255, MakeColor(9, 8, 7));
       PutRow(b, {7, 0, 255});
     },
     {50, 100, 200, 3, 2, 1, 7, 8, 9}},
    {"gray", ie8g, [](TIEBitmap& b) { PutRow(b, {0, 128, 255}); }, {0, 0, 0, 128, 128, 128, 255, 255, 255}},
    {"16-bit gray keeps the high byte", ie16gray, [](TIEBitmap& b) { PutRow(b, {0xCD, 0xAB, 0xFF, 0x00, 0xFF, 0xFF}); },
     {0xAB, 0xAB, 0xAB, 0, 0, 0, 255, 255, 255}},
    // Window 1000 … 3000: 500 → 0, 2000 → 1000/2000·255 = 127.5 → 127, 5000 → 255.
    {"16-bit gray through a window", ie16gray,
     [](TIEBitmap& b) {
       b.GrayWindowLow = 1000;
       b.GrayWindowHigh = 3000;
       // Little-endian words 500, 2000 and 5000: below the window, inside it and above it.
       PutRow(b, {0xF4, 0x01, 0xD0, 0x07, 0x88, 0x13});
     },
     {0, 0, 0, 127, 127, 127, 255, 255, 255}},
    // Window 100.7 … 200.2: bounds truncate to 100 and 200, the span stays 99.5;
    // 150 → 50/99.5·255 = 128.1; 200 → 100/99.5·255 = 256.3, kept to a byte as 255.
    {"16-bit gray through a fractional window", ie16gray,
     [](TIEBitmap& b) {
       b.GrayWindowLow = 100.7;
       b.GrayWindowHigh = 200.2;
       // Words 150, 200 and 50; 50 lies below the truncated low bound of 100, so it goes to black.
       PutRow(b, {150, 0, 200, 0, 50, 0});
     },
     {128, 128, 128, 255, 255, 255, 0, 0, 0}},
    // Trunc(v × 255): 0.5 → 127, 1.0 → 255, values past white stay white.
    {"float gray", ie32f, [](TIEBitmap& b) { PutRow(b, FloatBytes({0.5f, 1.0f, 2.0f})); },
     {127, 127, 127, 255, 255, 255, 255, 255, 255}},
    {"cmyk plain formula", ieCMYK,
     [](TIEBitmap& b) { PutRow(b, {128, 64, 255, 128, 255, 255, 255, 255, 0, 255, 255, 255}); },
     {128, 32, 64, 255, 255, 255, 255, 255, 0}},
    // Words red, green, blue: red 0xFFFF lands in the third byte.
    {"rgb48 red first", ieRGB48,
     [](TIEBitmap& b) {
       // The third pixel shows that only the high byte of each word is kept: 0x00FF gives 0,
       // 0xFF00 gives 0xFF, 0x8000 gives 0x80.
       b.SetPixelRGB48(0, 0, 0xFFFF, 0, 0);
       b.SetPixelRGB48(1, 0, 0x1234, 0x5678, 0x9ABC);
       b.SetPixelRGB48(2, 0, 0x00FF, 0xFF00, 0x8000);
     },
     {0, 0, 255, 0x9A, 0x56, 0x12, 0x80, 0xFF, 0x00}},
    {"lab", ieCIELab, [](TIEBitmap& b) { PutRow(b, {255, 0, 0, 128, 0, 0, 136, 80, 67}); },
     {255, 255, 255, 119, 119, 119, 1, 2, 255}},
    {"bgrx drops the fourth byte", ie32BGRX, [](TIEBitmap& b) { PutRow(b, {1, 2, 3, 0, 4, 5, 6, 77, 7, 8, 9, 255}); },
     {1, 2, 3, 4, 5, 6, 7, 8, 9}},
};

class ToRgbTest : public ::testing::TestWithParam<ToRgbCase> {};

TEST_P(ToRgbTest, ChangePixelFormatToColour) {
  const ToRgbCase& c = GetParam();
  // The CMYK rows state the plain formulas, which apply with colour management off.
  testing::SettingsGuard guard;
  GlobalSettings().ColorManagementCMYK = false;
  TIEBitmap b;
  UseMemory(b);
  // Three pixels wide, matching the nine expected bytes of every case.
  ASSERT_TRUE(b.Allocate(3, 1, c.format));
  c.write(b);
  b.ChangePixelFormat(ie24RGB);
  ASSERT_EQ(b.PixelFormat(), ie24RGB);
  ASSERT_EQ(b.Width(), 3);
  EXPECT_EQ(PixelBytes(b), c.bgr);
  // The palette is not kept after leaving ie8p or any other format.
  EXPECT_EQ(b.PaletteCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, ToRgbTest, ::testing::ValuesIn(kToRgbCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(ChangePixelFormat, OtherDirections) {
  // The CMYK rows state the plain formulas, which apply with colour management off.
  testing::SettingsGuard guard;
  GlobalSettings().ColorManagementCMYK = false;
  struct Row {
    const char* name;
    TIEPixelKind from;
    Bytes source;  // one row of two pixels
    TIEPixelKind to;
    Bytes expected;
  };
  const float f1 = 1.0f, fRed = 0.2126f;
  // Byte images of 1.0 and 0.2126 in host order. The second source pixel is blue 0, green 0, red
  // 255, so its gray is the red weight alone.
  std::uint8_t one[4], red[4];
  std::memcpy(one, &f1, 4);
  std::memcpy(red, &fRed, 4);
  // Colour to 16-bit gray is the 8-bit gray 117 times 257, 30069 = 0x7575. Colour to CMYK takes K′
  // as the largest channel, 200, and each ink byte as channel·255/200 rounded: green 100 gives
  // 127.5, so 128.
  const Row rows[] = {
      // (R·21 + G·71 + B·8) div 100: (200·21 + 100·71 + 50·8)/100 = 117.
      {"colour to gray", ie24RGB, {50, 100, 200, 255, 255, 255}, ie8g, {117, 255}},
      {"colour to 16-bit gray", ie24RGB, {50, 100, 200, 0, 0, 0}, ie16gray, {0x75, 0x75, 0, 0}},
      {"gray to 16-bit multiplies by 257", ie8g, {0x12, 0xFF}, ie16gray, {0x12, 0x12, 0xFF, 0xFF}},
      {"16-bit to gray takes the high byte", ie16gray, {0xFF, 0x7F, 0x00, 0x80}, ie8g, {0x7F, 0x80}},
      {"colour to float uses 0.2126, 0.7152, 0.0722", ie24RGB, {255, 255, 255, 0, 0, 255}, ie32f,
       {one[0], one[1], one[2], one[3], red[0], red[1], red[2], red[3]}},
      {"colour to rgb48", ie24RGB, {0x56, 0x34, 0x12, 0, 0, 0xFF}, ieRGB48,
       {0x12, 0x12, 0x34, 0x34, 0x56, 0x56, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"colour to bgrx sets the fourth byte", ie24RGB, {1, 2, 3, 4, 5, 6}, ie32BGRX, {1, 2, 3, 255, 4, 5, 6, 255}},
      {"colour to cmyk", ie24RGB, {50, 100, 200, 0, 0, 0}, ieCMYK, {255, 128, 64, 200, 255, 255, 255, 0}},
      {"colour to lab", ie24RGB, {255, 255, 255, 0, 0, 0}, ieCIELab, {255, 0, 0, 0, 0, 0}},
      // Two non-colour formats meet in ie24RGB: cmyk (128,64,255,128) is R 64, G 32, B 128,
      // gray (64·21 + 32·71 + 128·8)/100 = 46.
      {"cmyk to gray through colour", ieCMYK, {128, 64, 255, 128, 255, 255, 255, 255}, ie8g, {46, 255}},
      {"white and black to one bit", ie24RGB, {255, 255, 255, 0, 0, 0}, ie1g, {0x80}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TIEBitmap b;
    UseMemory(b);
    // Two pixels per row; every source above holds exactly two pixels of its format.
    ASSERT_TRUE(b.Allocate(2, 1, r.from));
    PutRow(b, r.source);
    b.ChangePixelFormat(r.to);
    ASSERT_EQ(b.PixelFormat(), r.to);
    EXPECT_EQ(PixelBytes(b), r.expected);
  }
}

TEST(ChangePixelFormat, PaletteFromPaletteToSixteenBitGray) {
  // (R·54484 + G·183241 + B·19275) ÷ 1000: pure red 13893, white 65535.
  TIEBitmap b;
  UseMemory(b);
  ASSERT_TRUE(b.Allocate(2, 1, ie8p));
  b.SetPaletteEntry(1, MakeColor(255, 0, 0));
  b.SetPaletteEntry(2, MakeColor(255, 255, 255));
  PutRow(b, {1, 2});
  b.ChangePixelFormat(ie16gray);
  // Pure red is 255·54484/1000 = 13893.4, so 13893. White is 255·257000/1000 = 65535. Both are
  // stored little-endian.
  EXPECT_EQ(PixelBytes(b), (Bytes{13893 & 0xFF, 13893 >> 8, 0xFF, 0xFF}));
}

TEST(ChangePixelFormat, ColourToPaletteAndBackIsExact) {
  TIEBitmap b;
  UseMemory(b);
  ASSERT_TRUE(b.Allocate(4, 2, ie24RGB));
  const Bytes pixels = {1, 2, 3, 4, 5, 6, 1, 2, 3, 9, 9, 9, 200, 0, 0, 4, 5, 6, 0, 0, 0, 255, 255, 255};
  std::memcpy(b.Scanline(0), pixels.data(), 12);
  std::memcpy(b.Scanline(1), pixels.data() + 12, 12);
  // Six distinct colours across eight pixels, yet the palette reports a full 256 entries.
  b.ChangePixelFormat(ie8p);
  ASSERT_EQ(b.PixelFormat(), ie8p);
  EXPECT_EQ(b.PaletteCount(), 256);
  // Pixels 0 and 2 are both (1, 2, 3), so they must map to one palette index.
  EXPECT_EQ(b.Scanline(0)[0], b.Scanline(0)[2]);  // equal colours share an index
  b.ChangePixelFormat(ie24RGB);
  EXPECT_EQ(PixelBytes(b), pixels);
}

TEST(ChangePixelFormat, ToOneBitDithersOrThresholds) {
  for (bool threshold : {false, true}) {
    SCOPED_TRACE(threshold);
    TIEBitmap b;
    UseMemory(b);
    ASSERT_TRUE(b.Allocate(8, 8, ie8g));
    // With eight pixels per row, each row of the 1-bit result is exactly one byte.
    b.ThresholdTo1Bit = threshold;
    b.Fill(255);
    b.ChangePixelFormat(ie1g);
    for (int y = 0; y < 8; ++y) EXPECT_EQ(b.Scanline(y)[0], 0xFF);
    // The same bitmap is allocated again as 8-bit gray for the next fill.
    ASSERT_TRUE(b.Allocate(8, 8, ie8g));
    b.Fill(0);
    b.ChangePixelFormat(ie1g);
    for (int y = 0; y < 8; ++y) EXPECT_EQ(b.Scanline(y)[0], 0x00);
    // Mid gray: dithering turns about half the bits on, a threshold all or none.
    ASSERT_TRUE(b.Allocate(8, 8, ie8g));
    b.Fill(128);
    b.ChangePixelFormat(ie1g);
    int on = 0;
    for (int y = 0; y < 8; ++y) on += std::popcount(b.Scanline(y)[0]);
    // At 128 the threshold turns every bit on; dithering must give exactly 32 of 64.
    if (threshold)
      EXPECT_EQ(on, 64);
    else
      EXPECT_EQ(on, 32);
  }
}

TEST(ChangePixelFormat, KeepsSizeAndAlphaAndIgnoresNoOps) {
  TIEBitmap b;
  UseMemory(b);
  ASSERT_TRUE(b.Allocate(3, 2, ie8g));
  b.Fill(10);
  b.AlphaPlane()->SetPixelByte(1, 1, 7);
  const std::uint8_t* row = b.Scanline(0);
  b.ChangePixelFormat(ie8g);  // same format: nothing happens
  // The scanline pointer is unchanged, so asking for the current format reallocates nothing.
  EXPECT_EQ(b.Scanline(0), row);
  // ieEmpty is not a target, so the format stays as it was.
  b.ChangePixelFormat(ieEmpty);
  EXPECT_EQ(b.PixelFormat(), ie8g);
  b.ChangePixelFormat(ie24RGB);
  EXPECT_EQ(b.Width(), 3);
  EXPECT_EQ(b.Height(), 2);
  ASSERT_TRUE(b.HasAlphaPlane());
  // The alpha plane survives a format change with its values in place.
  EXPECT_EQ(b.AlphaPlane()->Scanline(1)[1], 7);
  EXPECT_EQ(b.GetPixelColor(2, 1), MakeColor(10, 10, 10));

  TIEBitmap empty;
  // Changing the format of a bitmap with no pixels leaves it empty and fails nothing.
  empty.ChangePixelFormat(ie24RGB);
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(ChangePixelFormat, CmykUsesAnInstalledTransform) {
  testing::SettingsGuard guard;
  // The installed transform replaces the CMYK path with a stand-alone function; writing 42
  // everywhere makes its use easy to spot.
  SetCmykTransform([](const std::uint8_t*, std::uint8_t* bgr, int n) { std::memset(bgr, 42, std::size_t(n) * 3); });
  const std::uint8_t cmyk[4] = {0, 0, 0, 0};
  std::uint8_t bgr[3] = {};
  ConvertRow(kConvertCMYKInv, cmyk, bgr, 1);
  EXPECT_EQ(bgr[1], 42);
  // Switched off, the plain formula applies again.
  GlobalSettings().ColorManagementCMYK = false;
  ConvertRow(kConvertCMYKInv, cmyk, bgr, 1);
  // All four stored bytes 0 mean full ink, and the plain formula gives black.
  EXPECT_EQ(bgr[1], 0);
  // Reached even after a failed EXPECT, so the transform never leaks into later tests.
  SetCmykTransform(nullptr);
}

}  // namespace
}  // namespace tintavo::image
