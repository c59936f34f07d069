/*
 * Checks the PNG reader through PNGReadStream and IsPNGStream on files built in memory by the test
 * PNG writer. Each test builds a PngPicture from seeded random samples, writes it, reads it
 * through PngLoad, and compares the buffer and parameter record either with the samples written
 * or, in the variant sweep, with libpng's simplified reader. The buffer holds 24-bit pixels as
 * blue, green, red with a separate alpha plane, so the comparisons reverse the written red, green,
 * blue order. Further groups cover native pixel formats, tRNS, Adam7 progress, pHYs, bKGD, text
 * chunks, preview, and broken or failing input.
 */
#include "formats/png/png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "tests/support/png_writer.h"

namespace tintavo::formats {
namespace {

using image::TIEBitmap;
using image::TIOParamsVals;
using image::TRGB;
using namespace tintavo::test;

// One read through the reader contract, with the progress it reported.
struct PngLoad {
  // Bitmap and Params are the reader's outputs. Aborting is wired into Progress by Run, and
  // Percents collects every percentage the reader reports, in order, for the progress checks.
  TIEBitmap Bitmap;
  TIOParamsVals Params;
  bool Aborting = false;
  std::vector<int> Percents;
  io::TIEProgressRec Progress;

  // The record is hooked up on each call, so a PngLoad can be given preset Params or a
  // preallocated Bitmap first and then be run.
  void Run(io::TIEStream& stream, bool preview = false) {
    Progress.Aborting = &Aborting;
    Progress.OnProgress = [this](void*, int percent) { Percents.push_back(percent); };
    PNGReadStream(stream, Bitmap, Params, Progress, preview);
  }
  // The bytes are read through a memory stream that starts at position 0.
  void Run(const std::vector<std::uint8_t>& file, bool preview = false) {
    io::TIEMemoryStream stream{std::span<const std::uint8_t>(file)};
    Run(stream, preview);
  }
};

// mt19937 is fully specified, so a given seed yields the same bytes on every run. Each 32-bit draw
// keeps only its low byte.
std::vector<std::uint8_t> RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Samples cover exactly PngStoredRowBytes times height, so packed depths get random indices in
// every slot. A palette image gets 2^bitDepth entries, so every index the random bits can form has
// an entry; its colours come from seed + 1 rather than the sample stream.
PngPicture RandomImage(int width, int height, int colorType, int bitDepth, unsigned seed) {
  PngPicture pic;
  pic.Width = width;
  pic.Height = height;
  pic.ColorType = colorType;
  pic.BitDepth = bitDepth;
  pic.Samples = RandomBytes(static_cast<std::size_t>(PngStoredRowBytes(pic) * height), seed);
  if (colorType == kPngPalette) {
    std::mt19937 rng(seed + 1);
    for (int i = 0; i < (1 << bitDepth); ++i)
      pic.Palette.push_back({static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                              static_cast<std::uint8_t>(rng())});
  }
  return pic;
}

// Returns the three buffer bytes in buffer order (blue, green, red) without swapping.
TRGB RgbAt(TIEBitmap& bitmap, int x, int y) {
  const std::uint8_t* p = bitmap.Scanline(y) + 3 * x;
  return TRGB{p[0], p[1], p[2]};
}

// The picture as 8-bit blue, green, red, alpha whatever the buffer's format.
std::vector<std::uint8_t> AsBGRA(TIEBitmap& bitmap) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < bitmap.Height(); ++y) {
    const std::uint8_t* row = bitmap.Scanline(y);
    const std::uint8_t* alpha = bitmap.HasAlphaPlane() ? bitmap.AlphaPlane()->Scanline(y) : nullptr;
    for (int x = 0; x < bitmap.Width(); ++x) {
      if (bitmap.PixelFormat() == image::ie1g) {
        // ie1g rows pack eight pixels a byte, most significant bit first: x = 10 reads mask 0x20
        // of byte 1, and a set bit becomes white.
        const std::uint8_t v = (row[x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
        out.insert(out.end(), {v, v, v});
      } else {
        out.insert(out.end(), row + 3 * x, row + 3 * x + 3);
      }
      // Without an alpha plane, each pixel is given 255, fully opaque.
      out.push_back(alpha != nullptr ? alpha[x] : 255);
    }
  }
  return out;
}

// ---- Every colour type, depth, interlacing and tRNS variant against libpng's
// simplified reader (8-bit results, no gamma: where both follow the same rules).

struct Variant {
  // One combination of IHDR colour type and depth, with or without a tRNS chunk and Adam7
  // interlacing.
  int ColorType;
  int BitDepth;
  bool Trns;
  bool Interlaced;
};

std::string VariantName(const testing::TestParamInfo<Variant>& info) {
  const Variant& v = info.param;
  const char* type = v.ColorType == kPngGray        ? "Gray"
                     : v.ColorType == kPngRgb       ? "Rgb"
                     : v.ColorType == kPngPalette   ? "Palette"
                     : v.ColorType == kPngGrayAlpha ? "GrayAlpha"
                                                    : "Rgba";
  // Builds names such as Palette4TrnsAdam7, one per combination, for the test names.
  return std::string(type) + std::to_string(v.BitDepth) + (v.Trns ? "Trns" : "") + (v.Interlaced ? "Adam7" : "");
}

std::vector<Variant> AllVariants() {
  std::vector<Variant> out;
  const struct {
    int type;
    std::vector<int> depths;
    bool trns;
  } kinds[] = {{kPngGray, {1, 2, 4, 8}, true},
               {kPngRgb, {8}, true},
               {kPngPalette, {1, 2, 4, 8}, true},
               {kPngGrayAlpha, {8}, false},
               {kPngRgba, {8}, false}};
  // Gray and palette run through every depth below 16. Gray-alpha and RGBA cannot carry tRNS in
  // PNG, so they vary only interlacing. This gives 16 gray, 4 RGB, 16 palette, 2 gray-alpha and 2
  // RGBA cases: 40 in all.
  for (const auto& kind : kinds)
    for (int depth : kind.depths)
      for (bool trns : {false, true})
        for (bool interlaced : {false, true})
          if (!trns || kind.trns) out.push_back({kind.type, depth, trns, interlaced});
  return out;
}

class PngMatchesReference : public testing::TestWithParam<Variant> {};

TEST_P(PngMatchesReference, SamePixelsAsLibpngSimplifiedReader) {
  const Variant v = GetParam();
  // Odd sizes leave partial bytes and empty Adam7 columns.
  PngPicture pic = RandomImage(13, 11, v.ColorType, v.BitDepth, 7u * v.ColorType + v.BitDepth);
  pic.Interlaced = v.Interlaced;
  // The palette tRNS has max(1, 2^depth / 2) entries: one at depth 1, 128 at depth 8. Their values
  // are 0, 37, 74, …, wrapping at 256 through the uint8_t cast.
  if (v.Trns && v.ColorType == kPngPalette) {
    // Fewer entries than the palette: the rest stay opaque.
    for (int i = 0; i < std::max(1, (1 << v.BitDepth) / 2); ++i) pic.TrnsAlpha.push_back(static_cast<std::uint8_t>(i * 37));
  } else if (v.Trns && v.ColorType == kPngRgb) {
    // Keying on the first pixel's own three samples makes at least pixel 0 transparent, so the
    // alpha path runs whatever the random data holds.
    pic.TrnsColor = std::array<std::uint16_t, 3>{pic.Samples[0], pic.Samples[1], pic.Samples[2]};
  } else if (v.Trns) {
    // The first pixel's gray value.
    const std::uint16_t first = pic.Samples[0] >> (8 - v.BitDepth);
    pic.TrnsColor = std::array<std::uint16_t, 3>{first, first, first};
  }
  const auto file = WritePng(pic);
  ASSERT_FALSE(file.empty());
  int refWidth = 0;
  int refHeight = 0;
  // ReferenceDecodeBGRA reports its width and height through the two outputs. Only the returned
  // size is checked: 13 × 11 pixels of four bytes.
  const auto reference = ReferenceDecodeBGRA(file, refWidth, refHeight);
  ASSERT_EQ(reference.size(), std::size_t(13 * 11 * 4));

  PngLoad load;
  load.Run(file);
  ASSERT_FALSE(load.Aborting);
  ASSERT_EQ(load.Bitmap.Width(), 13);
  ASSERT_EQ(load.Bitmap.Height(), 11);
  const bool oneBitGray = v.BitDepth == 1 && v.ColorType == kPngGray;
  EXPECT_EQ(load.Bitmap.PixelFormat(), oneBitGray ? image::ie1g : image::ie24RGB);
  EXPECT_EQ(load.Params.BitsPerSample, v.BitDepth);
  EXPECT_EQ(load.Params.PngInterlaced, v.Interlaced);

  // 1-bit images carry no alpha whatever tRNS says.
  const bool ownAlphaRules = v.BitDepth == 1 && v.Trns;
  if (v.BitDepth == 1) {
    EXPECT_FALSE(load.Bitmap.HasAlphaPlane());
  }
  const auto ours = AsBGRA(load.Bitmap);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // For 1-bit images with tRNS, the alpha bytes are skipped, because ours are all 255 for want
    // of an alpha plane. Only the colour channels must agree there.
    if (ownAlphaRules && i % 4 == 3) continue;
    ASSERT_EQ(ours[i], reference[i]) << "pixel " << i / 4 << " channel " << i % 4;
  }

  if (oneBitGray) {
    // The file's bits, unchanged.
    for (int y = 0; y < 11; ++y) EXPECT_EQ(std::memcmp(load.Bitmap.Scanline(y), &pic.Samples[y * 2], 1), 0);
  }
  if (v.ColorType == kPngPalette) {
    // The colour map keeps all 2^depth entries, stored blue, green, red, so each written palette
    // entry is compared reversed.
    ASSERT_EQ(load.Params.ColorMapCount, 1 << v.BitDepth);
    for (std::size_t i = 0; i < pic.Palette.size(); ++i)
      EXPECT_EQ(load.Params.ColorMap[i], (TRGB{pic.Palette[i][2], pic.Palette[i][1], pic.Palette[i][0]}));
  } else {
    // Images without a palette leave no colour map.
    EXPECT_EQ(load.Params.ColorMapCount, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, PngMatchesReference, testing::ValuesIn(AllVariants()), VariantName);

// ---- 16-bit images keep the high byte of each sample.

TEST(PngReader, SixteenBitImagesKeepHighBytes) {
  const struct {
    int colorType;
    int samples;
  } rows[] = {{kPngRgb, 3}, {kPngRgba, 4}, {kPngGray, 1}, {kPngGrayAlpha, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.colorType);
    PngPicture pic = RandomImage(5, 3, row.colorType, 16, 99);
    PngLoad load;
    load.Run(WritePng(pic));
    ASSERT_FALSE(load.Aborting);
    EXPECT_EQ(load.Bitmap.PixelFormat(), image::ie24RGB);
    EXPECT_EQ(load.Params.BitsPerSample, 16);
    EXPECT_EQ(load.Params.SamplesPerPixel, row.samples);
    // Alpha exists exactly when the sample count is even: gray-alpha (2) and RGBA (4).
    const bool alpha = row.samples % 2 == 0;
    EXPECT_EQ(load.Bitmap.HasAlphaPlane(), alpha);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        const std::uint8_t* s = &pic.Samples[(y * 5 + x) * row.samples * 2];
        // Samples are two bytes each, high byte first, so an RGB pixel reads R R G G B B: s[0],
        // s[2] and s[4] are the high bytes of red, green and blue. Gray types repeat the gray high
        // byte in all three channels.
        const TRGB expected = row.samples >= 3 ? TRGB{s[4], s[2], s[0]} : TRGB{s[0], s[0], s[0]};
        ASSERT_EQ(RgbAt(load.Bitmap, x, y), expected) << x << "," << y;
        if (alpha) {
          // Alpha is the last sample, whose high byte sits at (samples − 1) × 2: offset 6 for
          // RGBA, 2 for gray-alpha.
          ASSERT_EQ(load.Bitmap.AlphaPlane()->Scanline(y)[x], s[(row.samples - 1) * 2]);
        }
      }
  }
}

// ---- NativePixelFormat keeps gray and palette samples as they are.

TEST(PngReader, NativeGrayEightBits) {
  PngPicture pic = RandomImage(7, 4, kPngGray, 8, 5);
  pic.TrnsColor = std::array<std::uint16_t, 3>{pic.Samples[0], pic.Samples[0], pic.Samples[0]};
  PngLoad load;
  load.Params.NativePixelFormat = true;
  load.Run(WritePng(pic));
  ASSERT_FALSE(load.Aborting);
  // tRNS names the first pixel's gray, yet native 8-bit gray gets no alpha plane. Each row is the
  // file's seven samples byte for byte.
  ASSERT_EQ(load.Bitmap.PixelFormat(), image::ie8g);
  EXPECT_FALSE(load.Bitmap.HasAlphaPlane());
  for (int y = 0; y < 4; ++y) EXPECT_EQ(std::memcmp(load.Bitmap.Scanline(y), &pic.Samples[y * 7], 7), 0);
}

TEST(PngReader, NativeGraySixteenBitsIsLittleEndianInMemory) {
  PngPicture pic = RandomImage(6, 3, kPngGray, 16, 11);
  PngLoad load;
  load.Bitmap.SetLocation(image::ieInMemory);
  load.Params.NativePixelFormat = true;
  load.Run(WritePng(pic));
  ASSERT_FALSE(load.Aborting);
  ASSERT_EQ(load.Bitmap.PixelFormat(), image::ie16gray);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x) {
      const std::uint8_t* s = &pic.Samples[(y * 6 + x) * 2];
      const std::uint8_t* d = load.Bitmap.Scanline(y) + 2 * x;
      // With ieInMemory storage the format is ie16gray. Samples arrive big-endian from the file
      // and sit little-endian in the buffer, so d[0] holds the file's low byte s[1].
      ASSERT_EQ(d[0], s[1]);
      ASSERT_EQ(d[1], s[0]);
    }
}

TEST(PngReader, NativeGraySixteenBitsInDeviceStorageKeepsHighBytes) {
  PngPicture pic = RandomImage(6, 3, kPngGray, 16, 12);
  PngLoad load;
  load.Bitmap.SetLocation(image::ieTBitmap);
  load.Params.NativePixelFormat = true;
  load.Run(WritePng(pic));
  ASSERT_FALSE(load.Aborting);
  // With ieTBitmap storage the same 16-bit gray is narrowed to ie8g, keeping each sample's high
  // byte, the first of its two.
  ASSERT_EQ(load.Bitmap.PixelFormat(), image::ie8g);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x) ASSERT_EQ(load.Bitmap.Scanline(y)[x], pic.Samples[(y * 6 + x) * 2]);
}

