#include "formats/tiff/tiff_lzw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/params.h"
#include "image/settings.h"
#include "tests/formats/tiff/codec_fixture.h"

namespace tintavo::formats {
namespace {

using Status = image::TTiffLzwRows::TStatus;
using testing::LoadTiffFixture;
using testing::TiffFixture;

const std::string kDir = std::string(TINTAVO_FIXTURES) + "/tiff/codec/";

// ---------------------------------------------------------------------------
// Fixtures written by libtiff (tiffcp -c lzw …); lzw_ref.tif is libtiff's own
// decode of the same picture. See tests/fixtures/tiff/codec/README.md.

struct FixtureCase {
  const char* File;
  const char* Catches;
};

class TiffLzwFixtures : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(TiffLzwFixtures, RowsMatchLibtiff) {
  const TiffFixture file = LoadTiffFixture(kDir + GetParam().File);
  const TiffFixture ref = LoadTiffFixture(kDir + "lzw_ref.tif");
  ASSERT_EQ(file.Compression, 5);
  ASSERT_EQ(file.Width, ref.Width);
  ASSERT_EQ(file.Height, ref.Height);
  const std::size_t rowLength = file.RowLength();
  const int samples = file.SamplesPerPixel;
  int y = 0;
  for (std::size_t s = 0; s < file.StripOffsets.size(); ++s) {
    TTiffLzwState lzw(file.Strip(s), rowLength, file.FillOrder);
    for (int r = 0; r < file.RowsPerStrip && y < file.Height; ++r, ++y) {
      const auto row = lzw.NextRow();
      ASSERT_EQ(row.size(), rowLength) << "strip " << s << " row " << r;
      std::vector<std::uint8_t> got(row.begin(), row.end());
      if (file.Predictor == 2) {
        // Horizontal differencing of 8-bit samples, undone here so the rows
        // compare with libtiff's decode.
        for (std::size_t i = static_cast<std::size_t>(samples); i < got.size(); ++i) {
          got[i] = static_cast<std::uint8_t>(got[i] + got[i - static_cast<std::size_t>(samples)]);
        }
      }
      const auto want = ref.Row(y);
      ASSERT_EQ(got, std::vector<std::uint8_t>(want.begin(), want.end())) << "row " << y;
    }
    EXPECT_EQ(lzw.Status(), Status::Ok);
  }
  EXPECT_EQ(y, file.Height);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TiffLzwFixtures,
    ::testing::Values(FixtureCase{"lzw.tif", "several strips, width changes, Clear codes"},
                      FixtureCase{"lzw_one_strip.tif", "one strip longer than the dictionary: repeated Clear"},
                      FixtureCase{"lzw_predictor.tif", "predictor data passes through unchanged"},
                      FixtureCase{"lzw_lsb2msb.tif", "FillOrder 2 reverses every byte's bits"}),
    [](const auto& info) {
      std::string name = info.param.File;
      return name.substr(0, name.find('.'));
    });

// ---------------------------------------------------------------------------
// Hand-written code streams. Codes are packed most significant bit first;
// each code has the width the decoder expects at that point.

struct Code {
  int Value;
  int Width;
};

std::vector<std::uint8_t> Pack(const std::vector<Code>& codes) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const Code& c : codes) {
    acc = (acc << c.Width) | static_cast<std::uint32_t>(c.Value);
    bits += c.Width;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
  return out;
}

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct RowsResult {
  std::vector<std::vector<std::uint8_t>> Rows;  // rows delivered before the first failure
  Status Final = Status::Ok;
};

RowsResult DecodeRows(const std::vector<std::uint8_t>& chunk, std::size_t rowLength, int rows) {
  // An exact-size copy: any read past the chunk shows under the sanitizers.
  const std::vector<std::uint8_t> exact(chunk);
  TTiffLzwState lzw(exact, rowLength, 1);
  RowsResult result;
  for (int i = 0; i < rows; ++i) {
    const auto row = lzw.NextRow();
    if (row.empty()) break;
    result.Rows.emplace_back(row.begin(), row.end());
  }
  result.Final = lzw.Status();
  return result;
}

constexpr int kClear = 256;
constexpr int kEnd = 257;

struct StreamCase {
  const char* Name;
  std::vector<Code> Codes;
  std::size_t RowLength;
  int Rows;
  std::vector<std::string> Want;  // rows delivered
  Status Final;
};

class TiffLzwStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(TiffLzwStreams, DecodeAsTheFormatDefines) {
  const StreamCase& c = GetParam();
  const RowsResult r = DecodeRows(Pack(c.Codes), c.RowLength, c.Rows);
  std::vector<std::vector<std::uint8_t>> want;
  for (const auto& s : c.Want) want.push_back(Bytes(s));
  EXPECT_EQ(r.Rows, want);
  EXPECT_EQ(r.Final, c.Final);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, TiffLzwStreams,
    ::testing::Values(
        // Clear … end of information: rows cut exactly, a string split across two rows.
        StreamCase{"ClearToEnd",
                   {{kClear, 9}, {'a', 9}, {'b', 9}, {258, 9}, {'c', 9}, {kEnd, 9}},
                   2,
                   3,
                   {"ab", "ab", std::string("c\0", 2)},
                   Status::Ok},
        // KwKwK: the code being defined decodes to previous string + its first byte.
        StreamCase{"CodeEqualToNextCode", {{kClear, 9}, {'a', 9}, {258, 9}, {kEnd, 9}}, 3, 1, {"aaa"}, Status::Ok},
        // No Clear at the start: the dictionary starts with the 256 single bytes.
        // 258 = "ab", 259 = "ba".
        StreamCase{"NoLeadingClear", {{'a', 9}, {'b', 9}, {258, 9}, {259, 9}}, 6, 1, {"ababba"}, Status::Ok},
        // Codes run out before the row is complete: the row fails, nothing is read past the chunk.
        StreamCase{"CodesEndInsideRow", {{kClear, 9}, {'a', 9}, {'b', 9}}, 4, 1, {}, Status::Truncated},
        // A row after end of information has nothing to decode.
        StreamCase{"RowAfterEndOfInformation", {{kClear, 9}, {'x', 9}, {'y', 9}, {kEnd, 9}}, 2, 2, {"xy"},
                   Status::Truncated},
        // A code above the next free code ends the row early without failing.
        StreamCase{"CodeAboveNextCode", {{kClear, 9}, {'a', 9}, {300, 9}, {'b', 9}, {'c', 9}}, 2, 2, {std::string("a\0", 2), "bc"},
                   Status::Ok},
        // After Clear the first code must be a single byte.
        StreamCase{"UnknownCodeAfterClear", {{kClear, 9}, {300, 9}}, 2, 1, {}, Status::InvalidData}),
    [](const auto& info) { return std::string(info.param.Name); });

// Codes for `count` single bytes 'a' after a Clear, each with the width the
// decoder reads it at (one entry added per code after the first; the width
// grows when the next free code reaches 511, 1023 and 2047).
std::vector<Code> RepeatedBytes(int count) {
  std::vector<Code> codes{{kClear, 9}};
  int nextCode = 258;
  for (int i = 0; i < count; ++i) {
    const int width = nextCode >= 2047 ? 12 : nextCode >= 1023 ? 11 : nextCode >= 511 ? 10 : 9;
    codes.push_back({'a', width});
    if (i > 0) ++nextCode;
  }
  codes.push_back({kEnd, 12});
  return codes;
}

TEST(TiffLzwDictionary, FullDictionaryDecodesAndOneMoreEntryFails) {
  // 3839 codes fill entries 258 … 4095 exactly.
  const RowsResult full = DecodeRows(Pack(RepeatedBytes(3839)), 3839, 1);
  ASSERT_EQ(full.Rows.size(), 1u);
  EXPECT_EQ(full.Rows[0], std::vector<std::uint8_t>(3839, 'a'));
  EXPECT_EQ(full.Final, Status::Ok);

  const RowsResult over = DecodeRows(Pack(RepeatedBytes(3840)), 3840, 1);
  EXPECT_TRUE(over.Rows.empty());
  EXPECT_EQ(over.Final, Status::InvalidData);
}

TEST(TiffLzwDictionary, LongestStringFitsTheOutput) {
  // Each KwKwK code is one byte longer than the last: strings up to the
  // dictionary's longest, delivered in rows of one byte (leftovers carried).
  std::vector<Code> codes{{kClear, 9}, {'z', 9}};
  int nextCode = 258;
  std::size_t total = 1;
  while (nextCode < 4096) {
    const int width = nextCode >= 2047 ? 12 : nextCode >= 1023 ? 11 : nextCode >= 511 ? 10 : 9;
    codes.push_back({nextCode, width});
    total += static_cast<std::size_t>(nextCode - 256);
    ++nextCode;
  }
  const std::vector<std::uint8_t> chunk = Pack(codes);
  TTiffLzwState one(chunk, 1, 1);
  for (std::size_t i = 0; i < total; ++i) {
    const auto row = one.NextRow();
    ASSERT_EQ(row.size(), 1u) << "byte " << i;
    ASSERT_EQ(row[0], 'z');
  }
  EXPECT_TRUE(one.NextRow().empty());
  EXPECT_EQ(one.Status(), Status::Truncated);
}

TEST(TTiffLzwState, ZeroRowLengthFails) {
  const std::vector<std::uint8_t> chunk = Pack({{kClear, 9}, {'a', 9}});
  TTiffLzwState lzw(chunk, 0, 1);
  EXPECT_TRUE(lzw.NextRow().empty());
  EXPECT_EQ(lzw.Status(), Status::InvalidData);
}

TEST(TTiffLzwState, EmptyChunkIsTruncated) {
  TTiffLzwState lzw({}, 4, 1);
  EXPECT_TRUE(lzw.NextRow().empty());
  EXPECT_EQ(lzw.Status(), Status::Truncated);
}

TEST(TiffLzwHook, RecordStartsWithTheInstalledDecoder) {
  const auto saved = image::GlobalSettings().TiffLzwDecoder;
  InstallTiffLzwHooks();
  EXPECT_EQ(image::GlobalSettings().TiffLzwDecoder, &TiffLzwDecode);
  image::TIOParamsVals params;
  ASSERT_EQ(params.TiffLzwDecoder, &TiffLzwDecode);
  const std::vector<std::uint8_t> chunk = Pack({{kClear, 9}, {'o', 9}, {'k', 9}, {kEnd, 9}});
  const auto rows = params.TiffLzwDecoder(chunk, 2, 1);
  const auto row = rows->NextRow();
  EXPECT_EQ(std::vector<std::uint8_t>(row.begin(), row.end()), Bytes("ok"));
  image::GlobalSettings().TiffLzwDecoder = saved;
}

}  // namespace
}  // namespace tintavo::formats
