// The HD Photo reader through the loading front, checked against the
// sources of lossless files made by JxrEncApp and against JxrDecApp's decode
// of lossy ones (tests/fixtures/hdphoto/README.md).
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/hdphoto/hdphoto.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/file_types.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/support/plain_cmyk.h"
#include "tests/support/rgba_pixels.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats {
namespace {

using image::TIEFailureKind;
using io::TImageIO;

std::string FixturePath(const std::string& name) { return std::string(TINTAVO_FIXTURES) + "/hdphoto/" + name; }
std::vector<std::uint8_t> Fixture(const std::string& name) { return test::FixtureBytes("hdphoto", name); }

// Where rgb24_lossless.wdp's code stream starts, and its image header's
// byte of size flags (short header: 16-bit sizes).
constexpr std::size_t kCodeStreamAt = 0x86;
constexpr std::size_t kWidthAt = kCodeStreamAt + 12;
// The value of its directory entry for the image data's offset.
constexpr std::size_t kImageOffsetAt = 0x6A + 8;

// How the buffer is compared with the reference picture.
enum class TCompare { Rgb24, Rgb48, Gray8, Gray16, Bilevel };

struct DecodeCase {
  const char* Name;
  const char* File;
  const char* Reference;  // the lossless file's source, or JxrDecApp's decode
  bool Native;
  image::TIEPixelKind Kind;
  int BitsPerSample;
  int SamplesPerPixel;
  TCompare Compare;
  const char* SourceFormat;
};

class HdpDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(HdpDecode, MatchesTheReference) {
  const DecodeCase& c = GetParam();
  TImageIO io;
  io.Params().NativePixelFormat = c.Native;
  io.LoadFile(FixturePath(c.File));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  const image::TIOParamsVals& p = io.Params();
  image::TIEBitmap& buffer = *io.Buffer();
  EXPECT_EQ(p.FileType, io::ftHDP);
  EXPECT_EQ(buffer.PixelFormat(), c.Kind);
  EXPECT_FALSE(buffer.HasAlphaPlane());
  EXPECT_EQ(p.BitsPerSample, c.BitsPerSample);
  EXPECT_EQ(p.SamplesPerPixel, c.SamplesPerPixel);
  EXPECT_EQ(p.HdpPixelFormat, c.SourceFormat);
  EXPECT_EQ(p.Width, 37);
  EXPECT_EQ(p.Height, 23);
  EXPECT_EQ(p.SourceWidth, 37);
  EXPECT_EQ(p.SourceHeight, 23);
  ASSERT_EQ(buffer.Width(), 37);
  ASSERT_EQ(buffer.Height(), 23);