TEST(PngReader, NativePaletteKeepsIndicesAndFillsThePalette) {
  PngPicture pic = RandomImage(9, 5, kPngPalette, 8, 21);
  pic.Palette.resize(200);
  // Reducing indices modulo 200 makes each one refer to a written palette entry. The buffer
  // palette still has 256 slots, and the tRNS values produce no alpha plane.
  for (auto& s : pic.Samples) s = static_cast<std::uint8_t>(s % 200);
  pic.TrnsAlpha = {0, 10, 20};
  PngLoad load;
  load.Params.NativePixelFormat = true;
  load.Run(WritePng(pic));
  ASSERT_FALSE(load.Aborting);
  ASSERT_EQ(load.Bitmap.PixelFormat(), image::ie8p);
  EXPECT_FALSE(load.Bitmap.HasAlphaPlane());
  ASSERT_EQ(load.Bitmap.PaletteCount(), 256);
  for (int i = 0; i < 200; ++i) {
    TRGB entry;
    load.Bitmap.GetPaletteEntry(i, entry);
    ASSERT_EQ(entry, (TRGB{pic.Palette[i][2], pic.Palette[i][1], pic.Palette[i][0]}));
  }
  for (int y = 0; y < 5; ++y) EXPECT_EQ(std::memcmp(load.Bitmap.Scanline(y), &pic.Samples[y * 9], 9), 0);
}

