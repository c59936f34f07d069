/*
 * Tests the byte streams. Checked little-endian reads raise EReadError at the end, while plain
 * reads return a short count. A buffered stream must give the same bytes, counts and positions as
 * a plain memory stream across seeks, and a file stream must match a memory stream step by step.
 * Other tests cover where a buffered stream leaves its source, writes to owned and borrowed
 * memory, and ReadZeroFilled.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "io/errors.h"
#include "io/stream.h"
#include "tests/support/temp_dir.h"

namespace tintavo::io {
namespace {

// Each byte equals its offset mod 256, so a read from the wrong offset shows unless it is off by a
// multiple of 256.
std::vector<std::uint8_t> Counting(int n) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(Streams, CheckedReadsRaiseAtTheEnd) {
  TIEMemoryStream s(std::vector<std::uint8_t>{1, 2, 3});
  // Little-endian: bytes 1 and 2 give 0x0201.
  EXPECT_EQ(s.ReadU16LE(), 0x0201);
  try {
    // Only one byte is left, so the two-byte checked read throws instead of returning part of a
    // value.
    s.ReadU16LE();
    FAIL();
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
  std::uint8_t b[4];
  s.SetPosition(10);
  // Plain reads past the end return 0 and do not throw.
  EXPECT_EQ(s.Read(b, 4), 0);
  EXPECT_EQ(s.ReadBytes(1000000).size(), 0u);
}

TEST(Streams, BufferedReadsMatchTheSourceAcrossSeeks) {
  const auto bytes = Counting(50000);
  TIEMemoryStream plain(bytes);
  TIEMemoryStream source(bytes);
  TIEBufferedReadStream buffered(source, 8192);
  // With an 8192-byte buffer, 8190 and 8191 straddle a buffer boundary. 49990+20000 reads only 10
  // bytes, and 60000 is past the end, so both streams must return 0.
  const std::int64_t seeks[] = {0, 8190, 3, 40000, 49990, 8191, 60000, 12};
  for (std::int64_t at : seeks) {
    for (std::int64_t len : {1, 7, 9000, 20000}) {
      plain.SetPosition(at);
      buffered.SetPosition(at);
      std::vector<std::uint8_t> a(static_cast<std::size_t>(len)), b(static_cast<std::size_t>(len));
      const auto na = plain.Read(a.data(), len);
      const auto nb = buffered.Read(b.data(), len);
      ASSERT_EQ(na, nb) << at << "+" << len;
      ASSERT_EQ(a, b) << at << "+" << len;
      ASSERT_EQ(plain.Position(), buffered.Position());
    }
  }
  EXPECT_EQ(buffered.Size(), 50000);
}

// A file stream keeps its own position: every seek and read must land where
// a memory stream over the same bytes lands.
TEST(Streams, FileStreamSeeksAndReadsLikeAMemoryStream) {
  const auto bytes = Counting(3000);
  const test::TempDir dir;
  TIEWideFileStream file(dir.Write("counting.bin", bytes));
  TIEMemoryStream memory(bytes);
  struct Step {
    std::int64_t Offset;
    TSeekOrigin Origin;
    std::int64_t Read;
  };
  // Some steps land before the start or past the end; only agreement with the memory stream is
  // required. For example, {-10, End} gives 2990, and a 64-byte read then returns 10.
  const Step steps[] = {
      {0, TSeekOrigin::Current, 10},   {5, TSeekOrigin::Current, 100},  {-50, TSeekOrigin::Current, 1},
      {-10, TSeekOrigin::End, 64},     {2990, TSeekOrigin::Begin, 64},  {100, TSeekOrigin::End, 4},
      {-5000, TSeekOrigin::Current, 3}, {-1, TSeekOrigin::Begin, 2},    {1000, TSeekOrigin::Begin, 2500},
      {0, TSeekOrigin::End, 1},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(file.Seek(step.Offset, step.Origin), memory.Seek(step.Offset, step.Origin)) << step.Offset;
    std::vector<std::uint8_t> a(static_cast<std::size_t>(step.Read)), b(a.size());
    ASSERT_EQ(file.Read(a.data(), step.Read), memory.Read(b.data(), step.Read)) << step.Offset;
    ASSERT_EQ(a, b) << step.Offset;
    ASSERT_EQ(file.Position(), memory.Position()) << step.Offset;
  }
  EXPECT_EQ(file.Size(), 3000);
}

TEST(Streams, BufferedStreamLeavesTheSourceWhereItsReaderStopped) {
  TIEMemoryStream source(Counting(100));
  {
    TIEBufferedReadStream buffered(source);
    buffered.ReadU32LE();
  }
  // The source ends at the 4 bytes ReadU32LE consumed, not where any buffer fill took it.
  EXPECT_EQ(source.Position(), 4);
}

TEST(Streams, MemoryStreamWritesGrowOwnedBytes) {
  TIEMemoryStream s;
  const std::uint8_t data[] = {9, 8, 7};
  EXPECT_EQ(s.Write(data, 3), 3);
  EXPECT_EQ(s.Size(), 3);
  s.SetPosition(0);
  EXPECT_EQ(s.ReadU8(), 9);
  const std::vector<std::uint8_t> borrowed{1};
  TIEMemoryStream view{std::span<const std::uint8_t>(borrowed)};
  // A stream over a borrowed span refuses writes and returns 0.
  EXPECT_EQ(view.Write(data, 3), 0);
}

// A short read keeps what the stream had and zeroes the rest of the buffer,
// which a reader may have used before; a zero count touches nothing.
TEST(Streams, ZeroFilledReadsClearWhatTheStreamLacks) {
  TIEMemoryStream s(std::vector<std::uint8_t>{1, 2, 3});
  std::vector<std::uint8_t> buffer(6, 0xAA);
  EXPECT_EQ(ReadZeroFilled(s, buffer.data(), 6), 3);
  EXPECT_EQ(buffer, (std::vector<std::uint8_t>{1, 2, 3, 0, 0, 0}));
  buffer.assign(6, 0xAA);
  // At the end of the stream nothing is copied and all six bytes are zeroed.
  EXPECT_EQ(ReadZeroFilled(s, buffer.data(), 6), 0);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(6, 0));
  buffer.assign(6, 0xAA);
  EXPECT_EQ(ReadZeroFilled(s, buffer.data(), 0), 0);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(6, 0xAA));
}

}  // namespace
}  // namespace tintavo::io
