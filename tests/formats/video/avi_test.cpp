// AVI frames through the loading front, checked against FFmpeg's own decode
// of the same frame (fixtures) or against the pixels the test wrote.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/video/avi.h"
#include "io/file_types.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "tests/formats/video/avi_builder.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats {
namespace {

using image::TIEFailureKind;
using test::AviPicture;

std::string FixturePath(const std::string& name) { return std::string(TINTAVO_FIXTURES) + "/video/" + name; }

// The buffer as red, green, blue bytes, top row first (FFmpeg's rgb24).
std::vector<std::uint8_t> RgbOf(image::TIEBitmap& bitmap) {
  // The buffer stores each pixel as blue, green, red (byte 3x is blue), so the three pushes
  // reverse them into rgb24. For example, stored 10, 20, 30 becomes 30, 20, 10. This assumes an
  // ie24RGB buffer; any row padding past 3 × Width is never read.
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < bitmap.Height(); ++y) {
    const std::uint8_t* row = bitmap.Scanline(y);
    for (int x = 0; x < bitmap.Width(); ++x) {
      rgb.push_back(row[3 * x + 2]);
      rgb.push_back(row[3 * x + 1]);
      rgb.push_back(row[3 * x]);
    }
  }
  return rgb;
}

// A 24-bit frame whose every pixel depends on its place and the frame, in
// DIB order (bottom row first), and the same pixels as top-first rgb24.
struct Frame24 {
  std::vector<std::uint8_t> Dib;
  std::vector<std::uint8_t> Rgb;
};
Frame24 MakeFrame24(const AviPicture& pic, int seed) {
  Frame24 f;
  // Zero-filled so the padding at the end of each stored row stays 0. A width of 5 at 24 bits
  // gives RowBytes ((120 + 31) / 32) × 4 = 16, which is 15 pixel bytes and one pad byte.
  f.Dib.assign(static_cast<std::size_t>(pic.RowBytes() * pic.Height), 0);
  // The rgb24 copy is packed with no row padding, matching what RgbOf returns.
  f.Rgb.resize(static_cast<std::size_t>(pic.Width * pic.Height * 3));
  for (int y = 0; y < pic.Height; ++y)
    for (int x = 0; x < pic.Width; ++x) {
      // The uint8 casts wrap each channel modulo 256, and the seed shifts every channel so frames
      // differ. With seed 2 at x = 1, y = 0 this gives r = 107, g = 2, b = 181.
      const std::uint8_t r = static_cast<std::uint8_t>(x * 7 + seed * 50);
      const std::uint8_t g = static_cast<std::uint8_t>(y * 5 + seed);
      const std::uint8_t b = static_cast<std::uint8_t>((x ^ y) + seed * 90);
      // DIB rows run bottom-up, so picture row y lands at stored row Height - 1 - y. With Height
      // 2, row 0 starts at RowBytes. This takes pic.Height as a positive row count.
      std::uint8_t* dib = f.Dib.data() + (pic.Height - 1 - y) * pic.RowBytes() + 3 * x;
      // Written blue, green, red, the byte order of a 24-bit DIB.
      dib[0] = b;
      dib[1] = g;
      dib[2] = r;
      std::uint8_t* rgb = f.Rgb.data() + (y * pic.Width + x) * 3;
      rgb[0] = r;
      rgb[1] = g;
      rgb[2] = b;
    }
  return f;
}

// Loads `path` with ImageIndex `index` into a fresh front.
struct Loaded {
  io::TImageIO Io;
  // The index must be set before LoadFile, since the load picks its frame from Params. Index 0 is
  // the first frame.
  explicit Loaded(const std::string& path, int index = 0) {
    Io.Params().SetImageIndex(index);
    Io.LoadFile(path);
  }
};

// ---- FFmpeg-made files ----

struct FixtureCase {
  // Also used as the instance name passed to the suite, so each row's Name must differ.
  const char* Name;  // the fault the row catches
  const char* File;
  int Index;
  // FrameDelay is in milliseconds. BitsPerSample and SamplesPerPixel are the values the parameters
  // should report after the load.
  int Width, Height, FrameCount, FrameDelay, BitsPerSample, SamplesPerPixel;
};

class AviFixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(AviFixture, FrameEqualsFfmpegsDecode) {
  const FixtureCase& c = GetParam();
  Loaded l(FixturePath(c.File), c.Index);
  // Stops the case before any buffer is read when the load failed, and prints the failure text.
  ASSERT_FALSE(l.Io.Aborting()) << l.Io.Params().Failure.Text;
  auto& p = l.Io.Params();
  EXPECT_EQ(p.FileType, io::ftAVI);
  EXPECT_EQ(l.Io.Buffer()->PixelFormat(), image::ie24RGB);
  EXPECT_EQ(l.Io.Buffer()->Width(), c.Width);
  EXPECT_EQ(l.Io.Buffer()->Height(), c.Height);
  EXPECT_EQ(p.Width, c.Width);
  EXPECT_EQ(p.Height, c.Height);
  EXPECT_EQ(p.SourceWidth, c.Width);
  EXPECT_EQ(p.SourceHeight, c.Height);
  EXPECT_EQ(p.AviFrameCount, c.FrameCount);
  EXPECT_EQ(p.AviFrameDelay, c.FrameDelay);
  EXPECT_EQ(p.BitsPerSample, c.BitsPerSample);
  EXPECT_EQ(p.SamplesPerPixel, c.SamplesPerPixel);
  // Every row expects 96 dots per inch in both directions.
  EXPECT_EQ(p.DpiX, 96);
  EXPECT_EQ(p.DpiY, 96);
  const auto expected =
      test::ReadFileBytes(FixturePath(std::string(c.File) + "." + std::to_string(c.Index) + ".rgb"));
  // Checks the fixture's size before the byte compare. For 32 × 24 the size is 2304 bytes.
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(c.Width * c.Height * 3));
  // Compared with EXPECT_TRUE, so a mismatch prints the frame note rather than two whole vectors.
  EXPECT_TRUE(RgbOf(*l.Io.Buffer()) == expected) << "frame " << c.Index << " differs from FFmpeg's";
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, AviFixture,
    testing::Values(
        FixtureCase{"Mjpeg2997fpsDelay33", "mjpeg_2997.avi", 1, 32, 24, 3, 33, 8, 3},
        FixtureCase{"MsVideo1Is16BitAt25fpsDelay40", "msvideo1_25.avi", 2, 32, 24, 3, 40, 8, 3},
        FixtureCase{"Cinepak", "cinepak.avi", 0, 32, 24, 3, 40, 8, 3},
        FixtureCase{"PaletteAppliedEightBitOneSample", "pal8.avi", 1, 32, 24, 2, 40, 8, 1},
        FixtureCase{"FrameTenBetweenKeyFramesIsExact", "gop12.avi", 10, 48, 32, 24, 40, 8, 3},
        FixtureCase{"LastFrameAfterSecondKeyFrame", "gop12.avi", 23, 48, 32, 24, 40, 8, 3},
        FixtureCase{"BFramesBeforeTheirKeyFrameInDisplayOrder", "gop12_bframes.avi", 10, 48, 32, 24, 40, 8, 3},
        FixtureCase{"BFramesAfterKeyFrame", "gop12_bframes.avi", 13, 48, 32, 24, 40, 8, 3}),
    [](const testing::TestParamInfo<FixtureCase>& info) { return std::string(info.param.Name); });

// Streams that name their YUV matrix and range: each pixel within 2 levels
// of FFmpeg's own RGB conversion of the frame, and the left bar (drawn as
// 51, 102, 204) near its source colour rather than the BT.601 reading of
// the same samples (about 54, 99, 198).
struct ColorCase {
  const char* Name;
  const char* File;
};

class AviColor : public testing::TestWithParam<ColorCase> {};