TEST(PngReader, NativeOnlyAppliesToEightAndSixteenBitGrayOrPalette) {
  // 4-bit palette, 4-bit gray and 8-bit RGB lie outside what NativePixelFormat keeps, so each
  // loads as ie24RGB.
  for (const auto& [type, depth] : {std::pair{kPngPalette, 4}, std::pair{kPngGray, 4}, std::pair{kPngRgb, 8}}) {
    PngLoad load;
    load.Params.NativePixelFormat = true;
    load.Run(WritePng(RandomImage(4, 4, type, depth, 3)));
    ASSERT_FALSE(load.Aborting);
    EXPECT_EQ(load.Bitmap.PixelFormat(), image::ie24RGB) << type << "/" << depth;
  }
}

// ---- Alpha and interlacing.

TEST(PngReader, RgbTrnsColourIsTransparentExactlyWhereItMatches) {
  PngPicture pic = RandomImage(4, 2, kPngRgb, 8, 0);
  const std::uint8_t key[3] = {10, 20, 30};
  const std::uint8_t nearKey[3] = {10, 20, 31};
  // Pixel 0 and pixel 5 (bytes 15–17, row 1, column 1) take the key colour. Pixel 1 differs from
  // it by one step of blue, so only exact matches may turn transparent.
  std::memcpy(&pic.Samples[0], key, 3);
  std::memcpy(&pic.Samples[3], nearKey, 3);
  std::memcpy(&pic.Samples[5 * 3], key, 3);
  pic.TrnsColor = std::array<std::uint16_t, 3>{10, 20, 30};
  PngLoad load;
  load.Run(WritePng(pic));
  ASSERT_FALSE(load.Aborting);
  ASSERT_TRUE(load.Bitmap.HasAlphaPlane());
  EXPECT_FALSE(load.Bitmap.AlphaPlane()->AlphaAllOpaque);
  for (int i = 0; i < 8; ++i) {
    // i / 4 is the row and i % 4 the column of the 4 × 2 picture.
    const bool transparent = i == 0 || i == 5;
    EXPECT_EQ(load.Bitmap.AlphaPlane()->Scanline(i / 4)[i % 4], transparent ? 0 : 255) << i;
  }
}

