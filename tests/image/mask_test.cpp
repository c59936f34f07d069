/*
 * Checks TIEMask, a 1- or 8-bit plane stored bottom-up whose public fields tests read and write
 * directly. It covers Allocate's zero fill and reset of the bounding box and AllOpaque, and pixel
 * access in both depths, including outside coordinates. It also covers UpdateBounds and
 * CheckAllOpaque, and IsConsistent's check of the fields against one another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/mask.h"

namespace tintavo::image {
namespace {

TEST(Mask, AllocateZeroFillsAndResets) {
  struct Row {
    int width;
    int height;
    int bits;
    bool ok;
    int depth;
    int rowBytes;
  };
  // Row bytes are padded to 4: ten 1-bit pixels need 2 bytes, giving 4; 33 need 5, giving 8; five
  // 8-bit pixels need 5, giving 8. A failed Allocate still records the requested depth.
  const Row rows[] = {
      {10, 3, 1, true, 1, 4},   {33, 2, 1, true, 1, 8}, {5, 2, 8, true, 8, 8},
      {0, 3, 8, false, 8, 0},   {3, 0, 1, false, 1, 0}, {-2, 3, 8, false, 8, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.width) + "×" + std::to_string(r.height) + "×" + std::to_string(r.bits));
    TIEMask m;
    // The mask is first dirtied with a full box and AllOpaque set, so every reset that follows is
    // visible.
    ASSERT_TRUE(m.Allocate(4, 4, 8));
    m.Fill(255);
    m.UpdateBounds();
    m.AllOpaque = true;
    EXPECT_EQ(m.Allocate(r.width, r.height, r.bits), r.ok);
    EXPECT_EQ(m.Depth, r.depth);
    EXPECT_EQ(m.RowBytes, r.rowBytes);
    EXPECT_FALSE(m.AllOpaque);
    EXPECT_TRUE(m.BoxEmpty());
    // An empty box is left and top 2147483647 with right and bottom 0.
    EXPECT_EQ(m.BoxLeft, 2147483647);
    EXPECT_EQ(m.BoxTop, 2147483647);
    EXPECT_EQ(m.BoxRight, 0);
    EXPECT_EQ(m.BoxBottom, 0);
    if (!r.ok) {
      EXPECT_EQ(m.Width, 0);
      EXPECT_EQ(m.Plane(), nullptr);
      continue;
    }
    for (int i = 0; i < r.rowBytes * r.height; ++i) ASSERT_EQ(m.Plane()[i], 0) << i;
    // Rows are stored bottom-up.
    EXPECT_EQ(m.RowAddress(0), m.Plane() + r.rowBytes * (r.height - 1));
    EXPECT_EQ(m.RowAddress(r.height - 1), m.Plane());
  }
}

TEST(Mask, PixelAccessInBothDepths) {
  TIEMask one;
  ASSERT_TRUE(one.Allocate(12, 2, 1));
  one.SetPixel(9, 0, 1);
  one.SetPixel(0, 1, 77);  // any non-zero value sets the bit
  // Bits run from the top bit down, so pixel 9 is bit 6 of byte 1 (0x40) and pixel 0 is 0x80.
  EXPECT_EQ(one.RowAddress(0)[1], 0x40);
  EXPECT_EQ(one.RowAddress(1)[0], 0x80);
  EXPECT_EQ(one.GetPixel(9, 0), 1);
  EXPECT_EQ(one.GetPixel(0, 1), 1);
  EXPECT_EQ(one.GetPixel(8, 0), 0);
  one.SetPixel(9, 0, 0);
  EXPECT_EQ(one.RowAddress(0)[1], 0x00);

  TIEMask eight;
  ASSERT_TRUE(eight.Allocate(3, 2, 8));
  eight.SetPixel(2, 1, 128);
  EXPECT_EQ(eight.RowAddress(1)[2], 128);
  EXPECT_EQ(eight.GetPixel(2, 1), 128);

  // Outside the plane: writes are dropped, reads give 0.
  for (TIEMask* m : {&one, &eight}) {
    for (auto [x, y] : {std::pair{-1, 0}, std::pair{0, -1}, std::pair{m->Width, 0}, std::pair{0, m->Height}}) {
      m->SetPixel(x, y, 255);
      EXPECT_EQ(m->GetPixel(x, y), 0);
    }
  }
  TIEMask none;
  none.SetPixel(0, 0, 1);
  EXPECT_EQ(none.GetPixel(0, 0), 0);
}

TEST(Mask, BoundsAndOpacity) {
  for (int bits : {1, 8}) {
    SCOPED_TRACE(bits);
    TIEMask m;
    ASSERT_TRUE(m.Allocate(10, 6, bits));
    m.UpdateBounds();
    EXPECT_TRUE(m.BoxEmpty());

    m.SetPixel(2, 1, 255);
    m.SetPixel(5, 3, 255);
    m.SetPixel(7, 2, 1);  // in 8 bits a faint but non-zero pixel also counts
    m.UpdateBounds();
    EXPECT_FALSE(m.BoxEmpty());
    // The box is inclusive: pixels at x 2 to 7 and y 1 to 3 give right 7 and bottom 3.
    EXPECT_EQ(m.BoxLeft, 2);
    EXPECT_EQ(m.BoxTop, 1);
    EXPECT_EQ(m.BoxRight, 7);
    EXPECT_EQ(m.BoxBottom, 3);

    m.CheckAllOpaque();
    EXPECT_FALSE(m.AllOpaque);
    m.Fill(255);
    m.CheckAllOpaque();
    EXPECT_TRUE(m.AllOpaque);  // padding bits past x = 9 do not matter
    // Lowering only the last pixel, (9, 5), must be enough to clear AllOpaque.
    m.SetPixel(9, 5, bits == 1 ? 0 : 254);
    m.CheckAllOpaque();
    EXPECT_FALSE(m.AllOpaque);
    m.Fill(0);
    m.UpdateBounds();
    EXPECT_TRUE(m.BoxEmpty());
  }
}

TEST(Mask, ConsistencyOfThePublicFields) {
  TIEMask m;
  EXPECT_FALSE(m.IsConsistent());
  ASSERT_TRUE(m.Allocate(9, 4, 1));
  EXPECT_TRUE(m.IsConsistent());
  // Nine 8-bit pixels need 9 bytes, padded to 12, while RowBytes still holds 4 from the 1-bit
  // allocation.
  m.Depth = 8;  // now each row would need 12 bytes
  EXPECT_FALSE(m.IsConsistent());
  m.Depth = 1;
  m.Height = 5;
  EXPECT_FALSE(m.IsConsistent());
}

}  // namespace
}  // namespace tintavo::image