TEST_P(AviColor, FollowsTheStreamsMatrixAndRange) {
  const ColorCase& c = GetParam();
  Loaded l(FixturePath(c.File));
  ASSERT_FALSE(l.Io.Aborting()) << l.Io.Params().Failure.Text;
  image::TIEBitmap& buffer = *l.Io.Buffer();
  ASSERT_EQ(buffer.Width(), 32);
  ASSERT_EQ(buffer.Height(), 16);
  const auto expected = test::ReadFileBytes(FixturePath(std::string(c.File) + ".0.rgb"));
  const auto got = RgbOf(buffer);
  ASSERT_EQ(got.size(), expected.size());
  int worst = 0;
  // The widest difference over every byte of every channel. The int casts keep the subtraction
  // from wrapping as unsigned.
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(expected[i])));
  EXPECT_LE(worst, 2) << "largest difference from FFmpeg's conversion";
  // The point (4, 8) lies in the left bar, on the middle row of the 16.
  const image::TColor left = buffer.GetPixelColor(4, 8);
  EXPECT_NEAR(image::ColorRed(left), 51, 2);
  EXPECT_NEAR(image::ColorGreen(left), 102, 2);
  EXPECT_NEAR(image::ColorBlue(left), 204, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, AviColor,
    testing::Values(ColorCase{"Bt709LimitedRange", "h264_bt709_tv.avi"},
                    ColorCase{"Bt709FullRange", "h264_bt709_pc.avi"}),
    [](const testing::TestParamInfo<ColorCase>& info) { return std::string(info.param.Name); });

TEST(AviLoad, Compressed24BitFrameOf320x240) {
  Loaded l(FixturePath("png_320x240.avi"));
  ASSERT_FALSE(l.Io.Aborting()) << l.Io.Params().Failure.Text;
  EXPECT_EQ(l.Io.Params().FileType, io::ftAVI);
  EXPECT_EQ(l.Io.Buffer()->PixelFormat(), image::ie24RGB);
  EXPECT_EQ(l.Io.Params().Width, 320);
  EXPECT_EQ(l.Io.Params().Height, 240);
  EXPECT_EQ(l.Io.Params().BitsPerSample, 8);
  EXPECT_EQ(l.Io.Params().SamplesPerPixel, 3);
  // This frame is checked by a zlib CRC-32 seeded with 0, not by a stored .rgb file.
  const auto rgb = RgbOf(*l.Io.Buffer());
  // CRC-32 of FFmpeg's rgb24 decode of frame 0 (see the fixtures' README).
  EXPECT_EQ(crc32(0, rgb.data(), static_cast<uInt>(rgb.size())), 0x2e6a940eu);
}

// ---- files the test wrote ----

TEST(AviLoad, Uncompressed24BitFrameOf320x240TopRowFirst) {
  AviPicture pic;
  pic.Width = 320;
  pic.Height = 240;
  std::vector<Frame24> frames;
  // Seeds 0, 1 and 2. Each Dib goes into the file, while `frames` keeps the matching Rgb for the
  // compare.
  for (int i = 0; i < 3; ++i) {
    frames.push_back(MakeFrame24(pic, i));
    pic.Frames.push_back(frames.back().Dib);
  }
  test::TempDir dir;
  // Write returns the file's path. Index 2 asks for the last of the three frames.
  Loaded l(dir.Write("raw.avi", pic.Bytes()), 2);
  ASSERT_FALSE(l.Io.Aborting()) << l.Io.Params().Failure.Text;
  EXPECT_EQ(l.Io.Params().FileType, io::ftAVI);
  EXPECT_EQ(l.Io.Buffer()->PixelFormat(), image::ie24RGB);
  EXPECT_EQ(l.Io.Params().Width, 320);
  EXPECT_EQ(l.Io.Params().Height, 240);
  EXPECT_EQ(l.Io.Params().BitsPerSample, 8);
  EXPECT_EQ(l.Io.Params().SamplesPerPixel, 3);
  // Length stays -1, so the builder writes the header length as the stored frame count, 3.
  EXPECT_EQ(l.Io.Params().AviFrameCount, 3);
  EXPECT_TRUE(RgbOf(*l.Io.Buffer()) == frames[2].Rgb);
}

