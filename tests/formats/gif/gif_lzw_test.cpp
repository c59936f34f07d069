#include "formats/gif/gif_lzw.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "image/params.h"
#include "image/settings.h"
#include "io/stream.h"
#include "tests/support/gif_writer.h"

namespace tintavo::formats {
namespace {

using testing::GifLzwEncode;
using testing::InterlaceRows;
using testing::PackCodes;
using testing::SubBlocks;

constexpr std::uint8_t kUntouched = 0xEE;
// Bytes after the image in the test buffer; none may ever change.
constexpr int kGuard = 16;

std::vector<std::uint8_t> Stream(int minCodeSize, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(minCodeSize)};
  const auto blocks = SubBlocks(data);
  bytes.insert(bytes.end(), blocks.begin(), blocks.end());
  return bytes;
}

struct DecodeResult {
  bool Accepted = false;  // the stream moved
  std::int64_t Position = 0;
  std::vector<std::uint8_t> Pixels;
  bool GuardIntact = true;
};

// Runs the decoder over `bytes` followed by a marker byte, as in a file.
DecodeResult Decode(const std::vector<std::uint8_t>& bytes, int width, int height, bool interlaced) {
  std::vector<std::uint8_t> file = bytes;
  file.push_back(0x3B);
  io::TIEMemoryStream stream(file);
  const std::int64_t pixels = std::int64_t(std::max(width, 0)) * std::max(height, 0);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(pixels) + kGuard, kUntouched);
  GIFLZWDecode(stream, height, width, buffer.data(), interlaced);
  DecodeResult r;
  r.Position = stream.Position();
  r.Accepted = r.Position != 0;
  r.Pixels.assign(buffer.begin(), buffer.begin() + pixels);
  for (std::size_t i = static_cast<std::size_t>(pixels); i < buffer.size(); ++i)
    r.GuardIntact = r.GuardIntact && buffer[i] == kUntouched;
  return r;
}

struct CodeCase {
  const char* Name;
  int MinCodeSize;
  std::vector<std::pair<int, int>> Codes;  // code, width in bits
  int Width;
  int Height;
  bool Interlaced;
  bool Accepted;
  std::vector<std::uint8_t> Expected;  // worked out by hand
};

class GifLzwCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(GifLzwCodes, DecodesHandWrittenCodeStreams) {
  const CodeCase& c = GetParam();
  const auto bytes = Stream(c.MinCodeSize, PackCodes(c.Codes));
  const DecodeResult r = Decode(bytes, c.Width, c.Height, c.Interlaced);
  EXPECT_EQ(r.Accepted, c.Accepted);
  if (c.Accepted) {
    EXPECT_EQ(r.Position, std::int64_t(bytes.size())) << "stream must stand after the sub-blocks";
  }
  EXPECT_EQ(r.Pixels, c.Expected);
  EXPECT_TRUE(r.GuardIntact);
}

constexpr std::uint8_t U = kUntouched;

// Minimum code size 2: clear 4, end 5, first table code 6; widths grow from
// 3 to 4 bits once the table holds code 7.
INSTANTIATE_TEST_SUITE_P(
    Streams, GifLzwCodes,
    ::testing::Values(
        CodeCase{"Literals", 2, {{4, 3}, {0, 3}, {1, 3}, {2, 3}, {3, 4}, {5, 4}}, 4, 1, false, true, {0, 1, 2, 3}},
        // Without a leading clear code the first code adds no table entry, so
        // code 6 means "1 1" (as after a clear), not "0 1".
        CodeCase{"FirstCodeNotClear", 2, {{1, 3}, {1, 3}, {6, 3}, {5, 4}}, 4, 1, false, true, {1, 1, 1, 1}},
        CodeCase{"SameWithClear", 2, {{4, 3}, {1, 3}, {1, 3}, {6, 3}, {5, 4}}, 4, 1, false, true, {1, 1, 1, 1}},
        CodeCase{"RepeatedClears", 2, {{4, 3}, {4, 3}, {4, 3}, {1, 3}, {4, 3}, {4, 3}, {2, 3}, {3, 3}, {5, 3}},
                 3, 1, false, true, {1, 2, 3}},
        // 2; 1 (6 = "2 1"); 7 = KwKwK "1 1" (code size grows); 6 again.
        CodeCase{"KwKwK", 2, {{4, 3}, {2, 3}, {1, 3}, {7, 3}, {6, 4}, {5, 4}}, 6, 1, false, true,
                 {2, 1, 1, 1, 2, 1}},
        CodeCase{"ClearResetsTable", 2, {{4, 3}, {2, 3}, {1, 3}, {4, 3}, {3, 3}, {7, 3}, {5, 3}}, 4, 1, false, false,
                 {2, 1, 3, U}},
        CodeCase{"CodeAboveNextFree", 2, {{4, 3}, {1, 3}, {7, 3}, {5, 3}}, 4, 1, false, false, {1, U, U, U}},
        CodeCase{"EndAfterClearWithDataLeft", 2, {{4, 3}, {1, 3}, {4, 3}, {5, 3}, {0, 3}, {0, 3}, {0, 3}}, 2, 1, false,
                 false, {1, U}},
        CodeCase{"EndAfterClearAtDataEnd", 2, {{4, 3}, {1, 3}, {4, 3}, {5, 3}}, 2, 1, false, true, {1, U}},
        // Ends on a byte boundary without an end code.
        CodeCase{"DataEndsEarly", 2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {1, 4}}, 6, 1, false, true, {1, 2, 3, 1, U, U}},
        CodeCase{"PixelsBeyondImageDropped", 2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {7, 4}, {5, 4}}, 2, 1, false, true,
                 {1, 2}},
        CodeCase{"ZeroHeight", 2, {{4, 3}, {1, 3}, {2, 3}, {5, 3}}, 2, 0, false, true, {}},
        CodeCase{"ZeroHeightInterlaced", 2, {{4, 3}, {1, 3}, {2, 3}, {5, 3}}, 2, 0, true, true, {}},
        // Rows 0, 2, 1 of a 3-row interlaced image; the surplus must not wrap
        // round to row 0.
        CodeCase{"InterlacedSurplusDropped", 2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {0, 4}, {0, 4}, {5, 4}}, 1, 3, true,
                 true, {1, 3, 2}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(GifLzw, InterlacedRowsLandInPassOrder) {
  // Row y holds the value y; the file stores rows pass by pass.
  for (const int height : {8, 5, 1}) {
    SCOPED_TRACE(height);
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) rows[y] = static_cast<std::uint8_t>(y);
    const auto fileOrder = InterlaceRows(rows, 1, height);
    const DecodeResult r = Decode(Stream(3, GifLzwEncode(fileOrder, 3)), 1, height, true);
    ASSERT_TRUE(r.Accepted);
    EXPECT_EQ(r.Pixels, rows);
  }
  // The file order itself, worked out by hand for 8 rows.
  std::vector<std::uint8_t> rows{0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(InterlaceRows(rows, 1, 8), (std::vector<std::uint8_t>{0, 4, 2, 6, 1, 3, 5, 7}));
}

