#include "formats/pcx/pcx.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/errors.h"
#include "io/stream.h"
#include "tests/formats/pcx/pcx_builder.h"
#include "tests/support/source_picture.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats {
namespace {

using image::MakeColor;
using image::TColor;
using test::PcxPicture;

struct Loaded {
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  bool aborting = false;
};

void Load(Loaded& out, const std::vector<std::uint8_t>& bytes, bool preview = false) {
  io::TIEMemoryStream stream(bytes);
  io::TIEProgressRec progress;
  progress.Aborting = &out.aborting;
  progress.Failure = &out.params.Failure;
  PCXReadStream(stream, out.bitmap, out.params, progress, preview, stream.Size());
}

std::vector<TColor> Pixels(image::TIEBitmap& bitmap) { return test::BufferColors(bitmap); }

// A 16-entry header palette where entry i is (i × 16, 255 − i × 16, i).
std::array<TColor, 16> SampleHeaderPalette() {
  std::array<TColor, 16> p{};
  for (int i = 0; i < 16; ++i) p[i] = MakeColor(std::uint8_t(i * 16), std::uint8_t(255 - i * 16), std::uint8_t(i));
  return p;
}

// Index pattern for pixel (x, y) limited to `levels` values.
int IndexAt(int x, int y, int levels) { return (x * 3 + y * 5 + (x * y)) % levels; }

struct LayoutCase {
  const char* name;
  int bits;
  int planes;
  int width;
  bool endMarker;  // 8 × 1 only: 0x0C before the end palette
  image::TIEPixelKind kind;
  int bitsPerSample;
  int samplesPerPixel;
  int colorMapCount;
};

class PcxLayouts : public testing::TestWithParam<std::tuple<LayoutCase, int>> {};

// Each layout written from known pixels, raw and run-length, decodes to them.
TEST_P(PcxLayouts, DecodesWrittenPixels) {
  const auto& [c, encoding] = GetParam();
  const int height = 3;
  const auto hdr = SampleHeaderPalette();
  PcxPicture pic(c.width, height, c.bits, c.planes, encoding);
  for (int i = 0; i < 16; ++i) pic.HeaderPalette[i] = hdr[i];
  std::vector<TColor> expected;
  std::array<TColor, 256> endPalette{};
  for (int i = 0; i < 256; ++i) endPalette[i] = MakeColor(std::uint8_t(i), std::uint8_t(i ^ 0x5A), std::uint8_t(255 - i));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      if (c.bits == 1 && c.planes == 1) {
        const int v = IndexAt(x, y, 2);
        pic.SetIndex(x, y, v);
        expected.push_back(v ? 0xFFFFFF : 0);
      } else if (c.bits == 8 && c.planes == 3) {
        const TColor color = MakeColor(std::uint8_t(x * 40 + y), std::uint8_t(200 - x * 7), std::uint8_t(y * 60));
        pic.SetRgb(x, y, color);
        expected.push_back(color);
      } else {
        const int levels = c.bits == 8 ? 256 : 1 << (c.bits * c.planes);
        const int v = IndexAt(x, y, levels) * (c.bits == 8 ? 37 : 1) % levels;
        pic.SetIndex(x, y, v);
        expected.push_back(c.bits == 8 ? endPalette[v] : hdr[v]);
      }
    }
  }
  if (c.bits == 8 && c.planes == 1) pic.SetEndPalette(endPalette, c.endMarker);
  pic.Version = 3;
  pic.DpiX = 150;
  pic.DpiY = 75;

  Loaded r;
  Load(r, pic.Bytes());
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.bitmap.PixelFormat(), c.kind);
  ASSERT_EQ(r.bitmap.Width(), c.width);
  ASSERT_EQ(r.bitmap.Height(), height);
  EXPECT_EQ(Pixels(r.bitmap), expected);
  EXPECT_EQ(r.params.BitsPerSample, c.bitsPerSample);
  EXPECT_EQ(r.params.SamplesPerPixel, c.samplesPerPixel);
  EXPECT_EQ(r.params.ColorMapCount, c.colorMapCount);
  EXPECT_EQ(r.params.PcxVersion, 3);
  EXPECT_EQ(r.params.ImageCount, 1);
  EXPECT_EQ(r.params.DpiX, 150);
  EXPECT_EQ(r.params.DpiY, 75);
  if (c.planes == 4) {
    ASSERT_EQ(r.params.ColorMapCount, 16);
    EXPECT_EQ(image::RGBToColor(r.params.ColorMap[5]), hdr[5]);
  }
  if (c.bits == 8 && c.planes == 1) {
    EXPECT_EQ(image::RGBToColor(r.params.ColorMap[200]), endPalette[200]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, PcxLayouts,
    testing::Combine(testing::Values(
                         // Width 13 leaves three unused bits in the last byte.
                         LayoutCase{"mono", 1, 1, 13, false, image::ie1g, 1, 1, 2},
                         // Four pixels a byte over the header palette's first four entries.
                         LayoutCase{"two_bit", 2, 1, 7, false, image::ie24RGB, 2, 1, 4},
                         // An odd width: the last byte's low nibble is not a pixel.
                         LayoutCase{"nibbles_odd_width", 4, 1, 5, false, image::ie24RGB, 4, 1, 16},
                         LayoutCase{"indexed_with_marker", 8, 1, 7, true, image::ie24RGB, 8, 1, 256},
                         LayoutCase{"indexed_without_marker", 8, 1, 7, false, image::ie24RGB, 8, 1, 256},
                         LayoutCase{"rgb_planes", 8, 3, 6, false, image::ie24RGB, 8, 3, 256},
                         // EGA: four bit planes make one 4-bit index.
                         LayoutCase{"ega_planes", 1, 4, 11, false, image::ie24RGB, 4, 1, 16}),
                     testing::Values(0, 1)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_rle" : "_raw");
    });

// Hand-encoded runs: the first fills row 0's red and green lines and the
// first blue byte; the second starts at row 0's last blue byte and carries
// into row 1's red line and the first green byte.
TEST(PcxRunLength, RunsCarryAcrossLinesPlanesAndRows) {
  PcxPicture pic(2, 2, 8, 3, 1);
  pic.Data = {0xC5, 0x10, 0xC4, 0x20, 0x40, 0x41, 0x50, 0x51, 0x60};
  Loaded r;
  Load(r, pic.Bytes());
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(Pixels(r.bitmap), (std::vector<TColor>{MakeColor(0x10, 0x10, 0x10), MakeColor(0x10, 0x10, 0x20),
                                                    MakeColor(0x20, 0x20, 0x41), MakeColor(0x20, 0x40, 0x50)}));
}

TEST(PcxRunLength, RunLongerThanSeveralLinesKeepsCarrying) {
  // Width 3 at 8 × 1: a 63-byte run covers 21 rows of index 9.
  PcxPicture pic(3, 22, 8, 1, 1);
  pic.BytesPerLineOverride = 3;
  std::array<TColor, 256> pal{};
  pal[9] = MakeColor(1, 2, 3);
  pal[4] = MakeColor(4, 5, 6);
  pic.Data = {0xFF, 0x09, 0x04, 0xC2, 0x04};
  pic.SetEndPalette(pal, true);
  Loaded r;
  Load(r, pic.Bytes());
  ASSERT_FALSE(r.aborting);
  const auto px = Pixels(r.bitmap);
  EXPECT_EQ(px[20 * 3 + 2], MakeColor(1, 2, 3));
  EXPECT_EQ(px[21 * 3 + 0], MakeColor(4, 5, 6));
  EXPECT_EQ(px[21 * 3 + 2], MakeColor(4, 5, 6));
}

// Photo-like wide pictures: stretches of one colour (1 to 100 pixels, so
// runs longer than one run pair) alternate with noise, with bright values
// that must be escaped. Run-length decoding takes whole literal stretches and
// fills past each run inside the line; every width around the point where it
// changes pace must still give exactly the pixels written.
struct WideCase {
  const char* name;
  int width, height, planes, encoding;
};

class PcxWideLines : public testing::TestWithParam<WideCase> {};

TEST_P(PcxWideLines, DecodeToThePictureWritten) {
  const WideCase& c = GetParam();
  PcxPicture pic(c.width, c.height, 8, c.planes, c.encoding);
  std::array<TColor, 256> palette{};
  for (int i = 0; i < 256; ++i) palette[i] = MakeColor(std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i / 2));
  if (c.planes == 1) pic.SetEndPalette(palette, true);
  std::uint32_t state = std::uint32_t(c.width * 977 + c.height);
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  bool flat = false;
  int left = 0;
  std::uint32_t colour = 0;
  std::vector<TColor> expected;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      if (left == 0) {
        flat = !flat;
        left = 1 + int(next() % 100);
        colour = next() & 0xFFFFFF;
      }
      const std::uint32_t v = flat ? colour : next() & 0xFFFFFF;
      --left;
      if (c.planes == 3) {
        const TColor px = MakeColor(std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v));
        pic.SetRgb(x, y, px);
        expected.push_back(px);
      } else {
        pic.SetIndex(x, y, int(v & 0xFF));
        expected.push_back(palette[v & 0xFF]);
      }
    }
  Loaded r;
  Load(r, pic.Bytes());
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(Pixels(r.bitmap), expected);
}

