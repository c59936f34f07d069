// Files built to make the reader allocate far more than they hold; how each
// was made is in tests/fixtures/bitmap/README.md.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/hostile_load.h"

namespace tintavo {
namespace {

std::string Hostile(const char* name) {
  return (std::filesystem::path(TINTAVO_FIXTURES) / "bitmap" / "hostile" / name).string();
}

// 54 KB with depth 0 and 32 × 84,606,944 pixels: a row of 0 bytes passes
// any rule about rows, and the 24-bit buffer would take 8 GB.
TEST(BmpHostile, DepthZeroWithEightyMillionRowsIsRefusedBeforeAllocating) {
  const test::HostileLoad load = test::LoadHostile(Hostile("depth0_32x84606944.bmp"));
  EXPECT_TRUE(load.Aborting);
  EXPECT_EQ(load.Kind, image::TIEFailureKind::OverLimit);
  EXPECT_LT(load.PeakGrowth, test::kHostileMemoryBudget);
}

// Found by fuzzing: 83 bytes with depth 256 and 64,000 × 512 pixels. No
// decoder writes such pixels, yet a 98 MB buffer was allocated and filled
// for them; a coding we cannot decode still needs its data behind it.
TEST(BmpHostile, UnknownDepthNeedsItsDataBehindIt) {
  const test::HostileLoad load = test::LoadHostile(Hostile("fuzz_depth256_64000x512.bmp"));
  EXPECT_TRUE(load.Aborting);
  EXPECT_EQ(load.Kind, image::TIEFailureKind::OverLimit);
  EXPECT_LT(load.PeakGrowth, std::int64_t(16) << 20);
}

}  // namespace
}  // namespace tintavo
