#include "formats/tga/tga.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/errors.h"
#include "io/stream.h"
#include "tests/formats/tga/tga_builder.h"
#include "tests/support/source_picture.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats {
namespace {

using image::MakeColor;
using image::TColor;
using test::TgaImage;

struct Loaded {
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  std::unique_ptr<image::TIEMask> mask;
  bool aborting = false;
};

void Load(Loaded& r, const std::vector<std::uint8_t>& bytes, bool ignoreAlpha = false, bool preview = false) {
  io::TIEMemoryStream stream(bytes);
  io::TIEProgressRec progress;
  progress.Aborting = &r.aborting;
  progress.Failure = &r.params.Failure;
  TGAReadStream(stream, r.bitmap, r.params, progress, preview, r.mask, ignoreAlpha);
}

std::vector<TColor> Pixels(image::TIEBitmap& bitmap) { return test::BufferColors(bitmap); }

std::vector<int> MaskValues(const image::TIEMask& mask) {
  std::vector<int> v;
  for (int y = 0; y < mask.Height; ++y)
    for (int x = 0; x < mask.Width; ++x) v.push_back(mask.GetPixel(x, y));
  return v;
}

// The 16-bit pixel 0RRRRRGG GGGBBBBB, each 5-bit channel c widened to
// c × 8 + c ÷ 4 (its bits repeated) so that 31 is 255, worked by hand.
TColor From16(std::uint16_t v) {
  auto widen = [](int c) { return std::uint8_t(c * 8 + c / 4); };
  return MakeColor(widen((v >> 10) & 31), widen((v >> 5) & 31), widen(v & 31));
}

// A picture whose runs and raw stretches both reach across row ends, in
// either row order and direction: rows 0 and 1 have distinct pixels at both
// ends, rows 2 … 5 are flat at their ends, and column 3 is distinct everywhere.
constexpr int kW = 9;
constexpr int kH = 6;
int PatternIndex(int x, int y) {
  if (x == 3) return 10 + y;
  if (y < 2 && (x == 0 || x == kW - 1)) return 20 + y * 2 + (x ? 1 : 0);
  return y < kH / 2 ? 1 : 2;
}

// Colour number i as each depth stores it, and the colour it must decode to.
struct DepthCase {
  const char* name;
  int depth;
  int imageType;
  std::uint32_t (*unit)(int i);
  TColor (*expect)(int i);
};

TColor IndexColor(int i) { return MakeColor(std::uint8_t(i * 9), std::uint8_t(250 - i * 5), std::uint8_t(i * 3 + 1)); }
std::uint32_t Bgr(TColor c) { return image::ColorBlue(c) | (image::ColorGreen(c) << 8) | (image::ColorRed(c) << 16); }

const DepthCase kDepths[] = {
    {"mapped8", 8, 1, [](int i) { return std::uint32_t(i); }, IndexColor},
    {"rgb16", 16, 2, [](int i) { return std::uint32_t(0x8000 | (i * 1187) % 0x7FFF); },
     [](int i) { return From16(std::uint16_t((i * 1187) % 0x7FFF)); }},
    {"rgb24", 24, 2, [](int i) { return Bgr(IndexColor(i)); }, IndexColor},
    {"rgba32", 32, 2, [](int i) { return Bgr(IndexColor(i)) | 0xFF000000u; }, IndexColor},
};

TgaImage PatternImage(const DepthCase& d, std::uint8_t descriptor, bool rle) {
  TgaImage img(kW, kH, d.depth);
  img.ImageType = d.imageType;
  img.Descriptor = descriptor;
  img.Rle = rle;
  if (d.depth == 8) {
    img.MapType = 1;
    img.MapEntryBits = 24;
    for (int i = 0; i < 32; ++i) img.AddMapEntry(Bgr(IndexColor(i)));
  }
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) img.SetUnit(x, y, d.unit(PatternIndex(x, y)));
  return img;
}

class TgaOrientation : public testing::TestWithParam<std::tuple<DepthCase, std::uint8_t, bool>> {};

// Bottom-up, top-down, right-to-left, raw and run-length: all decode to the
// picture written.
TEST_P(TgaOrientation, DecodesToThePictureWritten) {
  const auto& [d, descriptor, rle] = GetParam();
  const TgaImage img = PatternImage(d, descriptor, rle);
  const auto bytes = img.Bytes();
  if (rle) {
    ASSERT_GT(img.RunsAcrossRows, 0);
    ASSERT_GT(img.RawAcrossRows, 0);
  }
  std::vector<TColor> expected;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) expected.push_back(d.expect(PatternIndex(x, y)));

  Loaded r;
  Load(r, bytes);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.bitmap.PixelFormat(), image::ie24RGB);
  EXPECT_EQ(Pixels(r.bitmap), expected);
  EXPECT_EQ(r.params.TgaCompressed, rle);
}