  const bool deep = c.Compare == TCompare::Rgb48 || c.Compare == TCompare::Gray16;
  const test::RgbaPixels expected = test::ReadNetpbm(FixturePath(c.Reference), !deep);
  ASSERT_EQ(expected.Width, 37);
  switch (c.Compare) {
    case TCompare::Rgb24:
    case TCompare::Rgb48:
      test::ExpectSamePixels(test::FromBuffer(buffer), expected, c.File);
      break;
    case TCompare::Gray8:
    case TCompare::Gray16:
    case TCompare::Bilevel:
      for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x) {
          const std::uint8_t* row = buffer.Scanline(y);
          const std::uint16_t want = expected.Samples[(std::size_t(y) * 37 + x) * 4];
          int got = 0;
          if (c.Compare == TCompare::Gray8) got = row[x];
          if (c.Compare == TCompare::Gray16) got = row[2 * x] | (row[2 * x + 1] << 8);
          if (c.Compare == TCompare::Bilevel) got = (buffer.GetPixelColor(x, y) & 0xFFFFFF) == 0xFFFFFF ? 255 : 0;
          ASSERT_EQ(got, want) << "pixel " << x << "," << y;
        }
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, HdpDecode,
    ::testing::Values(
        DecodeCase{"LosslessEqualsItsSourceBmp", "rgb24_lossless.wdp", "rgb24.ppm", false, image::ie24RGB, 8, 3,
                   TCompare::Rgb24, "24bppBGR"},
        DecodeCase{"LossyEqualsJxrlibsDecode", "rgb24_lossy.wdp", "rgb24_lossy_ref.pnm", false, image::ie24RGB, 8, 3,
                   TCompare::Rgb24, "24bppBGR"},
        // 48-bit colour comes down to its high bytes in the 24-bit buffer.
        DecodeCase{"Rgb48ToRgb24", "rgb48_lossless.wdp", "rgb48.ppm", false, image::ie24RGB, 8, 3, TCompare::Rgb24,
                   "48bppRGB"},
        DecodeCase{"Rgb48NativeKeepsEveryBit", "rgb48_lossless.wdp", "rgb48.ppm", true, image::ieRGB48, 16, 3,
                   TCompare::Rgb48, "48bppRGB"},
        DecodeCase{"Gray8ToRgb24", "gray8_lossless.wdp", "gray8.pgm", false, image::ie24RGB, 8, 3, TCompare::Rgb24,
                   "8bppGray"},
        DecodeCase{"Gray8Native", "gray8_lossless.wdp", "gray8.pgm", true, image::ie8g, 8, 1, TCompare::Gray8,
                   "8bppGray"},
        DecodeCase{"Gray16ToRgb24", "gray16_lossless.wdp", "gray16.pgm", false, image::ie24RGB, 8, 3,
                   TCompare::Rgb24, "16bppGray"},
        DecodeCase{"Gray16NativeKeepsEveryBit", "gray16_lossless.wdp", "gray16.pgm", true, image::ie16gray, 16, 1,
                   TCompare::Gray16, "16bppGray"},
        // Black and white stays 1 bit, native or not; white stays white.
        DecodeCase{"BlackWhiteIs1Bit", "bw.wdp", "bw.pgm", false, image::ie1g, 1, 1, TCompare::Bilevel, "BlackWhite"},
        DecodeCase{"BlackWhiteNativeIs1Bit", "bw.wdp", "bw.pgm", true, image::ie1g, 1, 1, TCompare::Bilevel,
                   "BlackWhite"},
        // The alpha plane is dropped; the colours are the source's.
        DecodeCase{"AlphaDropped", "rgba.wdp", "rgb24.ppm", false, image::ie24RGB, 8, 3, TCompare::Rgb24,
                   "32bppBGRA"},
        // Linear-light floating and fixed point become sRGB bytes; the
        // references are JxrDecApp's samples through the sRGB curve
        // (make_wide_fixtures.py). None of them has a native format.
        DecodeCase{"Float128ToRgb24", "rgb_float.wdp", "rgb_float_ref.ppm", false, image::ie24RGB, 8, 3,
                   TCompare::Rgb24, "128bppRGBFloat"},
        DecodeCase{"HalfToRgb24", "rgb_half.wdp", "rgb_half_ref.ppm", false, image::ie24RGB, 8, 3, TCompare::Rgb24,
                   "48bppRGBHalf"},
        DecodeCase{"HalfNativeIsStill24Bit", "rgb_half.wdp", "rgb_half_ref.ppm", true, image::ie24RGB, 8, 3,
                   TCompare::Rgb24, "48bppRGBHalf"},
        DecodeCase{"FixedPointToRgb24", "rgb_fixed.wdp", "rgb_fixed_ref.ppm", false, image::ie24RGB, 8, 3,
                   TCompare::Rgb24, "48bppRGBFixedPoint"},
        DecodeCase{"GrayHalfToRgb24", "gray_half.wdp", "gray_half_ref.ppm", false, image::ie24RGB, 8, 3,
                   TCompare::Rgb24, "16bppGrayHalf"},
        DecodeCase{"GrayFixedPointToRgb24", "gray_fixed.wdp", "gray_fixed_ref.ppm", true, image::ie24RGB, 8, 3,
                   TCompare::Rgb24, "16bppGrayFixedPoint"},
        // 5-, 6- and 10-bit samples: short ones repeat their top bits, 10-bit
        // ones keep their top eight.
        DecodeCase{"Rgb555ToRgb24", "rgb555.wdp", "rgb555_ref.ppm", false, image::ie24RGB, 8, 3, TCompare::Rgb24,
                   "16bppRGB555"},
        DecodeCase{"Rgb565ToRgb24", "rgb565.wdp", "rgb565_ref.ppm", false, image::ie24RGB, 8, 3, TCompare::Rgb24,
                   "16bppRGB565"},
        DecodeCase{"Rgb101010ToRgb24", "rgb101010.wdp", "rgb101010_ref.ppm", true, image::ie24RGB, 8, 3,
                   TCompare::Rgb24, "32bppRGB101010"}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.Name); });

