// The TIFF row of the loading front: LoadFile with its buffered stream, the
// page index, the alpha plane, and content detection.
#include <gtest/gtest.h>

#include "io/detect.h"
#include "io/file_types.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "tests/formats/tiff/tiff_test_support.h"

namespace tintavo::test {
namespace {

TEST(TiffFront, LoadFileReadsPagesAndAlpha) {
  io::TImageIO io;
  io.Buffer()->SetLocation(image::ieInMemory);
  // Index 1 picks the second page, so the width checked below is that page's width.
  io.Params().SetImageIndex(1);
  io.LoadFile(TiffFixture("two_pages.tif"));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  EXPECT_EQ(io.Params().FileType, io::ftTIFF);
  EXPECT_EQ(io.Params().ImageCount, 2);
  EXPECT_EQ(io.Buffer()->Width(), 61);

  // The page index set for the previous file is put back to 0 before the next load.
  io.Params().SetImageIndex(0);
  io.LoadFile(TiffFixture("rgba.tif"));
  ASSERT_FALSE(io.Aborting());
  EXPECT_TRUE(io.Buffer()->HasAlphaPlane());
}

TEST(TiffFront, ContentDetectionAndPageCount) {
  EXPECT_EQ(io::DetectFileFormat(TiffFixture("rgb_lzw.tif"), false), io::ftTIFF);
  // Classic TIFF and BigTIFF are both expected to be detected as ftTIFF from their content.
  EXPECT_EQ(io::DetectFileFormat(TiffFixture("rgb_bigtiff.tif"), false), io::ftTIFF);
  const io::TIEFormatHandlers* row = io::FindFormatHandlers(io::ftTIFF);
  ASSERT_NE(row, nullptr);
  // Both the table row and its ImageCount hook are asserted non-null first, because the call below
  // goes through that pointer.
  ASSERT_NE(row->ImageCount, nullptr);
  io::TIEWideFileStream file(TiffFixture("two_pages.tif"));
  EXPECT_EQ(row->ImageCount(file), 2);
}

}  // namespace
}  // namespace tintavo::test
