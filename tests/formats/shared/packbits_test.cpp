// PackBits against runs worked out by hand from the coding's definition.
#include <gtest/gtest.h>

#include <vector>

#include "formats/shared/packbits.h"

namespace tintavo::formats {
namespace {

// One hand-worked decode case: the input bytes, the output buffer's size, the whole expected
// output and how many input bytes the decoder must report as consumed.
struct PackBitsCase {
  const char* name;
  std::vector<std::uint8_t> in;
  std::size_t outSize;
  std::vector<std::uint8_t> expected;  // whole output, untouched bytes 0xEE
  std::size_t consumed;
};

TEST(PackBits, DecodesLiteralsRunsAndStopsAtEitherEnd) {
  // Traced by hand: count 2 copies the next three bytes, and 0xFE (-2) repeats 'z' three times;
  // 0x80 is skipped; 0x81 asks for 128 copies but only four fit; count 5 finds only two bytes;
  // 0xFD has no byte to repeat; the second literal never starts because the output is already
  // full.
  const PackBitsCase cases[] = {
      {"literal then run", {2, 'a', 'b', 'c', 0xFE, 'z'}, 6, {'a', 'b', 'c', 'z', 'z', 'z'}, 6},
      {"no-op count is skipped", {0x80, 0, 'q'}, 1, {'q'}, 3},
      {"run cut by the output", {0x81, 7}, 4, {7, 7, 7, 7}, 2},
      {"literal cut by the input", {5, 1, 2}, 4, {1, 2, 0xEE, 0xEE}, 3},
      {"run without its byte", {0xFD}, 2, {0xEE, 0xEE}, 1},
      {"output full before input ends", {0, 9, 0, 8}, 1, {9}, 2},
  };
  for (const auto& c : cases) {
    // Prefilling with 0xEE makes every byte the decoder never wrote show up in the comparison.
    std::vector<std::uint8_t> out(c.outSize, 0xEE);
    const TPackBitsResult r = UnpackBits(c.in, out);
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_EQ(r.Consumed, c.consumed) << c.name;
  }
}

}  // namespace
}  // namespace tintavo::formats
