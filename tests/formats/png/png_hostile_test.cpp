// Files built to make the reader allocate far more than they hold; how each
// was made is in tests/fixtures/png/README.md.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/hostile_load.h"

namespace tintavo {
namespace {

std::string Hostile(const char* name) {
  return (std::filesystem::path(TINTAVO_FIXTURES) / "png" / "hostile" / name).string();
}

// A 353-byte file whose tEXt chunk after gAMA announces nearly 2 GB: libpng
// asks for the whole chunk before reading it, and only warns when the chunk
// passes its own limit. Refused that block, libpng reads on inside the text
// and fails on what it finds there.
TEST(PngHostile, TextChunkOfTwoGigabytesIsNeverAllocated) {
  const test::HostileLoad load = test::LoadHostile(Hostile("text_length_2gb.png"));
  EXPECT_TRUE(load.Aborting);
  EXPECT_EQ(load.Kind, image::TIEFailureKind::InvalidData) << load.Text;
  EXPECT_LT(load.PeakGrowth, test::kHostileMemoryBudget);
}

}  // namespace
}  // namespace tintavo
