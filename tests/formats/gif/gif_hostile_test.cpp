// Files built to make the reader allocate far more than they hold; how each
// was made is in tests/fixtures/gif/README.md.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/hostile_load.h"

namespace tintavo {
namespace {

std::string Hostile(const char* name) {
  return (std::filesystem::path(TINTAVO_FIXTURES) / "gif" / "hostile" / name).string();
}

// 118 bytes: a 3 × 46,919 screen, frame 0 of 3 × 1, frame 1 of 32,769 × 1
// far outside the screen. Composing frame 1 would grow the canvas to
// 32,769 × 46,919 (12 GB); frame 0's canvas is the screen, and the record
// must say so.
TEST(GifHostile, FramesOutsideTheScreenNeverGrowTheCanvasBeyondTheFile) {
  const std::string path = Hostile("frames_outside_screen.gif");
  const test::HostileLoad first = test::LoadHostile(path, 0);
  EXPECT_FALSE(first.Aborting);
  EXPECT_EQ(first.BufferWidth, 3);
  EXPECT_EQ(first.BufferHeight, 46919);
  EXPECT_EQ(first.RecordWidth, first.BufferWidth);
  EXPECT_EQ(first.RecordHeight, first.BufferHeight);
  EXPECT_LT(first.PeakGrowth, test::kHostileMemoryBudget);

  const test::HostileLoad second = test::LoadHostile(path, 1);
  EXPECT_TRUE(second.Aborting);
  EXPECT_EQ(second.Kind, image::TIEFailureKind::OverLimit);
  EXPECT_EQ(second.RecordWidth, second.BufferWidth);
  EXPECT_EQ(second.RecordHeight, second.BufferHeight);
  EXPECT_LT(second.PeakGrowth, test::kHostileMemoryBudget);
}

// Found by fuzzing: 166 bytes, a 14,648 × 2,401 screen and a second frame
// 32,785 pixels wide far outside it. Frame 0's canvas is the screen (35
// million pixels, within the sparse allowance); the wider canvas frame 1
// asks for is refused. Neither uses more than the hostile budget.
TEST(GifHostile, WideScreenCanvasStaysWithinTheSparseAllowance) {
  const std::string path = Hostile("fuzz_wide_screen_canvas.gif");
  const test::HostileLoad first = test::LoadHostile(path, 0);
  EXPECT_FALSE(first.Aborting);
  EXPECT_EQ(first.BufferWidth, 14648);
  EXPECT_EQ(first.BufferHeight, 2401);
  EXPECT_EQ(first.RecordWidth, first.BufferWidth);
  EXPECT_EQ(first.RecordHeight, first.BufferHeight);
  EXPECT_LT(first.PeakGrowth, test::kHostileMemoryBudget);

  const test::HostileLoad second = test::LoadHostile(path, 1);
  EXPECT_TRUE(second.Aborting);
  EXPECT_EQ(second.Kind, image::TIEFailureKind::OverLimit);
  EXPECT_EQ(second.RecordWidth, second.BufferWidth);
  EXPECT_EQ(second.RecordHeight, second.BufferHeight);
  EXPECT_LT(second.PeakGrowth, test::kHostileMemoryBudget);
}

}  // namespace
}  // namespace tintavo