INSTANTIATE_TEST_SUITE_P(All, PcxWideLines,
                         testing::Values(WideCase{"rgb_71", 71, 40, 3, 1}, WideCase{"rgb_72", 72, 40, 3, 1},
                                         WideCase{"rgb_73", 73, 40, 3, 1}, WideCase{"rgb_1001", 1001, 30, 3, 1},
                                         WideCase{"rgb_1001_raw", 1001, 30, 3, 0},
                                         WideCase{"indexed_1001", 1001, 30, 1, 1},
                                         WideCase{"indexed_1001_raw", 1001, 30, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The picture data is read in 1 MiB pieces: a run byte that is the last of
// one piece takes its value from the first byte of the next.
TEST(PcxRunLength, RunSplitWhereTheDataIsReadAgain) {
  constexpr int kWidth = 1000;
  constexpr int kHeight = 400;
  constexpr std::size_t kSplit = std::size_t(1) << 20;
  PcxPicture pic(kWidth, kHeight, 8, 3, 1);
  std::vector<std::uint8_t> lines;  // red, green, blue lines of each row
  while (lines.size() < std::size_t(kWidth) * 3 * kHeight) {
    if (pic.Data.size() == kSplit - 1) {
      pic.Data.push_back(0xC5);  // five bytes of 0x77
      pic.Data.push_back(0x77);
      lines.insert(lines.end(), 5, 0x77);
      continue;
    }
    const auto v = std::uint8_t((lines.size() * 7 + lines.size() / 997) % 0xC0);
    pic.Data.push_back(v);
    lines.push_back(v);
  }
  lines.resize(std::size_t(kWidth) * 3 * kHeight);
  ASSERT_GT(pic.Data.size(), kSplit + 1);
  Loaded r;
  Load(r, pic.Bytes());
  ASSERT_FALSE(r.aborting);
  const auto px = Pixels(r.bitmap);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const std::size_t row = std::size_t(y) * kWidth * 3;
      const TColor want = MakeColor(lines[row + x], lines[row + kWidth + x], lines[row + 2 * kWidth + x]);
      ASSERT_EQ(px[std::size_t(y) * kWidth + x], want) << x << "," << y;
    }
}

// Large run-length pictures are decoded by two threads, the second starting
// at a row found by passing over the data before it. The data here is coded
// as one stream, runs running on across line and row ends wherever they
// fall, so that the row where the second thread starts is entered in the
// middle of a run as often as not. Each picture must decode exactly as a
// plain token-by-token walk over the same bytes says.
std::vector<std::uint8_t> WalkTokens(const std::vector<std::uint8_t>& data, std::size_t total) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < data.size() && out.size() < total;) {
    if (data[i] < 0xC0) {
      out.push_back(data[i++]);
    } else if (i + 1 < data.size()) {
      out.insert(out.end(), std::size_t(data[i] & 0x3F), data[i + 1]);
      i += 2;
    } else {
      break;
    }
  }
  out.resize(total, 0);
  return out;
}

