// Region statistics in the picture's stored terms, read from the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/params.h"
#include "image/region_stats.h"
#include "tests/image/image_test_support.h"

namespace tintavo::image {
namespace {

// One channel's expected figures. Expect compares them with a tolerance of 1e-9, except StdDev,
// which uses 1e-6 for the hand-rounded roots.
struct Expected {
  const char* Name;
  double Mean, Median, Min, Max, StdDev;
};

struct Case {
  const char* Name;
  TIEPixelKind Format;
  int Width;
  // The stored bytes of pixels 0 … n − 1 of the one row, as a reader writes them.
  std::vector<std::uint8_t> Row;
  std::vector<Expected> Channels;
  const char* Kind;
};

// The channel name must match exactly, and the figures within tolerance. SCOPED_TRACE labels any
// failure with the channel.
void Expect(const TChannelStats& got, const Expected& want) {
  SCOPED_TRACE(want.Name);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_NEAR(got.Mean, want.Mean, 1e-9);
  EXPECT_NEAR(got.Median, want.Median, 1e-9);
  EXPECT_NEAR(got.Min, want.Min, 1e-9);
  EXPECT_NEAR(got.Max, want.Max, 1e-9);
  EXPECT_NEAR(got.StdDev, want.StdDev, 1e-6);
}

// Worked RGB case: each pixel is stored B, G, R, so R reads 10, 20, 30, 40. That gives a mean of
// 25 and a standard deviation of √((15² + 5² + 5² + 15²) / 4) = √125 ≈ 11.18.
TEST(RegionStats, EachLayoutInItsStoredTerms) {
  // Means, medians (the middle pair's mean for an even count) and population
  // standard deviations worked out by hand.
  const Case cases[] = {
      {"24-bit RGB, stored blue first",
       ie24RGB,
       4,
       {1, 100, 10, 2, 100, 20, 3, 100, 30, 4, 100, 40},
       {{"R", 25, 25, 10, 40, 11.180339887}, {"G", 100, 100, 100, 100, 0}, {"B", 2.5, 2.5, 1, 4, 1.118033989}},
       "RGB"},
      {"gray, odd count", ie8g, 3, {5, 200, 7}, {{"gray", 70.666666667, 7, 5, 200, 91.456121841}}, "gray"},
      {"palette index", ie8p, 2, {0, 255}, {{"index", 127.5, 127.5, 0, 255, 127.5}}, "index"},
      {"16-bit gray, words little-endian",
       ie16gray,
       4,
       {0xE8, 0x03, 0xFF, 0xFF, 0, 0, 3, 0},
       {{"gray", 16634.5, 501.5, 0, 65535, 28235.659515053}},
       "16-bit gray"},
      {"48-bit RGB",
       ieRGB48,
       2,
       {0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0xFF, 0xFF},
       {{"R", 32767.5, 32767.5, 0, 65535, 32767.5}, {"G", 2, 2, 1, 3, 1}, {"B", 65535, 65535, 65535, 65535, 0}},
       "16-bit"},
      // CMYK is stored inverted: 255 is no ink.
      {"CMYK ink",
       ieCMYK,
       2,
       {255, 155, 55, 0, 0, 155, 55, 0},
       {{"C", 127.5, 127.5, 0, 255, 127.5}, {"M", 100, 100, 100, 100, 0}, {"Y", 200, 200, 200, 200, 0},
        {"K", 255, 255, 255, 255, 0}},
       "CMYK"},
      // Bits from the high bit down: 0, 1, 1.
      {"1-bit", ie1g, 3, {0x60}, {{"bit", 0.666666667, 1, 0, 1, 0.471404521}}, "1-bit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TIEBitmap b;
    testing::UseMemory(b);
    ASSERT_TRUE(b.Allocate(c.Width, 2, c.Format));
    // Row 0 holds the pixels; row 1 is outside the region and must not count.
    std::memcpy(b.Scanline(0), c.Row.data(), c.Row.size());
    // Row 1 is filled with 0x5A. Counting any of it would change Count and shift min, max or mean
    // away from the expected values.
    std::memset(b.Scanline(1), 0x5A, c.Row.size());
    TIOParamsVals params;
    // The region is X, Y, width, height and covers exactly row 0, so Count must equal the width.
    const auto stats = ComputeRegionStats(b, params, {0, 0, c.Width, 1});
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->Count, std::uint64_t(c.Width));
    EXPECT_EQ(stats->Kind, c.Kind);
    ASSERT_EQ(stats->Channels.size(), c.Channels.size());
    for (std::size_t i = 0; i < c.Channels.size(); ++i) Expect(stats->Channels[i], c.Channels[i]);
  }
}

// Builds a tag whose Data is the text plus a terminating zero, while Length counts only the text.
TIEDICOMTag Tag(std::uint16_t group, std::uint16_t element, const std::string& text) {
  TIEDICOMTag t;
  t.Group = group, t.Element = element;
  t.Data.assign(text.begin(), text.end());
  t.Data.push_back(0);
  t.Length = std::uint32_t(text.size());
  return t;
}

TEST(RegionStats, DicomInRescaledUnitsWithItsArea) {
  // Signed stored values −976, 0, 1064, 2024 with intercept −1024 are
  // −2000, −1024, 40 and 1000 HU; spacing 0.5 mm × 0.75 mm per pixel.
  TIEBitmap b;
  testing::UseMemory(b);
  ASSERT_TRUE(b.Allocate(2, 2, ie16gray));
  // Worked numbers with slope 1: the values −2000, −1024, 40 and 1000 have a mean of −1984 / 4 =
  // −496 and a median of (−1024 + 40) / 2 = −492. The four pixels give an area of 4 × 0.5 × 0.75 =
  // 1.5 mm².
  const std::int16_t stored[4] = {-976, 0, 1064, 2024};
  std::memcpy(b.Scanline(0), stored, 4);
  std::memcpy(b.Scanline(1), stored + 2, 4);
  TIOParamsVals params;
  params.DicomTags.push_back(Tag(0x0008, 0x0060, "CT"));
  params.DicomTags.push_back(Tag(0x0028, 0x0030, "0.5\\0.75"));
  TIEDICOMTag sign;
  // Pixel representation 1 makes each word two's complement, so the first pixel reads −976 rather
  // than 64560.
  sign.Group = 0x0028, sign.Element = 0x0103, sign.Data = {1, 0};
  params.DicomTags.push_back(sign);
  params.DicomTags.push_back(Tag(0x0028, 0x1052, "-1024 "));
  params.DicomTags.push_back(Tag(0x0028, 0x1053, "1"));
  const auto stats = ComputeRegionStats(b, params, {0, 0, 2, 2});
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->Kind, "DICOM");
  EXPECT_EQ(stats->Unit, "HU");
  ASSERT_EQ(stats->Channels.size(), 1u);
  Expect(stats->Channels[0], {"value", -496, -492, -2000, 1000, 1125.401261773});
  ASSERT_TRUE(stats->AreaMm2.has_value());
  EXPECT_DOUBLE_EQ(*stats->AreaMm2, 4 * 0.5 * 0.75);

