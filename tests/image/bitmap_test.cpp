/*
 * Exercises TIEBitmap, the pixel buffer, across several areas. These cover its per-format tables
 * and padded row length, allocation (refusing bad sizes, keeping pixels when nothing changes,
 * storing rows bottom-up) and the per-format pixel setters and Fill. They also cover the separate
 * alpha plane, which is created on demand, loaded from a TIEMask and blended away by
 * DropAlphaPlane, as well as resizing and Assign. Most tests call UseMemory before Allocate, and
 * several repeat for both the ieInMemory and ieTBitmap locations. The AlphaAllOpaque flag is set
 * by hand and then checked after writes, since setters and Fill update it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/mask.h"
#include "tests/image/image_test_support.h"

namespace tintavo::image {
namespace {

using testing::PixelBytes;
using testing::UseMemory;

// At width 5, the row length is the pixel bits times 5, rounded up to whole 4-byte units. For
// example, ie24RGB gives 120 bits = 15 bytes → 16, ieRGB48 gives 30 → 32, and ie1g gives 5 bits →
// 4. Only ie8p reports a 256-entry palette.
TEST(BitmapFormat, TablesAndRowLengthPerFormat) {
  struct Row {
    TIEPixelKind format;
    int bits;
    int channels;
    int rowBytesWidth5;  // width 5, rows padded to 4 bytes
  };
  const Row rows[] = {
      {ie1g, 1, 1, 4},      {ie8p, 8, 1, 8},      {ie8g, 8, 1, 8},       {ie16gray, 16, 1, 12},
      {ie24RGB, 24, 3, 16}, {ie32f, 32, 1, 20},   {ieCMYK, 32, 4, 20},   {ieRGB48, 48, 3, 32},
      {ieCIELab, 24, 3, 16}, {ie32BGRX, 32, 4, 20},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.format));
    TIEBitmap b;
    UseMemory(b);
    ASSERT_TRUE(b.Allocate(5, 2, r.format));
    EXPECT_EQ(b.PixelFormat(), r.format);
    EXPECT_EQ(b.BitCount(), r.bits);
    EXPECT_EQ(b.ChannelCount(), r.channels);
    EXPECT_EQ(b.RowBytes(), r.rowBytesWidth5);
    EXPECT_EQ(b.PaletteCount(), r.format == ie8p ? 256 : 0);
  }
}

// The row length is width × bits rounded up to a multiple of the alignment in bits, then converted
// to bytes. For example, 7 ieCIELab pixels at alignment 8 give 168 bits = 21 bytes, and a single
// ie8g pixel at alignment 16 gives 2 bytes.
TEST(BitmapFormat, RowAlignment) {
  struct Row {
    int width;
    TIEPixelKind format;
    int align;
    int rowBytes;
  };
  const Row rows[] = {
      {9, ie1g, 32, 4},       // 9 bits round up to one 32-bit unit
      {33, ie1g, 32, 8},      // 33 bits need two units
      {4, ie24RGB, 32, 12},   // already a multiple of 4
      {5, ie24RGB, 8, 15},    // byte alignment: no padding
      {5, ie24RGB, 16, 16},   // 120 bits → 8 words of 16 bits
      {1, ie8g, 16, 2},
      {7, ieCIELab, 8, 21},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.width) + " px, align " + std::to_string(r.align));
    TIEBitmap b;
    UseMemory(b);
    // The alignment must be set before Allocate, which is where the row length is worked out.
    b.SetRowAlign(r.align);
    ASSERT_TRUE(b.Allocate(r.width, 3, r.format));
    EXPECT_EQ(b.RowBytes(), r.rowBytes);
  }
}

// Every refusal starts from a valid 6×5 image that has an alpha plane. A failed Allocate must
// therefore also free the previous image and its plane, leaving an empty buffer. The widest row is
// 2147483647 pixels of ie48 at 6 bytes each, which cannot be held in an int.
TEST(BitmapAllocate, RefusedSizesLeaveAnEmptyBuffer) {
  struct Row {
    const char* name;
    int width;
    int height;
    TIEPixelKind format;
  };
  const Row rows[] = {
      {"width 0", 0, 4, ie24RGB},
      {"height 0", 4, 0, ie24RGB},
      {"negative width", -3, 4, ie8g},
      {"empty format", 4, 4, ieEmpty},
      {"unknown format code", 4, 4, static_cast<TIEPixelKind>(11)},
      {"row longer than an int", 2147483647, 1, ieRGB48},
  };
  for (TIELocation location : {ieInMemory, ieTBitmap}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (location == ieTBitmap ? " (device)" : " (memory)"));
      TIEBitmap b;
      UseMemory(b);
      b.SetLocation(location);
      ASSERT_TRUE(b.Allocate(6, 5, ie24RGB));
      // Calling AlphaPlane creates the plane, so the later HasAlphaPlane check shows the refusal
      // removed it.
      b.AlphaPlane();
      EXPECT_FALSE(b.Allocate(r.width, r.height, r.format));
      EXPECT_EQ(b.Width(), 0);
      EXPECT_EQ(b.Height(), 0);
      EXPECT_TRUE(b.IsEmpty());
      EXPECT_FALSE(b.HasAlphaPlane());
      EXPECT_FALSE(b.ReallocNeeded);
    }
  }
}

// Reallocating with the same size and format must keep the same row pointer and the stored pixel.
// TRGB lists blue first while MakeColor takes red first, so TRGB{1,2,3} reads back as
// MakeColor(3,2,1).
TEST(BitmapAllocate, SameSizeAndFormatKeepsThePixels) {
  for (TIELocation location : {ieInMemory, ieTBitmap}) {
    SCOPED_TRACE(int(location));
    TIEBitmap b;
    UseMemory(b);
    b.SetLocation(location);
    ASSERT_TRUE(b.Allocate(7, 3, ie24RGB));
    b.SetPixelRGB(6, 2, TRGB{1, 2, 3});
    std::uint8_t* row = b.Scanline(2);
    ASSERT_TRUE(b.Allocate(7, 3, ie24RGB));
    EXPECT_EQ(b.Scanline(2), row);
    EXPECT_EQ(b.GetPixelColor(6, 2), MakeColor(3, 2, 1));

    // A different format is a new image: the alpha channel goes with the old one.
    b.AlphaPlane();
    ASSERT_TRUE(b.Allocate(7, 3, ie8g));
    EXPECT_FALSE(b.HasAlphaPlane());
    EXPECT_EQ(b.PixelFormat(), ie8g);
  }
}

// Each row lies RowBytes below the previous one, so the last row has the lowest address. That last
// row, and so the block's start, is expected on a 64-byte boundary.
TEST(BitmapAllocate, SingleBlockStoresRowsBottomUpOnAnAlignedBase) {
  TIEBitmap b;
  UseMemory(b);
  ASSERT_TRUE(b.Allocate(5, 4, ie24RGB));
  ASSERT_FALSE(b.IsChunked());
  for (int y = 1; y < 4; ++y) EXPECT_EQ(b.Scanline(y), b.Scanline(y - 1) - b.RowBytes());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.Scanline(3)) % 64, 0u);
}

// Pixel x lives in byte x / 8 under mask 0x80 >> (x % 8). For example, x = 17 gives byte 2 and
// 0x80 >> 1 = 0x40. A set bit reads back as white.
TEST(BitmapPixels, OneBitPixelsAreMostSignificantBitFirst) {
  struct Row {
    int x;
    int byte;
    std::uint8_t mask;
  };
  const Row rows[] = {{0, 0, 0x80}, {7, 0, 0x01}, {8, 1, 0x80}, {9, 1, 0x40}, {17, 2, 0x40}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.x);
    TIEBitmap b;
    UseMemory(b);
    ASSERT_TRUE(b.Allocate(20, 1, ie1g));
    b.Fill(0);
    b.SetPixelBit(r.x, 0, true);
    const std::uint8_t* row = b.Scanline(0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(row[i], i == r.byte ? r.mask : 0) << "byte " << i;
    EXPECT_EQ(b.GetPixelColor(r.x, 0), 0xFFFFFFu);
    // A neighbouring pixel must stay black: pixel 1 when x is 0, pixel 0 otherwise.
    EXPECT_EQ(b.GetPixelColor(r.x == 0 ? 1 : 0, 0), 0u);
  }
}

// The flag starts true. Writing the format's maximum leaves it true, while any lower value clears
// it, even when only one channel is below the maximum, as in the rgb48 row.
TEST(BitmapPixels, SettersBelowTheMaximumClearAllOpaque) {
  struct Row {
    const char* name;
    TIEPixelKind format;
    std::function<void(TIEBitmap&)> setFull;
    std::function<void(TIEBitmap&)> setLess;
  };
  const Row rows[] = {
      {"bit", ie1g, [](TIEBitmap& b) { b.SetPixelBit(1, 1, true); },
       [](TIEBitmap& b) { b.SetPixelBit(1, 1, false); }},
      {"byte", ie8g, [](TIEBitmap& b) { b.SetPixelByte(1, 1, 255); },
       [](TIEBitmap& b) { b.SetPixelByte(1, 1, 254); }},
      {"word", ie16gray, [](TIEBitmap& b) { b.SetPixelWord(1, 1, 65535); },
       [](TIEBitmap& b) { b.SetPixelWord(1, 1, 65534); }},
      {"rgb", ie24RGB, [](TIEBitmap& b) { b.SetPixelRGB(1, 1, TRGB{255, 255, 255}); },
       [](TIEBitmap& b) { b.SetPixelRGB(1, 1, TRGB{255, 254, 255}); }},
      {"float", ie32f, [](TIEBitmap& b) { b.SetPixelFloat(1, 1, 1.0f); },
       [](TIEBitmap& b) { b.SetPixelFloat(1, 1, 0.999f); }},
      {"rgb48", ieRGB48, [](TIEBitmap& b) { b.SetPixelRGB48(1, 1, 65535, 65535, 65535); },
       [](TIEBitmap& b) { b.SetPixelRGB48(1, 1, 65535, 65535, 65534); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TIEBitmap b;
    UseMemory(b);
    ASSERT_TRUE(b.Allocate(3, 3, r.format));
    b.AlphaAllOpaque = true;
    r.setFull(b);
    EXPECT_TRUE(b.AlphaAllOpaque);
    r.setLess(b);
    EXPECT_FALSE(b.AlphaAllOpaque);
  }
}

TEST(BitmapFill, EveryFormat) {
  // The CMYK row states the plain formula, which applies with colour management off.
  testing::SettingsGuard guard;
  GlobalSettings().ColorManagementCMYK = false;
  struct Row {
    const char* name;
    TIEPixelKind format;
    double value;
    std::vector<std::uint8_t> pixel;  // the bytes of one pixel (ie1g: of one row byte)
    bool allOpaque;
  };
  // The expected float bytes are copied from real floats, so they follow the host's byte order and
  // need no hard-coded layout.
  const float quarter = 0.25f;
  const float one = 1.0f;
  std::uint8_t quarterBytes[4], oneBytes[4];
  std::memcpy(quarterBytes, &quarter, 4);
  std::memcpy(oneBytes, &one, 4);
  const Row rows[] = {
      {"1-bit on", ie1g, 1, {0xFF}, true},
      {"1-bit any non-zero", ie1g, 0.5 + 2, {0xFF}, true},
      {"1-bit off", ie1g, 0, {0x00}, false},
      {"gray full", ie8g, 255, {255}, true},
      {"gray truncates", ie8g, 37.9, {37}, false},
      {"palette index", ie8p, 7, {7}, false},
      {"word full", ie16gray, 65535, {0xFF, 0xFF}, true},
      {"word little-endian", ie16gray, 0x1234, {0x34, 0x12}, false},
      // A colour value is 0x00BBGGRR; the pixel is stored blue, green, red.
      {"colour", ie24RGB, 0x00336699, {0x33, 0x66, 0x99}, false},
      {"white", ie24RGB, 0x00FFFFFF, {0xFF, 0xFF, 0xFF}, true},
      {"float one", ie32f, 1.0, {oneBytes[0], oneBytes[1], oneBytes[2], oneBytes[3]}, true},
      {"float keeps the fraction", ie32f, 0.25,
       {quarterBytes[0], quarterBytes[1], quarterBytes[2], quarterBytes[3]}, false},
      // R 200, G 100, B 50: K′ = max = 200, C′ = 200·255/200 = 255,
      // M′ = 100·255/200 = 127.5 → 128, Y′ = 50·255/200 = 63.75 → 64.
      {"cmyk", ieCMYK, double(MakeColor(200, 100, 50)), {255, 128, 64, 200}, false},
      {"rgb48 repeats each byte", ieRGB48, double(MakeColor(0x12, 0x34, 0x56)),
       {0x12, 0x12, 0x34, 0x34, 0x56, 0x56}, false},
      // White is L 100 (byte 255), a 0, b 0.
      {"lab white", ieCIELab, 0x00FFFFFF, {255, 0, 0}, false},
      {"bgrx", ie32BGRX, 0x00336699, {0x33, 0x66, 0x99, 0xFF}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TIEBitmap b;
    UseMemory(b);
    ASSERT_TRUE(b.Allocate(9, 3, r.format));
    // The flag starts opposite to the expected result, so the check shows that Fill can both set
    // and clear it.
    b.AlphaAllOpaque = !r.allOpaque;
    b.Fill(r.value);
    const int pixelBytes = static_cast<int>(r.pixel.size());
    // Every stored unit of each row is compared. For ie1g that means the two bytes holding the 9
    // pixels; for the other formats it means the 9 pixels.
    const int units = r.format == ie1g ? 2 : 9;  // 9 one-bit pixels fill two bytes
    for (int y = 0; y < 3; ++y) {
      const std::uint8_t* row = b.Scanline(y);
      for (int u = 0; u < units; ++u)
        EXPECT_EQ(std::vector<std::uint8_t>(row + u * pixelBytes, row + (u + 1) * pixelBytes), r.pixel)
            << "row " << y << " pixel " << u;
    }
    // The flag is checked only for these formats. The test makes no claim about it for CMYK,
    // RGB48, Lab or BGRX.
    if (r.format == ie1g || r.format == ie8p || r.format == ie8g || r.format == ie16gray ||
        r.format == ie24RGB || r.format == ie32f) {
      EXPECT_EQ(b.AlphaAllOpaque, r.allOpaque);
    }
  }
}

// There are no expectations here; the conversions of huge, infinite and NaN values must simply run
// without faulting. The second Allocate switches the format to ie24RGB.
TEST(BitmapFill, ValuesBeyondAnyIntegerDoNotOverflow) {
  for (double v : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(v);
    TIEBitmap b;
    UseMemory(b);
    ASSERT_TRUE(b.Allocate(2, 2, ie8g));
    b.Fill(v);
    ASSERT_TRUE(b.Allocate(2, 2, ie24RGB));
    b.Fill(v);
  }
}

TEST(BitmapAlpha, FreshPlaneIsOpaqueGrayAndChangesNothingElse) {
  for (TIELocation location : {ieInMemory, ieTBitmap}) {
    SCOPED_TRACE(int(location));
    TIEBitmap b;
    UseMemory(b);
    b.SetLocation(location);
    ASSERT_TRUE(b.Allocate(6, 4, ie24RGB));
    b.Fill(double(MakeColor(10, 20, 30)));
    // The flag is cleared before the plane is made, to show that creating the plane does not reset
    // it.
    b.AlphaAllOpaque = false;
    const auto before = PixelBytes(b);

    TIEBitmap* alpha = b.AlphaPlane();
    ASSERT_NE(alpha, nullptr);
    EXPECT_TRUE(b.HasAlphaPlane());
    EXPECT_EQ(alpha->Width(), 6);
    EXPECT_EQ(alpha->Height(), 4);
    EXPECT_EQ(alpha->PixelFormat(), ie8g);
    EXPECT_TRUE(alpha->IsAlphaPlane());
    EXPECT_EQ(alpha->Location(), ieInMemory);
    // A fresh plane is 6 × 4 ie8g pixels. All 24 bytes must be 255, and it lives in memory
    // whatever the owner's location is.
    EXPECT_EQ(PixelBytes(*alpha), std::vector<std::uint8_t>(24, 255));

    EXPECT_EQ(PixelBytes(b), before);
    EXPECT_FALSE(b.AlphaAllOpaque);
    EXPECT_EQ(b.Location(), location);
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_EQ(b.AlphaPlane(), alpha);            // created once
    EXPECT_EQ(alpha->AlphaPlane(), nullptr);     // an alpha channel has none of its own
  }
}

// Here there is no Allocate at all. AlphaPlane must still return an object, and Fill on that empty
// plane must not fail.
TEST(BitmapAlpha, EmptyBufferStillGetsAPlaneObject) {
  TIEBitmap b;
  TIEBitmap* alpha = b.AlphaPlane();
  ASSERT_NE(alpha, nullptr);
  EXPECT_TRUE(alpha->IsEmpty());
  alpha->Fill(255);
}

// A 1-bit mask becomes an ie1g plane with the same most-significant-bit-first layout. In the merge
// onto black, 200 × 255 / 256 = 199.2 → 199 and 100 × 255 / 256 = 99.6 → 99.
TEST(BitmapAlpha, OneBitMaskBecomesOneBitPlaneWhoseSetBitsAreOpaque) {
  TIEBitmap b;
  UseMemory(b);
  ASSERT_TRUE(b.Allocate(10, 2, ie24RGB));
  b.Fill(double(MakeColor(200, 100, 0)));

  TIEMask mask;
  ASSERT_TRUE(mask.Allocate(10, 2, 1));
  mask.SetPixel(9, 0, 1);  // x = 9: bit 0x40 of byte 1
  mask.SetPixel(0, 1, 1);
  mask.AllOpaque = false;
  b.LoadAlphaFromMask(&mask);

  TIEBitmap* alpha = b.AlphaPlane();
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->PixelFormat(), ie1g);
  EXPECT_EQ(alpha->Width(), 10);
  EXPECT_EQ(alpha->Scanline(0)[0], 0x00);
  EXPECT_EQ(alpha->Scanline(0)[1], 0x40);
  EXPECT_EQ(alpha->Scanline(1)[0], 0x80);
  EXPECT_FALSE(b.AlphaAllOpaque);

  // Merging on black: set bits keep the colour (×255/256, floored), clear bits
  // become the background.
  b.DropAlphaPlane(true, 0);
  EXPECT_FALSE(b.HasAlphaPlane());
  EXPECT_EQ(b.GetPixelColor(9, 0), MakeColor(199, 99, 0));
  EXPECT_EQ(b.GetPixelColor(0, 1), MakeColor(199, 99, 0));
  EXPECT_EQ(b.GetPixelColor(8, 0), MakeColor(0, 0, 0));
  EXPECT_EQ(b.GetPixelColor(1, 1), MakeColor(0, 0, 0));
}

TEST(BitmapAlpha, LoadFromMaskCases) {
  struct Row {
    const char* name;
    std::function<bool(TIEMask&)> make;  // false: no mask at all
    TIEPixelKind alphaFormat;            // ieEmpty: the plane stays as it was
    std::vector<std::uint8_t> alphaBytes;
    bool allOpaque;
  };
  // Passing no mask gives a fully opaque ie8g plane but leaves the flag false. A mask whose Depth
  // is 4, or whose Height no longer matches its data, creates no plane at all.
  const Row rows[] = {
      {"no mask: everything opaque", [](TIEMask&) { return false; }, ie8g, std::vector<std::uint8_t>(6, 255),
       false},
      {"8-bit mask copied", [](TIEMask& m) {
         m.Allocate(3, 2, 8);
         m.SetPixel(0, 0, 10), m.SetPixel(1, 0, 20), m.SetPixel(2, 0, 30);
         m.SetPixel(0, 1, 40), m.SetPixel(1, 1, 255), m.SetPixel(2, 1, 60);
         return true;
       },
       ie8g, {10, 20, 30, 40, 255, 60}, false},
      {"all-opaque flag carried", [](TIEMask& m) {
         m.Allocate(3, 2, 8);
         m.Fill(255);
         m.CheckAllOpaque();
         return true;
       },
       ie8g, std::vector<std::uint8_t>(6, 255), true},
      {"odd depth ignored", [](TIEMask& m) {
         m.Allocate(3, 2, 8);
         m.Depth = 4;
         return true;
       },
       ieEmpty, {}, false},
      {"fields no longer match the plane", [](TIEMask& m) {
         m.Allocate(3, 2, 8);
         m.Height = 2000;
         return true;
       },
       ieEmpty, {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TIEBitmap b;
    UseMemory(b);
    ASSERT_TRUE(b.Allocate(3, 2, ie24RGB));
    TIEMask mask;
    // When make returns false, a null pointer is passed instead of the empty mask.
    b.LoadAlphaFromMask(r.make(mask) ? &mask : nullptr);
    if (r.alphaFormat == ieEmpty) {
      EXPECT_FALSE(b.HasAlphaPlane());
      continue;
    }
    ASSERT_TRUE(b.HasAlphaPlane());
    EXPECT_EQ(b.AlphaPlane()->PixelFormat(), r.alphaFormat);
    EXPECT_EQ(PixelBytes(*b.AlphaPlane()), r.alphaBytes);
    EXPECT_EQ(b.AlphaAllOpaque, r.allOpaque);
  }
}

TEST(BitmapAlpha, DropWithMergeBlendsTowardTheBackground) {
  // Each channel c becomes bg + floor((c − bg) × alpha ÷ 256).
  struct Row {
    int c;
    int bg;
    int alpha;
    int expected;
  };
  const Row rows[] = {
      {200, 0, 128, 100},   // 200·128/256 = 100
      {0, 255, 128, 127},   // 255 + floor(−127.5) = 127
      {0, 255, 255, 0},     // 255 + floor(−254.0039) = 0
      {255, 0, 255, 254},   // floor(254.0039) = 254
      {90, 10, 0, 10},      // transparent: the background
      {10, 10, 77, 10},     // equal to the background: unchanged
      {1, 2, 1, 1},         // 2 + floor(−1/256) = 1, not 2
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.c) + " on " + std::to_string(r.bg) + " at " + std::to_string(r.alpha));
    TIEBitmap b;
    UseMemory(b);
    ASSERT_TRUE(b.Allocate(1, 1, ie24RGB));
    // Blue carries c, green and red carry other values to show channels stay apart.
    b.SetPixelRGB(0, 0, TRGB{static_cast<std::uint8_t>(r.c), 0, 255});
    b.AlphaPlane()->SetPixelByte(0, 0, static_cast<std::uint8_t>(r.alpha));
    // MakeColor takes red first, so the background value lands in blue, the channel that carries
    // c.
    const TColor background = MakeColor(0, 0, static_cast<std::uint8_t>(r.bg));  // blue is bits 16-23
    b.DropAlphaPlane(true, background);
    EXPECT_FALSE(b.HasAlphaPlane());
    const std::uint8_t* p = b.Scanline(0);
    EXPECT_EQ(p[0], r.expected);
    EXPECT_EQ(p[1], 0);                               // green: c = bg = 0
    // Red is 255 over a background of 0, so it becomes floor(255 × alpha / 256). For alpha 128
    // that is 127.
    EXPECT_EQ(p[2], 0 + (255 * r.alpha) / 256);       // red: c 255 on bg 0
  }
}

TEST(BitmapAlpha, DropWithoutMergeOrOutsideColourOnlyFreesThePlane) {
  // Merging is skipped in two ways: with merge off on an RGB image, and with merge on for ie8g,
  // which holds no colour to blend. Either way only the plane goes, and the pixels stay as they
  // were.
  for (auto [format, merge] : {std::pair{ie24RGB, false}, std::pair{ie8g, true}}) {
    TIEBitmap b;
    UseMemory(b);
    ASSERT_TRUE(b.Allocate(2, 2, format));
    b.Fill(90);
    b.AlphaPlane()->Fill(0);
    const auto before = PixelBytes(b);
    b.DropAlphaPlane(merge, 0x00FFFFFF);
    EXPECT_FALSE(b.HasAlphaPlane());
    EXPECT_EQ(PixelBytes(b), before);
  }
  TIEBitmap owner;
  UseMemory(owner);
  ASSERT_TRUE(owner.Allocate(2, 2, ie24RGB));
  TIEBitmap* alpha = owner.AlphaPlane();
  // Calling the drop on the plane itself must not touch its owner, which keeps its plane.
  alpha->DropAlphaPlane(true, 0);  // an alpha channel has nothing to drop
  EXPECT_TRUE(owner.HasAlphaPlane());
}

// The colour a pixel whose bytes are all zero has in each format.
TColor ZeroColour(TIEBitmap& b) { return b.PixelFormat() == ie8p ? RGBToColor(b.Palette()[0]) : 0; }

// Each pixel gets v = 1 + x + 4y, from 1 to 12. ie1g stores v % 3 != 0, and ie16gray stores v ×
// 4000, at most 48000. The alpha plane gets 100 plus the same index. After the width and then the
// height change, the overlap x < 4, y < 3 keeps its colour and alpha. New pixels are zero bytes,
// which for ie8p means palette entry 0's colour, hence ZeroColour.
TEST(BitmapResize, KeepsTheOverlapAndResizesTheAlphaAlike) {
  struct Row {
    TIEPixelKind format;
    int newWidth;
    int newHeight;
  };
  const Row rows[] = {
      {ie24RGB, 6, 3}, {ie24RGB, 2, 3}, {ie24RGB, 4, 5}, {ie24RGB, 4, 1},
      {ie1g, 11, 3},   {ie1g, 3, 2},    {ie8p, 7, 4},    {ie16gray, 2, 6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.format) + " → " + std::to_string(r.newWidth) + "×" + std::to_string(r.newHeight));
    TIEBitmap b;
    UseMemory(b);
    ASSERT_TRUE(b.Allocate(4, 3, r.format));
    if (r.format == ie8p)
      for (int i = 0; i < 256; ++i) b.SetPaletteEntry(i, MakeColor(i, 255 - i, i / 2));
    std::vector<TColor> before(12);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        const int v = 1 + x + 4 * y;
        switch (r.format) {
          case ie1g: b.SetPixelBit(x, y, (v % 3) != 0); break;
          case ie8p: b.SetPixelByte(x, y, static_cast<std::uint8_t>(v * 9)); break;
          case ie16gray: b.SetPixelWord(x, y, static_cast<std::uint16_t>(v * 4000)); break;
          default: b.SetPixelRGB(x, y, TRGB{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v * 2),
                                             static_cast<std::uint8_t>(v * 3)});
        }
        before[x + 4 * y] = b.GetPixelColor(x, y);
      }
    TIEBitmap* alpha = b.AlphaPlane();
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) alpha->SetPixelByte(x, y, static_cast<std::uint8_t>(100 + x + 4 * y));

    b.SetWidth(r.newWidth);
    b.SetHeight(r.newHeight);
    ASSERT_EQ(b.Width(), r.newWidth);
    ASSERT_EQ(b.Height(), r.newHeight);
    EXPECT_EQ(b.PixelFormat(), r.format);
    ASSERT_TRUE(b.HasAlphaPlane());
    TIEBitmap* a = b.AlphaPlane();
    ASSERT_EQ(a->Width(), r.newWidth);
    ASSERT_EQ(a->Height(), r.newHeight);
    const TColor zero = ZeroColour(b);
    for (int y = 0; y < r.newHeight; ++y)
      for (int x = 0; x < r.newWidth; ++x) {
        const bool kept = x < 4 && y < 3;
        EXPECT_EQ(b.GetPixelColor(x, y), kept ? before[x + 4 * y] : zero) << x << "," << y;
        EXPECT_EQ(a->Scanline(y)[x], kept ? 100 + x + 4 * y : 0) << "alpha " << x << "," << y;
      }
  }
}

// Assign must take the source's size, format, pixel bytes and full palette, and give the target
// its own alpha plane rather than share the source's pointer.
TEST(BitmapAssign, CopiesSizeFormatPixelsPaletteAndAlpha) {
  TIEBitmap source;
  UseMemory(source);
  ASSERT_TRUE(source.Allocate(5, 3, ie8p));
  for (int i = 0; i < 256; ++i) source.SetPaletteEntry(i, MakeColor(i, 0, 255 - i));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) source.SetPixelByte(x, y, static_cast<std::uint8_t>(x * 40 + y));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) source.AlphaPlane()->SetPixelByte(x, y, static_cast<std::uint8_t>(x + y));
  source.AlphaAllOpaque = false;

  TIEBitmap target;
  UseMemory(target);
  ASSERT_TRUE(target.Allocate(9, 9, ie24RGB));
  target.Assign(source);
  EXPECT_EQ(target.Width(), 5);
  EXPECT_EQ(target.Height(), 3);
  EXPECT_EQ(target.PixelFormat(), ie8p);
  EXPECT_EQ(PixelBytes(target), PixelBytes(source));
  ASSERT_EQ(target.PaletteCount(), 256);
  // Entry 200 was set from MakeColor(200, 0, 55). TRGB lists blue first, so it reads back as {55,
  // 0, 200}.
  EXPECT_EQ(target.Palette()[200], (TRGB{55, 0, 200}));
  ASSERT_TRUE(target.HasAlphaPlane());
  EXPECT_EQ(PixelBytes(*target.AlphaPlane()), PixelBytes(*source.AlphaPlane()));
  EXPECT_NE(target.AlphaPlane(), source.AlphaPlane());

  // Without an alpha channel in the source, the target loses its own.
  TIEBitmap plain;
  UseMemory(plain);
  ASSERT_TRUE(plain.Allocate(2, 2, ie8g));
  target.Assign(plain);
  EXPECT_FALSE(target.HasAlphaPlane());
  EXPECT_EQ(target.PixelFormat(), ie8g);

  // An empty source empties the target.
  TIEBitmap empty;
  target.Assign(empty);
  EXPECT_TRUE(target.IsEmpty());
}

}  // namespace
}  // namespace tintavo::image