INSTANTIATE_TEST_SUITE_P(All, TgaOrientation,
                         testing::Combine(testing::ValuesIn(kDepths), testing::Values(0x00, 0x20, 0x10, 0x30),
                                          testing::Bool()),
                         [](const auto& info) {
                           const auto d = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) + (d & 0x20 ? "_top" : "_bottom") +
                                  (d & 0x10 ? "_right" : "_left") + (std::get<2>(info.param) ? "_rle" : "_raw");
                         });

// A photo-like 24-bit picture for wide rows: stretches of one colour (1 to
// 300 pixels, so packets of every length and runs longer than one packet)
// alternate with noisy stretches (raw packets), laid at random over the rows.
TgaImage WidePicture(int width, int height, std::uint8_t descriptor, std::uint32_t seed) {
  TgaImage img(width, height, 24);
  img.Rle = true;
  img.Descriptor = descriptor;
  std::uint32_t state = seed;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  bool flat = false;
  int left = 0;
  std::uint32_t colour = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (left == 0) {
        flat = !flat;
        left = 1 + int(next() % (flat ? 300 : 150));
        colour = next() & 0xFFFFFF;
      }
      img.SetUnit(x, y, flat ? colour : next() & 0xFFFFFF);
      --left;
    }
  return img;
}

std::vector<TColor> ExpectedPixels(const TgaImage& img) {
  std::vector<TColor> px;
  for (std::size_t at = 0; at + 2 < img.Units.size(); at += 3)
    px.push_back(MakeColor(img.Units[at + 2], img.Units[at + 1], img.Units[at]));
  return px;
}

struct WideCase {
  const char* name;
  int width, height;
  std::uint8_t descriptor;
};

class TgaWideRows : public testing::TestWithParam<WideCase> {};

// Packets copied straight from the read-ahead write whole pieces past their
// end: every packet length, packets ending at or just short of a row end and
// packets across row ends (and, for the largest picture, across the points
// where the stream is read again) must still give exactly the pixels written.
TEST_P(TgaWideRows, DecodeToThePictureWritten) {
  const WideCase& c = GetParam();
  const TgaImage img = WidePicture(c.width, c.height, c.descriptor, std::uint32_t(c.width * 31 + c.height));
  Loaded r;
  Load(r, img.Bytes());
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(Pixels(r.bitmap), ExpectedPixels(img));
}

INSTANTIATE_TEST_SUITE_P(All, TgaWideRows,
                         testing::Values(WideCase{"one_column", 1, 500, 0x20}, WideCase{"odd_17", 17, 90, 0x20},
                                         WideCase{"packet_wide", 128, 60, 0x00},
                                         WideCase{"wide_bottom_up", 701, 40, 0x00},
                                         WideCase{"wide_mirrored", 333, 30, 0x30},
                                         WideCase{"over_a_mebibyte", 2000, 600, 0x20}),
                         [](const auto& info) { return std::string(info.param.name); });

// A wide picture cut short: the rows before the cut are intact, the last row
// (never reached) is black.
TEST(TgaWideRows, CutShortKeepsTheRowsBeforeTheCut) {
  const TgaImage img = WidePicture(900, 50, 0x20, 7);
  auto bytes = img.Bytes();
  bytes.resize(bytes.size() / 2);
  Loaded r;
  Load(r, bytes);
  ASSERT_FALSE(r.aborting);
  const auto want = ExpectedPixels(img);
  const auto got = Pixels(r.bitmap);
  for (int x = 0; x < 900; ++x) {
    EXPECT_EQ(got[std::size_t(x)], want[std::size_t(x)]) << x;
    EXPECT_EQ(got[std::size_t(49 * 900 + x)], 0u) << x;
  }
}

// Large run-length pictures are decoded by two threads, the second starting
// at a stored row found by counting packets over the data before it; packets
// run on across row ends, so that row is often entered inside a packet. Each
// picture must decode to the pixels written; a cut-short one as a plain
// packet walk over its bytes says (missing bytes read as zero).
struct TwoThreadCase {
  const char* name;
  int depth;
  std::uint8_t descriptor;
  double keptFraction;
  int longestNoise = 60;  // raw stretches between runs, in pixels
  // Each thread reads the stream at its own place: a file stream seeks its
  // descriptor, a memory stream an index.
  bool fromFile = false;
};

class TgaTwoThreads : public testing::TestWithParam<TwoThreadCase> {};