  // A negative slope turns the order round: the lowest stored value is the
  // highest rescaled one.
  params.DicomTags.back() = Tag(0x0028, 0x1053, "-2");
  const auto flipped = ComputeRegionStats(b, params, {0, 0, 2, 2});
  ASSERT_TRUE(flipped.has_value());
  Expect(flipped->Channels[0], {"value", -1024 - 2 * 528.0, -1024 - 2 * 532.0, -1024 - 2 * 2024.0,
                                -1024 + 2 * 976.0, 2 * 1125.401261773});
}

TEST(RegionStats, RegionsAreClippedAndEmptyOnesRefused) {
  TIEBitmap b;
  testing::UseMemory(b);
  ASSERT_TRUE(b.Allocate(4, 3, ie8g));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) b.Scanline(y)[x] = std::uint8_t(10 * y + x);
  TIOParamsVals params;
  // From (2, 1) to beyond the corner: pixels 12, 13, 22, 23.
  const auto clipped = ComputeRegionStats(b, params, {2, 1, 100, 100});
  ASSERT_TRUE(clipped.has_value());
  EXPECT_EQ(clipped->Region, (TRegion{2, 1, 2, 2}));
  EXPECT_EQ(clipped->Count, 4u);
  EXPECT_DOUBLE_EQ(clipped->Channels[0].Mean, 17.5);
  // Negative origins clip too.
  const auto corner = ComputeRegionStats(b, params, {-5, -5, 6, 6});
  ASSERT_TRUE(corner.has_value());
  EXPECT_EQ(corner->Count, 1u);
  EXPECT_DOUBLE_EQ(corner->Channels[0].Mean, 0);