// CMYK through the plain ink formulas (colour management off), against
// libtiff's tiff2rgba over JxrDecApp's ink bytes; alpha is dropped.
TEST(HdpCmyk, DefaultIs24BitColour) {
  const test::PlainCmykFormulas plainCmyk;
  struct Row {
    const char* File;
    const char* Reference;
    const char* SourceFormat;
  } rows[] = {{"cmyk.wdp", "cmyk_ref.ppm", "32bppCMYK"}, {"cmyka.wdp", "cmyka_ref.ppm", "40bppCMYKAlpha"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.File);
    TImageIO io;
    io.LoadFile(FixturePath(r.File));
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    EXPECT_EQ(io.Params().HdpPixelFormat, r.SourceFormat);
    ASSERT_EQ(io.Buffer()->PixelFormat(), image::ie24RGB);
    EXPECT_FALSE(io.Buffer()->HasAlphaPlane());
    test::ExpectSamePixels(test::FromBuffer(*io.Buffer()), test::ReadNetpbm(FixturePath(r.Reference)), r.File);
  }
}

// Native 32-bit CMYK keeps the ink bytes, inverted as the buffer stores CMYK
// (255 = no ink); the reference is JxrDecApp's raw C, M, Y, K bytes.
TEST(HdpCmyk, NativeKeepsInvertedInk) {
  TImageIO io;
  io.Params().NativePixelFormat = true;
  io.LoadFile(FixturePath("cmyk.wdp"));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  image::TIEBitmap& buffer = *io.Buffer();
  ASSERT_EQ(buffer.PixelFormat(), image::ieCMYK);
  EXPECT_EQ(io.Params().SamplesPerPixel, 4);
  EXPECT_EQ(io.Params().BitsPerSample, 8);
  const std::vector<std::uint8_t> ink = Fixture("cmyk_ref.cmyk");
  ASSERT_EQ(ink.size(), std::size_t(37) * 23 * 4);
  ASSERT_EQ(buffer.Width(), 37);
  ASSERT_EQ(buffer.Height(), 23);
  for (int y = 0; y < 23; ++y)
    for (int i = 0; i < 37 * 4; ++i)
      ASSERT_EQ(buffer.Scanline(y)[i], 255 - ink[std::size_t(y) * 37 * 4 + i]) << "row " << y << " byte " << i;
}

// The decoded rows become the buffer itself; a buffer that cannot take them
// (a device bitmap) gets a copy, and a buffer reused for the next picture
// lets the old rows go.
TEST(HdpBuffer, DeviceBitmapAndReusedBufferHoldTheSamePixels) {
  const test::RgbaPixels want = test::ReadNetpbm(FixturePath("rgb24.ppm"));
  {
    TImageIO io;
    io.Buffer()->SetLocation(image::ieTBitmap);
    io.LoadFile(FixturePath("rgb24_lossless.wdp"));
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    EXPECT_EQ(io.Buffer()->Location(), image::ieTBitmap);
    test::ExpectSamePixels(test::FromBuffer(*io.Buffer()), want, "device bitmap");
  }
  TImageIO io;
  for (const char* file : {"rgb24_lossless.wdp", "gray8_lossless.wdp", "rgb24_lossless.wdp"}) {
    io.LoadFile(FixturePath(file));
    ASSERT_FALSE(io.Aborting()) << file << ": " << io.Failure().Text;
  }
  EXPECT_EQ(io.Buffer()->Location(), image::ieInMemory);
  test::ExpectSamePixels(test::FromBuffer(*io.Buffer()), want, "reused buffer");
  // The buffer's rows stay writable and can be given up for others.
  io.Buffer()->Fill(0);
  EXPECT_EQ(io.Buffer()->Scanline(22)[3 * 36], 0);
  ASSERT_TRUE(io.Buffer()->Allocate(5, 5, image::ie8g));
  EXPECT_EQ(io.Buffer()->Width(), 5);
}

TEST(HdpResolution, TruncatedIntoDpi) {
  struct Row {
    const char* File;
    int Dpi;
  } rows[] = {{"dpi300.wdp", 300}, {"dpi72_9.wdp", 72}, {"rgb24_lossless.wdp", 96}};
  for (const Row& r : rows) {
    TImageIO io;
    io.LoadFile(FixturePath(r.File));
    ASSERT_FALSE(io.Aborting()) << r.File << ": " << io.Failure().Text;
    EXPECT_EQ(io.Params().DpiX, r.Dpi) << r.File;
    EXPECT_EQ(io.Params().DpiY, r.Dpi) << r.File;
  }
}