TEST(AviLoad, OneBitStreamGivesOneBitBufferThroughItsPalette) {
  // Bits 1 0 1 1 / 0 1 0 0 in the top row, the reverse below.
  const std::uint8_t top = 0xB0;
  const std::uint8_t bottom = 0x40;
  struct Row {
    const char* Name;
    std::vector<std::uint8_t> Palette;
    bool OneIsWhite;
  };
  // Palette entries are blue, green, red, 0 quads. The first row maps index 0 to black and 1 to
  // white; the second swaps them.
  for (const Row& row : {Row{"black then white", {0, 0, 0, 0, 255, 255, 255, 0}, true},
                         Row{"white then black", {255, 255, 255, 0, 0, 0, 0, 0}, false}}) {
    SCOPED_TRACE(row.Name);
    AviPicture pic;
    pic.Width = 4;
    pic.Height = 2;
    pic.BitCount = 1;
    pic.Palette = row.Palette;
    // Bottom row first.
    pic.Frames = {{bottom, 0, 0, 0, top, 0, 0, 0}};
    test::TempDir dir;
    Loaded l(dir.Write("mono.avi", pic.Bytes()));
    ASSERT_FALSE(l.Io.Aborting()) << l.Io.Params().Failure.Text;
    auto& b = *l.Io.Buffer();
    ASSERT_EQ(b.PixelFormat(), image::ie1g);
    EXPECT_EQ(l.Io.Params().BitsPerSample, 1);
    EXPECT_EQ(l.Io.Params().SamplesPerPixel, 1);
    // Keeps only the four pixel bits and ignores the rest of the scanline byte.
    const std::uint8_t mask = 0xF0;
    // In the buffer a set bit is white, so when index 1 is black the expected bits invert. For
    // example, ~0xB0 & 0xF0 = 0x40.
    const std::uint8_t wantTop = row.OneIsWhite ? top : static_cast<std::uint8_t>(~top & mask);
    const std::uint8_t wantBottom = row.OneIsWhite ? bottom : static_cast<std::uint8_t>(~bottom & mask);
    // Scanline 0 is the top row, although the DIB stored it second.
    EXPECT_EQ(b.Scanline(0)[0] & mask, wantTop);
    EXPECT_EQ(b.Scanline(1)[0] & mask, wantBottom);
  }
}

// The expected delay is 1000 × Scale / Rate, truncated. 30000/1001 gives 33.37, so 33; 3/1 gives
// 333; a rate of 2 with scale 5 gives 2500.
TEST(AviLoad, FrameDelayIsTruncatedMillisecondsPerFrame) {
  struct Row {
    std::uint32_t Rate, Scale;
    int Delay;
  };
  // A zero rate would divide by zero; FFmpeg takes 25 frames per second
  // when neither the stream nor the main header gives a rate.
  for (const Row row : {Row{25, 1, 40}, Row{30000, 1001, 33}, Row{3, 1, 333}, Row{1000, 1, 1}, Row{2, 5, 2500},
                        Row{0, 1, 40}}) {
    SCOPED_TRACE(std::to_string(row.Rate) + "/" + std::to_string(row.Scale));
    AviPicture pic;
    pic.Rate = row.Rate;
    pic.Scale = row.Scale;
    // The default 4 × 2 picture with one frame; only the timing differs between rows.
    pic.Frames = {MakeFrame24(pic, 0).Dib};
    test::TempDir dir;
    Loaded l(dir.Write("rate.avi", pic.Bytes()));
    ASSERT_FALSE(l.Io.Aborting()) << l.Io.Params().Failure.Text;
    EXPECT_EQ(l.Io.Params().AviFrameDelay, row.Delay);
  }
}

TEST(AviLoad, DroppedFrameShowsTheFrameBefore) {
  AviPicture pic;
  const Frame24 first = MakeFrame24(pic, 1);
  const Frame24 third = MakeFrame24(pic, 3);
  // The empty middle chunk is the dropped frame.
  pic.Frames = {first.Dib, {}, third.Dib};
  test::TempDir dir;
  const std::string path = dir.Write("dropped.avi", pic.Bytes());
  // Index 1 is the dropped frame, so it must show frame 0's pixels.
  Loaded one(path, 1);
  ASSERT_FALSE(one.Io.Aborting()) << one.Io.Params().Failure.Text;
  EXPECT_TRUE(RgbOf(*one.Io.Buffer()) == first.Rgb);
  Loaded two(path, 2);
  ASSERT_FALSE(two.Io.Aborting()) << two.Io.Params().Failure.Text;
  EXPECT_TRUE(RgbOf(*two.Io.Buffer()) == third.Rgb);
}