TEST(PngReader, InterlacedRgbaEqualsItsTwinAndReportsSevenPasses) {
  PngPicture pic = RandomImage(37, 29, kPngRgba, 8, 77);
  const auto plain = WritePng(pic);
  pic.Interlaced = true;
  const auto interlaced = WritePng(pic);
  PngLoad a;
  PngLoad b;
  a.Run(plain);
  b.Run(interlaced);
  ASSERT_FALSE(a.Aborting);
  ASSERT_FALSE(b.Aborting);
  EXPECT_EQ(AsBGRA(a.Bitmap), AsBGRA(b.Bitmap));
  // And both equal what was written.
  const auto ours = AsBGRA(a.Bitmap);
  // Blue, red and alpha of every pixel are compared with the written red-first samples.
  for (std::size_t p = 0; p < 37 * 29; ++p) {
    const std::uint8_t* s = &pic.Samples[p * 4];
    ASSERT_EQ(ours[p * 4 + 0], s[2]);
    ASSERT_EQ(ours[p * 4 + 2], s[0]);
    ASSERT_EQ(ours[p * 4 + 3], s[3]);
  }
  // Done counts rows read: 29 for the plain file, and 29 × 7 = 203 for Adam7, where the reader
  // steps through all 29 rows in each of the 7 passes. That makes each step 100 / 203 ≈ 0.49
  // percent.
  EXPECT_EQ(a.Progress.Done, 29);
  EXPECT_EQ(b.Progress.Done, 29 * 7);
  EXPECT_DOUBLE_EQ(b.Progress.StepPercent, 100.0 / (29 * 7));
  ASSERT_FALSE(b.Percents.empty());
  EXPECT_EQ(b.Percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(b.Percents.begin(), b.Percents.end()));
  // The first row of each pass always reports, so no pass goes unseen.
  EXPECT_GE(b.Percents.size(), 7u);
}