// HD Photo files start with "II" like TIFF files; LoadFile must not hand a
// .wdp, .hdp or .jxr file to the TIFF reader for it, and content detection
// finds the type before it tests for TIFF.
TEST(HdpLoading, ExtensionsAndDetectionReachTheReader) {
  const test::TempDir dir;
  const std::vector<std::uint8_t> bytes = Fixture("rgb24_lossless.wdp");
  for (const char* name : {"a.wdp", "b.HDP", "c.jxr"}) {
    TImageIO io;
    io.LoadFile(dir.Write(name, bytes));
    EXPECT_FALSE(io.Aborting()) << name << ": " << io.Failure().Text;
    EXPECT_EQ(io.Params().FileType, io::ftHDP) << name;
  }
  io::TIEMemoryStream stream(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  EXPECT_EQ(io::DetectStreamFormat(stream), io::ftHDP);
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(HDPImageCount(stream), 1);
  EXPECT_EQ(io::FileImageCount(FixturePath("rgb24_lossless.wdp")), 1);
  TImageIO io;
  io.LoadStream(stream);
  EXPECT_FALSE(io.Aborting()) << io.Failure().Text;
  EXPECT_EQ(io.Params().FileType, io::ftHDP);
}

TEST(HdpPreview, FillsTheRecordWithoutPixels) {
  const std::vector<std::uint8_t> bytes = Fixture("rgb48_lossless.wdp");
  io::TIEMemoryStream stream(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  bool aborting = false;
  io::TIEProgressRec progress;
  progress.Aborting = &aborting;
  std::vector<int> reported;
  progress.OnProgress = [&](void*, int percent) { reported.push_back(percent); };
  HDPReadStream(stream, bitmap, params, progress, true);
  EXPECT_FALSE(aborting);
  EXPECT_TRUE(bitmap.IsEmpty());
  EXPECT_EQ(params.Width, 37);
  EXPECT_EQ(params.Height, 23);
  EXPECT_EQ(params.BitsPerSample, 8);
  EXPECT_EQ(params.SamplesPerPixel, 3);
  EXPECT_EQ(reported, (std::vector<int>{0, 100}));
}

// Bytes changed in a copy of rgb24_lossless.wdp.
struct Patch {
  std::size_t At;
  std::vector<std::uint8_t> Bytes;
};

struct DamageCase {
  const char* Name;
  std::vector<Patch> Patches;
  std::size_t CutTo;  // 0: keep the whole file
  TIEFailureKind Kind;
};

class HdpDamaged : public ::testing::TestWithParam<DamageCase> {};

// A damaged file sets Aborting with a reason, leaves the buffer alone and
// prints nothing, whatever jxrlib does with it.
TEST_P(HdpDamaged, OnlySetsAborting) {
  const DamageCase& c = GetParam();
  std::vector<std::uint8_t> bytes = Fixture("rgb24_lossless.wdp");
  ASSERT_FALSE(bytes.empty());
  for (const Patch& patch : c.Patches)
    for (std::size_t i = 0; i < patch.Bytes.size(); ++i) bytes.at(patch.At + i) = patch.Bytes[i];
  if (c.CutTo != 0) bytes.resize(c.CutTo);
  io::TIEMemoryStream stream(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  TImageIO io;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  io.LoadStreamAs(stream, io::ftHDP);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Failure().Kind, c.Kind) << io.Failure().Text;
  EXPECT_FALSE(io.Failure().Text.empty());
  EXPECT_TRUE(io.Buffer()->IsEmpty());
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Files, HdpDamaged,
    ::testing::Values(
        DamageCase{"HeaderOnly", {}, 8, TIEFailureKind::Truncated},
        DamageCase{"DirectoryPastTheEnd", {{4, {0xFF, 0xFF, 0, 0}}}, 0, TIEFailureKind::Truncated},
        DamageCase{"ImageDataPastTheEnd", {{kImageOffsetAt, {0xFF, 0xFF, 0, 0}}}, 0, TIEFailureKind::Truncated},
        DamageCase{"NoCodeStreamSignature", {{kCodeStreamAt, {'X'}}}, 0, TIEFailureKind::InvalidData},
        // 16-bit sizes of 65536 × 65536 from a 1.8 KB file.
        DamageCase{"SizeTheFileCannotHold", {{kWidthAt, {0xFF, 0xFF, 0xFF, 0xFF}}}, 0, TIEFailureKind::OverLimit},
        // More tiles than the picture has macroblocks.
        DamageCase{"MoreTilesThanMacroblocks", {{kCodeStreamAt + 9, {0xC5}}, {kWidthAt + 4, {0x10, 0x01}}}, 0,
                   TIEFailureKind::InvalidData},
        DamageCase{"CutInsideTheCodeStream", {}, kCodeStreamAt + 14, TIEFailureKind::Truncated},
        // jxrlib reads out of bounds (segmentation fault) …
        DamageCase{"JxrlibCrashes", {{148, {96}}}, 0, TIEFailureKind::InvalidData},
        // … divides by zero …
        DamageCase{"JxrlibDividesByZero", {{145, {158}}, {172, {33}}}, 0, TIEFailureKind::InvalidData},
        // … and fails an assertion, printing its message.
        DamageCase{"JxrlibAsserts", {{145, {63}}, {156, {31}}}, 0, TIEFailureKind::InvalidData}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.Name); });

TEST(HdpLimits, PictureOverTheCallersLimitIsRefusedBeforeDecoding) {
  TImageIO io;
  io.Params().Limits.MaxPixels = 37 * 22;
  io.LoadFile(FixturePath("rgb24_lossless.wdp"));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Failure().Kind, TIEFailureKind::OverLimit);
}

