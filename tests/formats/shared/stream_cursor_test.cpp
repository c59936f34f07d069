// The read-ahead cursor against the stream's bytes read one by one.
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "formats/shared/stream_cursor.h"

namespace tintavo::formats {
namespace {

// Streams start at 2, not 0, so the cursor's Position is checked as an absolute stream position
// and not as an offset from where the cursor began.
constexpr std::int64_t kStart = 2;

// The values run 100, 101, … so each byte shows its own index; 40 bytes end at 139, within a
// byte's range.
std::vector<std::uint8_t> Counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{100});
  return bytes;
}

// Bytes one at a time, blocks, skips and windows on the data in turn meet
// every window edge; each must see the bytes where the stream has them.
TEST(StreamCursor, MixedReadsSeeTheStreamInOrderWhateverTheWindow) {
  const auto bytes = Counting(40);
  // Windows of 1, 3 and 7 put the window edges at different points of the mixed reads, and 4096
  // holds the whole stream at once.
  for (const std::size_t window : {std::size_t(1), std::size_t(3), std::size_t(7), std::size_t(4096)}) {
    io::TIEMemoryStream stream(bytes);
    stream.SetPosition(kStart);
    TStreamCursor cursor(stream, window);
    std::int64_t at = kStart;
    int step = 0;
    while (at < std::int64_t(bytes.size())) {
      const std::size_t left = bytes.size() - std::size_t(at);
      // The four steps turn in order: one Get, a five-byte Read, a Want(2) followed by a Skip, and
      // a blind Skip(3).
      switch (step++ % 4) {
        case 0:
          EXPECT_EQ(cursor.Get(), bytes[at]) << window;
          at += 1;
          break;
        case 1: {
          std::array<std::uint8_t, 5> block{};
          // Near the end Read delivers only what is left; with three bytes left it returns 3, not
          // 5.
          const std::size_t n = std::min<std::size_t>(block.size(), left);
          ASSERT_EQ(cursor.Read(block.data(), block.size()), n) << window;
          EXPECT_TRUE(std::equal(block.begin(), block.begin() + n, bytes.begin() + at)) << window;
          at += std::int64_t(n);
          break;
        }
        case 2: {
          // Want offers at most the window, so with a window of 1 only one byte is visible even
          // when two are left.
          const std::size_t n = std::min({std::size_t(2), left, window});
          ASSERT_EQ(cursor.Want(2), n) << window;
          EXPECT_TRUE(std::equal(cursor.Data(), cursor.Data() + n, bytes.begin() + at)) << window;
          cursor.Skip(n);
          at += std::int64_t(n);
          break;
        }
        default:
          cursor.Skip(3);
          // A skip past the end stops at the stream's size, which the Position and Remaining
          // checks below rely on.
          at = std::min<std::int64_t>(at + 3, std::int64_t(bytes.size()));
          break;
      }
      EXPECT_EQ(cursor.Position(), at) << window << " step " << step;
      EXPECT_EQ(cursor.Remaining(), std::int64_t(bytes.size()) - at) << window << " step " << step;
    }
    EXPECT_EQ(cursor.Get(), -1) << window;
    EXPECT_EQ(cursor.Byte(), 0) << window;
  }
}

TEST(StreamCursor, EndsAtItsLimitOrTheStreamsEnd) {
  struct LimitCase {
    const char* name;
    std::int64_t limit;
    std::int64_t delivered;
  };
  // Starting at 2 of 20 bytes leaves 18. A limit of 5 gives 5, while no limit or a limit of 100
  // gives all 18, and zero or negative gives none.
  const LimitCase cases[] = {
      {"limit inside the stream", 5, 5},
      {"no limit", TStreamCursor::kWholeStream, 18},
      {"limit past the stream", 100, 18},
      {"nothing allowed", 0, 0},
      {"negative limit", -4, 0},
  };
  const auto bytes = Counting(20);
  for (const auto& c : cases) {
    io::TIEMemoryStream stream(bytes);
    stream.SetPosition(kStart);
    TStreamCursor cursor(stream, 4, c.limit);
    EXPECT_EQ(cursor.Remaining(), c.delivered) << c.name;
    std::int64_t got = 0;
    while (cursor.Get() >= 0) ++got;
    EXPECT_EQ(got, c.delivered) << c.name;
    // Past the end a zero-filled read gives zeros and no data moves.
    std::array<std::uint8_t, 3> tail{9, 9, 9};
    cursor.ReadZeroFilled(tail.data(), tail.size());
    EXPECT_EQ(tail, (std::array<std::uint8_t, 3>{0, 0, 0})) << c.name;
    // The zero-filled read past the end must not move the position beyond the bytes actually
    // delivered.
    EXPECT_EQ(cursor.Position(), kStart + c.delivered) << c.name;
    EXPECT_TRUE(cursor.Buffered().empty()) << c.name;
  }
}

TEST(StreamCursor, SyncHandsTheStreamBackAtTheCursor) {
  const auto bytes = Counting(20);
  io::TIEMemoryStream stream(bytes);
  stream.SetPosition(kStart);
  TStreamCursor cursor(stream, 8);
  cursor.Get();
  cursor.Get();
  // Sync puts the stream at the cursor's position, 2 + 2 = 4, so a direct stream read continues
  // with the first byte the cursor has not handed out.
  cursor.Sync();
  EXPECT_EQ(stream.Position(), kStart + 2);
  EXPECT_EQ(stream.ReadU8(), bytes[kStart + 2]);
}

}  // namespace
}  // namespace tintavo::formats
