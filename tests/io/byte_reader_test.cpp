/*
 * Checks the byte readers in two forms: free functions that take one 16- or 32-bit field at a
 * given offset in little- or big-endian order, and TByteReader, a cursor that reads fields in
 * turn, skips, and splits off sub-readers over its next bytes. Each case is a table row or a short
 * sequence whose expected values were worked out by hand from the bytes. Together they fix the
 * edge rules: missing bytes read as zero while present ones keep their place, offsets near the top
 * of size_t never wrap back to the start, and a read or skip past the end sets a lasting overrun
 * flag and leaves the position at the end.
 */
#include "io/byte_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tintavo::io {
namespace {

// Largest offset a read can be asked for; adding any field width to it wraps around to a small
// number.
constexpr std::size_t kMaxOffset = std::numeric_limits<std::size_t>::max();

// Every field read at one offset, worked out by hand from the bytes.
struct FieldRow {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::size_t at;
  std::uint16_t u16le, u16be;
  std::uint32_t u32le, u32be;
  std::int32_t i32le, i32be;
};

// The last four bytes have their top bits set, so signed reads from offset 4 come out negative:
// little-endian FF FE FD 80 is 0x80FDFEFF, which as int32 is 2164129535 − 2^32 = −2130837761.
const std::vector<std::uint8_t> kEight{0x01, 0x02, 0x03, 0x04, 0xFF, 0xFE, 0xFD, 0x80};

TEST(ByteReader, FieldsAtAnOffset) {
  // At offset 6 only FD 80 are present: little-endian they stay low (0x000080FD = 33021),
  // big-endian they move to the top (0xFD800000, which as int32 is −41943040).
  const FieldRow rows[] = {
      {"byte order", kEight, 0, 0x0201, 0x0102, 0x04030201, 0x01020304, 0x04030201, 0x01020304},
      {"top bit set is negative", kEight, 4, 0xFEFF, 0xFFFE, 0x80FDFEFF, 0xFFFEFD80, -2130837761, -66176},
      // Bytes past the end read as 0; the ones present keep their place.
      {"field cut by the end", kEight, 6, 0x80FD, 0xFD80, 0x000080FD, 0xFD800000, 33021, -41943040},
      {"only the last byte", kEight, 7, 0x0080, 0x8000, 0x00000080, 0x80000000, 128,
       std::numeric_limits<std::int32_t>::min()},
      {"just past the end", kEight, 8, 0, 0, 0, 0, 0, 0},
      // at + 2 wraps to 0 here: a careless bound would read the first bytes.
      {"offset near the top of size_t", kEight, kMaxOffset - 1, 0, 0, 0, 0, 0, 0},
      {"largest offset", kEight, kMaxOffset, 0, 0, 0, 0, 0, 0},
      {"empty span", {}, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const FieldRow& r : rows) {
    SCOPED_TRACE(r.name);
    const std::span<const std::uint8_t> b(r.bytes);
    EXPECT_EQ(U16LEAt(b, r.at), r.u16le);
    EXPECT_EQ(U16BEAt(b, r.at), r.u16be);
    EXPECT_EQ(U32LEAt(b, r.at), r.u32le);
    EXPECT_EQ(U32BEAt(b, r.at), r.u32be);
    EXPECT_EQ(I32LEAt(b, r.at), r.i32le);
    EXPECT_EQ(I32BEAt(b, r.at), r.i32be);
  }
}

// Positions run 1, 3, 5, 9, 13 after the first five reads; FE FF FF FF little-endian is 0xFFFFFFFE
// = −2, and 80 00 00 01 big-endian is 0x80000001 = INT32_MIN + 1, ending exactly at byte 21.
TEST(ByteReader, CursorReadsFieldsInTurn) {
  const std::vector<std::uint8_t> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                        0x0A, 0x0B, 0x0C, 0x0D, 0xFE, 0xFF, 0xFF, 0xFF, 0x80,
                                        0x00, 0x00, 0x01};
  TByteReader in(bytes);
  EXPECT_EQ(in.U8(), 0x01);
  EXPECT_EQ(in.U16LE(), 0x0302);
  EXPECT_EQ(in.U16BE(), 0x0405);
  EXPECT_EQ(in.U32LE(), 0x09080706u);
  EXPECT_EQ(in.U32BE(), 0x0A0B0C0Du);
  EXPECT_EQ(in.Position(), 13u);
  EXPECT_EQ(in.I32LE(), -2);
  EXPECT_EQ(in.I32BE(), std::numeric_limits<std::int32_t>::min() + 1);
  EXPECT_EQ(in.Position(), bytes.size());
  EXPECT_EQ(in.Remaining(), 0u);
  EXPECT_FALSE(in.Overrun()) << "reading exactly to the end is no overrun";
}

// Each read started with one byte left: it keeps that byte, stops at the end
// and raises the flag.
TEST(ByteReader, ReadsPastTheEndGiveZerosAndFlag) {
  struct Row {
    std::string name;
    // Captureless lambdas in the table convert to this plain function pointer; the signed read is
    // cast so every row compares as uint32.
    std::uint32_t (*read)(TByteReader&);
    std::uint32_t expected;
  };
  const Row rows[] = {
      {"U16LE", [](TByteReader& in) -> std::uint32_t { return in.U16LE(); }, 0x007F},
      {"U16BE", [](TByteReader& in) -> std::uint32_t { return in.U16BE(); }, 0x7F00},
      {"U32LE", [](TByteReader& in) -> std::uint32_t { return in.U32LE(); }, 0x0000007F},
      {"U32BE", [](TByteReader& in) -> std::uint32_t { return in.U32BE(); }, 0x7F000000},
      {"I32LE", [](TByteReader& in) { return static_cast<std::uint32_t>(in.I32LE()); }, 0x0000007F},
  };
  const std::vector<std::uint8_t> bytes{0x11, 0x7F};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TByteReader in(bytes);
    // Leaves exactly one byte, 0x7F, so every wider read is cut short: U16LE gives 0x007F and
    // U16BE 0x7F00.
    in.Skip(1);
    EXPECT_FALSE(in.Overrun());
    EXPECT_EQ(r.read(in), r.expected);
    EXPECT_TRUE(in.Overrun());
    EXPECT_EQ(in.Position(), bytes.size());
    EXPECT_EQ(in.Remaining(), 0u);
    EXPECT_EQ(in.U8(), 0);
    EXPECT_TRUE(in.Overrun()) << "the flag stays set";
  }
}

