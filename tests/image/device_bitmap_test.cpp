/*
 * Checks a TIEBitmap whose pixels live in a device bitmap (location ieTBitmap) and the
 * TIEDibbitmap drawing surface. It covers which pixel kinds each accepts, how buffer rows map onto
 * the device's own scanlines, and how palettes, wrapped device bitmaps, format changes and Assign
 * behave. It also covers how oversized sizes and outside coordinates are refused. Most tests walk
 * a table of rows under SCOPED_TRACE, so a failure names its case. Source buffers go through
 * UseMemory so that only the buffer under test sits on a device bitmap.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/device_bitmap.h"
#include "image/dib_bitmap.h"
#include "tests/image/image_test_support.h"

namespace tintavo::image {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::PixelBytes;
using testing::UseMemory;

TEST(DeviceStorage, AllocatePerFormat) {
  struct Row {
    TIEPixelKind format;
    bool ok;
    TIEPixelKind readBack;
    int deviceBits;
  };
  // Float, CMYK, 48-bit RGB and Lab rows expect Allocate to fail; every accepted kind reads back
  // with the device depth shown in the last column.
  const Row rows[] = {
      {ie1g, true, ie1g, 1},         {ie8p, true, ie8p, 8},         {ie8g, true, ie8g, 8},
      {ie16gray, true, ie8g, 8},     // no 16-bit device bitmap: the caller gets 8 bits
      {ie24RGB, true, ie24RGB, 24},  {ie32BGRX, true, ie32BGRX, 32},
      {ie32f, false, ieEmpty, 0},    {ieCMYK, false, ieEmpty, 0},   {ieRGB48, false, ieEmpty, 0},
      {ieCIELab, false, ieEmpty, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.format));
    TIEBitmap b;
    b.SetLocation(ieTBitmap);
    ASSERT_TRUE(b.Allocate(4, 4, ie24RGB));  // refused formats must also drop this
    EXPECT_EQ(b.Allocate(9, 5, r.format), r.ok);
    // A refused Allocate empties the buffer but keeps the ieTBitmap location, so a later Allocate
    // still lands on a device bitmap.
    if (!r.ok) {
      EXPECT_EQ(b.Width(), 0);
      EXPECT_EQ(b.Height(), 0);
      EXPECT_EQ(b.Location(), ieTBitmap);
      continue;
    }
    EXPECT_EQ(b.PixelFormat(), r.readBack);
    EXPECT_EQ(b.BitCount(), r.deviceBits);
    ASSERT_NE(b.DeviceBitmap(), nullptr);
    EXPECT_EQ(b.DeviceBitmap()->BitsPerPixel(), r.deviceBits);
    EXPECT_EQ(b.DeviceBitmap()->Width(), 9);
    // The buffer reports the device's own stride, so row addresses taken from either side walk the
    // same memory.
    EXPECT_EQ(b.RowBytes(), b.DeviceBitmap()->RowBytes());
    // Device rows run top-down: Scanline(0) is the device's first row.
    EXPECT_EQ(b.Scanline(0), b.DeviceBitmap()->ScanLine(0));
    EXPECT_EQ(b.Scanline(4), b.DeviceBitmap()->ScanLine(4));
  }
}

TEST(DeviceStorage, CanvasPixelReadsColourValues) {
  struct Row {
    const char* name;
    TIEPixelKind format;
    Bytes topRow;
    int x;
    std::int32_t expected;  // 0x00BBGGRR
  };
  // Pixel 1 of the 24-bit row starts at byte 3, giving blue 0x44, green 0x55 and red 0x66, which
  // packs to 0x00445566. The 32-bit row reads bytes 4 to 6 and ignores the fourth. For 1-bit, 0x40
  // sets the second bit from the top, so x 1 is white and x 0 is black.
  const Row rows[] = {
      {"24-bit", ie24RGB, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 1, 0x00445566},
      {"32-bit", ie32BGRX, {0x11, 0x22, 0x33, 0xFF, 0x44, 0x55, 0x66, 0x00}, 1, 0x00445566},
      {"1-bit set is white", ie1g, {0x40}, 1, 0x00FFFFFF},
      {"1-bit clear is black", ie1g, {0x40}, 0, 0x00000000},
      {"8-bit gray reads v, v, v", ie8g, {0x00, 0x9C}, 1, 0x009C9C9C},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TIEBitmap b;
    b.SetLocation(ieTBitmap);
    ASSERT_TRUE(b.Allocate(2, 2, r.format));
    std::memcpy(b.Scanline(0), r.topRow.data(), r.topRow.size());
    const TDeviceBitmap& d = *b.DeviceBitmap();
    EXPECT_EQ(d.CanvasPixel(r.x, 0), r.expected);
    // One step past each edge, on every side, must give -1 rather than a colour.
    for (auto [x, y] : {std::pair{-1, 0}, std::pair{0, -1}, std::pair{2, 0}, std::pair{0, 2}})
      EXPECT_EQ(d.CanvasPixel(x, y), -1) << x << "," << y;
  }
}

TEST(DeviceStorage, PaletteLivesInTheDeviceColourTable) {
  TIEBitmap b;
  b.SetLocation(ieTBitmap);
  ASSERT_TRUE(b.Allocate(3, 1, ie8p));
  // The entry is expected back as TRGB{30, 20, 10} and as canvas value 0x001E140A, that is red 10,
  // green 20, blue 30 in the 0x00BBGGRR packing.
  b.SetPaletteEntry(5, MakeColor(10, 20, 30));
  b.Scanline(0)[2] = 5;
  EXPECT_EQ(b.PaletteCount(), 256);
  EXPECT_EQ(b.DeviceBitmap()->ColorTable()[5], (TRGB{30, 20, 10}));
  EXPECT_EQ(b.DeviceBitmap()->CanvasPixel(2, 0), 0x001E140A);
  b.SetPaletteEntry(256, 0);  // outside: ignored
  b.SetPaletteEntry(-1, 0);
  EXPECT_EQ(b.PixelFormat(), ie8p);
}

// A single wrapped device is reshaped between rows, and the buffer's format, size and stride must
// follow each change without rewrapping.
TEST(DeviceStorage, FormatIsReadBackFromTheDevice) {
  TDeviceBitmap device;
  TIEBitmap b;
  b.WrapDeviceBitmap(&device, false);
  struct Row {
    const char* name;
    int bits;
    bool grayRamp;
    TIEPixelKind format;
  };
  const Row rows[] = {
      {"1-bit", 1, false, ie1g},  {"8-bit gray ramp", 8, true, ie8g}, {"8-bit other table", 8, false, ie8p},
      {"24-bit", 24, false, ie24RGB}, {"32-bit", 32, false, ie32BGRX},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(device.SetBitsPerPixel(r.bits));
    ASSERT_TRUE(device.SetSize(5, 3));
    // An 8-bit device reads as gray only while its table is the gray ramp; changing entry 1 to {0,
    // 0, 200} makes it a palette image.
    if (r.grayRamp)
      device.LoadGrayRamp();
    else
      device.ColorTable()[1] = TRGB{0, 0, 200};
    EXPECT_EQ(b.PixelFormat(), r.format);
    EXPECT_EQ(b.Width(), 5);
    EXPECT_EQ(b.Height(), 3);
    EXPECT_EQ(b.RowBytes(), device.RowBytes());
  }
}

TEST(DeviceStorage, WrappedBitmapStaysItsOwners) {
  TDeviceBitmap device;
  ASSERT_TRUE(device.SetBitsPerPixel(24));
  ASSERT_TRUE(device.SetSize(3, 2));
  device.ScanLine(0)[0] = 0x5A;
  {
    TIEBitmap b;
    b.SetLocation(ieInMemory);
    // The earlier in-memory 8×8 buffer and its alpha plane must be dropped by wrapping, which the
    // next checks confirm.
    ASSERT_TRUE(b.Allocate(8, 8, ie8g));
    b.AlphaPlane();
    b.WrapDeviceBitmap(&device, true);
    EXPECT_EQ(b.Location(), ieTBitmap);
    EXPECT_TRUE(b.WrapsForeignBitmap());
    EXPECT_FALSE(b.HasAlphaPlane());
    EXPECT_EQ(b.Width(), 3);
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_EQ(b.Scanline(0), device.ScanLine(0));
    EXPECT_EQ(b.Scanline(0)[0], 0x5A);

    // Allocating re-formats the same device bitmap.
    ASSERT_TRUE(b.Allocate(6, 4, ie8g));
    EXPECT_EQ(b.DeviceBitmap(), &device);
    EXPECT_EQ(device.Width(), 6);
    EXPECT_EQ(device.BitsPerPixel(), 8);
    EXPECT_TRUE(device.HasGrayRamp());
    b.Fill(7);
  }
  // The buffer is gone; the device bitmap is still whole and usable.
  EXPECT_EQ(device.Width(), 6);
  // Fill(7) reached the device itself, so pixel (5, 3) still holds 7 and reads as 0x00070707 after
  // the buffer is destroyed.
  EXPECT_EQ(device.ScanLine(3)[5], 7);
  EXPECT_EQ(device.CanvasPixel(5, 3), 0x00070707);
}

// Scanline must look up the device's current rows each time, because the device's owner may
// replace its pixels while the buffer still wraps it.
TEST(DeviceStorage, RowsFollowAWrappedBitmapResizedByItsOwner) {
  TDeviceBitmap device;
  ASSERT_TRUE(device.SetSize(4, 4));
  TIEBitmap b;
  b.WrapDeviceBitmap(&device, false);
  ASSERT_EQ(b.Scanline(0), device.ScanLine(0));
  // The owner replaces the pixels behind the buffer's back (same size).
  ASSERT_TRUE(device.SetSize(0, 0));
  ASSERT_TRUE(device.SetSize(4, 4));
  EXPECT_EQ(b.Scanline(0), device.ScanLine(0));
  EXPECT_EQ(b.Scanline(3), device.ScanLine(3));
  ASSERT_TRUE(device.SetBitsPerPixel(8));
  EXPECT_EQ(b.Scanline(2), device.ScanLine(2));
  b.Scanline(3)[3] = 1;  // would land in freed memory with a stale row cache
}

// Wrapping null leaves a plain empty buffer; Allocate then gives it a device bitmap of its own
// with the requested width.
TEST(DeviceStorage, WrappingNothingLeavesAnEmptyBufferThatCanAllocate) {
  TIEBitmap b;
  b.WrapDeviceBitmap(nullptr, true);
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.Height(), 0);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_FALSE(b.WrapsForeignBitmap());
  ASSERT_TRUE(b.Allocate(2, 2, ie24RGB));
  ASSERT_NE(b.DeviceBitmap(), nullptr);
  EXPECT_EQ(b.DeviceBitmap()->Width(), 2);
}

TEST(DeviceStorage, ChangePixelFormatConvertsOnlyItsThreePairs) {
  struct Row {
    const char* name;
    TIEPixelKind from;
    Bytes topRow;  // two pixels
    TIEPixelKind to;
    TIEPixelKind result;
    std::int32_t pixel1;  // canvas read of pixel 1 afterwards
  };
  // Only 1-bit to 24-bit, 24-bit to gray and 24-bit to 1-bit convert; other targets keep the
  // format and pixels. For the gray row, pixel 1 is blue 50, green 100, red 200: 4200 + 7100 + 400
  // = 11700, divided by 100 gives 117 = 0x75.
  const Row rows[] = {
      {"1-bit to colour", ie1g, {0x40}, ie24RGB, ie24RGB, 0x00FFFFFF},
      // Gray (R·21 + G·71 + B·8) div 100 of R 200, G 100, B 50 is 117.
      {"colour to gray", ie24RGB, {0, 0, 0, 50, 100, 200}, ie8g, ie8g, 0x00757575},
      {"colour to 1-bit", ie24RGB, {0, 0, 0, 255, 255, 255}, ie1g, ie1g, 0x00FFFFFF},
      {"gray to colour is left alone", ie8g, {0, 90}, ie24RGB, ie8g, 0x005A5A5A},
      {"colour to cmyk is left alone", ie24RGB, {0, 0, 0, 1, 2, 3}, ieCMYK, ie24RGB, 0x00010203},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TIEBitmap b;
    b.SetLocation(ieTBitmap);
    ASSERT_TRUE(b.Allocate(2, 2, r.from));
    std::memcpy(b.Scanline(0), r.topRow.data(), r.topRow.size());
    // An alpha value of 33 at (1, 0) must survive every row, converted or not.
    b.AlphaPlane()->SetPixelByte(1, 0, 33);
    b.ChangePixelFormat(r.to);
    EXPECT_EQ(b.PixelFormat(), r.result);
    EXPECT_EQ(b.Width(), 2);
    EXPECT_EQ(b.DeviceBitmap()->CanvasPixel(1, 0), r.pixel1);
    ASSERT_TRUE(b.HasAlphaPlane());
    EXPECT_EQ(b.AlphaPlane()->Scanline(0)[1], 33);
  }
}

TEST(DeviceStorage, AssignShowsWhatTheDeviceCannotHoldAsColour) {
  // The CMYK row states the plain formula, which applies with colour management off.
  testing::SettingsGuard guard;
  // SettingsGuard puts the process-wide settings back when the test ends, so this switch stays
  // local.
  GlobalSettings().ColorManagementCMYK = false;
  struct Row {
    const char* name;
    TIEPixelKind format;
    Bytes topRow;  // two pixels
    TIEPixelKind result;
    std::int32_t pixel1;
  };
  const Row rows[] = {
      {"16-bit gray by its high byte", ie16gray, {0, 0, 0x34, 0xAB}, ie24RGB, 0x00ABABAB},
      {"cmyk by the plain formula", ieCMYK, {0, 0, 0, 0, 128, 64, 255, 128}, ie24RGB, 0x00802040},
      {"gray kept as gray", ie8g, {0, 0x21}, ie8g, 0x00212121},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TIEBitmap source;
    UseMemory(source);
    ASSERT_TRUE(source.Allocate(2, 1, r.format));
    std::memcpy(source.Scanline(0), r.topRow.data(), r.topRow.size());
    TIEBitmap view;
    view.SetLocation(ieTBitmap);
    view.Assign(source);
    EXPECT_EQ(view.PixelFormat(), r.result);
    EXPECT_EQ(view.Width(), 2);
    EXPECT_EQ(view.DeviceBitmap()->CanvasPixel(1, 0), r.pixel1);
  }
}

// Assign must replace the device's colour table with the source palette while keeping the index
// bytes, so index 200 shows red 255 − 200 = 55 and green 200.
TEST(DeviceStorage, AssignPaletteImageOverAGrayDevice) {
  // The view's device bitmap still carries the gray ramp of an earlier image.
  TIEBitmap view;
  view.SetLocation(ieTBitmap);
  ASSERT_TRUE(view.Allocate(4, 4, ie8g));

  TIEBitmap source;
  UseMemory(source);
  ASSERT_TRUE(source.Allocate(3, 1, ie8p));
  for (int i = 0; i < 256; ++i) source.SetPaletteEntry(i, MakeColor(255 - i, i, 0));
  source.Scanline(0)[0] = 0, source.Scanline(0)[1] = 1, source.Scanline(0)[2] = 200;
  view.Assign(source);
  EXPECT_EQ(view.PixelFormat(), ie8p);
  EXPECT_EQ(view.DeviceBitmap()->BitsPerPixel(), 8);
  EXPECT_EQ(PixelBytes(view), (Bytes{0, 1, 200}));
  EXPECT_EQ(view.DeviceBitmap()->CanvasPixel(2, 0), std::int32_t(MakeColor(55, 200, 0)));
}

TEST(DibBitmap, AllocateAcceptsOneBitAndColourOnly) {
  struct Row {
    int width;
    int height;
    TIEPixelKind format;
    bool ok;
    int rowBytes;
  };
  // Row bytes are padded to a multiple of 4: nine 1-bit pixels need 2 bytes, giving 4, and five
  // 24-bit pixels need 15 bytes, giving 16. Gray, 32-bit and zero-sized requests fail, with width
  // and row bytes left at 0.
  const Row rows[] = {
      {9, 3, ie1g, true, 4}, {5, 2, ie24RGB, true, 16}, {5, 2, ie8g, false, 0},
      {5, 2, ie32BGRX, false, 0}, {0, 2, ie24RGB, false, 0}, {5, 0, ie1g, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.width) + "×" + std::to_string(r.height) + " " + std::to_string(r.format));
    TIEDibbitmap d;
    EXPECT_EQ(d.Allocate(r.width, r.height, r.format), r.ok);
    EXPECT_EQ(d.RowBytes(), r.rowBytes);
    EXPECT_EQ(d.Width(), r.ok ? r.width : 0);
    if (!r.ok) continue;
    // Bottom-up, Scanline(0) the top row.
    EXPECT_EQ(d.Scanline(0), d.Bits() + std::int64_t(r.rowBytes) * (r.height - 1));
    EXPECT_EQ(d.Scanline(r.height - 1), d.Bits());
    if (r.format == ie1g) {
      // A new 1-bit DIB carries a two-entry palette of black then white.
      ASSERT_EQ(d.PaletteCount(), 2);
      EXPECT_EQ(d.Palette()[0], (TRGB{0, 0, 0}));
      EXPECT_EQ(d.Palette()[1], (TRGB{255, 255, 255}));
    }
  }
}

TEST(DibBitmap, AssignIntoTheBufferCopiesSizeFormatAndPixels) {
  for (TIEPixelKind format : {ie1g, ie24RGB}) {
    for (TIELocation location : {ieInMemory, ieTBitmap}) {
      SCOPED_TRACE(std::to_string(format) + (location == ieTBitmap ? " device" : " memory"));
      TIEDibbitmap dib;
      ASSERT_TRUE(dib.Allocate(10, 2, format));
      // Ten pixels take 2 bytes in 1-bit and 30 in 24-bit; only these bytes are compared, so row
      // padding never decides the result.
      const int bytes = format == ie1g ? 2 : 30;
      for (int y = 0; y < 2; ++y)
        for (int i = 0; i < bytes; ++i) dib.Scanline(y)[i] = static_cast<std::uint8_t>(i * 13 + y);
      // Ten pixels use only the top two bits of the second byte, so the remaining bits are cleared
      // and the byte comparison covers only pixel data.
      if (format == ie1g) dib.Scanline(0)[1] &= 0xC0, dib.Scanline(1)[1] &= 0xC0;  // padding bits off

      TIEBitmap b;
      UseMemory(b);
      b.SetLocation(location);
      // Starting from the other depth forces Assign to change format as well as size.
      ASSERT_TRUE(b.Allocate(3, 3, format == ie1g ? ie24RGB : ie1g));  // the other depth first
      b.Assign(dib);
      EXPECT_EQ(b.Width(), 10);
      EXPECT_EQ(b.Height(), 2);
      EXPECT_EQ(b.PixelFormat(), format);
      for (int y = 0; y < 2; ++y)
        EXPECT_EQ(Bytes(b.Scanline(y), b.Scanline(y) + bytes), Bytes(dib.Scanline(y), dib.Scanline(y) + bytes));

      // And back into a second drawing surface.
      TIEDibbitmap copy;
      copy.Assign(b);
      EXPECT_EQ(copy.PixelFormat(), format);
      for (int y = 0; y < 2; ++y)
        EXPECT_EQ(Bytes(copy.Scanline(y), copy.Scanline(y) + bytes), Bytes(dib.Scanline(y), dib.Scanline(y) + bytes));
    }
  }
}

TEST(DibBitmap, PaletteCopiesAcrossBufferKinds) {
  TIEDibbitmap dib;
  ASSERT_TRUE(dib.Allocate(4, 4, ie1g));
  dib.SetPaletteEntry(1, MakeColor(1, 2, 3));
  TIEBitmap b;
  UseMemory(b);
  ASSERT_TRUE(b.Allocate(4, 4, ie8p));
  // MakeColor(1, 2, 3) arrives as TRGB{3, 2, 1}, showing that both buffer kinds keep entries in
  // the same TRGB order.
  dib.CopyPaletteTo(b);
  EXPECT_EQ(b.Palette()[1], (TRGB{3, 2, 1}));

  b.SetPaletteEntry(0, MakeColor(9, 9, 9));
  b.CopyPaletteTo(dib);
  EXPECT_EQ(dib.Palette()[0], (TRGB{9, 9, 9}));
}

TEST(DeviceBitmap, RowsBeyondAnIntAreRefused) {
  TDeviceBitmap d;
  ASSERT_TRUE(d.SetBitsPerPixel(32));
  // At 32 bits, 2147483647 pixels need about 8.6 billion bytes per row, beyond an int. The refusal
  // must leave the device empty, so CanvasPixel(0, 0) answers -1.
  EXPECT_FALSE(d.SetSize(2147483647, 1));
  EXPECT_EQ(d.Width(), 0);
  EXPECT_EQ(d.CanvasPixel(0, 0), -1);
}

}  // namespace
}  // namespace tintavo::image
