/*
 * Drives the pixmap (P1 to P6) and WBMP stream readers directly on in-memory bytes and checks the
 * bitmap, parameters and progress calls they produce. Load copies a string into a memory stream,
 * sets the native-format flag and hooks a progress record whose callback logs each percentage and
 * raises the abort flag, then calls the chosen reader. Because the flag is raised on the first
 * progress call, a read counts as failed only when aborting is set with no progress reported.
 * Table-driven cases cover decoding, sample scaling, header comments, bad headers, short files,
 * preview, probing and WBMP headers.
 */
#include "formats/bitmap/pxm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/bitmap/wbmp.h"

namespace tintavo::formats {
namespace {

using image::MakeColor;
using image::TColor;
using namespace std::string_literals;

struct Loaded {
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  bool aborting = false;
  // Percentages passed to the progress callback, in call order.
  std::vector<int> reported;
};

using Reader = void (*)(io::TIEStream&, image::TIEBitmap&, image::TIOParamsVals&, io::TIEProgressRec&, bool);

void Load(Loaded& out, const std::string& bytes, bool native = false, bool preview = false,
          Reader reader = PXMReadStream) {
  // The string's bytes, embedded zeros included, become the stream's contents.
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  io::TIEMemoryStream stream{std::move(data)};
  out.params.NativePixelFormat = native;
  io::TIEProgressRec progress;
  // The reader raises this flag on failure; the callback below raises it too.
  progress.Aborting = &out.aborting;
  progress.OnProgress = [&](void*, int percent) {
    out.reported.push_back(percent);
    out.aborting = true;  // neither reader stops for it
  };
  reader(stream, out.bitmap, out.params, progress, preview);
}

TColor Gray(int g) { return MakeColor(g, g, g); }
constexpr TColor kW = 0xFFFFFF, kB = 0;
// A fill colour that shows which pixels a reader never wrote.
const TColor kUntouched = MakeColor(200, 200, 200);

struct Picture {
  std::string name;
  std::string bytes;
  image::TIEPixelKind format;
  std::vector<TColor> pixels;  // 3 × 2, top row first
};

class PxmPictureTest : public ::testing::TestWithParam<Picture> {};

TEST_P(PxmPictureTest, DecodesThePictureWritten) {
  Loaded l;
  Load(l, GetParam().bytes);
  ASSERT_FALSE(l.aborting && l.reported.empty()) << "the read itself failed";
  ASSERT_EQ(l.bitmap.Width(), 3);
  ASSERT_EQ(l.bitmap.Height(), 2);
  EXPECT_EQ(l.bitmap.PixelFormat(), GetParam().format);
  EXPECT_EQ(l.params.Width, 3);
  EXPECT_EQ(l.params.Height, 2);
  // Pixmaps carry no resolution, so the reader reports 96.
  EXPECT_EQ(l.params.DpiX, 96);
  // One progress call per row, after each of the two rows.
  EXPECT_EQ(l.reported, (std::vector<int>{50, 100}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(l.bitmap.GetPixelColor(i % 3, i / 3), GetParam().pixels[i]) << i;
}

// In bilevel maps a 1 is black: P4's 0x40 is bits 010 (white, black, white) and 0xA0 is 101
// (black, white, black).
const std::vector<TColor> kBilevel = {kW, kB, kW, kB, kW, kB};
const std::vector<TColor> kGrays = {Gray(0), Gray(128), Gray(255), Gray(10), Gray(20), Gray(30)};
const std::vector<TColor> kColours = {MakeColor(255, 0, 0), MakeColor(0, 255, 0),   MakeColor(0, 0, 255),
                                      MakeColor(1, 2, 3),   MakeColor(250, 128, 7), Gray(0)};

// Plain P1 digits need no separators, and punctuation between them is skipped; comments may sit
// among the header numbers.
INSTANTIATE_TEST_SUITE_P(
    Pxm, PxmPictureTest,
    ::testing::Values(
        Picture{"p1_spaced", "P1\n3 2\n0 1 0\n1 0 1\n", image::ie1g, kBilevel},
        Picture{"p1_unseparated", "P1 3 2 010101", image::ie1g, kBilevel},
        Picture{"p1_punctuated", "P1 3 2\n0,1;0|1.0-1", image::ie1g, kBilevel},
        Picture{"p4_raw", "P4\n3 2\n\x40\xA0"s, image::ie1g, kBilevel},
        Picture{"p2_plain", "P2\n3 2\n255\n0 128 255\n10 20 30\n", image::ie24RGB, kGrays},
        Picture{"p5_raw", "P5 3 2 255\n\x00\x80\xFF\x0A\x14\x1E"s, image::ie24RGB, kGrays},
        Picture{"p3_plain", "P3 3 2 255\n255 0 0  0 255 0  0 0 255\n1 2 3  250 128 7  0 0 0\n", image::ie24RGB,
                kColours},
        Picture{"p6_raw", "P6 3 2 255\n\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\x01\x02\x03\xFA\x80\x07\x00\x00\x00"s,
                image::ie24RGB, kColours},
        Picture{"p6_comments_in_header",
                "P6 # made by hand\n3 2 # size\n255\n\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\x01\x02\x03\xFA\x80\x07\x00\x00\x00"s,
                image::ie24RGB, kColours}),
    [](const auto& info) { return info.param.name; });

TEST(PxmScalingTest, SamplesFollowTheMaximumWhereItApplies) {
  struct Row {
    std::string name;
    std::string bytes;
    TColor first;  // colour of pixel (0, 0)
  };
  // Big-endian 16-bit raw samples: 0x01F4 is 500 of 1000, giving 127. With maximum 300, 0x012C is
  // 300 (255) and 0x0096 is 150 (127). Only one byte after the maximum is skipped, so after \r the
  // \n (10) is the first sample.
  const Row rows[] = {
      {"p2_max15_top", "P2 1 1 15 15", Gray(255)},
      {"p2_max15_half", "P2 1 1 15 7", Gray(119)},  // 7 × 255 / 15 = 119
      {"p5_max15_half", "P5 1 1 15\n\x07", Gray(119)},
      {"p2_max1000", "P2 1 1 1000 500", Gray(127)},  // 127.5 truncated
      {"p2_max_above_16_bits", "P2 1 1 70000 70000", Gray(255)},
      {"p3_max100_scaled", "P3 1 1 100 100 50 0", MakeColor(255, 127, 0)},
      {"p6_max100_scaled", "P6 1 1 100\n\x64\x32\x00"s, MakeColor(255, 127, 0)},
      {"p6_max0_not_scaled", "P6 1 1 0\n\x01\x02\x03"s, MakeColor(1, 2, 3)},
      {"p5_max255_as_is", "P5 1 1 255\n\x07", Gray(7)},
      {"p5_16bit_full", "P5 1 1 65535\n\xFF\xFF"s, Gray(255)},
      {"p5_16bit_half", "P5 1 1 65535\n\x80\x00"s, Gray(127)},  // 32768 × 255 / 65535 = 127.5
      {"p5_16bit_max1000", "P5 1 1 1000\n\x01\xF4"s, Gray(127)},  // 500
      {"p6_16bit_high_bytes", "P6 1 1 65535\n\x12\x34\x56\x78\x9A\xBC"s, MakeColor(0x12, 0x56, 0x9A)},
      {"p6_16bit_max300_scaled", "P6 1 1 300\n\x01\x2C\x00\x96\x00\x00"s, MakeColor(255, 127, 0)},
      {"crlf_after_max_lf_is_first_sample", "P5 2 1 255\r\n\x05"s, Gray(10)},
  };
  for (const Row& r : rows) {
    Loaded l;
    Load(l, r.bytes);
    // Only checks that something was decoded before pixel (0, 0) is read.
    ASSERT_TRUE(l.bitmap.Width() > 0) << r.name;
    EXPECT_EQ(l.bitmap.GetPixelColor(0, 0), r.first) << r.name;
  }
}

TEST(PxmScalingTest, NativeSixteenBitKeepsWords) {
  struct Row {
    std::string name;
    std::string bytes;
    image::TIEPixelKind format;
    std::vector<std::uint16_t> words;
    int bitsPerSample, samplesPerPixel;
  };
  // Native words are copied out in host byte order. In the 1000 rows, 1 becomes 65 (1 × 65535 ÷
  // 1000 = 65.5) and 1000 becomes 65535; 8-bit colour stays 24-bit even when native.
  const Row rows[] = {
      {"gray_max65535", "P5 2 1 65535\n\x12\x34\xFF\xFF"s, image::ie16gray, {0x1234, 0xFFFF}, 16, 1},
      {"gray_max1000", "P5 1 1 1000\n\x01\xF4"s, image::ie16gray, {32767}, 16, 1},  // 500 × 65535 / 1000
      // Colour scales like gray: 500, 1, 1000 of 1000.
      {"rgb_max1000", "P6 1 1 1000\n\x01\xF4\x00\x01\x03\xE8"s, image::ieRGB48, {32767, 65, 65535}, 16, 3},
      {"rgb_8bit_stays_24", "P6 1 1 255\n\x01\x02\x03"s, image::ie24RGB, {}, 8, 3},
  };
  for (const Row& r : rows) {
    Loaded l;
    Load(l, r.bytes, true);
    ASSERT_EQ(l.bitmap.PixelFormat(), r.format) << r.name;
    EXPECT_EQ(l.params.BitsPerSample, r.bitsPerSample) << r.name;
    EXPECT_EQ(l.params.SamplesPerPixel, r.samplesPerPixel) << r.name;
    for (std::size_t i = 0; i < r.words.size(); ++i) {
      std::uint16_t w;
      std::memcpy(&w, l.bitmap.Scanline(0) + 2 * i, 2);
      EXPECT_EQ(w, r.words[i]) << r.name << " word " << i;
    }
  }
}

// Every 16-bit sample of maximum 65535, in rows long enough for the wide
// inner loops: 8-bit output is v × 255 ÷ 65535 rounded down, native output
// the word itself; colour channels are not mixed up.
TEST(PxmScalingTest, EverySixteenBitSampleOfMaximum65535) {
  // 65536 samples, each stored as a big-endian byte pair, so value v sits at offset 2v of samples.
  constexpr int kCount = 65536;
  std::string samples;
  for (int v = 0; v < kCount; ++v) samples += {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
  const auto eight = [](int v) { return v * 255 / 65535; };
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "24-bit");
    Loaded gray;
    Load(gray, "P5 " + std::to_string(kCount) + " 1 65535\n" + samples, native);
    // Colour: red runs up, green down, blue is red one step on.
    Loaded colour;
    std::string rgb;
    for (int v = 0; v < kCount; ++v) {
      // Green descends from 65535 and blue is v + 1, wrapping 65535 back to 0.
      const int g = kCount - 1 - v, b = (v + 1) % kCount;
      // Each channel's pair is copied from samples at twice its value.
      rgb += samples.substr(std::size_t(2 * v), 2) + samples.substr(std::size_t(2 * g), 2) + samples.substr(std::size_t(2 * b), 2);
    }
    Load(colour, "P6 " + std::to_string(kCount) + " 1 65535\n" + rgb, native);
    ASSERT_EQ(gray.bitmap.Width(), kCount);
    ASSERT_EQ(colour.bitmap.Width(), kCount);
    const std::uint8_t* g8 = gray.bitmap.Scanline(0);
    const std::uint8_t* c8 = colour.bitmap.Scanline(0);
    for (int v = 0; v < kCount; ++v) {
      const int g = kCount - 1 - v, b = (v + 1) % kCount;
      if (native) {
        std::uint16_t word[4];
        std::memcpy(word, g8 + 2 * v, 2);
        // A native 48-bit pixel is three consecutive words: red, green, blue.
        std::memcpy(word + 1, c8 + 6 * v, 6);
        ASSERT_EQ(word[0], v);
        ASSERT_EQ(word[1], v) << v;
        ASSERT_EQ(word[2], g) << v;
        ASSERT_EQ(word[3], b) << v;
      } else {
        ASSERT_EQ(gray.bitmap.GetPixelColor(v, 0), Gray(eight(v))) << v;
        ASSERT_EQ(colour.bitmap.GetPixelColor(v, 0), MakeColor(eight(v), eight(g), eight(b))) << v;
      }
    }
  }
}

TEST(PxmHeaderTest, CommentsAreKeptInOrderTrimmedWithoutHash) {
  Loaded l;
  // Whitespace around each comment, including \r and \t, is trimmed, and a comment may follow a
  // size on the same line.
  Load(l, "P2\n#  first comment  \r\n3 # second\t\n2\n#third\n255\n0 128 255 10 20 30");
  EXPECT_FALSE(l.aborting && l.reported.empty());
  EXPECT_EQ(l.params.PxmComments, (std::vector<std::string>{"first comment", "second", "third"}));
  EXPECT_EQ(l.bitmap.GetPixelColor(2, 1), Gray(30));
}

TEST(PxmHeaderTest, BadHeadersAbortWithoutAllocating) {
  struct Row {
    std::string name;
    std::string bytes;
    std::vector<std::string> comments;
  };
  // The P7 case records its comment before aborting; sizes far beyond the few bytes present, a
  // width past 32 bits, a maximum of 0 in every row shown and a raw maximum of 65536 all abort
  // with an empty bitmap.
  const Row rows[] = {
      {"unknown_magic", "P7 # why\n2 2 255\n", {"why"}},
      {"lower_case_magic", "p5 2 2 255\n", {}},
      {"zero_width", "P5 0 2 255\n", {}},
      {"missing_height", "P2 3", {}},
      {"word_for_width", "P2 x 2 255 0 0", {}},
      {"raw_max_above_16_bits", "P5 1 1 65536\n\x00\x00"s, {}},
      {"plain_gray_max0", "P2 1 1 0 0", {}},
      {"plain_colour_max0", "P3 1 1 0 0 0 0", {}},
      {"raw_gray_max0", "P5 1 1 0\n\x01"s, {}},
      {"missing_max", "P5 1 1", {}},
      {"huge_raw_in_tiny_file", "P6 60000 60000 255\n0123456789", {}},
      {"huge_plain_in_tiny_file", "P1 100000 100000\n0101", {}},
      {"width_past_32_bits", "P4 99999999999 1\n\xFF"s, {}},
      {"empty", "", {}},
  };
  for (const Row& r : rows) {
    Loaded l;
    Load(l, r.bytes);
    EXPECT_TRUE(l.aborting) << r.name;
    EXPECT_TRUE(l.bitmap.IsEmpty()) << r.name;
    EXPECT_EQ(l.params.PxmComments, r.comments) << r.name;
  }
}

TEST(PxmReaderTest, ShortFilesKeepWhatArrived) {
  struct Row {
    std::string name;
    std::string bytes;
    std::vector<TColor> pixels;  // 3 × 2
  };
  const TColor u = kUntouched;
  const Row rows[] = {
      {"plain_gray", "P2 3 2 255 1 2 3 4", {Gray(1), Gray(2), Gray(3), Gray(4), u, u}},
      {"raw_colour", "P6 3 2 255\n\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C"s,
       {MakeColor(1, 2, 3), MakeColor(4, 5, 6), MakeColor(7, 8, 9), MakeColor(10, 11, 12), u, u}},
  };
  for (const Row& r : rows) {
    Loaded l;
    // The bitmap is allocated and filled beforehand, so any pixel the reader never writes keeps
    // kUntouched.
    l.bitmap.Allocate(3, 2, image::ie24RGB);
    l.bitmap.Fill(kUntouched);
    Load(l, r.bytes);
    EXPECT_EQ(l.reported.size(), 1u) << r.name << ": only the first row completed";
    for (int i = 0; i < 6; ++i) EXPECT_EQ(l.bitmap.GetPixelColor(i % 3, i / 3), r.pixels[i]) << r.name << " " << i;
  }
}

TEST(PxmReaderTest, PreviewFillsParametersOnly) {
  Loaded l;
  // Preview mode: only the header is read, and a maximum of 65535 means 16 bits per sample.
  Load(l, "P5 # c\n7 5 65535\n", false, true);
  EXPECT_FALSE(l.aborting);
  EXPECT_EQ(l.params.Width, 7);
  EXPECT_EQ(l.params.Height, 5);
  EXPECT_EQ(l.params.BitsPerSample, 16);
  EXPECT_EQ(l.params.SamplesPerPixel, 1);
  EXPECT_EQ(l.params.PxmComments, std::vector<std::string>{"c"});
  EXPECT_TRUE(l.bitmap.IsEmpty());
}

TEST(PxmProbeTest, RecognisesMagicAndPositiveSize) {
  struct Row {
    std::string bytes;
    bool expected;
  };
  const Row rows[] = {
      {"P6 2 3 255\n", true},  {"P1 2 3", true},       {"# lead\nP2 2 3 9", true}, {"P4\n1 1\n\xFF", true},
      {"P7 2 3 255", false},   {"P2 0 3 255", false},  {"P3 2", false},          {"BM6\0\0\0"s, false},
      {"", false},             {"P5\n#only\n", false},
  };
  for (const Row& r : rows) {
    std::vector<std::uint8_t> data(r.bytes.begin(), r.bytes.end());
    // Three leading spaces with the position set past them: the probe must start at the current
    // position and restore it afterwards.
    data.insert(data.begin(), 3, ' ');
    io::TIEMemoryStream stream{std::move(data)};
    stream.SetPosition(3);
    EXPECT_EQ(IsPXMStream(stream), r.expected) << r.bytes;
    EXPECT_EQ(stream.Position(), 3);
  }
}

TEST(WbmpTest, HeaderDecidesSizeAndValidity) {
  struct Row {
    std::string name;
    std::string bytes;
    bool aborting;
    int width, height;
  };
  const std::string row255(32, '\xFF');
  // Sides are whole multi-byte values: 0x82 0x00 is 256, 0x84 0x00 is 512.
  const Row rows[] = {
      {"width_255", "\x00\x00\x81\x7F\x01"s + row255, false, 255, 1},
      {"width_256", "\x00\x00\x82\x00\x01"s + row255, false, 256, 1},
      {"width_257_cut_short", "\x00\x00\x82\x01\x01\x80"s, false, 257, 1},
      {"width_512_height_300", "\x00\x00\x84\x00\x82\x2C"s + std::string(64 * 300, '\x00'), false, 512, 300},
      // 2^28 − 1 on each side in a tiny file: refused before any memory is asked for.
      {"sides_of_2_to_the_28", "\x00\x00\xFF\xFF\xFF\x7F\xFF\xFF\xFF\x7F\x00"s, true, 0, 0},
      {"type_1", "\x01\x00\x01\x01\x80"s, true, 0, 0},
      {"fixed_header_set", "\x00\x01\x01\x01\x80"s, true, 0, 0},
      {"zero_height", "\x00\x00\x01\x00"s, true, 0, 0},
      {"empty", "", true, 0, 0},
  };
  for (const Row& r : rows) {
    Loaded l;
    Load(l, r.bytes, false, false, WBMPReadStream);
    // A failed read is one that aborts before any progress call.
    EXPECT_EQ(l.aborting && l.reported.empty(), r.aborting) << r.name;
    EXPECT_EQ(l.bitmap.Width(), r.width) << r.name;
    EXPECT_EQ(l.bitmap.Height(), r.height) << r.name;
  }
}

TEST(WbmpTest, RowsOfNinePixelsTakeTwoBytesAndOneIsWhite) {
  Loaded l;
  // Rows are 2 bytes each: 0xFF 0x80 makes all nine pixels of row 0 white, while 0x55 0x00 makes
  // only the odd pixels of row 1 white.
  Load(l, "\x00\x00\x09\x02\xFF\x80\x55\x00"s, false, false, WBMPReadStream);
  ASSERT_EQ(l.bitmap.PixelFormat(), image::ie1g);
  EXPECT_EQ(l.params.BitsPerSample, 1);
  // Two progress calls, reporting 0 then 50.
  EXPECT_EQ(l.reported, (std::vector<int>{0, 50}));
  for (int x = 0; x < 9; ++x) {
    EXPECT_EQ(l.bitmap.GetPixelColor(x, 0), kW) << x;
    EXPECT_EQ(l.bitmap.GetPixelColor(x, 1), (x < 8 && x % 2 == 1) ? kW : kB) << x;
  }
}

}  // namespace
}  // namespace tintavo::formats