  // Every region here leaves nothing. One starts past the right edge, one has zero width, one ends
  // before column 0, one has negative sizes, and in the last X + Width goes beyond the int range.
  const TRegion empty[] = {{4, 0, 1, 1}, {0, 0, 0, 3}, {-3, 0, 2, 2}, {0, 0, -1, -1}, {2147483000, 0, 2147483000, 1}};
  for (const TRegion& r : empty) {
    std::string why;
    // A refusal must also fill the reason string.
    EXPECT_FALSE(ComputeRegionStats(b, params, r, &why).has_value());
    EXPECT_FALSE(why.empty());
  }
  TIEBitmap f;
  testing::UseMemory(f);
  ASSERT_TRUE(f.Allocate(2, 2, ie32f));
  std::string why;
  // A float buffer is refused with a reason rather than counted.
  EXPECT_FALSE(ComputeRegionStats(f, params, {0, 0, 2, 2}, &why).has_value());
  EXPECT_FALSE(why.empty());
}

TEST(RegionStats, ThreadsCountWhatOnePlainPassCounts) {
  // Over the size that is split across threads: every way of counting
  // agrees with a direct calculation over the same pixels.
  constexpr int kWidth = 2101, kHeight = 2003;
  TIEBitmap b;
  testing::UseMemory(b);
  ASSERT_TRUE(b.Allocate(kWidth, kHeight, ie24RGB));
  // A fixed seed makes the data repeatable. Values are taken modulo 251, so they fall in 0…250.
  std::mt19937 random(7);
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = b.Scanline(y);
    for (int i = 0; i < 3 * kWidth; ++i) row[i] = std::uint8_t(random() % 251);
  }
  // The offsets of 3 and 2 and the odd sizes keep the region's edges off any even split.
  const TRegion region{3, 2, kWidth - 5, kHeight - 3};
  TIOParamsVals params;
  // The last argument is the thread count: one pass against three.
  const auto one = ComputeRegionStats(b, params, region, nullptr, 1);
  const auto several = ComputeRegionStats(b, params, region, nullptr, 3);
  ASSERT_TRUE(one && several);
  // Green, read directly.
  std::vector<int> green;
  green.reserve(std::size_t(region.Width) * region.Height);
  double sum = 0;
  for (int y = region.Y; y < region.Y + region.Height; ++y)
    for (int x = region.X; x < region.X + region.Width; ++x) {
      green.push_back(b.Scanline(y)[3 * x + 1]);
      sum += green.back();
    }
  const double mean = sum / double(green.size());
  double squares = 0;
  for (int v : green) squares += (v - mean) * (v - mean);
  std::sort(green.begin(), green.end());
  const std::size_t n = green.size();
  const double median = n % 2 ? green[n / 2] : (green[n / 2 - 1] + green[n / 2]) / 2.0;
  for (const auto* stats : {&*one, &*several}) {
    EXPECT_EQ(stats->Count, n);
    const TChannelStats& g = stats->Channels[1];
    EXPECT_NEAR(g.Mean, mean, 1e-9);
    // The median is compared exactly, so the threaded result must pick the same middle values, not
    // just a close figure.
    EXPECT_EQ(g.Median, median);
    EXPECT_EQ(g.Min, green.front());
    EXPECT_EQ(g.Max, green.back());
    EXPECT_NEAR(g.StdDev, std::sqrt(squares / double(n)), 1e-9);
  }
  // Each channel's histogram must match bin for bin between one thread and three.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(one->Channels[c].Histogram, several->Channels[c].Histogram);
}

TEST(RegionStats, FoldedHistogramKeepsEveryPixel) {
  TChannelStats eight;
  eight.Histogram.assign(256, 0);
  eight.Histogram[0] = 3, eight.Histogram[255] = 5, eight.Histogram[128] = 2;
  // 256 bins fold into 64, four values per bin: 0 lands in bin 0, 128 in bin 32 and 255 in bin 63.
  const auto bins = FoldHistogram(eight, 64);
  ASSERT_EQ(bins.size(), 64u);
  EXPECT_EQ(bins[0], 3u);
  EXPECT_EQ(bins[32], 2u);
  EXPECT_EQ(bins[63], 5u);
  // A 16-bit channel spans the values present.
  TChannelStats wide;
  wide.Histogram.assign(65536, 0);
  wide.Histogram[1000] = 1, wide.Histogram[1063] = 4;
  // Only the values 1000…1063 are present, so that range of 64 values spreads across the 64 bins,
  // with 1000 in the first bin and 1063 in the last.
  const auto spread = FoldHistogram(wide, 64);
  EXPECT_EQ(spread.front(), 1u);
  EXPECT_EQ(spread.back(), 4u);
}

}  // namespace
}  // namespace tintavo::image
