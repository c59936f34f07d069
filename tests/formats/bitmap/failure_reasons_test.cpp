// One failed load of each kind through the loading front, each from a
// different reader: the Aborting flag and the reason beside it. (A missing
// codec is the front's own failure and is tested with the front.)
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "image/limits.h"
#include "io/file_types.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/png_writer.h"

namespace tintavo {
namespace {

using image::TIEFailureKind;

// 16 × 8 RGB noise, which deflate cannot shrink: cut at half the file, the
// image data ends in the middle of the rows.
std::vector<std::uint8_t> PngCutInItsRows() {
  test::PngPicture pic;
  pic.Width = 16;
  pic.Height = 8;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 16 * 8 * 3; ++i) {
    seed = seed * 1103515245u + 12345u;
    pic.Samples.push_back(static_cast<std::uint8_t>(seed >> 16));
  }
  std::vector<std::uint8_t> bytes = test::WritePng(pic);
  bytes.resize(bytes.size() / 2);
  return bytes;
}

std::vector<std::uint8_t> Bmp24(int width, int height) {
  test::BmpBuilder b;
  b.width = width;
  b.height = height;
  b.pixels.assign(std::size_t(((width * 3 + 3) / 4) * 4) * height, 0x80);
  return b.Build();
}

struct ReasonCase {
  const char* Name;
  int FileType;
  std::function<std::vector<std::uint8_t>()> Bytes;
  std::function<void(image::TIELimits&)> Limit;
  TIEFailureKind Kind;
  std::string TextStart;
};

TEST(FailureReasons, EachKindIsRecordedBesideAborting) {
  const ReasonCase cases[] = {
      {"png cut in its rows", io::ftPNG, PngCutInItsRows, nullptr, TIEFailureKind::Truncated,
       "image data ends at row "},
      {"tga header cut short", io::ftTGA, [] { return std::vector<std::uint8_t>(10, 0); }, nullptr,
       TIEFailureKind::Truncated, "file ends inside the 18-byte header"},
      {"gif without its signature", io::ftGIF,
       [] { return std::vector<std::uint8_t>{'G', 'I', 'X', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}; }, nullptr,
       TIEFailureKind::InvalidData, "not a GIF header"},
      {"tga image type without a decoder", io::ftTGA,
       [] { return std::vector<std::uint8_t>{0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 8, 0, 0}; }, nullptr,
       TIEFailureKind::Unsupported, "image type or depth without a decoder"},
      {"bmp over the caller's pixel limit", io::ftBMP, [] { return Bmp24(20, 10); },
       [](image::TIELimits& limits) { limits.MaxPixels = 199; }, TIEFailureKind::OverLimit,
       "picture exceeds the load's limits"},
  };
  for (const ReasonCase& c : cases) {
    io::TImageIO io;
    if (c.Limit) c.Limit(io.Params().Limits);
    const std::vector<std::uint8_t> bytes = c.Bytes();
    io::TIEMemoryStream stream(bytes);
    io.LoadStreamAs(stream, c.FileType);
    EXPECT_TRUE(io.Aborting()) << c.Name;
    EXPECT_EQ(io.Failure().Kind, c.Kind) << c.Name;
    EXPECT_EQ(io.Failure().Text.rfind(c.TextStart, 0), 0u) << c.Name << ": " << io.Failure().Text;
  }
}

// The same picture loads when the limit leaves room for it.
TEST(FailureReasons, ThePixelLimitIsInclusive) {
  io::TImageIO io;
  io.Params().Limits.MaxPixels = 200;
  const std::vector<std::uint8_t> bytes = Bmp24(20, 10);
  io::TIEMemoryStream stream(bytes);
  io.LoadStreamAs(stream, io::ftBMP);
  EXPECT_FALSE(io.Aborting()) << io.Failure().Text;
  EXPECT_EQ(io.Failure().Kind, TIEFailureKind::None);
}

}  // namespace
}  // namespace tintavo