TEST(AviLoad, FrameCountIsTheStreamHeadersLength) {
  AviPicture pic;
  // The header claims 7 frames while only 3 chunks are stored.
  pic.Length = 7;
  pic.Frames = {MakeFrame24(pic, 0).Dib, MakeFrame24(pic, 1).Dib, MakeFrame24(pic, 2).Dib};
  test::TempDir dir;
  const std::string path = dir.Write("short.avi", pic.Bytes());
  Loaded first(path, 0);
  ASSERT_FALSE(first.Io.Aborting()) << first.Io.Params().Failure.Text;
  // The count comes from the stream header, not from the chunks found.
  EXPECT_EQ(first.Io.Params().AviFrameCount, 7);
  // The header promises a frame the file does not hold: a failure, not an
  // earlier frame shown as this one.
  Loaded missing(path, 5);
  // A fresh front, so a failed load leaves its buffer empty.
  EXPECT_TRUE(missing.Io.Aborting());
  EXPECT_EQ(missing.Io.Params().Failure.Kind, TIEFailureKind::Truncated) << missing.Io.Params().Failure.Text;
  EXPECT_TRUE(missing.Io.Buffer()->IsEmpty());
}

// ---- the ".avi" road of LoadFile ----

TEST(AviLoadFile, UpperCaseExtensionTakesTheVideoRoad) {
  test::TempDir dir;
  // Cinepak bytes copied under an upper-case name, so only the extension's case differs from the
  // fixture.
  const std::string path = dir.Write("clip.AVI", test::ReadFileBytes(FixturePath("cinepak.avi")));
  Loaded l(path);
  ASSERT_FALSE(l.Io.Aborting()) << l.Io.Params().Failure.Text;
  EXPECT_EQ(l.Io.Params().FileType, io::ftAVI);
  EXPECT_EQ(l.Io.Params().FileName, path);
  EXPECT_EQ(l.Io.Buffer()->Width(), 32);
}

// A frame the stream does not have is no picture: the load fails, and the
// buffer keeps the picture it held, which is not that frame.
TEST(AviLoadFile, FramesOutsideTheStreamFailAndKeepThePreviousPicture) {
  // gop12 holds frames 0 to 23. This tries one past the end, far past it, and a negative index.
  for (int index : {24, 1000, -1}) {
    SCOPED_TRACE(index);
    io::TImageIO io;
    io.LoadFile(FixturePath("cinepak.avi"));
    ASSERT_FALSE(io.Aborting());
    // The picture from cinepak.avi, which is 32 pixels wide.
    const auto before = RgbOf(*io.Buffer());
    io.Params().SetImageIndex(index);
    io.LoadFile(FixturePath("gop12.avi"));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Failure().Text, "the reader made no picture");
    // The frame count from gop12's header is still reported even though the load failed.
    EXPECT_EQ(io.Params().AviFrameCount, 24);
    // gop12 is 48 wide, so a width of 32 shows the buffer still holds the cinepak picture.
    EXPECT_EQ(io.Buffer()->Width(), 32);
    EXPECT_EQ(io.Params().Width, 32);
    EXPECT_TRUE(RgbOf(*io.Buffer()) == before);
  }
}

TEST(AviLoadFile, MpegAndWmvFailWithoutTouchingTheBuffer) {
  test::TempDir dir;
  const auto avi = test::ReadFileBytes(FixturePath("cinepak.avi"));
  // Valid AVI bytes under MPEG and WMV names. The load is expected to fail despite the AVI
  // content.
  for (const char* name : {"movie.mpg", "movie.wmv"}) {
    SCOPED_TRACE(name);
    io::TImageIO io;
    // pal8.avi is 32 wide, so the width check below shows the buffer was left as it was.
    io.LoadFile(FixturePath("pal8.avi"));
    ASSERT_FALSE(io.Aborting());
    const auto before = RgbOf(*io.Buffer());
    io.LoadFile(dir.Write(name, avi));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Buffer()->Width(), 32);
    EXPECT_TRUE(RgbOf(*io.Buffer()) == before);
  }
}