// ---- Parameters record.

TEST(PngReader, PhysGivesDpi) {
  const struct {
    std::uint32_t x, y, unit;
    int dpiX, dpiY;
  } rows[] = {
      {2835, 2835, 1, 72, 72},  // the common 72 DPI
      {3780, 5669, 1, 96, 144},
      {2835, 2835, 0, 96, 96},  // aspect ratio only
      {0, 0, 1, 96, 96},        // zero falls back to the default
      {2500, 7500, 1, 64, 190}, // exact halves go to the even neighbour
  };
  // pHYs gives pixels per unit. With unit 1, the metre, DPI is the value × 0.0254, rounded: 2835 →
  // 72.009 → 72, 5669 → 143.99 → 144. Exact halves go to even: 2500 → 63.5 → 64, 7500 → 190.5 →
  // 190.
  for (const auto& row : rows) {
    PngPicture pic = RandomImage(2, 2, kPngRgb, 8, 1);
    pic.Phys = std::array<std::uint32_t, 3>{row.x, row.y, row.unit};
    PngLoad load;
    // The preset 300 must not survive. Unit 0 and zero values give the default 96, not what was
    // there before.
    load.Params.SetDpiX(300);
    load.Run(WritePng(pic));
    ASSERT_FALSE(load.Aborting);
    EXPECT_EQ(load.Params.DpiX, row.dpiX) << row.x;
    EXPECT_EQ(load.Params.DpiY, row.dpiY) << row.y;
  }
}