struct TwoThreadCase {
  const char* name;
  int flatTopRows;       // rows of one long run each before the texture
  double keptFraction;   // of the coded data
};

class PcxTwoThreads : public testing::TestWithParam<TwoThreadCase> {};

TEST_P(PcxTwoThreads, DecodeAsATokenWalkSays) {
  const TwoThreadCase& c = GetParam();
  constexpr int kWidth = 1101;  // odd: lines are padded to 1102 bytes
  constexpr int kHeight = 1400;  // 4.6 MB of pixels
  PcxPicture pic(kWidth, kHeight, 8, 3, 1);
  const auto bytesPerLine = std::size_t(pic.BytesPerLine());
  const std::size_t total = bytesPerLine * 3 * kHeight;
  std::vector<std::uint8_t> lines;
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  lines.assign(bytesPerLine * 3 * std::size_t(c.flatTopRows), 0x21);
  while (lines.size() < total) {
    // Flat stretches (runs longer than a line, or short repeats), then noise
    // with plenty of bytes that must be escaped.
    const std::size_t flat = next() % 4 == 0 ? 1 + next() % 3000 : 2 + next() % 4;
    lines.insert(lines.end(), flat, std::uint8_t(next()));
    for (std::size_t n = next() % 40; n > 0; --n) lines.push_back(std::uint8_t(next()));
  }
  lines.resize(total);
  test::AppendRuns(pic.Data, lines);
  pic.Data.resize(std::size_t(double(pic.Data.size()) * c.keptFraction));
  const auto decoded = WalkTokens(pic.Data, total);

  Loaded r;
  io::TIEMemoryStream stream(pic.Bytes());
  io::TIEProgressRec progress;
  progress.Aborting = &r.aborting;
  // A pause at the first row lets the second thread find its row first,
  // as it does on a machine not busy with other work.
  progress.OnProgress = [&](void*, int percent) {
    if (percent == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  PCXReadStream(stream, r.bitmap, r.params, progress, false, stream.Size());
  ASSERT_FALSE(r.aborting);
  ASSERT_EQ(r.bitmap.Height(), kHeight);
  for (int y = 0; y < kHeight; ++y) {
    const std::size_t row = std::size_t(y) * 3 * bytesPerLine;
    for (int x = 0; x < kWidth; ++x) {
      const TColor want = MakeColor(decoded[row + x], decoded[row + bytesPerLine + x],
                                    decoded[row + 2 * bytesPerLine + x]);
      ASSERT_EQ(r.bitmap.GetPixelColor(x, y), want) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, PcxTwoThreads,
                         testing::Values(TwoThreadCase{"textured", 0, 1.0}, TwoThreadCase{"flat_top", 700, 1.0},
                                         TwoThreadCase{"cut_short", 0, 0.8}),
                         [](const auto& info) { return std::string(info.param.name); });

// Aborting from the progress event stops both threads; the load ends.
TEST(PcxTwoThreads, AbortingStopsTheLoad) {
  PcxPicture pic(1500, 1400, 8, 3, 1);
  for (int y = 0; y < 1400; ++y)
    for (int x = 0; x < 1500; ++x) pic.SetRgb(x, y, MakeColor(std::uint8_t(x * y), std::uint8_t(x), std::uint8_t(y)));
  Loaded r;
  io::TIEMemoryStream stream(pic.Bytes());
  io::TIEProgressRec progress;
  progress.Aborting = &r.aborting;
  progress.OnProgress = [&](void*, int percent) {
    if (percent >= 20) r.aborting = true;
  };
  PCXReadStream(stream, r.bitmap, r.params, progress, false, stream.Size());
  EXPECT_TRUE(r.aborting);
}

// The data is read a mebibyte at a time. A run whose count byte ends one
// piece and whose value begins the next must decode whole, not as the end
// of the data; here such a run ends each piece the loading thread reads,
// with literals between, in pictures read by one thread and by two, from
// memory and from a file.
struct PieceBoundaryCase {
  const char* name;
  int height;      // 1000 rows: one thread; 1400 (4.2 MB of pixels): two
  bool fromFile;
};

class PcxPieceBoundaries : public testing::TestWithParam<PieceBoundaryCase> {};

TEST_P(PcxPieceBoundaries, RunsAcrossPiecesDecodeWhole) {
  const PieceBoundaryCase& c = GetParam();
  constexpr int kWidth = 1000;
  PcxPicture pic(kWidth, c.height, 8, 3, 1);
  const auto bytesPerLine = std::size_t(pic.BytesPerLine());
  const std::size_t total = bytesPerLine * 3 * std::size_t(c.height);
  constexpr std::size_t kPiece = std::size_t(1) << 20;
  std::uint32_t state = 7;
  std::size_t decodedSoFar = 0;
  // The next piece starts at the count byte left over, so the k-th piece
  // ends k bytes before the k-th mebibyte.
  std::size_t straddles = 0;
  while (decodedSoFar < total) {
    const std::size_t at = pic.Data.size();
    if (at == (straddles + 1) * (kPiece - 1)) {
      ++straddles;
      const std::size_t run = 1 + (state >> 8) % 63;
      pic.Data.push_back(std::uint8_t(0xC0 | run));
      pic.Data.push_back(std::uint8_t(0xE0 + (state >> 20) % 32));
      decodedSoFar += run;
    } else {
      state = state * 1664525u + 1013904223u;
      pic.Data.push_back(std::uint8_t((state >> 16) % 0xC0));  // a literal
      ++decodedSoFar;
    }
  }
  ASSERT_GE(straddles, 2u);
  const auto decoded = WalkTokens(pic.Data, total);

  Loaded r;
  test::TempDir dir;
  std::unique_ptr<io::TIEStream> stream;
  if (c.fromFile)
    stream = std::make_unique<io::TIEWideFileStream>(dir.Write("pieces.pcx", pic.Bytes()));
  else
    stream = std::make_unique<io::TIEMemoryStream>(pic.Bytes());
  io::TIEProgressRec progress;
  progress.Aborting = &r.aborting;
  PCXReadStream(*stream, r.bitmap, r.params, progress, false, stream->Size());
  ASSERT_FALSE(r.aborting);
  ASSERT_EQ(r.bitmap.Height(), c.height);
  for (int y = 0; y < c.height; ++y) {
    const std::size_t row = std::size_t(y) * 3 * bytesPerLine;
    for (int x = 0; x < kWidth; ++x) {
      const TColor want = MakeColor(decoded[row + x], decoded[row + bytesPerLine + x],
                                    decoded[row + 2 * bytesPerLine + x]);
      ASSERT_EQ(r.bitmap.GetPixelColor(x, y), want) << x << "," << y;
    }
  }
  // The stream is left after the picture, as a whole read of it would.
  EXPECT_EQ(stream->Position(), stream->Size());
}

INSTANTIATE_TEST_SUITE_P(All, PcxPieceBoundaries,
                         testing::Values(PieceBoundaryCase{"one_thread", 1000, false},
                                         PieceBoundaryCase{"two_threads", 1400, false},
                                         PieceBoundaryCase{"two_threads_from_a_file", 1400, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PcxHeader, ResolutionZeroOnEitherAxisGivesTheDefaultForBoth) {
  struct Row {
    int x, y, wantX, wantY;
  };
  for (const Row row : {Row{0, 300, 96, 96}, Row{300, 0, 96, 96}, Row{0, 0, 96, 96}, Row{300, 200, 300, 200}}) {
    PcxPicture pic(1, 1, 1, 1, 0);
    pic.DpiX = row.x;
    pic.DpiY = row.y;
    Loaded r;
    Load(r, pic.Bytes());
    EXPECT_EQ(r.params.DpiX, row.wantX) << row.x << "," << row.y;
    EXPECT_EQ(r.params.DpiY, row.wantY) << row.x << "," << row.y;
  }
}

TEST(PcxHeader, BadHeadersSetAborting) {
  struct Row {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  for (const Row row : {Row{"manufacturer", 0, 11}, Row{"bits above 8", 3, 9}, Row{"encoding 2", 2, 2},
                        Row{"Xmax before Xmin", 4, 5}, Row{"Ymax before Ymin", 6, 5}}) {
    auto bytes = PcxPicture(4, 4, 8, 1, 0).Bytes();
    bytes[row.offset] = row.value;
    Loaded r;
    Load(r, bytes);
    EXPECT_TRUE(r.aborting) << row.name;
  }
}

// A short header fails like every other bad header: Aborting, with the
// reason, never an exception.
TEST(PcxHeader, HeaderShorterThan128BytesSetsAbortingAsTruncated) {
  auto bytes = PcxPicture(4, 4, 8, 1, 0).Bytes();
  bytes.resize(100);
  Loaded r;
  EXPECT_NO_THROW(Load(r, bytes));
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.params.Failure.Kind, image::TIEFailureKind::Truncated);
  EXPECT_TRUE(r.bitmap.IsEmpty());
}

TEST(PcxHeader, PreviewFillsParametersAndTouchesNoPixels) {
  PcxPicture pic(9, 4, 8, 3, 1);
  Loaded r;
  Load(r, pic.Bytes(), true);
  EXPECT_FALSE(r.aborting);
  EXPECT_EQ(r.params.Width, 9);
  EXPECT_EQ(r.params.Height, 4);
  EXPECT_EQ(r.params.SamplesPerPixel, 3);
  EXPECT_TRUE(r.bitmap.IsEmpty());
}

// 65535 × 65535 at 24 bits would be 12 GiB; the file holds a few bytes.
TEST(PcxSafety, HugeHeaderOverTinyFileIsRefusedBeforeAllocating) {
  for (const int encoding : {0, 1}) {
    PcxPicture pic(65535, 65535, 8, 3, encoding);
    pic.Data = {0x01, 0x02, 0x03};
    Loaded r;
    Load(r, pic.Bytes());
    EXPECT_TRUE(r.aborting) << encoding;
    EXPECT_TRUE(r.bitmap.IsEmpty());
  }
  // Bytes per line 0 does not make a wide picture free.
  PcxPicture pic(65535, 65535, 1, 1, 0);
  pic.BytesPerLineOverride = 0;
  pic.Data = {0x00};
  Loaded r;
  Load(r, pic.Bytes());
  EXPECT_TRUE(r.aborting);
}

// Stored lines load as far as the file goes, also for a picture whose buffer
// passes 16 MiB (3000 × 2000 × 3 bytes): the rows present load, the rest is
// black. Run-length data that could never fill such a picture is refused.
TEST(PcxSafety, LargeStoredPictureCutShortKeepsItsRows) {
  constexpr int kWidth = 3000, kHeight = 2000, kRowsPresent = 1000;
  PcxPicture pic(kWidth, kHeight, 8, 3, 0);
  for (int y = 0; y < kRowsPresent; ++y)
    for (int plane = 0; plane < 3; ++plane)
      pic.Data.insert(pic.Data.end(), std::size_t(pic.BytesPerLine()), std::uint8_t(plane == 0 ? y % 251 : 40 + plane));
  Loaded r;
  Load(r, pic.Bytes());
  EXPECT_FALSE(r.aborting);
  ASSERT_EQ(r.bitmap.Width(), kWidth);
  ASSERT_EQ(r.bitmap.Height(), kHeight);
  EXPECT_EQ(r.bitmap.GetPixelColor(kWidth - 1, 0), MakeColor(0, 41, 42));
  EXPECT_EQ(r.bitmap.GetPixelColor(7, kRowsPresent - 1), MakeColor((kRowsPresent - 1) % 251, 41, 42));
  EXPECT_EQ(r.bitmap.GetPixelColor(7, kRowsPresent), 0u);

  PcxPicture runs(4000, 4000, 8, 3, 1);
  runs.Data = {0xC1, 0x05};
  Loaded refused;
  Load(refused, runs.Bytes());
  EXPECT_TRUE(refused.aborting);
  EXPECT_EQ(refused.params.Failure.Kind, image::TIEFailureKind::OverLimit);
  EXPECT_TRUE(refused.bitmap.IsEmpty());
}

TEST(PcxSafety, ShortPictureKeepsTheRowsItHasAndRestIsBlack) {
  PcxPicture pic(4, 3, 8, 3, 0);
  for (int x = 0; x < 4; ++x) pic.SetRgb(x, 0, MakeColor(10, 20, 30));
  auto bytes = pic.Bytes();
  bytes.resize(128 + 12);  // row 0 only
  Loaded r;
  Load(r, bytes);
  EXPECT_FALSE(r.aborting);
  const auto px = Pixels(r.bitmap);
  EXPECT_EQ(px[0], MakeColor(10, 20, 30));
  EXPECT_EQ(px[4], 0u);
  EXPECT_EQ(px[11], 0u);

  // No data at all after the header, stored or run-length: all black.
  for (const int encoding : {0, 1}) {
    bytes = PcxPicture(4, 3, 8, 3, encoding).Bytes();
    bytes.resize(128);
    Loaded empty;
    Load(empty, bytes);
    EXPECT_FALSE(empty.aborting);
    EXPECT_EQ(Pixels(empty.bitmap), std::vector<TColor>(12, 0u)) << encoding;
  }
}

TEST(PcxSafety, LayoutWithoutDecoderLoadsBlackWithoutAborting) {
  PcxPicture pic(5, 2, 2, 2, 0);  // 2 bits × 2 planes
  pic.Data.assign(8, 0xFF);
  Loaded r;
  Load(r, pic.Bytes());
  EXPECT_FALSE(r.aborting);
  EXPECT_EQ(r.params.ColorMapCount, 4);
  EXPECT_EQ(Pixels(r.bitmap), std::vector<TColor>(10, 0));
}

// Seven bits per pixel would ask for 128 header palette entries of 16.
TEST(PcxSafety, ColorMapNeverReadsPastTheHeaderPalette) {
  PcxPicture pic(2, 1, 7, 1, 0);
  Loaded r;
  Load(r, pic.Bytes());
  EXPECT_EQ(r.params.ColorMapCount, 16);
}

TEST(PcxProgress, AbortingFromTheProgressEventStopsBeforeTheNextRow) {
  PcxPicture pic(2, 4, 8, 3, 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 2; ++x) pic.SetRgb(x, y, MakeColor(1, 2, 3));
  Loaded r;
  // Same size and format: the pixels already there survive the allocation.
  r.bitmap.Allocate(2, 4, image::ie24RGB);
  r.bitmap.ReallocNeeded = false;
  r.bitmap.Fill(0xFFFFFF);
  io::TIEMemoryStream stream(pic.Bytes());
  io::TIEProgressRec progress;
  progress.Aborting = &r.aborting;
  progress.OnProgress = [&](void*, int percent) {
    if (percent >= 50) r.aborting = true;
  };
  PCXReadStream(stream, r.bitmap, r.params, progress, false, stream.Size());
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.bitmap.GetPixelColor(0, 1), MakeColor(1, 2, 3));
  EXPECT_EQ(r.bitmap.GetPixelColor(0, 2), 0xFFFFFFu);
}

TEST(PcxProbe, RecognisesTheHeaderAndRestoresThePosition) {
  auto good = PcxPicture(4, 4, 8, 3, 0).Bytes();
  auto badVersion = good;
  badVersion[1] = 6;
  auto tooShort = good;
  tooShort.resize(128);
  for (const auto& [bytes, want] : {std::pair{good, true}, std::pair{badVersion, false}, std::pair{tooShort, false}}) {
    io::TIEMemoryStream stream(bytes);
    stream.SetPosition(0);
    EXPECT_EQ(IsPCXStream(stream), want);
    EXPECT_EQ(stream.Position(), 0);
  }
}

// Pictures written by ImageMagick decode to the pixels of their source PPM.
TEST(PcxFixtures, ImageMagickPicturesMatchTheirSource) {
  for (const char* name : {"im_rgb_rle.pcx", "im_palette_rle.pcx"}) {
    Loaded r;
    Load(r, test::FixtureBytes("pcx", name));
    ASSERT_FALSE(r.aborting) << name;
    test::ExpectMatchesSourcePpm(r.bitmap, "pcx", "src.ppm", name);
  }
}

}  // namespace
}  // namespace tintavo::formats
