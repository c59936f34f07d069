// Sample layouts beyond 8- and 16-bit integers (floats, signed and 32-bit
// integers, 12-bit gray, 16-bit alpha, associated alpha): the pictures of
// fixtures/tiff/layouts, whose stored values make_layouts.py lists, against
// the 8-bit colours worked out by hand from those values (12-bit: the values
// Pillow reads from the file).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "image/native_value.h"
#include "tests/formats/tiff/tiff_builder.h"
#include "tests/formats/tiff/tiff_test_support.h"

namespace tintavo::test {
namespace {

using Rgba4 = std::array<std::uint8_t, 4>;

Rgba4 Gray(std::uint8_t v, std::uint8_t a = 255) { return {v, v, v, a}; }

struct LayoutFixture {
  const char* Name;
  const char* File;
  std::vector<Rgba4> Expected;  // 3 × 2 pixels, top row first
};

TEST(TiffSampleLayouts, DecodeToTheirEightBitColours) {
  const LayoutFixture cases[] = {
      {"float 0…1 scales to 0…255, clamped", "gray_float32.tif",
       {Gray(0), Gray(63), Gray(127), Gray(255), Gray(255), Gray(0)}},
      {"big-endian floats", "gray_float32_be.tif", {Gray(0), Gray(63), Gray(127), Gray(255), Gray(255), Gray(0)}},
      {"double precision", "gray_float64.tif", {Gray(0), Gray(63), Gray(127), Gray(255), Gray(255), Gray(0)}},
      {"32-bit unsigned keeps the top byte", "gray_uint32.tif",
       {Gray(0), Gray(1), Gray(128), Gray(255), Gray(0x12), Gray(0)}},
      {"32-bit signed offsets the top byte by 128", "gray_int32.tif",
       {Gray(0), Gray(127), Gray(128), Gray(128), Gray(255), Gray(0x92)}},
      {"16-bit signed offsets the top byte by 128", "gray_int16.tif",
       {Gray(0), Gray(127), Gray(128), Gray(128), Gray(255), Gray(0x92)}},
      {"12-bit gray keeps its top 8 bits", "gray12.tif", {Gray(0), Gray(0), Gray(128), Gray(255), Gray(18), Gray(171)}},
      {"RGB floats", "rgb_float32.tif",
       {{255, 0, 0, 255}, {0, 127, 0, 255}, {0, 0, 63, 255}, {255, 0, 191, 255}, {25, 51, 76, 255}, {255, 255, 255, 255}}},
      {"RGB 32-bit unsigned, Deflate", "rgb_uint32_zip.tif",
       {{255, 0, 0, 255}, {0, 127, 0, 255}, {0, 0, 63, 255}, {255, 0, 191, 255}, {25, 51, 76, 255}, {255, 255, 255, 255}}},
      {"16-bit gray with alpha", "gray_alpha16.tif",
       {Gray(0x12), Gray(0xAB, 128), Gray(255, 0), Gray(0), Gray(128, 64), Gray(0, 0x12)}},
      {"16-bit RGBA, unassociated alpha", "rgba16_unassoc.tif",
       {{255, 0, 0, 128}, {0, 255, 0, 255}, {0, 0, 255, 0}, {0x12, 0x56, 0x9A, 255}, {128, 128, 128, 64},
        {255, 255, 255, 255}}},
      {"associated alpha is divided out: half-transparent red picks red", "rgba8_assoc.tif",
       {{255, 0, 0, 128}, {0, 64, 0, 255}, {0, 0, 0, 0}, {127, 63, 31, 200}, {255, 255, 255, 255}, {63, 127, 191, 40}}},
  };
  for (const LayoutFixture& c : cases) {
    SCOPED_TRACE(c.Name);
    TiffLoad load;
    ReadTiffFile(TiffFixture(std::string("layouts/") + c.File), load);
    ASSERT_FALSE(load.Aborting) << load.Failure.Text;
    EXPECT_EQ(load.Failure.Kind, image::TIEFailureKind::None) << load.Failure.Text;
    ASSERT_EQ(load.Bitmap.Width(), 3);
    ASSERT_EQ(load.Bitmap.Height(), 2);
    const std::vector<std::uint8_t> rgba = Rgba(load);
    for (std::size_t i = 0; i < c.Expected.size(); ++i) {
      const Rgba4 got{rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2], rgba[4 * i + 3]};
      EXPECT_EQ(got, c.Expected[i]) << "pixel " << i;
    }
  }
}

// With the native pixel format (the status bar's native value) the buffer
// keeps the stored values of gray samples.
TEST(TiffSampleLayouts, NativeValuesAreTheStoredOnes) {
  struct Case {
    const char* File;
    int X, Y;
    const char* Text;
  };
  const Case cases[] = {
      {"gray_float32.tif", 1, 0, "float 0.25"},        {"gray_float64.tif", 2, 1, "float -0.5"},
      {"gray_int16.tif", 0, 0, "float -32768"},       {"gray_int32.tif", 2, 0, "float 0"},
      {"gray_uint32.tif", 2, 0, "float 2147483648"},  {"gray12.tif", 2, 1, "16-bit gray 2746"},
      {"gray_alpha16.tif", 1, 0, "16-bit gray 43981"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    TiffLoad load;
    load.Params.NativePixelFormat = true;
    ReadTiffFile(TiffFixture(std::string("layouts/") + c.File), load);
    ASSERT_FALSE(load.Aborting) << load.Failure.Text;
    const auto value = image::NativeValueAt(load.Bitmap, load.Params, c.X, c.Y);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->Text, c.Text);
  }
}

// LogL worked out by hand: a 16-bit log luminance Le stands for
// Y = 2^((Le + 0.5) / 256 − 64), shown as 256·√Y clamped to 0 … 255; so
// 0x4000 (Y just above 1) is 255, 0x3F00 (Y ≈ 0.5007) is 181, 0x3E00
// (Y ≈ 0.2503) is 128, and 0 or a negative value (sign bit) is black. Each
// row is coded as its high byte plane, then its low one: a count below 128
// and that many bytes, or a count c ≥ 128 and one byte repeated c − 126
// times. Data cut inside the second row keeps the first.
TEST(TiffSampleLayouts, LogLuminanceRowsDecodeToWorkedOutGrays) {
  const std::vector<std::uint8_t> strip = {
      0x04, 0x40, 0x3F, 0x3E, 0x00, 0x82, 0x00,  // row 0: 4000 3F00 3E00 0000
      0x01, 0xC0, 0x81, 0x40, 0x82, 0x00,        // row 1: C000 4000 4000 4000
  };
  struct Case {
    const char* Name;
    std::size_t Bytes;
    image::TIEFailureKind Kind;
    std::array<std::uint8_t, 8> Grays;
  };
  const Case cases[] = {
      {"whole", strip.size(), image::TIEFailureKind::None, {255, 181, 128, 0, 0, 255, 255, 255}},
      {"cut in the second row", 9, image::TIEFailureKind::Truncated, {255, 181, 128, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TiffBuilder b;
    std::vector<TiffTag> tags =
        StripTags(b, 4, 2, 1, 16, 32844, std::vector<std::uint8_t>(strip.begin(), strip.begin() + static_cast<std::ptrdiff_t>(c.Bytes)));
    std::erase_if(tags, [](const TiffTag& t) { return t.Tag == 259; });
    tags.push_back(b.Short(259, {34676}));
    tags.push_back(b.Short(339, {2}));
    b.AddPage(tags);
    TiffLoad load;
    ReadTiffBytes(b.Build(), load);
    ASSERT_FALSE(load.Aborting) << load.Failure.Text;
    EXPECT_EQ(load.Failure.Kind, c.Kind) << load.Failure.Text;
    const std::vector<std::uint8_t> rgba = Rgba(load);
    ASSERT_EQ(rgba.size(), 32u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(rgba[4 * i], c.Grays[i]) << "pixel " << i;
  }
}

// A layout without a decoding path fails as unsupported, naming it; it never
// loads with rows the decoder did not write.
TEST(TiffSampleLayouts, LayoutsWithoutAPathFailNamingThem) {
  struct Case {
    const char* Name;
    unsigned Samples, Bits, Photometric;
    std::vector<TiffTag> (*Extra)(const TiffBuilder&);
    const char* Reason;
  };
  const Case cases[] = {
      {"unknown compression", 1, 8, 1, [](const TiffBuilder& b) { return std::vector<TiffTag>{b.Short(259, {12345})}; },
       "compression 12345"},
      {"half floats", 1, 16, 1, [](const TiffBuilder& b) { return std::vector<TiffTag>{b.Short(339, {3})}; },
       "16-bit float samples"},
      {"odd depth", 1, 3, 1, [](const TiffBuilder&) { return std::vector<TiffTag>{}; }, "3-bit samples"},
      {"YCbCr subsampling 3x1", 3, 8, 6, [](const TiffBuilder& b) { return std::vector<TiffTag>{b.Short(530, {3, 1})}; },
       "YCbCr subsampling 3x1"},
      {"floating-point predictor", 1, 8, 1,
       [](const TiffBuilder& b) { return std::vector<TiffTag>{b.Short(317, {3})}; }, "predictor 3"},
      {"JPEG YCbCr in separate planes (chroma planes of their own size)", 3, 8, 6,
       [](const TiffBuilder& b) { return std::vector<TiffTag>{b.Short(259, {7}), b.Short(284, {2})}; },
       "JPEG YCbCr with separate planes"},
      {"24-bit LogLuv", 3, 16, 32845, [](const TiffBuilder& b) { return std::vector<TiffTag>{b.Short(259, {34677})}; },
       "24-bit LogLuv"},
      {"SGI log coding of RGB", 3, 16, 2, [](const TiffBuilder& b) { return std::vector<TiffTag>{b.Short(259, {34676})}; },
       "SGI log coding of photometric 2"},
      {"palette of 16 bits", 1, 16, 3, [](const TiffBuilder&) { return std::vector<TiffTag>{}; },
       "photometric 3 with 1 samples of 16 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TiffBuilder b;
    std::vector<TiffTag> tags = StripTags(b, 4, 2, c.Samples, c.Bits, c.Photometric, std::vector<std::uint8_t>(256, 7));
    for (const TiffTag& extra : c.Extra(b)) {
      // A tag given again replaces the default one.
      std::erase_if(tags, [&](const TiffTag& t) { return t.Tag == extra.Tag; });
      tags.push_back(extra);
    }
    b.AddPage(tags);
    TiffLoad load;
    ReadTiffBytes(b.Build(), load);
    EXPECT_TRUE(load.Aborting);
    EXPECT_EQ(load.Failure.Kind, image::TIEFailureKind::Unsupported);
    EXPECT_EQ(load.Failure.Text, c.Reason);
  }
}

}  // namespace
}  // namespace tintavo::test