TEST(PngReader, BackgroundFromBkgd) {
  const TRGB preset{1, 2, 3};
  const struct {
    const char* name;
    int colorType;
    int depth;
    std::optional<std::array<std::uint16_t, 3>> bkgd;
    TRGB expected;
  } rows[] = {
      {"rgb8", kPngRgb, 8, std::array<std::uint16_t, 3>{255, 0, 0}, TRGB{0, 0, 255}},
      {"rgb16 high bytes", kPngRgb, 16, std::array<std::uint16_t, 3>{0xFFFF, 0x8000, 0}, TRGB{0, 128, 255}},
      {"gray16", kPngGray, 16, std::array<std::uint16_t, 3>{0x12FF, 0, 0}, TRGB{0x12, 0x12, 0x12}},
      {"palette index", kPngPalette, 2, std::array<std::uint16_t, 3>{2, 0, 0}, TRGB{}},
      {"gray4 white stays white", kPngGray, 4, std::array<std::uint16_t, 3>{15, 0, 0}, TRGB{255, 255, 255}},
      {"no bKGD keeps the preset", kPngRgb, 8, std::nullopt, preset},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PngPicture pic = RandomImage(3, 3, row.colorType, row.depth, 4);
    pic.Background = row.bkgd;
    // PngBackground is blue, green, red, so bKGD red 255 becomes {0, 0, 255}. 16-bit values keep
    // their high byte (0x8000 → 128, 0x12FF → 0x12), and 4-bit gray 15 is scaled up to 255.
    TRGB expected = row.expected;
    // A palette bKGD is an index, so the expectation is palette entry 2, reversed.
    if (row.colorType == kPngPalette) expected = TRGB{pic.Palette[2][2], pic.Palette[2][1], pic.Palette[2][0]};
    PngLoad load;
    // The preset is what must remain when the file has no bKGD.
    load.Params.PngBackground = preset;
    load.Run(WritePng(pic));
    ASSERT_FALSE(load.Aborting);
    EXPECT_EQ(load.Params.PngBackground, expected);
  }
}

TEST(PngReader, TextsBeforeTheImageDataOnly) {
  PngPicture pic = RandomImage(3, 3, kPngRgb, 8, 2);
  pic.TextsBeforeImage = {{"Title", "Harbour at dusk", false}, {"Comment", std::string(300, 'z'), true}};
  pic.TextsAfterImage = {{"Author", "late", false}};
  PngLoad load;
  // Texts after the image data are not collected. Keys left from before the read are replaced, not
  // appended to.
  load.Params.PngTextKeys = {"stale"};
  load.Run(WritePng(pic));
  ASSERT_FALSE(load.Aborting);
  EXPECT_EQ(load.Params.PngTextKeys, (std::vector<std::string>{"Title", "Comment"}));
  EXPECT_EQ(load.Params.PngTextValues, (std::vector<std::string>{"Harbour at dusk", std::string(300, 'z')}));
}