TEST(HdpFrames, OnlyTheFirstFrameExists) {
  TImageIO io;
  io.Params().SetImageIndex(1);
  io.LoadFile(FixturePath("rgb24_lossless.wdp"));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Failure().Kind, TIEFailureKind::InvalidData);
}

// A cut file shows the rows its bytes decide (JxrDecApp's decode of the same
// cut matches the lossless source in rows 0 to 29), paints the rest with the
// front's background and says where it ends; a cut that leaves no whole row
// (frequency order spreads every row over the whole file) fails.
TEST(HdpCut, KeepsTheRowsItDecodesAndPaintsTheRest) {
  constexpr image::TColor kBackground = 0x00336699;
  TImageIO io;
  io.SetBackground(kBackground);
  io.LoadFile(FixturePath("rgb24_spatial_cut.wdp"));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  EXPECT_EQ(io.Failure().Kind, TIEFailureKind::Truncated);
  EXPECT_EQ(io.Failure().Text, "file ends at row 30 of 64");
  image::TIEBitmap& buffer = *io.Buffer();
  ASSERT_EQ(buffer.Width(), 32);
  ASSERT_EQ(buffer.Height(), 64);
  const test::RgbaPixels source = test::ReadNetpbm(FixturePath("cut_src.ppm"));
  ASSERT_EQ(source.Width, 32);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 32; ++x) {
      const image::TColor got = buffer.GetPixelColor(x, y) & 0xFFFFFF;
      const std::size_t at = (std::size_t(y) * 32 + x) * 4;
      const image::TColor want =
          y < 30 ? image::MakeColor(std::uint8_t(source.Samples[at]), std::uint8_t(source.Samples[at + 1]),
                                    std::uint8_t(source.Samples[at + 2]))
                 : kBackground;
      ASSERT_EQ(got, want) << "pixel " << x << "," << y;
    }

  TImageIO frequency;
  frequency.LoadFile(FixturePath("rgb24_frequency_cut.wdp"));
  EXPECT_TRUE(frequency.Aborting());
  EXPECT_EQ(frequency.Failure().Kind, TIEFailureKind::Truncated);
}

// Premultiplied colour is divided by its alpha before the alpha goes: a
// translucent area keeps its colour (within one level of the rounding the
// premultiplication left), not the darker stored samples.
TEST(HdpPremultiplied, TranslucentAreasKeepTheirColour) {
  struct Row {
    const char* File;
    const char* Format;
  };
  for (const Row& r : {Row{"pbgra32.wdp", "32bppPBGRA"}, Row{"prgba64.wdp", "64bppPRGBA"}}) {
    TImageIO io;
    io.LoadFile(FixturePath(r.File));
    ASSERT_FALSE(io.Aborting()) << r.File << ": " << io.Failure().Text;
    EXPECT_EQ(io.Params().HdpPixelFormat, r.Format);
    image::TIEBitmap& buffer = *io.Buffer();
    ASSERT_EQ(buffer.PixelFormat(), image::ie24RGB);
    ASSERT_EQ(buffer.Width(), 16);
    ASSERT_EQ(buffer.Height(), 8);
    struct Probe {
      int X, Y, R, G, B;
    };
    for (const Probe& p : {Probe{0, 0, 200, 100, 50}, Probe{7, 7, 200, 100, 50}, Probe{8, 0, 30, 160, 220},
                           Probe{15, 7, 30, 160, 220}}) {
      const image::TColor c = buffer.GetPixelColor(p.X, p.Y);
      EXPECT_NEAR(image::ColorRed(c), p.R, 1) << r.File << " " << p.X << "," << p.Y;
      EXPECT_NEAR(image::ColorGreen(c), p.G, 1) << r.File << " " << p.X << "," << p.Y;
      EXPECT_NEAR(image::ColorBlue(c), p.B, 1) << r.File << " " << p.X << "," << p.Y;
    }
  }
}

}  // namespace
}  // namespace tintavo::formats