TEST(AviLoadFile, FailuresSetAbortingWithTheirReason) {
  test::TempDir dir;
  AviPicture huge;
  // The header announces a 100000 × 100000 frame, while the frame chunk holds only 64 bytes.
  huge.Width = 100000;
  huge.Height = 100000;
  huge.Frames = {std::vector<std::uint8_t>(64, 0)};
  const auto gop = test::ReadFileBytes(FixturePath("gop12.avi"));
  struct Row {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
    TIEFailureKind Kind;
  };
  const std::vector<Row> rows = {
      {"audio only", test::ReadFileBytes(FixturePath("audio_only.avi")), TIEFailureKind::Unsupported},
      {"not an AVI", std::vector<std::uint8_t>(300, 0x5A), TIEFailureKind::InvalidData},
      {"empty file", {}, TIEFailureKind::InvalidData},
      {"header announces a frame the file cannot back", huge.Bytes(), TIEFailureKind::OverLimit},
      {"file cut before the frame", std::vector<std::uint8_t>(gop.begin(), gop.begin() + gop.size() * 85 / 100),
       TIEFailureKind::Truncated},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    io::TImageIO io;
    // Every row asks for frame 20.
    io.Params().SetImageIndex(20);
    io.LoadFile(dir.Write("bad.avi", row.Bytes));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Params().Failure.Kind, row.Kind) << io.Params().Failure.Text;
    EXPECT_FALSE(io.Params().Failure.Text.empty());
    // Each row uses a fresh front, so after the failure the buffer must still be empty.
    EXPECT_TRUE(io.Buffer()->IsEmpty());
  }
}

TEST(AviLoadFile, FrameOverTheCallersLimitsIsRefusedBeforeDecoding) {
  io::TImageIO io;
  // 767 pixels is one below the 768 of a 32 × 24 frame, the smallest limit that refuses it.
  io.Params().Limits.MaxPixels = 32 * 24 - 1;
  io.LoadFile(FixturePath("mjpeg_2997.avi"));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Params().Failure.Kind, TIEFailureKind::OverLimit);
  EXPECT_TRUE(io.Buffer()->IsEmpty());
}

// The second MJPEG frame's data zeroed: FFmpeg's complaint reaches the
// failure text and nothing reaches the terminal.
TEST(AviLoadFile, FfmpegsLogGoesToTheFailureTextNotTheTerminal) {
  auto bytes = test::ReadFileBytes(FixturePath("mjpeg_2997.avi"));
  std::size_t chunk = 0;
  while (chunk + 8 < bytes.size() && std::memcmp(bytes.data() + chunk, "movi", 4) != 0) ++chunk;
  // `seen` counts the "00dc" tags and stops at the second, which is frame index 1.
  for (int seen = 0; chunk + 8 < bytes.size(); ++chunk)
    if (std::memcmp(bytes.data() + chunk, "00dc", 4) == 0 && ++seen == 2) break;
  // Fails the test if no second frame chunk was found.
  ASSERT_LT(chunk + 8, bytes.size());
  // The chunk size is little-endian. Only its low three bytes are read, which covers sizes under
  // 16 MiB.
  const std::size_t size = bytes[chunk + 4] | (bytes[chunk + 5] << 8) | (bytes[chunk + 6] << 16);
  // Zeroes the frame data after the 8-byte chunk header, leaving the tag and size intact.
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(chunk + 8), size, std::uint8_t{0});
  test::TempDir dir;
  const std::string path = dir.Write("zeroed.avi", bytes);

  // Captures standard error around the load only, so anything logged during decoding would show up
  // in `terminal`.
  testing::internal::CaptureStderr();
  io::TImageIO io;
  io.Params().SetImageIndex(1);
  io.LoadFile(path);
  const std::string terminal = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Params().Failure.Kind, TIEFailureKind::InvalidData);
  // The failure text must name the frame index before FFmpeg's message.
  EXPECT_NE(io.Params().Failure.Text.find("frame 1 could not be decoded: "), std::string::npos)
      << io.Params().Failure.Text;
  EXPECT_EQ(terminal, "");
}