TEST(PngReader, PreviewFillsTheRecordAndLeavesTheBuffer) {
  PngPicture pic = RandomImage(6, 4, kPngPalette, 4, 8);
  pic.TextsBeforeImage = {{"Key", "value", false}};
  pic.Interlaced = true;
  PngLoad load;
  // The buffer starts as 2 × 2 gray filled with 77, so any pixel a preview wrote would show. The
  // record still gets the whole header, including 16 colour map entries for a 4-bit palette and
  // the text read before the image data.
  load.Bitmap.Allocate(2, 2, image::ie8g);
  load.Bitmap.Fill(77);
  load.Run(WritePng(pic), /*preview=*/true);
  ASSERT_FALSE(load.Aborting);
  EXPECT_EQ(load.Params.Width, 6);
  EXPECT_EQ(load.Params.Height, 4);
  EXPECT_EQ(load.Params.SourceWidth, 6);
  EXPECT_EQ(load.Params.BitsPerSample, 4);
  EXPECT_EQ(load.Params.SamplesPerPixel, 1);
  EXPECT_EQ(load.Params.ImageCount, 1);
  EXPECT_EQ(load.Params.ColorMapCount, 16);
  EXPECT_TRUE(load.Params.PngInterlaced);
  EXPECT_EQ(load.Params.PngTextKeys, std::vector<std::string>{"Key"});
  EXPECT_EQ(load.Bitmap.Width(), 2);
  EXPECT_EQ(load.Bitmap.PixelFormat(), image::ie8g);
  EXPECT_EQ(load.Bitmap.Scanline(1)[1], 77);
  EXPECT_FALSE(load.Bitmap.HasAlphaPlane());
}

TEST(PngReader, ReadsFromTheStreamsCurrentPosition) {
  PngPicture pic = RandomImage(3, 2, kPngRgb, 8, 6);
  std::vector<std::uint8_t> file(10, 0xEE);
  const auto png = WritePng(pic);
  file.insert(file.end(), png.begin(), png.end());
  io::TIEMemoryStream stream{std::span<const std::uint8_t>(file)};
  stream.SetPosition(10);
  PngLoad load;
  load.Run(stream);
  ASSERT_FALSE(load.Aborting);
  // Ten filler bytes precede the PNG. Pixel (2, 1) is pixel 5, whose samples are bytes 15–17, red
  // first, hence reversed in the TRGB.
  EXPECT_EQ(RgbAt(load.Bitmap, 2, 1), (TRGB{pic.Samples[17], pic.Samples[16], pic.Samples[15]}));
}

// ---- Bad files.

TEST(PngReader, FileCutInsideImageDataKeepsItsFirstRows) {
  // Noise does not compress, so half the file is about half the rows. libpng
  // asks for whole IDAT chunks, so the image data is split the way encoders
  // split large images.
  PngPicture pic = RandomImage(32, 32, kPngRgb, 8, 42);
  pic.IdatChunkSize = 256;
  auto file = WritePng(pic);
  file.resize(file.size() / 2);
  PngLoad load;
  load.Run(file);
  EXPECT_TRUE(load.Aborting);
  // The buffer keeps the full 32 rows even though the data stops partway.
  ASSERT_EQ(load.Bitmap.Height(), 32);
  // Rows of 32 RGB pixels are 96 bytes. Only the first 8 rows, well inside the half that remains,
  // are required to match.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 32; ++x) {
      const std::uint8_t* s = &pic.Samples[(y * 32 + x) * 3];
      ASSERT_EQ(RgbAt(load.Bitmap, x, y), (TRGB{s[2], s[1], s[0]})) << x << "," << y;
    }
}

// Changes IHDR bytes (offset from the start of its data) and mends the chunk's
// CRC, so that the change itself is what the reader meets.
std::vector<std::uint8_t> PatchIhdr(std::vector<std::uint8_t> file, std::size_t at,
                                    std::initializer_list<std::uint8_t> bytes) {
  // After the 8-byte signature come IHDR's length (8–11), type (12–15), 13 data bytes (16–28) and
  // CRC (29–32). The offset at counts into the data: 0 is width, 4 height, 8 bit depth, 9 colour
  // type.
  constexpr std::size_t kIhdrType = 12;
  constexpr std::size_t kIhdrData = 16;
  constexpr std::size_t kIhdrCrc = 29;
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(kIhdrData + at));
  // The CRC covers type and data, 4 + 13 = 17 bytes, and is written back big-endian.
  const uLong crc = crc32(0, file.data() + kIhdrType, 17);
  for (int k = 0; k < 4; ++k) file[kIhdrCrc + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
  return file;
}

