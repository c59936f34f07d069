// A picture read with its format's reader outside a load: the header alone
// when asked (the record's sides, no pixels), else the whole picture; false
// for a type without a reader and for bytes the reader rejects.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "io/embedded.h"
#include "io/file_types.h"
#include "io/stream.h"

namespace tintavo::io {
namespace {

const std::filesystem::path kRose =
    std::filesystem::path(TINTAVO_FIXTURES).parent_path().parent_path() / "tests/fixtures/jpeg/rose_progressive.jpg";

std::vector<std::uint8_t> RoseBytes() {
  std::ifstream in(kRose, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct EmbeddedCase {
  const char* name;
  int fileType;
  bool preview;
  bool garbage;  // bytes no reader takes instead of the picture
  bool read;
  int bufferWidth;  // 0: no pixels
};

class LoadEmbeddedTest : public ::testing::TestWithParam<EmbeddedCase> {};

TEST_P(LoadEmbeddedTest, ReadsWhatWasAskedFor) {
  const EmbeddedCase& c = GetParam();
  const std::vector<std::uint8_t> bytes = c.garbage ? std::vector<std::uint8_t>(64, 0x5A) : RoseBytes();
  ASSERT_FALSE(bytes.empty());
  TIEMemoryStream stream{std::span<const std::uint8_t>(bytes)};
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  EXPECT_EQ(LoadEmbedded(c.fileType, stream, bitmap, params, c.preview), c.read) << c.name;
  EXPECT_EQ(bitmap.Width(), c.bufferWidth) << c.name;
  if (c.read) {
    EXPECT_EQ(params.Width, 70) << c.name;
    EXPECT_EQ(params.Height, 46) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadEmbeddedTest,
    ::testing::Values(EmbeddedCase{"header_only_leaves_no_pixels", ftJPEG, true, false, true, 0},
                      EmbeddedCase{"whole_picture_fills_the_buffer", ftJPEG, false, false, true, 70},
                      EmbeddedCase{"type_without_reader", 0, false, false, false, 0},
                      EmbeddedCase{"bytes_the_reader_rejects", ftJPEG, false, true, false, 0}),
    [](const ::testing::TestParamInfo<EmbeddedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tintavo::io