// ---- streams, detection, paging ----

TEST(AviStream, ReadsFromTheStreamsPositionAndLeavesItOpen) {
  auto bytes = test::ReadFileBytes(FixturePath("gop12.avi"));
  // Seven 0xEE bytes come before the file, so the reader must take its offsets from the stream
  // position, not from byte 0.
  bytes.insert(bytes.begin(), 7, 0xEE);
  io::TIEMemoryStream stream(bytes);
  stream.SetPosition(7);
  io::TImageIO io;
  io.Params().SetImageIndex(10);
  // LoadStreamAs names the type, so no content detection runs.
  io.LoadStreamAs(stream, io::ftAVI);
  ASSERT_FALSE(io.Aborting()) << io.Params().Failure.Text;
  EXPECT_TRUE(RgbOf(*io.Buffer()) == test::ReadFileBytes(FixturePath("gop12.avi.10.rgb")));
  // The stream can still be repositioned and read after the load.
  stream.SetPosition(0);
  EXPECT_EQ(stream.ReadU8(), 0xEE);
}

TEST(AviStream, ContentDetectionFindsAvi) {
  io::TIEMemoryStream stream(test::ReadFileBytes(FixturePath("msvideo1_25.avi")));
  io::TImageIO io;
  io.LoadStream(stream);
  ASSERT_FALSE(io.Aborting()) << io.Params().Failure.Text;
  EXPECT_EQ(io.Params().FileType, io::ftAVI);
  stream.SetPosition(0);
  // Detection must put the stream back where it found it, at position 0.
  EXPECT_TRUE(IsAVIStream(stream));
  EXPECT_EQ(stream.Position(), 0);
  // Sixteen 'R' bytes are not an AVI stream; the name `png` has no bearing on the content.
  io::TIEMemoryStream png(std::vector<std::uint8_t>(16, 'R'));
  EXPECT_FALSE(IsAVIStream(png));
}

TEST(AviStream, PageCountIsTheFrameCount) {
  const io::TIEFormatHandlers* row = io::FindFormatHandlers(io::ftAVI);
  ASSERT_NE(row, nullptr);
  // Counting is only called when the handler row says it counts images.
  ASSERT_TRUE(io::CountsImages(*row));
  struct Row {
    const char* File;
    int Count;
  };
  // A file with no video stream counts 0 frames.
  for (const Row r : {Row{"gop12.avi", 24}, Row{"pal8.avi", 2}, Row{"audio_only.avi", 0}}) {
    SCOPED_TRACE(r.File);
    auto bytes = test::ReadFileBytes(FixturePath(r.File));
    // Three zero bytes come before each file. Counting starts at position 3 and must return the
    // stream to 3.
    bytes.insert(bytes.begin(), 3, 0);
    io::TIEMemoryStream stream(bytes);
    stream.SetPosition(3);
    EXPECT_EQ(io::CountImages(*row, stream), r.Count);
    EXPECT_EQ(stream.Position(), 3);
  }
  // Junk bytes count 0 frames.
  io::TIEMemoryStream junk(std::vector<std::uint8_t>(100, 1));
  EXPECT_EQ(io::CountImages(*row, junk), 0);
}

TEST(AviStream, PreviewFillsTheParametersOnly) {
  io::TIEMemoryStream stream(test::ReadFileBytes(FixturePath("mjpeg_2997.avi")));
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  bool aborting = false;
  io::TIEProgressRec progress;
  progress.Aborting = &aborting;
  // The last argument asks for a preview. The parameters are filled, including the 33 ms delay of
  // 29.97 fps, but the bitmap stays empty.
  AVIReadStream(stream, bitmap, params, progress, true);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(params.Width, 32);
  EXPECT_EQ(params.Height, 24);
  EXPECT_EQ(params.AviFrameCount, 3);
  EXPECT_EQ(params.AviFrameDelay, 33);
  EXPECT_TRUE(bitmap.IsEmpty());
}

}  // namespace
}  // namespace tintavo::formats
