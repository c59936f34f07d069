#include "formats/tiff/tiff_fax.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/formats/tiff/codec_fixture.h"

namespace tintavo::formats {
namespace {

using testing::LoadTiffFixture;
using testing::TiffFixture;

const std::string kDir = std::string(TINTAVO_FIXTURES) + "/tiff/codec/";

std::size_t RowBytes(int width) { return (static_cast<std::size_t>(width) + 7) / 8; }

// Pixel x of a row: true = white.
bool White(const std::vector<std::uint8_t>& row, int x) { return (row[static_cast<std::size_t>(x) / 8] >> (7 - x % 8)) & 1; }

// Pixels as text, '.' white and '#' black, for readable failures.
std::string Pixels(const std::vector<std::uint8_t>& row, int width) {
  std::string s;
  for (int x = 0; x < width; ++x) s += White(row, x) ? '.' : '#';
  return s;
}

// ---------------------------------------------------------------------------
// Strips written by libtiff (and Pillow for compression 2); the expected rows
// are libtiff's decode of the same file. libtiff codes 0 bits as fax white,
// so our rows (1 = white) are the inverse of its rows.

struct FixtureCase {
  const char* File;
  const char* Reference;
};

class TiffFaxFixtures : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(TiffFaxFixtures, RowsMatchLibtiff) {
  const TiffFixture file = LoadTiffFixture(kDir + GetParam().File);
  const TiffFixture ref = LoadTiffFixture(kDir + GetParam().Reference);
  ASSERT_EQ(file.Width, ref.Width);
  ASSERT_EQ(file.Height, ref.Height);
  const int width = file.Width;
  const std::size_t bytes = RowBytes(width);
  int y = 0;
  for (std::size_t s = 0; s < file.StripOffsets.size(); ++s) {
    // An exact-size copy of the strip: reads past it show under the sanitizers.
    const std::vector<std::uint8_t> strip(file.Strip(s).begin(), file.Strip(s).end());
    std::vector<std::uint8_t> reference(bytes, 0xFF);
    std::size_t bitPos = 0;
    std::size_t bytePos = 0;
    for (int r = 0; r < file.RowsPerStrip && y < file.Height; ++r, ++y) {
      std::vector<std::uint8_t> row(bytes, 0x5A);
      switch (file.Compression) {
        case 2:
          bytePos += FaxDecodeRunLength(row, std::span(strip).subspan(bytePos), file.FillOrder, width);
          break;
        case 3:
          bitPos = (file.T4Options & 1) ? FaxDecode2D(row, strip, true, file.FillOrder, bitPos, reference, width)
                                        : FaxDecode1D(row, strip, file.FillOrder, bitPos, width);
          break;
        case 4:
          bitPos = FaxDecode2D(row, strip, (file.T4Options & 4) != 0, file.FillOrder, bitPos, reference, width);
          break;
        default:
          FAIL() << "compression " << file.Compression;
      }
      std::vector<std::uint8_t> want(bytes);
      const auto libtiffRow = ref.Row(y);
      for (std::size_t i = 0; i < bytes; ++i) want[i] = static_cast<std::uint8_t>(~libtiffRow[i]);
      ASSERT_EQ(Pixels(row, width), Pixels(want, width)) << "strip " << s << " row " << r;
    }
  }
  EXPECT_EQ(y, file.Height);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TiffFaxFixtures,
    ::testing::Values(FixtureCase{"page_mh.tif", "page_mh_ref.tif"}, FixtureCase{"page_g3_1d.tif", "page_ref.tif"},
                      FixtureCase{"page_g3_1d_fill.tif", "page_ref.tif"},
                      FixtureCase{"page_g3_2d.tif", "page_ref.tif"},
                      FixtureCase{"page_g3_2d_fill.tif", "page_ref.tif"},
                      FixtureCase{"page_g3_2d_lsb2msb.tif", "page_ref.tif"},
                      FixtureCase{"page_g4.tif", "page_ref.tif"}, FixtureCase{"page_g4_lsb2msb.tif", "page_ref.tif"},
                      FixtureCase{"wide_mh.tif", "wide_mh_ref.tif"}, FixtureCase{"wide_g3_1d.tif", "wide_ref.tif"},
                      FixtureCase{"wide_g3_1d_fill.tif", "wide_ref.tif"},
                      FixtureCase{"wide_g3_2d.tif", "wide_ref.tif"},
                      FixtureCase{"wide_g3_2d_fill.tif", "wide_ref.tif"},
                      FixtureCase{"wide_g3_2d_lsb2msb.tif", "wide_ref.tif"},
                      FixtureCase{"wide_g4.tif", "wide_ref.tif"}, FixtureCase{"wide_g4_lsb2msb.tif", "wide_ref.tif"}),
    [](const auto& info) {
      std::string name = info.param.File;
      return name.substr(0, name.find('.'));
    });

// ---------------------------------------------------------------------------
// Hand-coded rows. Bits are written as text ("0111 10"), packed most
// significant first and padded with zero bits.

std::vector<std::uint8_t> Bits(const std::string& text) {
  std::vector<std::uint8_t> out;
  int n = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

enum class Coder { OneD, TwoD, TwoDWithEol };

struct RowCase {
  const char* Name;
  Coder How;
  std::string Data;
  std::string Reference;  // two-dimensional: the reference row ('.' / '#'), empty = white
  std::string Want;       // the decoded row
  std::size_t WantBitPos;
};

std::vector<std::uint8_t> RowFromPixels(const std::string& pixels) {
  std::vector<std::uint8_t> row(RowBytes(static_cast<int>(pixels.size())), 0xFF);
  for (std::size_t x = 0; x < pixels.size(); ++x) {
    if (pixels[x] == '#') row[x / 8] &= static_cast<std::uint8_t>(~(0x80 >> (x % 8)));
  }
  return row;
}

class TiffFaxRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(TiffFaxRows, DecodeAsT4Defines) {
  const RowCase& c = GetParam();
  const int width = static_cast<int>(c.Want.size());
  const std::vector<std::uint8_t> data = Bits(c.Data);
  std::vector<std::uint8_t> row(RowBytes(width), 0x5A);
  std::vector<std::uint8_t> reference =
      c.Reference.empty() ? std::vector<std::uint8_t>(RowBytes(width), 0xFF) : RowFromPixels(c.Reference);
  std::size_t pos = 0;
  if (c.How == Coder::OneD) {
    pos = FaxDecode1D(row, data, 1, 0, width);
  } else {
    pos = FaxDecode2D(row, data, c.How == Coder::TwoDWithEol, 1, 0, reference, width);
    EXPECT_EQ(reference, row) << "the decoded row becomes the next reference";
  }
  EXPECT_EQ(Pixels(row, width), c.Want);
  EXPECT_EQ(pos, c.WantBitPos);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, TiffFaxRows,
    ::testing::Values(
        // White 2, black 3, white 11.
        RowCase{"OneD", Coder::OneD, "0111 10 01000", "", "..###...........", 11},
        // The same row after an end of line with 4 fill bits.
        RowCase{"OneDAfterFilledEol", Coder::OneD, "0000 000000000001 0111 10 01000", "", "..###...........", 27},
        // An end of line while a black run is due: the rest of the row is
        // black and the end of line is left for the next row.
        RowCase{"OneDEolWhileBlack", Coder::OneD, "0111 000000000001", "", "..##############", 4},
        // The chunk ends after white 2, black 3: the rest stays white.
        RowCase{"OneDChunkEndsInRow", Coder::OneD, "0111 10", "", "..###...........", 8},
        // A black run longer than the row stops at the row's end.
        RowCase{"OneDBlackRunPastRow", Coder::OneD, "00110101 000001100111", "", "##########", 20},
        // 2560 + 63 white (extended make-up and terminating code), then 64 + 13 black.
        RowCase{"OneDExtendedMakeUp", Coder::OneD, "000000011111 00110100 0000001111 00000100", "",
                std::string(2623, '.') + std::string(77, '#'), 38},
        // Uncompressed mode: 1 | 01 | 000001 = B W B WWWWW, exit 0000001 with
        // tag 1 (next run black), black 3, white 5.
        RowCase{"OneDUncompressedMode", Coder::OneD, "000000001111 1 01 000001 0000001 1 10 1100", "",
                "#.#.....###.....", 35},
        // Group 4: a white row against a white reference is one V0.
        RowCase{"TwoDWhiteRowIsV0", Coder::TwoD, "1", "", "................", 1},
        // Pass over the reference's black run, then V0 to the end.
        RowCase{"TwoDPass", Coder::TwoD, "0001 1", "....####........", "................", 5},
        // VR1 then V0 twice: the reference's black run shifted right by one.
        RowCase{"TwoDVerticalRight", Coder::TwoD, "011 1 1", "....####........", ".....###........", 5},
        // VL2 then VR3 against a black run at 6–9.
        RowCase{"TwoDVerticalLeftRight", Coder::TwoD, "000010 0000011 1", "......####......", "....#########...",
                14},
        // Horizontal: white 3, black 2, then V0.
        RowCase{"TwoDHorizontal", Coder::TwoD, "001 1000 11 1", "", "...##...........", 10},
        // Horizontal runs past the row are cut at its end.
        RowCase{"TwoDHorizontalPastRow", Coder::TwoD, "001 00110101 000001100111", "", "##########", 23},
        // Uncompressed mode from two-dimensional coding, exit with tag 0 (white), then V0.
        RowCase{"TwoDUncompressedMode", Coder::TwoD, "0000001111 1 01 000001 0000001 0 1", "", "#.#.............",
                28},
        // Group 3 two-dimensional: EOL and tag bit 1 switch the row to one-dimensional coding.
        RowCase{"TwoDEolTagOneIsOneD", Coder::TwoDWithEol, "000000000001 1 0111 10 01000", "", "..###...........",
                24},
        // EOL with fill bits and tag bit 0: two-dimensional coding (VR1, V0, V0).
        RowCase{"TwoDFilledEolTagZero", Coder::TwoDWithEol, "000 000000000001 0 011 1 1", "....####........",
                ".....###........", 21},
        // An EOL after the row's start ends it; black a0 runs to the end; the EOL is put back.
        RowCase{"TwoDEolEndsRow", Coder::TwoDWithEol, "011 000000000001", "....####........", ".....###########", 3},
        // The chunk ends inside the row (after VR1 made a0 black): what is
        // not coded stays white.
        RowCase{"TwoDChunkEndsInRow", Coder::TwoD, "011", "....####........", "................", 8}),
    [](const auto& info) { return std::string(info.param.Name); });

// Rows written into a larger buffer: nothing past the row's bytes changes.
TEST(TiffFaxBounds, NothingWrittenPastTheRow) {
  constexpr std::uint8_t kGuard = 0xA5;
  const std::vector<std::uint8_t> allBlack = Bits("0011010100000110011100000110011100000110011100000110011100000110011100");
  for (int width : {1, 7, 8, 9, 15, 17}) {
    std::vector<std::uint8_t> buffer(RowBytes(width) + 8, kGuard);
    std::vector<std::uint8_t> reference(RowBytes(width) + 8, kGuard);
    const std::span row(buffer.data(), RowBytes(width));
    const std::span ref(reference.data(), RowBytes(width));
    std::fill(ref.begin(), ref.end(), std::uint8_t{0xFF});
    FaxDecode1D(row, allBlack, 1, 0, width);
    FaxDecode2D(row, Bits("001 00110101 000001100111 001 00110101 000001100111"), false, 1, 0, ref, width);
    FaxDecodeRunLength(row, allBlack, 2, width);
    // A row span shorter than the width limits the width.
    FaxDecode1D(row, allBlack, 1, 0, width + 64);
    FaxDecode2D(row, Bits("001 00110101 000001100111"), true, 1, 0, ref, width + 64);
    for (std::size_t i = RowBytes(width); i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], kGuard) << "width " << width << " byte " << i;
      ASSERT_EQ(reference[i], kGuard) << "width " << width << " byte " << i;
    }
  }
}

TEST(TiffFaxBounds, RunLengthRowsAdvanceByWholeBytes) {
  // Row 1: white 2, black 3, white 11 (11 bits → 2 bytes); row 2: white 16 (6 bits → 1 byte).
  const std::vector<std::uint8_t> data = Bits("0111 10 01000 00000 101010 00");
  std::vector<std::uint8_t> row(2);
  EXPECT_EQ(FaxDecodeRunLength(row, data, 1, 16), 2u);
  EXPECT_EQ(Pixels(row, 16), "..###...........");
  EXPECT_EQ(FaxDecodeRunLength(row, std::span(data).subspan(2), 1, 16), 1u);
  EXPECT_EQ(Pixels(row, 16), "................");
  // Nothing left: a white row, no bytes used.
  EXPECT_EQ(FaxDecodeRunLength(row, std::span(data).subspan(3), 1, 16), 0u);
  EXPECT_EQ(Pixels(row, 16), "................");
}

TEST(TiffFaxBounds, FillOrderTwoReadsEachByteBackwards) {
  std::vector<std::uint8_t> data = Bits("0111 10 01000");
  for (auto& b : data) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r |= static_cast<std::uint8_t>(((b >> i) & 1) << (7 - i));
    b = r;
  }
  std::vector<std::uint8_t> row(2);
  EXPECT_EQ(FaxDecode1D(row, data, 2, 0, 16), 11u);
  EXPECT_EQ(Pixels(row, 16), "..###...........");
}

}  // namespace
}  // namespace tintavo::formats