TEST(ByteReader, SkipsNeverWrapOrLeaveTheSpan) {
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4};
  TByteReader in(bytes);
  in.Skip(4);
  in.Skip(0);
  EXPECT_FALSE(in.Overrun()) << "skipping to the end and nothing more is fine";
  in = TByteReader(bytes);
  in.Skip(1);
  // From position 1, adding max size_t wraps to 0; the reader still has to see this as past the
  // end and clamp the position to 4 rather than move back.
  in.Skip(kMaxOffset);  // position + count wraps around size_t
  EXPECT_TRUE(in.Overrun());
  EXPECT_EQ(in.Position(), bytes.size());
  EXPECT_EQ(in.U8(), 0);

  // A default reader holds no bytes, so its first read already overruns.
  TByteReader empty;
  EXPECT_EQ(empty.Remaining(), 0u);
  EXPECT_EQ(empty.U32BE(), 0u);
  EXPECT_TRUE(empty.Overrun());
}

TEST(ByteReader, SubReadersStayInsideTheirPart) {
  const std::vector<std::uint8_t> bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
  TByteReader in(bytes);
  in.Skip(1);
  // Sub(3) takes bytes 1 to 3 (0x11 to 0x13) as the part's own span and moves the parent past
  // them, to 4.
  TByteReader part = in.Sub(3);
  EXPECT_EQ(in.Position(), 4u);
  EXPECT_EQ(part.Position(), 0u);
  EXPECT_EQ(part.Remaining(), 3u);
  EXPECT_EQ(part.U8(), 0x11);
  EXPECT_EQ(part.U16BE(), 0x1213);
  // The byte after the part belongs to the parent: the part reads 0, not 0x14.
  EXPECT_EQ(part.U8(), 0);
  EXPECT_TRUE(part.Overrun());
  EXPECT_FALSE(in.Overrun()) << "a part's overrun is its own";
  EXPECT_EQ(in.U8(), 0x14);

  // A part longer than what is left holds what there is; the parent overruns.
  TByteReader tail = in.Sub(5);
  EXPECT_TRUE(in.Overrun());
  EXPECT_EQ(in.Remaining(), 0u);
  // The part starts clean: it holds the single byte 0x15 and has read nothing yet.
  EXPECT_FALSE(tail.Overrun());
  ASSERT_EQ(tail.Rest().size(), 1u);
  EXPECT_EQ(tail.Rest()[0], 0x15);

  TByteReader atEnd(bytes);
  atEnd.Skip(bytes.size());
  // A zero-length part at the end is allowed; asking for max size_t there flags the parent.
  EXPECT_EQ(atEnd.Sub(0).Remaining(), 0u);
  EXPECT_FALSE(atEnd.Overrun());
  EXPECT_EQ(atEnd.Sub(kMaxOffset).Remaining(), 0u);
  EXPECT_TRUE(atEnd.Overrun());
}

}  // namespace
}  // namespace tintavo::io