std::vector<std::uint8_t> Noise(std::size_t count, int colors, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> v(count);
  // Runs of repeated pixels mixed with noise exercise long table strings.
  for (std::size_t i = 0; i < count; ++i)
    v[i] = (i / 7) % 3 == 0 ? static_cast<std::uint8_t>((i / 7) % colors) : static_cast<std::uint8_t>(random() % colors);
  return v;
}

TEST(GifLzw, RoundTripsThroughFullTablesAndClears) {
  struct Row {
    int Colors;
    int MinCodeSize;
    int Width;
    int Height;
  };
  for (const Row row : {Row{4, 2, 300, 200}, Row{256, 8, 257, 130}, Row{2, 2, 1000, 3}, Row{200, 8, 64, 64}}) {
    SCOPED_TRACE(row.Colors);
    const auto pixels = Noise(std::size_t(row.Width) * row.Height, row.Colors, 7);
    const DecodeResult r = Decode(Stream(row.MinCodeSize, GifLzwEncode(pixels, row.MinCodeSize)), row.Width,
                                  row.Height, false);
    ASSERT_TRUE(r.Accepted);
    EXPECT_EQ(r.Pixels, pixels);
  }
}

// An encoder may go on with a full table and send the clear code later, or
// never ("deferred clear"): the frozen table decodes the rest.
TEST(GifLzw, FullTableWithoutClearKeepsDecoding) {
  const int width = 300;
  const int height = 200;
  const auto pixels = Noise(std::size_t(width) * height, 4, 11);
  const auto bytes = Stream(2, GifLzwEncode(pixels, 2, /*clearWhenFull=*/false));
  const DecodeResult r = Decode(bytes, width, height, false);
  EXPECT_TRUE(r.Accepted);
  EXPECT_EQ(r.Pixels, pixels);
  EXPECT_TRUE(r.GuardIntact);
}

TEST(GifLzw, RejectsBadSetups) {
  const auto codes = PackCodes({{4, 3}, {1, 3}, {5, 3}});
  struct Row {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
    bool Accepted;
  };
  const Row rows[] = {
      {"MinCodeSize1", Stream(1, codes), false},
      {"MinCodeSize10", Stream(10, codes), false},
      {"MinCodeSize9", Stream(9, PackCodes({{512, 10}, {1, 10}, {513, 10}})), true},
      {"NoByteAtAll", {}, false},
      // No data: nothing decoded, but the sub-blocks are passed.
      {"EmptyData", {2, 0}, true},
      // The length byte promises more than the file holds.
      {"ShortSubBlock", {2, 200, 0x4C}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    std::vector<std::uint8_t> file = row.Bytes;
    io::TIEMemoryStream stream(file);
    std::vector<std::uint8_t> buffer(4 + kGuard, kUntouched);
    GIFLZWDecode(stream, 1, 4, buffer.data(), false);
    EXPECT_EQ(stream.Position() != 0, row.Accepted);
    EXPECT_TRUE(std::all_of(buffer.begin() + 4, buffer.end(), [](auto b) { return b == kUntouched; }));
  }
}

TEST(GifLzw, CodesRunningPastTheDataStayInside) {
  // One data byte where a 9-bit code is needed, and codes whose bits stop
  // half way: the missing bits never come from outside the data.
  for (const auto& data : {std::vector<std::uint8_t>{0xFF}, std::vector<std::uint8_t>{0x00, 0x01},
                           std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}}) {
    for (const int minCodeSize : {2, 8, 9}) {
      const DecodeResult r = Decode(Stream(minCodeSize, data), 3, 3, false);
      EXPECT_TRUE(r.GuardIntact);
    }
  }
}

TEST(GifLzw, InstalledAsTheDefaultHookAndCopiedByResets) {
  InstallGifLzwHooks();
  EXPECT_EQ(image::GlobalSettings().GifLzwDecoder, &GIFLZWDecode);
  image::TIOParamsVals params;
  EXPECT_EQ(params.GifLzwDecoder, &GIFLZWDecode);
  params.GifLzwDecoder = nullptr;
  params.ResetAll();
  EXPECT_EQ(params.GifLzwDecoder, &GIFLZWDecode);
}

}  // namespace
}  // namespace tintavo::formats