std::vector<std::uint8_t> WalkPackets(const std::vector<std::uint8_t>& file, std::size_t from, std::size_t units,
                                      std::size_t unitBytes) {
  std::vector<std::uint8_t> out;
  const std::size_t want = units * unitBytes;
  for (std::size_t i = from; i < file.size() && out.size() < want;) {
    const std::size_t n = std::size_t(file[i] & 0x7F) + 1;
    const bool run = file[i] & 0x80;
    ++i;
    for (std::size_t k = 0; k < n && out.size() < want; ++k)
      for (std::size_t b = 0; b < unitBytes; ++b) {
        const std::size_t at = run ? i + b : i + k * unitBytes + b;
        out.push_back(at < file.size() ? file[at] : 0);
      }
    i += run ? unitBytes : n * unitBytes;
  }
  out.resize(want, 0);
  return out;
}

TEST_P(TgaTwoThreads, DecodeToThePictureWritten) {
  const TwoThreadCase& c = GetParam();
  constexpr int kWidth = 1401;
  constexpr int kHeight = 1100;  // 4.6 MB of pixels
  TgaImage img(kWidth, kHeight, c.depth);
  img.Rle = true;
  img.Descriptor = c.descriptor;
  std::uint32_t state = 99;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 4;
  };
  // Runs from 2 to over a row long between stretches of noise.
  for (int at = 0; at < kWidth * kHeight;) {
    const std::uint32_t colour = next();
    for (int n = next() % 4 == 0 ? 2 + int(next() % 3000) : 2 + int(next() % 6); n > 0 && at < kWidth * kHeight; --n, ++at)
      img.SetUnit(at % kWidth, at / kWidth, colour);
    for (int n = int(next() % std::uint32_t(c.longestNoise)); n > 0 && at < kWidth * kHeight; --n, ++at)
      img.SetUnit(at % kWidth, at / kWidth, next());
  }
  auto bytes = img.Bytes();
  bytes.resize(std::size_t(double(bytes.size()) * c.keptFraction));
  ASSERT_GT(img.RunsAcrossRows + img.RawAcrossRows, 100);

  Loaded r;
  test::TempDir dir;
  std::unique_ptr<io::TIEStream> stream;
  if (c.fromFile)
    stream = std::make_unique<io::TIEWideFileStream>(dir.Write("two_threads.tga", bytes));
  else
    stream = std::make_unique<io::TIEMemoryStream>(bytes);
  io::TIEProgressRec progress;
  progress.Aborting = &r.aborting;
  // A pause at the first row lets the second thread find its row first, as
  // it does on a machine not busy with other work.
  progress.OnProgress = [&](void*, int percent) {
    if (percent == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  TGAReadStream(*stream, r.bitmap, r.params, progress, false, r.mask, false);
  ASSERT_FALSE(r.aborting);

  // Units in image order: as written, or (cut short, stored top row first
  // and left to right) as the packet walk gives them.
  const std::size_t unitBytes = std::size_t(c.depth / 8);
  const std::vector<std::uint8_t> units =
      c.keptFraction < 1 ? WalkPackets(bytes, 18, std::size_t(kWidth) * kHeight, unitBytes) : img.Units;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const std::uint8_t* u = &units[(std::size_t(y) * kWidth + x) * unitBytes];
      ASSERT_EQ(r.bitmap.GetPixelColor(x, y), MakeColor(u[2], u[1], u[0])) << x << "," << y;
      if (c.depth == 32) {
        ASSERT_EQ(r.mask->GetPixel(x, y), u[3]) << x << "," << y;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(All, TgaTwoThreads,
                         testing::Values(TwoThreadCase{"top_first", 24, 0x20, 1.0},
                                         TwoThreadCase{"bottom_up_mirrored", 24, 0x10, 1.0},
                                         TwoThreadCase{"alpha", 32, 0x20, 1.0},
                                         TwoThreadCase{"cut_short", 24, 0x20, 0.7},
                                         TwoThreadCase{"mostly_noise", 24, 0x20, 1.0, 3000},
                                         TwoThreadCase{"from_a_file", 24, 0x10, 1.0, 60, true},
                                         TwoThreadCase{"cut_short_from_a_file", 32, 0x20, 0.6, 60, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// 1 bit per pixel: bytes copied as stored, set bits white; right-to-left rows
// come back mirrored bit by bit.
TEST(TgaMono, BitsDecodeInEveryOrderAndEncoding) {
  const int w = 11, h = 3;
  auto white = [](int x, int y) { return (x * 7 + y * 3) % 4 == 0 || x == 10; };
  for (const std::uint8_t descriptor : {0x00, 0x20, 0x10}) {
    for (const bool rle : {false, true}) {
      TgaImage img(w, h, 1);
      img.ImageType = 3;
      img.Rle = rle;
      img.Descriptor = descriptor;
      const bool right = descriptor & 0x10;
      for (int y = 0; y < h; ++y) {
        std::uint32_t packed = 0;
        for (int i = 0; i < w; ++i) {
          const int x = right ? w - 1 - i : i;  // stored bit i holds pixel x
          if (white(x, y)) packed |= 0x8000u >> i;
        }
        // The builder stores right-to-left units last first.
        const std::uint8_t hi = std::uint8_t(packed >> 8), lo = std::uint8_t(packed & 0xFF);
        img.SetUnit(right ? 1 : 0, y, hi);
        img.SetUnit(right ? 0 : 1, y, lo);
      }
      Loaded r;
      Load(r, img.Bytes());
      ASSERT_FALSE(r.aborting);
      ASSERT_EQ(r.bitmap.PixelFormat(), image::ie1g);
      EXPECT_EQ(r.params.BitsPerSample, 1);
      EXPECT_EQ(r.params.SamplesPerPixel, 1);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          EXPECT_EQ(r.bitmap.GetPixelColor(x, y), white(x, y) ? 0xFFFFFFu : 0u)
              << int(descriptor) << " rle " << rle << " at " << x << "," << y;
    }
  }
}

TgaImage AlphaImage(const std::vector<int>& alpha, std::uint8_t descriptor, bool rle) {
  TgaImage img(3, 2, 32);
  img.Descriptor = descriptor;
  img.Rle = rle;
  for (int i = 0; i < 6; ++i) img.SetUnit(i % 3, i / 3, 0x00102030u | (std::uint32_t(alpha[std::size_t(i)]) << 24));
  return img;
}

TEST(TgaAlpha, ThirtyTwoBitAlphaBecomesAMaskUnlessAllZero) {
  struct Row {
    const char* name;
    std::vector<int> alpha;
    bool ignoreAlpha;
    bool wantMask;
  };
  const std::vector<int> mixed = {0, 64, 128, 255, 255, 7};
  for (const Row& row : {Row{"all zero", std::vector<int>(6, 0), false, false},
                         Row{"all opaque", std::vector<int>(6, 255), false, true},
                         Row{"mixed", mixed, false, true}, Row{"ignored", mixed, true, false}}) {
    for (const std::uint8_t descriptor : {0x00, 0x30}) {
      for (const bool rle : {false, true}) {
        Loaded r;
        Load(r, AlphaImage(row.alpha, descriptor, rle).Bytes(), row.ignoreAlpha);
        ASSERT_FALSE(r.aborting) << row.name;
        ASSERT_EQ(r.mask != nullptr, row.wantMask) << row.name;
        EXPECT_EQ(r.bitmap.GetPixelColor(1, 1), MakeColor(0x10, 0x20, 0x30)) << row.name;
        if (!r.mask) continue;
        EXPECT_EQ(r.mask->Depth, 8);
        EXPECT_EQ(MaskValues(*r.mask), row.alpha) << row.name << " " << int(descriptor) << " " << rle;
      }
    }
  }
}

TEST(TgaAlpha, AllOpaqueMaskGivesAnAllOpaqueAlphaPlane) {
  Loaded r;
  Load(r, AlphaImage(std::vector<int>(6, 255), 0, false).Bytes());
  ASSERT_NE(r.mask, nullptr);
  r.bitmap.LoadAlphaFromMask(r.mask.get());
  ASSERT_TRUE(r.bitmap.HasAlphaPlane());
  EXPECT_TRUE(r.bitmap.AlphaAllOpaque);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(r.bitmap.AlphaPlane()->Scanline(y)[x], 255);
}

TEST(TgaAlpha, MappedPixelsTakeAlphaFromThirtyTwoBitMapEntries) {
  for (const bool rle : {false, true}) {
    TgaImage img(4, 2, 8);
    img.ImageType = 1;
    img.Rle = rle;
    img.MapType = 1;
    img.MapEntryBits = 32;
    img.AddMapEntry(0x00000000);  // transparent black
    img.AddMapEntry(0x80FF0000);  // half-transparent red
    img.AddMapEntry(0xFF00FF00);  // opaque green
    const int index[8] = {0, 1, 1, 1, 2, 2, 0, 1};
    for (int i = 0; i < 8; ++i) img.SetUnit(i % 4, i / 4, std::uint32_t(index[i]));
    Loaded r;
    Load(r, img.Bytes());
    ASSERT_FALSE(r.aborting);
    ASSERT_NE(r.mask, nullptr);
    EXPECT_EQ(MaskValues(*r.mask), (std::vector<int>{0, 128, 128, 128, 255, 255, 0, 128})) << rle;
    EXPECT_EQ(r.bitmap.GetPixelColor(1, 0), MakeColor(255, 0, 0));
    EXPECT_EQ(r.bitmap.GetPixelColor(0, 1), MakeColor(0, 255, 0));
  }
}

TEST(TgaHeader, SampleLayoutGrayscaleAndColorMapByDepth) {
  struct Row {
    const char* name;
    int depth, imageType, mapType, bits, samples;
    bool grayscale;
    int colorMapCount;
  };
  for (const Row& row : {Row{"16 bits", 16, 2, 0, 5, 3, false, -1}, Row{"24 bits", 24, 2, 0, 8, 3, false, -1},
                         Row{"32 bits", 32, 2, 0, 8, 4, false, -1}, Row{"gray 8", 8, 3, 0, 8, 1, true, -1},
                         Row{"mapped 8", 8, 1, 1, 8, 1, false, 3}, Row{"mono", 1, 3, 0, 1, 1, false, -1}}) {
    TgaImage img(2, 2, row.depth);
    img.ImageType = row.imageType;
    img.MapType = row.mapType;
    img.Id = "picture";
    img.XOrigin = 12;
    img.YOrigin = 34;
    if (row.mapType) {
      img.MapEntryBits = 24;
      for (int i = 0; i < 3; ++i) img.AddMapEntry(0x010203u * i);
    }
    Loaded r;
    // Values from an earlier load that a TGA read must replace (or keep).
    r.params.TgaGrayscale = true;
    Load(r, img.Bytes());
    ASSERT_FALSE(r.aborting) << row.name;
    EXPECT_EQ(r.params.BitsPerSample, row.bits) << row.name;
    EXPECT_EQ(r.params.SamplesPerPixel, row.samples) << row.name;
    // Without a colour map at depths other than 8 the flag keeps its value.
    EXPECT_EQ(r.params.TgaGrayscale, row.grayscale || (row.mapType == 0 && row.depth != 8)) << row.name;
    if (row.colorMapCount >= 0) {
      EXPECT_EQ(r.params.ColorMapCount, row.colorMapCount) << row.name;
    }
    EXPECT_EQ(r.params.TgaImageId, "picture");
    EXPECT_EQ(r.params.TgaXOrigin, 12);
    EXPECT_EQ(r.params.TgaYOrigin, 34);
    EXPECT_EQ(r.params.ImageCount, 1);
    EXPECT_EQ(r.params.DpiX, 96);
    EXPECT_EQ(r.params.Width, 2);
  }
}

TEST(TgaPalette, GrayRampWithoutMapAndColorCubeWhereTheMapEndsEarly) {
  TgaImage gray(3, 1, 8);
  gray.ImageType = 3;
  gray.SetUnit(0, 0, 0);
  gray.SetUnit(1, 0, 77);
  gray.SetUnit(2, 0, 255);
  Loaded g;
  Load(g, gray.Bytes());
  EXPECT_EQ(Pixels(g.bitmap), (std::vector<TColor>{0, MakeColor(77, 77, 77), 0xFFFFFF}));

  // The map covers entries 0 and 1 only; 37 = 1 × 32 + 1 × 4 + 1 is the cube
  // entry red 60, green 60, blue 124; 255 = 7 × 32 + 7 × 4 + 3 is (252, 252, 252).
  TgaImage mapped(3, 1, 8);
  mapped.ImageType = 1;
  mapped.MapType = 1;
  mapped.MapEntryBits = 24;
  mapped.AddMapEntry(0x000000);
  mapped.AddMapEntry(0x0000FF);  // blue
  mapped.SetUnit(0, 0, 1);
  mapped.SetUnit(1, 0, 37);
  mapped.SetUnit(2, 0, 255);
  Loaded m;
  Load(m, mapped.Bytes());
  EXPECT_EQ(Pixels(m.bitmap), (std::vector<TColor>{MakeColor(0, 0, 255), MakeColor(60, 60, 124), MakeColor(252, 252, 252)}));
}

TEST(TgaPalette, FifteenAndSixteenBitEntries) {
  for (const int bits : {15, 16}) {
    TgaImage img(2, 1, 8);
    img.ImageType = 1;
    img.MapType = 1;
    img.MapEntryBits = bits;
    img.AddMapEntry(0x7C00 | 0x8000);  // red; the top bit is not a colour
    img.AddMapEntry(0x0000 | (17 << 5) | 3);  // green 17 → 136 + 4, blue 3 → 24 + 0
    img.SetUnit(0, 0, 0);
    img.SetUnit(1, 0, 1);
    Loaded r;
    Load(r, img.Bytes());
    EXPECT_EQ(Pixels(r.bitmap), (std::vector<TColor>{MakeColor(255, 0, 0), MakeColor(0, 140, 24)})) << bits;
  }
}

// Entries 250 … 259: the last four have no palette slot and are read over, so
// the pixel data is still found right after the map.
TEST(TgaPalette, MapEntriesPastTheLastSlotAreSkippedNotStored) {
  TgaImage img(2, 1, 8);
  img.ImageType = 1;
  img.MapType = 1;
  img.MapFirst = 250;
  img.MapEntryBits = 24;
  for (int i = 0; i < 10; ++i) img.AddMapEntry(0x000010u * std::uint32_t(i + 1));
  img.SetUnit(0, 0, 255);
  img.SetUnit(1, 0, 250);
  Loaded r;
  Load(r, img.Bytes());
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(Pixels(r.bitmap), (std::vector<TColor>{MakeColor(0, 0, 0x60), MakeColor(0, 0, 0x10)}));
  EXPECT_EQ(r.params.ColorMapCount, 10);
}

// A map entry size the reader does not know: the map is not read and the
// pixel data is taken from where the map begins.
TEST(TgaPalette, UnknownEntrySizeLeavesTheMapUnread) {
  TgaImage img(2, 1, 8);
  img.ImageType = 1;
  img.MapType = 1;
  img.MapEntryBits = 8;
  img.MapLength = 5;  // announced, not written
  img.SetUnit(0, 0, 1);
  img.SetUnit(1, 0, 0);
  Loaded r;
  Load(r, img.Bytes());
  ASSERT_FALSE(r.aborting);
  // Cube entries 1 and 0: (28, 28, 124) and (28, 28, 60).
  EXPECT_EQ(Pixels(r.bitmap), (std::vector<TColor>{MakeColor(28, 28, 124), MakeColor(28, 28, 60)}));
}

// An extension area and the TGA 2.0 footer after the pixels.
std::vector<std::uint8_t> WithExtension(std::vector<std::uint8_t> file, const std::vector<std::uint16_t>& date,
                                        bool zeroOffset = false) {
  std::vector<std::uint8_t> ext(495, 0);
  auto put16 = [&](std::size_t at, int v) {
    ext[at] = std::uint8_t(v);
    ext[at + 1] = std::uint8_t(v >> 8);
  };
  put16(0, 495);
  std::memcpy(ext.data() + 2, "Ada Author", 10);
  for (std::size_t i = 0; i < 6; ++i) put16(367 + 2 * i, date[i]);
  std::memcpy(ext.data() + 379, "Job 7", 5);
  ext[470] = 0x11;  // the key colour's red, green, blue are bytes 471 … 473
  ext[471] = 0xAA;
  ext[472] = 0xBB;
  ext[473] = 0xCC;
  put16(474, 4);
  put16(476, 3);
  put16(478, 18);
  put16(480, 10);
  const auto offset = std::uint32_t(zeroOffset ? 0 : file.size());
  file.insert(file.end(), ext.begin(), ext.end());
  for (int i = 0; i < 4; ++i) file.push_back(std::uint8_t(offset >> (8 * i)));
  for (int i = 0; i < 4; ++i) file.push_back(0);
  const char signature[] = "TRUEVISION-XFILE.";
  file.insert(file.end(), signature, signature + sizeof signature);
  return file;
}

TEST(TgaExtension, FooterFieldsAreReadAndDefaultsHoldWithoutThem) {
  const auto plain = TgaImage(2, 2, 24).Bytes();
  const auto today = image::TTgaDateTime::Today();
  const image::TTgaDateTime stamped{2021, 3, 14, 15, 9, 26};

  Loaded with;
  Load(with, WithExtension(plain, {3, 14, 2021, 15, 9, 26}));
  ASSERT_FALSE(with.aborting);
  EXPECT_EQ(with.params.TgaAuthor, "Ada Author");
  EXPECT_EQ(with.params.TgaJobName, "Job 7");
  EXPECT_EQ(with.params.TgaDate, stamped);
  EXPECT_EQ(with.params.TgaKeyColor, MakeColor(0xAA, 0xBB, 0xCC));
  EXPECT_DOUBLE_EQ(with.params.TgaAspectRatio, 4.0 / 3.0);
  EXPECT_DOUBLE_EQ(with.params.TgaGamma, 1.8);
  EXPECT_EQ(with.bitmap.Width(), 2);

  // A later load without a footer puts every extension field back.
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool authorRead;
  };
  for (const Row& row : {Row{"no footer", plain, false},
                         Row{"30 February", WithExtension(plain, {2, 30, 2021, 1, 2, 3}), true},
                         Row{"hour 24", WithExtension(plain, {1, 1, 2021, 24, 0, 0}), true},
                         Row{"year 2500", WithExtension(plain, {1, 1, 2500, 0, 0, 0}), true},
                         // Offset 0 says the file has no extension area.
                         Row{"zero offset", WithExtension(plain, {3, 14, 2021, 15, 9, 26}, true), false}}) {
    Load(with, row.bytes);
    EXPECT_EQ(with.params.TgaDate, today) << row.name;
    EXPECT_EQ(with.params.TgaAuthor, row.authorRead ? "Ada Author" : "") << row.name;
    if (!row.authorRead) {
      EXPECT_EQ(with.params.TgaJobName, "") << row.name;
      EXPECT_EQ(with.params.TgaKeyColor, 0u) << row.name;
      EXPECT_DOUBLE_EQ(with.params.TgaAspectRatio, 1.0) << row.name;
      EXPECT_DOUBLE_EQ(with.params.TgaGamma, 2.2) << row.name;
    }
  }
}

TEST(TgaHeader, UnsupportedTypeOrDepthSetsAbortingAfterTheOrigin) {
  struct Row {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  for (const Row& row : {Row{"type 0", 2, 0}, Row{"type 32", 2, 32}, Row{"depth 12", 16, 12}, Row{"depth 0", 16, 0}}) {
    TgaImage img(2, 2, 24);
    img.XOrigin = 5;
    auto bytes = img.Bytes();
    bytes[row.offset] = row.value;
    Loaded r;
    Load(r, bytes);
    EXPECT_TRUE(r.aborting) << row.name;
    EXPECT_EQ(r.params.TgaXOrigin, 5) << row.name;
    EXPECT_TRUE(r.bitmap.IsEmpty()) << row.name;
  }
  // A short header fails like every other bad header: Aborting, with the
  // reason, never an exception.
  std::vector<std::uint8_t> shortHeader(10, 0);
  Loaded r;
  EXPECT_NO_THROW(Load(r, shortHeader));
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.params.Failure.Kind, image::TIEFailureKind::Truncated);
}

TEST(TgaSafety, HugeHeaderOverTinyFileIsRefusedBeforeAllocating) {
  for (const bool rle : {false, true}) {
    for (const int depth : {1, 4, 32}) {
      auto bytes = TgaImage(1, 1, depth).Bytes();
      bytes[12] = bytes[13] = bytes[14] = bytes[15] = 0xFF;  // 65535 × 65535
      bytes[2] = std::uint8_t(rle ? 10 : 2);
      Loaded r;
      Load(r, bytes);
      EXPECT_TRUE(r.aborting) << depth << " " << rle;
      EXPECT_TRUE(r.bitmap.IsEmpty());
      EXPECT_EQ(r.mask, nullptr);
    }
  }
}

// Stored pixels load as far as the file goes, also for an image whose buffer
// passes 16 MiB (3000 × 2000 × 3 bytes): the rows present load, the rest is
// black. Run-length data that could never fill such an image is refused.
TEST(TgaSafety, LargeStoredImageCutShortKeepsItsRows) {
  constexpr int kWidth = 3000, kHeight = 2000, kRowsPresent = 1000;
  TgaImage img(kWidth, kHeight, 24);
  img.Descriptor = 0x20;  // top row first
  for (int y = 0; y < kRowsPresent; ++y)
    for (int x = 0; x < kWidth; ++x) img.SetUnit(x, y, 0x102030u + std::uint32_t(y % 200));
  auto bytes = img.Bytes();
  bytes.resize(18 + std::size_t(kWidth) * 3 * kRowsPresent);
  Loaded r;
  Load(r, bytes);
  EXPECT_FALSE(r.aborting);
  ASSERT_EQ(r.bitmap.Width(), kWidth);
  ASSERT_EQ(r.bitmap.Height(), kHeight);
  EXPECT_EQ(r.bitmap.GetPixelColor(kWidth - 1, 0), MakeColor(0x10, 0x20, 0x30));
  EXPECT_EQ(r.bitmap.GetPixelColor(5, kRowsPresent - 1), MakeColor(0x10, 0x20, 0x30 + (kRowsPresent - 1) % 200));
  EXPECT_EQ(r.bitmap.GetPixelColor(5, kRowsPresent), 0u);

  TgaImage runs(4000, 4000, 24);
  runs.Rle = true;
  auto runBytes = runs.Bytes();
  runBytes.resize(18 + 8);
  Loaded refused;
  Load(refused, runBytes);
  EXPECT_TRUE(refused.aborting);
  EXPECT_EQ(refused.params.Failure.Kind, image::TIEFailureKind::OverLimit);
  EXPECT_TRUE(refused.bitmap.IsEmpty());
}

TEST(TgaSafety, ShortFileKeepsTheRowsItHas) {
  TgaImage img(2, 3, 24);
  img.Descriptor = 0x20;
  for (int x = 0; x < 2; ++x) img.SetUnit(x, 0, 0x405060);
  auto bytes = img.Bytes();
  bytes.resize(18 + 6 + 2);  // row 0 and part of row 1
  Loaded r;
  Load(r, bytes);
  EXPECT_FALSE(r.aborting);
  EXPECT_EQ(r.bitmap.GetPixelColor(1, 0), MakeColor(0x40, 0x50, 0x60));
  EXPECT_EQ(r.bitmap.GetPixelColor(1, 2), 0u);
}

TEST(TgaSafety, PreviewFillsParametersAndTouchesNoPixels) {
  Loaded r;
  Load(r, AlphaImage(std::vector<int>(6, 9), 0, false).Bytes(), true, true);
  EXPECT_FALSE(r.aborting);
  EXPECT_EQ(r.params.Width, 3);
  EXPECT_EQ(r.params.SamplesPerPixel, 4);
  EXPECT_TRUE(r.bitmap.IsEmpty());
  EXPECT_EQ(r.mask, nullptr);
}

TEST(TgaProbe, AcceptsTheHeaderSetsAndRestoresThePosition) {
  struct Row {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
    bool want;
  };
  for (const Row& row : {Row{"valid", 0, 0, true}, Row{"type 11", 2, 11, true}, Row{"type 4", 2, 4, false},
                         Row{"map type 2", 1, 2, false}, Row{"depth 4", 16, 4, true}, Row{"depth 15", 16, 15, false},
                         Row{"width 0", 12, 0, false}, Row{"height 0", 14, 0, false}}) {
    auto bytes = TgaImage(1, 1, 24).Bytes();
    if (row.offset != 0) bytes[row.offset] = row.value;
    io::TIEMemoryStream stream(bytes);
    EXPECT_EQ(IsTGAStream(stream), row.want) << row.name;
    EXPECT_EQ(stream.Position(), 0) << row.name;
  }
  io::TIEMemoryStream tiny(std::vector<std::uint8_t>(17, 0));
  EXPECT_FALSE(IsTGAStream(tiny));
}

TEST(TgaFixtures, ImageMagickFilesMatchTheirSource) {
  for (const char* name : {"im_rgb_rle_top.tga", "im_rgb_raw_bottom.tga"}) {
    Loaded r;
    Load(r, test::FixtureBytes("tga", name));
    ASSERT_FALSE(r.aborting) << name;
    test::ExpectMatchesSourcePpm(r.bitmap, "tga", "src.ppm", name);
  }
}

// 16-bit files, each with an outside decoder's decode beside it (see the
// fixtures' README): FILE.rgb, and FILE.alpha where the file has alpha.
TEST(TgaFixtures, SixteenBitFilesMatchAReferenceDecode) {
  struct Row {
    const char* file;
    int tolerance;  // the reference widens 5-bit channels by c × 255 ÷ 31 rounded down, 1 below ours at most
    bool alpha;
  };
  const Row rows[] = {
      {"py_555.tga", 1, false},
      {"py_cmap555.tga", 1, false},
      // The descriptor's alpha bit makes the top bit of each pixel alpha.
      {"py_555_alpha_rle.tga", 1, true},
      // Gray with alpha: a gray byte, then an alpha byte, not 5-5-5 colour.
      {"py_gray_alpha.tga", 0, true},
      {"py_gray_alpha_rle.tga", 0, true},
  };
  for (const Row& row : rows) {
    Loaded r;
    Load(r, test::FixtureBytes("tga", row.file));
    ASSERT_FALSE(r.aborting) << row.file;
    test::ExpectMatchesRgb(r.bitmap, test::FixtureBytes("tga", std::string(row.file) + ".rgb"), 7, 5, row.tolerance,
                           row.file);
    if (!row.alpha) {
      EXPECT_EQ(r.mask, nullptr) << row.file;
      continue;
    }
    ASSERT_NE(r.mask, nullptr) << row.file;
    const auto alpha = test::FixtureBytes("tga", std::string(row.file) + ".alpha");
    std::vector<int> expected(alpha.begin(), alpha.end());
    EXPECT_EQ(MaskValues(*r.mask), expected) << row.file;
  }
}

}  // namespace
}  // namespace tintavo::formats