TEST(PngReader, BrokenFilesSetAborting) {
  const auto good = WritePng(RandomImage(8, 8, kPngRgba, 8, 9));
  // A million by a million pixels (libpng's own limit) in a file of a few bytes.
  const auto huge = PatchIhdr(WritePng(RandomImage(1, 1, kPngRgb, 8, 9)), 0, {0, 0x0F, 0x42, 0x40, 0, 0x0F, 0x42, 0x40});
  auto badCrc = good;
  // Flipping one bit of IHDR's stored CRC leaves the header values intact, so only the checksum
  // can reject the file.
  badCrc[29] ^= 1;

  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } rows[] = {
      {"empty", {}},
      {"signature only", std::vector<std::uint8_t>(good.begin(), good.begin() + 8)},
      {"not a PNG", std::vector<std::uint8_t>(64, 'x')},
      {"IHDR CRC wrong", badCrc},
      {"bit depth 3", PatchIhdr(good, 8, {3})},
      {"colour type 7", PatchIhdr(good, 9, {7})},
      {"zero width", PatchIhdr(good, 0, {0, 0, 0, 0})},
      {"palette without PLTE", PatchIhdr(good, 9, {3})},
      {"cut before IEND", std::vector<std::uint8_t>(good.begin(), good.end() - 12)},
      {"huge IHDR, tiny file", huge},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PngLoad load;
    // Every read starts with a 3 × 3 buffer in place.
    load.Bitmap.Allocate(3, 3, image::ie24RGB);
    load.Run(row.bytes);
    EXPECT_TRUE(load.Aborting);
  }
  // The huge image was refused before any allocation for it.
  PngLoad load;
  load.Bitmap.Allocate(3, 3, image::ie24RGB);
  load.Run(huge);
  // Width 1,000,000 in Params shows the header was read, and the buffer's unchanged width of 3
  // shows nothing was allocated for the image.
  EXPECT_EQ(load.Params.Width, 1000000);
  EXPECT_EQ(load.Bitmap.Width(), 3);
}

// A stream whose reads fail with an exception after some bytes.
class FailingStream final : public io::TIEStream {
 public:
  FailingStream(std::vector<std::uint8_t> bytes, std::int64_t failAt) : inner_(std::move(bytes)), failAt_(failAt) {}
  std::int64_t Read(void* buffer, std::int64_t count) override {
    // A read that would end past failAt throws before copying anything. Reads that fit are served
    // by the inner memory stream.
    if (inner_.Position() + count > failAt_) throw std::runtime_error("device gone");
    return inner_.Read(buffer, count);
  }
  std::int64_t Seek(std::int64_t offset, io::TSeekOrigin origin) override { return inner_.Seek(offset, origin); }

 private:
  io::TIEMemoryStream inner_;
  std::int64_t failAt_;
};

TEST(PngReader, StreamExceptionReachesTheCallerThroughLibpng) {
  auto file = WritePng(RandomImage(16, 16, kPngRgb, 8, 13));
  // The failure point is half the file, so the header reads cleanly and the image data does not.
  FailingStream stream(file, static_cast<std::int64_t>(file.size()) / 2);
  PngLoad load;
  // The exception escapes PNGReadStream rather than being swallowed, and Aborting is still set on
  // the way out.
  EXPECT_THROW(load.Run(stream), std::runtime_error);
  EXPECT_TRUE(load.Aborting);
}

TEST(PngProbe, RecognisesTheSignatureAndKeepsThePosition) {
  const auto png = WritePng(RandomImage(1, 1, kPngGray, 8, 1));
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool expected;
  } rows[] = {
      {"png", png, true},
      {"bmp", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"three bytes", {kPngSignature, kPngSignature + 3}, false},
      {"the probe's four bytes", {kPngSignature, kPngSignature + kPngProbeSignatureBytes}, true},
      {"empty", {}, false},
  };
  for (const auto& row : rows) {
    io::TIEMemoryStream stream{std::span<const std::uint8_t>(row.bytes)};
    // The first kPngProbeSignatureBytes signature bytes are enough for a match and three are not.
    // Every probe leaves the position at 0.
    EXPECT_EQ(IsPNGStream(stream), row.expected) << row.name;
    EXPECT_EQ(stream.Position(), 0) << row.name;
  }
}

}  // namespace
}  // namespace tintavo::formats
