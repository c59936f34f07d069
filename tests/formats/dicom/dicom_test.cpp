// The DICOM reader end to end: data sets written by pydicom and dcmtk
// (tests/fixtures/dicom/README.md), and damaged ones built here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/dicom/dicom.h"
#include "formats/dicom/dicom_dictionary.h"
#include "formats/dicom/dicom_jpeg12.h"
#include "formats/dicom/dicom_pixels.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/file_types.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/formats/dicom/dicom_builder.h"
#include "tests/formats/dicom/dicom_loaded.h"
#include "tests/support/ppm_expectation.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats {
namespace {

using namespace dicom_test;

using image::MakeColor;
using image::TColor;
using image::TIEFailureKind;

std::vector<std::uint32_t> RawSamples(const std::string& name, int bytesPerSample) {
  const std::vector<std::uint8_t> raw = test::ReadFileBytes(Fixture(name));
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i + bytesPerSample <= raw.size(); i += bytesPerSample)
    out.push_back(bytesPerSample == 2 ? std::uint32_t(raw[i] | (raw[i + 1] << 8)) : raw[i]);
  return out;
}

// The stretch every gray picture gets: smallest value 0, largest `top`.
std::vector<std::uint32_t> Stretched(const std::vector<std::uint32_t>& v, double top) {
  std::uint32_t lo = v[0], hi = v[0];
  for (std::uint32_t s : v) lo = std::min(lo, s), hi = std::max(hi, s);
  std::vector<std::uint32_t> out;
  for (std::uint32_t s : v) out.push_back(static_cast<std::uint32_t>(double(s - lo) / double(hi - lo) * top));
  return out;
}

// ---------------------------------------------------------------- native

TEST(DicomNative, PicturesDecodeToTheSamplesWritten) {
  struct Row {
    const char* file;
    image::TIEPixelKind format;
    int width, height;
    std::vector<std::uint32_t> samples;
  };
  const TColor red = MakeColor(255, 0, 0), green = MakeColor(0, 255, 0), blue = MakeColor(0, 0, 255);
  const std::vector<std::uint32_t> rgb = {red, green, blue, MakeColor(10, 20, 30), MakeColor(200, 100, 50),
                                          MakeColor(255, 255, 255)};
  const Row rows[] = {
      // Values above 32767 of an unsigned picture are not negative.
      {"unsigned16.dcm", image::ie16gray, 4, 1, {0, 1000, 40000, 65535}},
      // Big-endian samples and lengths.
      {"bigendian16.dcm", image::ie16gray, 2, 2, {0, 0x0102, 0x8000, 0xFFFF}},
      // 8-bit gray is stretched like any other; MONOCHROME1 is inverted.
      {"monochrome2_8.dcm", image::ie8g, 4, 1, {0, 10, 200, 255}},
      {"monochrome1_8.dcm", image::ie8g, 4, 1, {255, 245, 55, 0}},
      // No preamble and no "DICM": the data set starts at byte 0.
      {"bare_dataset.dcm", image::ie8g, 2, 2, Stretched({1, 2, 3, 4}, 255)},
      // The icon's own description and pixels do not replace the picture's.
      {"icon_sequence.dcm", image::ie8g, 4, 2, Stretched({10, 20, 30, 40, 50, 60, 70, 80}, 255)},
      // Tables of 16-bit entries ÷ 257; a short table repeats its last entry.
      {"palette8.dcm", image::ie24RGB, 4, 1,
       {MakeColor(0, 255, 127), MakeColor(1, 254, 127), MakeColor(128, 127, 127), MakeColor(255, 0, 127)}},
      {"palette8_short.dcm", image::ie24RGB, 4, 1,
       {MakeColor(0, 255, 127), MakeColor(1, 254, 127), MakeColor(15, 240, 127), MakeColor(15, 240, 127)}},
      {"rgb_planar0.dcm", image::ie24RGB, 3, 2, rgb},
      {"rgb_planar1.dcm", image::ie24RGB, 3, 2, rgb},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const Loaded l = LoadFixture(row.file);
    ASSERT_FALSE(l.Aborting) << l.Reason;
    EXPECT_EQ(l.Format, row.format);
    EXPECT_EQ(l.Width, row.width);
    EXPECT_EQ(l.Height, row.height);
    EXPECT_EQ(l.Samples, row.samples);
  }
}

TEST(DicomNative, Packed12BitGivesTwoPixelsPerThreeBytes) {
  const Loaded l = LoadFixture("packed12.dcm");
  ASSERT_FALSE(l.Aborting) << l.Reason;
  ASSERT_EQ(l.Format, image::ie16gray);
  EXPECT_EQ(l.Samples, Stretched({0x123, 0xABC, 0x001, 0xFFF, 0x800, 0x7FF, 0x456, 0x000}, 65535));
}

TEST(DicomNative, YbrFullShowsTheColoursPillowConvertsBack) {
  const test::PpmPixels want = test::ParsePpm(test::FixtureBytes("dicom", "ybr_full_expected.ppm"));
  const Loaded l = LoadFixture("ybr_full.dcm");
  ASSERT_FALSE(l.Aborting) << l.Reason;
  ASSERT_EQ(l.Samples.size(), want.Pixels.size());
  for (std::size_t i = 0; i < want.Pixels.size(); ++i)
    for (int shift : {0, 8, 16})
      EXPECT_NEAR(int((l.Samples[i] >> shift) & 0xFF), int((want.Pixels[i] >> shift) & 0xFF), 1) << i;
}

// 1-bit data: pydicom's pixel_array of each file is the expectation (frame 1
// above frame 2, 0/1 as black/white). Frame 2 starts at bit 33, inside a
// byte; MONOCHROME1 shows the same bits inverted.
TEST(DicomNative, OneBitFramesUnpackBitByBit) {
  const test::PpmPixels want = test::ParsePpm(test::FixtureBytes("dicom", "onebit_frames2_expected.ppm"));
  ASSERT_EQ(want.Pixels.size(), 11u * 6u);
  struct Row {
    const char* file;
    int index;
    std::size_t firstPixel;
    bool inverted;
  };
  const Row rows[] = {
      {"onebit_frames2.dcm", 0, 0, false},
      {"onebit_frames2.dcm", 1, 33, false},
      {"onebit_mono1.dcm", 0, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " frame " + std::to_string(row.index));
    const Loaded l = LoadFixture(row.file, row.index);
    ASSERT_FALSE(l.Aborting) << l.Reason;
    EXPECT_EQ(l.Format, image::ie1g);
    ASSERT_EQ(l.Width, 11);
    ASSERT_EQ(l.Height, 3);
    std::vector<std::uint32_t> expected(want.Pixels.begin() + std::ptrdiff_t(row.firstPixel),
                                        want.Pixels.begin() + std::ptrdiff_t(row.firstPixel + 33));
    if (row.inverted)
      for (std::uint32_t& c : expected) c = c == MakeColor(0, 0, 0) ? MakeColor(255, 255, 255) : MakeColor(0, 0, 0);
    EXPECT_EQ(l.Samples, expected);
  }
}

// 1-bit data of an explicit VR big-endian file: three 13 × 3 frames, the
// second starting inside the first byte of a word, the third inside the
// second byte. As OW the bit stream runs through big-endian words (the
// stream's bytes swapped pairwise); as OB it keeps its byte order. The
// pixels the fixture script wrote are the expectation for both.
TEST(DicomNative, OneBitBigEndianReadsTheWordStream) {
  const test::PpmPixels want = test::ParsePpm(test::FixtureBytes("dicom", "onebit_be_expected.ppm"));
  ASSERT_EQ(want.Pixels.size(), 13u * 9u);
  for (const char* file : {"onebit_be_ow.dcm", "onebit_be_ob.dcm"}) {
    for (int index = 0; index < 3; ++index) {
      SCOPED_TRACE(std::string(file) + " frame " + std::to_string(index));
      const Loaded l = LoadFixture(file, index);
      ASSERT_FALSE(l.Aborting) << l.Reason;
      EXPECT_EQ(l.Format, image::ie1g);
      ASSERT_EQ(l.Width, 13);
      ASSERT_EQ(l.Height, 3);
      EXPECT_EQ(l.ImageCount, 3);
      const auto first = want.Pixels.begin() + std::ptrdiff_t(index) * 39;
      EXPECT_EQ(l.Samples, std::vector<std::uint32_t>(first, first + 39));
    }
  }
}

// 8-bit samples of a big-endian file: as OW two share a word, stored high
// (second) byte first; as OB they keep their order. Three 3 × 1 frames, the
// second starting inside a word, and an RGB frame; the values the fixture
// script wrote, stretched, are the expectation (each frame orders its values
// its own way).
TEST(DicomNative, EightBitBigEndianReadsTheWordOrder) {
  struct Row {
    const char* file;
    int index;
    image::TIEPixelKind format;
    std::vector<std::uint32_t> samples;
  };
  const Row rows[] = {
      {"gray8_be_ow.dcm", 0, image::ie8g, Stretched({1, 2, 3}, 255)},
      {"gray8_be_ow.dcm", 1, image::ie8g, Stretched({13, 12, 11}, 255)},
      {"gray8_be_ow.dcm", 2, image::ie8g, Stretched({22, 21, 23}, 255)},
      {"gray8_be_ob.dcm", 1, image::ie8g, Stretched({13, 12, 11}, 255)},
      {"gray8_be_ob.dcm", 2, image::ie8g, Stretched({22, 21, 23}, 255)},
      {"rgb8_be_ow.dcm", 0, image::ie24RGB, {MakeColor(255, 0, 0), MakeColor(0, 200, 0), MakeColor(0, 0, 100)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " frame " + std::to_string(row.index));
    const Loaded l = LoadFixture(row.file, row.index);
    ASSERT_FALSE(l.Aborting) << l.Reason;
    EXPECT_EQ(l.Format, row.format);
    EXPECT_EQ(l.Width, 3);
    EXPECT_EQ(l.Height, 1);
    EXPECT_EQ(l.Samples, row.samples);
  }
}

// A 1-bit palette picture indexes its tables with 0 and 1: pydicom's
// pixel_array through apply_color_lut is the expectation (16-bit entries
// ÷ 257, 8-bit entries packed two to a word as they are).
TEST(DicomNative, OneBitPaletteShowsPydicomsColours) {
  for (const std::string name : {"onebit_palette16", "onebit_palette8"}) {
    SCOPED_TRACE(name);
    const test::PpmPixels want = test::ParsePpm(test::FixtureBytes("dicom", name + "_expected.ppm"));
    const Loaded l = LoadFixture(name + ".dcm");
    ASSERT_FALSE(l.Aborting) << l.Reason;
    EXPECT_EQ(l.Format, image::ie24RGB);
    EXPECT_EQ(l.Width, 11);
    EXPECT_EQ(l.Height, 3);
    EXPECT_EQ(l.Samples, want.Pixels);
  }
}

// Tables built here: short or empty tables never read outside their data,
// and 8-bit entries come one to a word or two to a word.
TEST(DicomNative, OneBitPaletteTablesOfEveryShape) {
  struct Row {
    const char* name;
    int bits;  // descriptor's bits per entry
    std::vector<std::uint16_t> red, green, blue;
    TColor zero, one;
  };
  const Row rows[] = {
      {"16-bit entries", 16, {0x0000, 0xFFFF}, {0x8080, 0x0101}, {0xFFFF, 0x0000}, MakeColor(0, 128, 255),
       MakeColor(255, 1, 0)},
      // One entry: index 1 takes the last one. No green table at all: 0.
      {"short and missing tables", 16, {0x2020}, {}, {0x4040, 0x5050}, MakeColor(32, 0, 64), MakeColor(32, 0, 80)},
      // 8-bit entries two to a word, the first in the low byte.
      {"8-bit entries packed", 8, {0xFE12}, {0x0180}, {0x30FF}, MakeColor(0x12, 0x80, 0xFF), MakeColor(0xFE, 0x01, 0x30)},
      // 8-bit entries one to a word.
      {"8-bit entries in words", 8, {0x12, 0xFE}, {0x80, 0x01}, {0xFF, 0x30}, MakeColor(0x12, 0x80, 0xFF),
       MakeColor(0xFE, 0x01, 0x30)},
  };
  // Pixels 0 1 1 0 1 0 0 1 1 (first pixel in the lowest bit).
  const std::vector<int> indices = {0, 1, 1, 0, 1, 0, 0, 1, 1};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::DicomWriter w("1.2.840.10008.1.2.1");
    w.Picture(9, 1, 1, 1, 1, "PALETTE COLOR");
    const std::vector<std::uint16_t>* tables[] = {&row.red, &row.green, &row.blue};
    for (std::uint16_t c = 0; c < 3; ++c)
      w.Words(0x0028, static_cast<std::uint16_t>(0x1101 + c), "US", {2, 0, static_cast<std::uint16_t>(row.bits)});
    for (std::uint16_t c = 0; c < 3; ++c)
      if (!tables[c]->empty()) w.Words(0x0028, static_cast<std::uint16_t>(0x1201 + c), "OW", *tables[c]);
    w.NativePixels({0b10010110, 0b00000001});
    const Loaded l = LoadBytes(w.Bytes());
    ASSERT_FALSE(l.Aborting) << l.Reason;
    EXPECT_EQ(l.Format, image::ie24RGB);
    std::vector<std::uint32_t> expected;
    for (int i : indices) expected.push_back(i ? row.one : row.zero);
    EXPECT_EQ(l.Samples, expected);
  }
}

// Two pixels share a Cb and a Cr. Natively the pair is stored Y0 Y1 Cb Cr;
// RLE holds every sample of every pixel whatever the label says. pydicom's
// pixel_array converted by its convert_color_space is the expectation.
TEST(DicomNative, YbrFull422NativeAndRleShowPydicomsColours) {
  const test::PpmPixels want = test::ParsePpm(test::FixtureBytes("dicom", "ybr_full_422_expected.ppm"));
  for (const char* file : {"ybr_full_422.dcm", "rle_ybr_full_422.dcm"}) {
    SCOPED_TRACE(file);
    const Loaded l = LoadFixture(file);
    ASSERT_FALSE(l.Aborting) << l.Reason;
    EXPECT_EQ(l.Format, image::ie24RGB);
    EXPECT_EQ(l.Width, 6);
    EXPECT_EQ(l.Height, 2);
    ASSERT_EQ(l.Samples.size(), want.Pixels.size());
    for (std::size_t i = 0; i < want.Pixels.size(); ++i)
      for (int shift : {0, 8, 16})
        EXPECT_NEAR(int((l.Samples[i] >> shift) & 0xFF), int((want.Pixels[i] >> shift) & 0xFF), 1) << i;
  }
}

TEST(DicomNative, SignedCtIsRescaledAndWindowed) {
  // Rows of −2000, −1024, 40 and 1000 HU stored as HU + 1024 (signed).
  // Window 40/400: below −160 black, 40 HU just above mid-gray, 1000 white.
  const Loaded windowed = LoadFixture("ct_window.dcm");
  ASSERT_FALSE(windowed.Aborting) << windowed.Reason;
  // Without a window the rescaled range −2000 … 1000 is stretched.
  const Loaded full = LoadFixture("ct_nowindow.dcm");
  ASSERT_FALSE(full.Aborting) << full.Reason;
  const std::uint32_t wantWindowed[] = {0, 0, 32849, 65535};
  const std::uint32_t wantFull[] = {0, 21320, 44563, 65535};
  for (int row = 0; row < 4; ++row) {
    EXPECT_NEAR(double(windowed.Samples[row * 8]), wantWindowed[row], 1.0) << row;
    EXPECT_NEAR(double(full.Samples[row * 8 + 7]), wantFull[row], 1.0) << row;
  }
}

TEST(DicomNative, ImageIndexPicksTheFrameAndIsClamped) {
  struct Row {
    int index, want;
  };
  for (const Row row : {Row{0, 0}, Row{2, 2}, Row{7, 2}}) {
    const Loaded l = LoadFixture("frames3.dcm", row.index);
    ASSERT_FALSE(l.Aborting) << l.Reason;
    EXPECT_EQ(l.ImageCount, 3);
    EXPECT_EQ(l.ImageIndex, row.want);
    // Frame f holds 50 (f + 1) plus 0 … 3 in an order of its own.
    static const std::uint32_t kOrder[3][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}};
    std::vector<std::uint32_t> frame;
    for (int y = 0; y < 2; ++y)
      for (std::uint32_t o : kOrder[row.want]) frame.push_back(50u * (row.want + 1) + o);
    EXPECT_EQ(l.Samples, Stretched(frame, 255));
  }
}

TEST(DicomNative, FrameCountAndDetection) {
  io::TIEWideFileStream frames(Fixture("frames3.dcm"));
  EXPECT_EQ(DICOMFrameCount(frames), 3);
  EXPECT_EQ(frames.Position(), 0);
  EXPECT_TRUE(IsDICOMStream(frames));
  EXPECT_EQ(io::DetectStreamFormat(frames), io::ftDICOM);
  io::TIEWideFileStream bare(Fixture("bare_dataset.dcm"));
  EXPECT_FALSE(IsDICOMStream(bare));
}

TEST(DicomNative, TagListKeepsEveryElementInFileOrder) {
  const Loaded l = LoadFixture("monochrome2_8.dcm");
  ASSERT_FALSE(l.Aborting);
  ASSERT_FALSE(l.Tags.empty());
  bool sawModality = false, sawRows = false;
  for (std::size_t i = 1; i < l.Tags.size(); ++i) {
    const auto& a = l.Tags[i - 1];
    const auto& b = l.Tags[i];
    EXPECT_LE((std::uint32_t(a.Group) << 16) | a.Element, (std::uint32_t(b.Group) << 16) | b.Element);
  }
  for (const auto& t : l.Tags) {
    if (t.Group == 0x0008 && t.Element == 0x0060) {
      sawModality = true;
      EXPECT_EQ(t.VR, "CS");
      EXPECT_EQ(t.Length, 2u);
      EXPECT_EQ(t.Data, (std::vector<std::uint8_t>{'O', 'T', 0}));
    }
    if (t.Group == 0x0028 && t.Element == 0x0010) {
      sawRows = true;
      EXPECT_EQ(t.VR, "US");
      EXPECT_EQ(t.Data, (std::vector<std::uint8_t>{1, 0, 0}));
    }
  }
  EXPECT_TRUE(sawModality);
  EXPECT_TRUE(sawRows);
}

TEST(DicomNative, DeviceBitmapGetsTheConvertedPicture) {
  io::TIEWideFileStream stream(Fixture("unsigned16.dcm"));
  image::TIEBitmap bitmap;
  bitmap.SetLocation(image::ieTBitmap);
  image::TIOParamsVals params;
  bool aborting = false;
  io::TIEProgressRec progress;
  progress.Aborting = &aborting;
  DICOMReadStream(stream, bitmap, params, progress, false);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(bitmap.PixelFormat(), image::ie24RGB);
  EXPECT_EQ(bitmap.Width(), 4);
  EXPECT_EQ(bitmap.GetPixelColor(0, 0), MakeColor(0, 0, 0));
  EXPECT_EQ(bitmap.GetPixelColor(3, 0), MakeColor(255, 255, 255));
}

// ------------------------------------------------------------ compressed

// The same picture stored natively and compressed decodes identically.
TEST(DicomCompressed, LosslessSyntaxesMatchTheNativeSource) {
  struct Row {
    const char* source;
    const char* file;
  };
  const Row rows[] = {
      {"src_gray16.dcm", "lossless_sv1_16.dcm"},     {"src_gray16.dcm", "lossless_sv2_16.dcm"},
      {"src_gray16.dcm", "lossless_sv3_16.dcm"},     {"src_gray16.dcm", "lossless_sv4_16.dcm"},
      {"src_gray16.dcm", "lossless_sv5_16.dcm"},     {"src_gray16.dcm", "lossless_sv6_16.dcm"},
      {"src_gray16.dcm", "lossless_sv7_16.dcm"},     {"src_gray16.dcm", "lossless_fragments_16.dcm"},
      {"src_gray12.dcm", "lossless_sv7_12.dcm"},     {"src_gray8.dcm", "lossless_sv4_8.dcm"},
      {"src_gray8.dcm", "lossless_sv1_70_8.dcm"},    {"src_rgb8.dcm", "lossless_sv1_rgb8.dcm"},
      {"src_gray8.dcm", "rle_gray8.dcm"},            {"src_gray16.dcm", "rle_gray16.dcm"},
      {"src_rgb8.dcm", "rle_rgb8.dcm"},              {"src_gray16.dcm", "jpegls_gray16.dcm"},
      {"src_rgb8.dcm", "jpegls_rgb8_planes.dcm"},    {"src_rgb8.dcm", "jpegls_rgb8_lines.dcm"},
      {"src_gray8.dcm", "j2k_gray8.dcm"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const Loaded want = LoadFixture(row.source);
    const Loaded got = LoadFixture(row.file);
    ASSERT_FALSE(want.Aborting) << want.Reason;
    ASSERT_FALSE(got.Aborting) << got.Reason;
    EXPECT_EQ(got.Format, want.Format);
    EXPECT_EQ(got.Samples, want.Samples);
  }
}

TEST(DicomCompressed, LossyCodecsMatchTheirReferenceDecoders) {
  struct Row {
    const char* file;
    const char* reference;
    int channels;
    int tolerance;
  };
  const Row rows[] = {
      {"jpeg_baseline_gray8.dcm", "jpeg_baseline_gray8.ref.raw", 1, 2},
      {"jpeg_baseline_rgb8.dcm", "jpeg_baseline_rgb8.ref.raw", 3, 3},
      {"jpegls_near_gray8.dcm", "jpegls_near_gray8.ref.raw", 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const Loaded got = LoadFixture(row.file);
    ASSERT_FALSE(got.Aborting) << got.Reason;
    std::vector<std::uint32_t> ref = RawSamples(row.reference, 1);
    if (row.channels == 1) {
      ASSERT_EQ(got.Format, image::ie8g);
      ref = Stretched(ref, 255);
      ASSERT_EQ(got.Samples.size(), ref.size());
      for (std::size_t i = 0; i < ref.size(); ++i)
        ASSERT_NEAR(int(got.Samples[i]), int(ref[i]), row.tolerance + 1) << i;
    } else {
      ASSERT_EQ(got.Samples.size() * 3, ref.size());
      for (std::size_t i = 0; i < got.Samples.size(); ++i) {
        const TColor want = MakeColor(std::uint8_t(ref[3 * i]), std::uint8_t(ref[3 * i + 1]), std::uint8_t(ref[3 * i + 2]));
        for (int shift : {0, 8, 16})
          ASSERT_NEAR(int((got.Samples[i] >> shift) & 0xFF), int((want >> shift) & 0xFF), row.tolerance) << i;
      }
    }
  }
}

TEST(DicomCompressed, EmptyOffsetTableStillFindsTheFrame) {
  for (const char* file : {"lossless_frames3_nooffsets.dcm", "rle_frames3_nooffsets.dcm"}) {
    SCOPED_TRACE(file);
    for (int index : {1, 2}) {
      const Loaded want = LoadFixture("src_frames3.dcm", index);
      const Loaded got = LoadFixture(file, index);
      ASSERT_FALSE(got.Aborting) << got.Reason;
      EXPECT_EQ(got.ImageIndex, index);
      EXPECT_EQ(got.Samples, want.Samples);
    }
  }
}

// One picture through every way of storing it: native in the three
// syntaxes, with junk above Bits Stored, RLE, JPEG-LS, lossless JPEG, JPEG
// 2000 and a deflated data set (tests/fixtures/dicom/make_display.py). The
// 12-bit picture carries the window 2000 / 3400, which its values do not
// fill; the expectation is that window alone (dcm2pnm +Wi 1 shows the same
// values). The 8-bit one has no window and is stretched.
TEST(DicomDisplay, EveryTransferSyntaxShowsTheSamePicture) {
  struct Row {
    const char* file;
    const char* expected;
  };
  const Row rows[] = {
      {"mr12.dcm", "mr12_expected.raw"},          {"mr12_implicit.dcm", "mr12_expected.raw"},
      {"mr12_big.dcm", "mr12_expected.raw"},      {"mr12_junk.dcm", "mr12_expected.raw"},
      {"mr12_rle.dcm", "mr12_expected.raw"},      {"mr12_jpegls.dcm", "mr12_expected.raw"},
      {"mr12_lossless.dcm", "mr12_expected.raw"}, {"mr12_j2k.dcm", "mr12_expected.raw"},
      {"mr12_deflated.dcm", "mr12_expected.raw"}, {"gray8.dcm", "gray8_expected.raw"},
      {"gray8_implicit.dcm", "gray8_expected.raw"}, {"gray8_big.dcm", "gray8_expected.raw"},
      {"gray8_rle.dcm", "gray8_expected.raw"},    {"gray8_jpegls.dcm", "gray8_expected.raw"},
      {"gray8_lossless.dcm", "gray8_expected.raw"}, {"gray8_j2k.dcm", "gray8_expected.raw"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const bool deep = std::string(row.expected).rfind("mr12", 0) == 0;
    const Loaded l = LoadFixture(row.file);
    ASSERT_FALSE(l.Aborting) << l.Reason;
    EXPECT_EQ(l.Kind, TIEFailureKind::None) << l.Reason;
    EXPECT_EQ(l.Format, deep ? image::ie16gray : image::ie8g);
    EXPECT_EQ(l.Width, 64);
    EXPECT_EQ(l.Height, 64);
    EXPECT_EQ(l.Samples, RawSamples(row.expected, deep ? 2 : 1));
  }
}

// 16-bit colour keeps the top 8 of its stored bits (interleaved, 16 stored;
// by plane, 12 stored); an RT dose grid of 32-bit unsigned samples past 2^31
// is stretched like any gray picture.
TEST(DicomDisplay, DeepColourAndDoseGridsDecode) {
  const test::PpmPixels rgb = test::ParsePpm(test::FixtureBytes("dicom", "rgb16_expected.ppm"));
  for (const char* file : {"rgb16.dcm", "rgb12_planar1.dcm"}) {
    SCOPED_TRACE(file);
    const Loaded l = LoadFixture(file);
    ASSERT_FALSE(l.Aborting) << l.Reason;
    EXPECT_EQ(l.Format, image::ie24RGB);
    EXPECT_EQ(l.Samples, rgb.Pixels);
  }
  const Loaded dose = LoadFixture("dose32.dcm");
  ASSERT_FALSE(dose.Aborting) << dose.Reason;
  EXPECT_EQ(dose.Format, image::ie16gray);
  EXPECT_EQ(dose.Samples, RawSamples("dose32_expected.raw", 2));
}

// 12-bit extended JPEG (.51, lossy): the samples equal dcmdjpeg's decode of
// the same file (its native twin), so the two show the same picture; the
// window's ramp is steep enough (about 19 levels per stored value) that a
// sample off by one would show.
TEST(DicomDisplay, TwelveBitJpegEqualsDcmdjpeg) {
  const Loaded want = LoadFixture("mr12_jpeg12_dcmdjpeg.dcm");
  const Loaded got = LoadFixture("mr12_jpeg12.dcm");
  ASSERT_FALSE(want.Aborting) << want.Reason;
  ASSERT_FALSE(got.Aborting) << got.Reason;
  EXPECT_EQ(got.Kind, TIEFailureKind::None) << got.Reason;
  EXPECT_EQ(got.Format, image::ie16gray);
  EXPECT_EQ(got.Samples, want.Samples);
}

// The same decoder on an 8-bit baseline stream with a restart marker after
// every block (cjpeg -restart 1b -dct int): its samples equal libjpeg's
// accurate integer decode (djpeg -dct int), restarts and all.
TEST(DicomDisplay, JpegDctDecoderFollowsRestartsLikeLibjpeg) {
  const std::vector<std::uint8_t> jpeg = test::ReadFileBytes(Fixture("jpeg8_restart.jpg"));
  const std::vector<std::uint8_t> pgm = test::ReadFileBytes(Fixture("jpeg8_restart_djpeg.pgm"));
  const std::string header = "P5\n56 40\n255\n";
  ASSERT_EQ(std::string(pgm.begin(), pgm.begin() + std::ptrdiff_t(header.size())), header);
  dicom_detail::TJpeg12Image image;
  const dicom_detail::TJpeg12Result result = dicom_detail::DecodeJpeg12(jpeg, 1 << 20, image);
  ASSERT_TRUE(result.Error.empty()) << result.Error;
  ASSERT_EQ(image.Width, 56);
  ASSERT_EQ(image.Height, 40);
  EXPECT_EQ(std::vector<std::uint16_t>(pgm.begin() + std::ptrdiff_t(header.size()), pgm.end()), image.Samples);
}

// A Huffman table whose counts over-fill the one-bit codes (three of them)
// is refused before any code is entered in the lookup table.
TEST(DicomDisplay, JpegDctDecoderRefusesAnOverfullHuffmanTable) {
  std::vector<std::uint8_t> jpeg = test::ReadFileBytes(Fixture("jpeg8_restart.jpg"));
  std::size_t dht = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC4) {
      dht = i;
      break;
    }
  ASSERT_NE(dht, 0u);
  std::uint8_t* counts = &jpeg[dht + 5];
  // Three codes move to length 1, so that the table's size stays the same.
  std::size_t from = 1;
  while (from < 16 && counts[from] < 3) ++from;
  ASSERT_LT(from, 16u);
  counts[from] = std::uint8_t(counts[from] - 3);
  counts[0] = std::uint8_t(counts[0] + 3);
  dicom_detail::TJpeg12Image image;
  const dicom_detail::TJpeg12Result result = dicom_detail::DecodeJpeg12(jpeg, 1 << 20, image);
  EXPECT_FALSE(result.Error.empty());
}

// A native frame may lack its last byte or two (they read as 0); one cut
// further keeps its whole rows, shows black below them and says where the
// file ended. Only the rows there are take part in the stretch.
TEST(DicomDisplay, CutNativeFramesKeepTheirRows) {
  std::vector<std::uint32_t> ramp;
  for (std::uint32_t i = 0; i < 16; ++i) ramp.push_back(10 + 10 * i);
  struct Row {
    const char* name;
    int bits;           // 8 or 16
    std::size_t bytes;  // of the pixel data written (odd lengths as they are)
    int zeroed;         // samples at the end that read as 0
    int rows;           // whole rows kept; 4 = all, no truncation
  };
  const Row rows[] = {
      {"8-bit, one byte missing", 8, 15, 1, 4}, {"8-bit, two bytes missing", 8, 14, 2, 4},
      {"8-bit, cut in row 3", 8, 10, 0, 2},     {"16-bit, two bytes missing", 16, 30, 1, 4},
      {"16-bit, cut in row 2", 16, 13, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> data;
    for (std::uint32_t v : ramp) {
      data.push_back(static_cast<std::uint8_t>(v));
      if (row.bits == 16) data.push_back(0);
    }
    data.resize(row.bytes);
    test::DicomWriter w("1.2.840.10008.1.2.1");
    w.Picture(4, 4, row.bits, row.bits, 1, "MONOCHROME2");
    w.NativePixels(data);
    const Loaded l = LoadBytes(w.Bytes());
    ASSERT_FALSE(l.Aborting) << l.Reason;
    const double top = row.bits == 8 ? 255 : 65535;
    std::vector<std::uint32_t> want;
    if (row.rows == 4) {
      std::vector<std::uint32_t> read = ramp;
      for (int i = 0; i < row.zeroed; ++i) read[read.size() - 1 - i] = 0;
      want = Stretched(read, top);
      EXPECT_EQ(l.Kind, TIEFailureKind::None) << l.Reason;
    } else {
      want = Stretched(std::vector<std::uint32_t>(ramp.begin(), ramp.begin() + 4 * row.rows), top);
      want.resize(16, 0);
      EXPECT_EQ(l.Kind, TIEFailureKind::Truncated);
      EXPECT_EQ(l.Reason, "file ends at row " + std::to_string(row.rows) + " of 4");
    }
    EXPECT_EQ(l.Samples, want);
  }
}

// Frames of a multi-frame file whose pixel data element has an odd or an
// undefined length: every frame the file holds whole loads, the one it
// cuts keeps its rows, one it never reaches fails.
TEST(DicomDisplay, MultiFrameWithOddOrUndefinedLength) {
  // Three 4 × 2 frames; frame f holds 40 f + 5 x + y, the third is cut
  // after its first row.
  std::vector<std::uint8_t> data;
  for (int f = 0; f < 3; ++f)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) data.push_back(static_cast<std::uint8_t>(40 * f + 5 * x + y));
  data.resize(8 * 2 + 5);  // odd: the third frame's first row and one byte
  auto file = [&](bool undefined) {
    test::DicomWriter w("1.2.840.10008.1.2.1");
    w.Picture(4, 2, 8, 8, 1, "MONOCHROME2");
    w.Text(0x0028, 0x0008, "IS", "4");
    if (undefined) {
      // Tag, OB, reserved, an undefined length, then the samples to the end.
      w.Raw({0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
      w.Raw(data);
    } else {
      w.NativePixels(data);
    }
    return w.Bytes();
  };
  for (const bool undefined : {false, true}) {
    SCOPED_TRACE(undefined ? "undefined length" : "odd length");
    for (int f = 0; f < 2; ++f) {
      const Loaded l = LoadBytes(file(undefined), f);
      ASSERT_FALSE(l.Aborting) << l.Reason;
      EXPECT_EQ(l.Kind, TIEFailureKind::None) << l.Reason;
      const std::vector<std::uint8_t> frame(data.begin() + 8 * f, data.begin() + 8 * f + 8);
      EXPECT_EQ(l.Samples, Stretched(std::vector<std::uint32_t>(frame.begin(), frame.end()), 255)) << f;
    }
    const Loaded cut = LoadBytes(file(undefined), 2);
    ASSERT_FALSE(cut.Aborting) << cut.Reason;
    EXPECT_EQ(cut.Kind, TIEFailureKind::Truncated);
    EXPECT_EQ(cut.Reason, "file ends at row 1 of 2");
    std::vector<std::uint32_t> want = Stretched({80, 85, 90, 95}, 255);
    want.resize(8, 0);
    EXPECT_EQ(cut.Samples, want);
    const Loaded missing = LoadBytes(file(undefined), 3);
    EXPECT_TRUE(missing.Aborting);
    EXPECT_EQ(missing.Kind, TIEFailureKind::Truncated);
  }
}

// ---------------------------------------------------- built in code

std::vector<std::uint8_t> Gray16(const std::string& ts, std::vector<std::uint16_t> samples, const char* centre,
                                 const char* width) {
  test::DicomWriter w(ts);
  w.Picture(static_cast<int>(samples.size()), 1, 16, 16, 1, "MONOCHROME2");
  if (centre) w.Text(0x0028, 0x1050, "DS", centre);
  if (width) w.Text(0x0028, 0x1051, "DS", width);
  w.NativeWords(samples);
  return w.Bytes();
}

TEST(DicomWindow, EdgeValuesOfTheWindowAndStretch) {
  const std::string ts = "1.2.840.10008.1.2.1";
  struct Row {
    const char* name;
    std::vector<std::uint16_t> samples;
    const char* centre;
    const char* width;
    std::vector<std::uint32_t> want;
  };
  const Row rows[] = {
      // Centre 40.5 written with a comma; width 10: 40 is the ramp's middle.
      {"comma separator", {0, 40, 100}, "40,5", "10", {0, 32767, 65535}},
      // A width of 1 thresholds at the centre instead of dividing by zero.
      {"width 1", {99, 100, 101}, "100", "1", {0, 65535, 65535}},
      {"width 0", {99, 100, 101}, "100", "0", {0, 65535, 65535}},
      // All samples equal: nothing to stretch, the value stays.
      {"flat", {500, 500, 500}, nullptr, nullptr, {500, 500, 500}},
      // A centre of 0 counts as no window: the plain stretch.
      {"centre 0", {0, 100, 200}, "0", "50", {0, 32767, 65535}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Loaded l = LoadBytes(Gray16(ts, row.samples, row.centre, row.width));
    ASSERT_FALSE(l.Aborting) << l.Reason;
    EXPECT_EQ(l.Samples, row.want);
  }
}

TEST(DicomWindow, RescaleBeyondTheRangeOfNumbersGivesBlack) {
  test::DicomWriter w("1.2.840.10008.1.2.1");
  w.Picture(3, 1, 16, 16, 1, "MONOCHROME2");
  w.Text(0x0028, 0x1052, "DS", "-1e308");
  w.Text(0x0028, 0x1053, "DS", "1e308");
  w.NativeWords({0, 2, 3});
  const Loaded l = LoadBytes(w.Bytes());
  ASSERT_FALSE(l.Aborting) << l.Reason;
  EXPECT_EQ(l.Samples, (std::vector<std::uint32_t>{0, 0, 0}));
}

TEST(DicomFailures, BadOrUndecodableDataFailsWithAReason) {
  const std::string rle = "1.2.840.10008.1.2.5";
  auto encapsulated = [](const std::string& ts, const std::vector<std::vector<std::uint8_t>>& items,
                         int samples = 1) {
    test::DicomWriter w(ts);
    w.Picture(4, 2, 8, 8, samples, samples == 1 ? "MONOCHROME2" : "RGB");
    w.Encapsulated({}, items);
    return w.Bytes();
  };
  std::vector<std::uint8_t> rleHeader(64, 0);
  rleHeader[0] = 1;    // one segment
  rleHeader[4] = 200;  // that lies past the fragment
  std::vector<std::uint8_t> rleNoSegments(64 + 8, 0);
  std::vector<std::uint8_t> jpegLike = {0xFF, 0xD8, 0xFF, 0xDB};
  jpegLike.resize(64, 0);

  std::vector<std::uint8_t> shortNative;
  {
    test::DicomWriter w("1.2.840.10008.1.2.1");
    w.Picture(64, 64, 8, 8, 1, "MONOCHROME2");
    // Not even one whole row.
    w.NativePixels(std::vector<std::uint8_t>(40, 7));
    shortNative = w.Bytes();
  }
  std::vector<std::uint8_t> noItemTag;
  {
    test::DicomWriter w(rle);
    w.Picture(4, 2, 8, 8, 1, "MONOCHROME2");
    w.Encapsulated({}, {});
    // Replace the (empty) sequence delimiter by a stray tag where the frame's item should be.
    noItemTag = w.Bytes();
    noItemTag.resize(noItemTag.size() - 8);
    for (std::uint8_t b : {0x08, 0x00, 0x10, 0x00, 0x04, 0x00, 0x00, 0x00, 1, 2, 3, 4}) noItemTag.push_back(b);
  }
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    TIEFailureKind kind;
    const char* mentions;
  };
  const Row rows[] = {
      {"MPEG-2", encapsulated("1.2.840.10008.1.2.4.100", {jpegLike}), TIEFailureKind::Unsupported,
       "1.2.840.10008.1.2.4.100"},
      {"HEVC", encapsulated("1.2.840.10008.1.2.4.107", {jpegLike}), TIEFailureKind::Unsupported,
       "1.2.840.10008.1.2.4.107"},
      {"deflated data set that does not inflate", [] {
         test::DicomWriter w("1.2.840.10008.1.2.1.99");
         w.Raw({0x78, 0x9C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
         return w.Bytes();
       }(), TIEFailureKind::InvalidData, "inflate"},
      // Layouts without a decoding path fail instead of showing nothing.
      {"two samples per pixel", [] {
         test::DicomWriter w("1.2.840.10008.1.2.1");
         w.Picture(2, 2, 8, 8, 2, "MONOCHROME2");
         w.NativePixels(std::vector<std::uint8_t>(8, 1));
         return w.Bytes();
       }(), TIEFailureKind::Unsupported, "2 sample(s) of 8 bits"},
      {"24 bits allocated", [] {
         test::DicomWriter w("1.2.840.10008.1.2.1");
         w.Picture(2, 2, 24, 24, 1, "MONOCHROME2");
         w.NativePixels(std::vector<std::uint8_t>(12, 1));
         return w.Bytes();
       }(), TIEFailureKind::Unsupported, "24 bits allocated"},
      {"RLE segment outside its fragment", encapsulated(rle, {rleHeader}), TIEFailureKind::InvalidData, "segment"},
      {"RLE without segments", encapsulated(rle, {rleNoSegments}), TIEFailureKind::InvalidData, "segments"},
      {"lossless fragment too short", encapsulated("1.2.840.10008.1.2.4.70", {jpegLike}),
       TIEFailureKind::InvalidData, "lossless"},
      // CharLS may not be handed an empty buffer.
      {"JPEG-LS fragment empty", encapsulated("1.2.840.10008.1.2.4.80", {{}}), TIEFailureKind::InvalidData,
       "JPEG-LS header"},
      {"native data short", shortNative, TIEFailureKind::Truncated, "shorter"},
      // 11 × 3 1-bit pixels need five bytes, subsampled 6 × 2 colour 24:
      // neither holds a whole row.
      {"1-bit data short", [] {
         test::DicomWriter w("1.2.840.10008.1.2.1");
         w.Picture(11, 3, 1, 1, 1, "MONOCHROME2");
         w.NativePixels(std::vector<std::uint8_t>(1, 0x55));
         return w.Bytes();
       }(), TIEFailureKind::Truncated, "shorter"},
      {"YBR_FULL_422 data short", [] {
         test::DicomWriter w("1.2.840.10008.1.2.1");
         w.Picture(6, 2, 8, 8, 3, "YBR_FULL_422");
         w.NativePixels(std::vector<std::uint8_t>(8, 0x80));
         return w.Bytes();
       }(), TIEFailureKind::Truncated, "shorter"},
      {"frame without item tag", noItemTag, TIEFailureKind::InvalidData, "item"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Loaded l = LoadBytes(row.bytes);
    EXPECT_TRUE(l.Aborting);
    EXPECT_EQ(l.Kind, row.kind);
    EXPECT_NE(l.Reason.find(row.mentions), std::string::npos) << l.Reason;
  }
}

// A JPEG-LS frame (64 × 48, 8-bit, NEAR 2) found by the fuzzer, on which
// CharLS 2.4 spins for seconds: the decode runs out of its CPU-time budget
// and the load fails as damaged data instead of holding the program. The
// same scan under a header announcing 64 × 65535 samples once had a budget
// of seconds; its 3 KB of coded data hold only 24 K regular-mode samples,
// and the budget is bounded by them.
TEST(DicomFailures, JpegLsFrameThatSpinsCharlsFailsAsDamaged) {
  for (const char* file : {"slow-jpegls-near2-48x64.dcm", "slow-jpegls-near2-65535x64.dcm"}) {
    SCOPED_TRACE(file);
    io::TImageIO io;
    io.LoadFile(std::string(TINTAVO_FIXTURES) + "/../../fuzz/regressions/dicom/" + file);
    const Loaded l = Collect(io);
    EXPECT_TRUE(l.Aborting);
    EXPECT_EQ(l.Kind, TIEFailureKind::InvalidData);
    EXPECT_NE(l.Reason.find("CharLS did not finish"), std::string::npos) << l.Reason;
    // "… in N ms of CPU time": a tenth of a second, a few ns per sample and
    // 200 ns for each sample the coded data can hold in regular mode.
    const std::size_t in = l.Reason.find(" in ");
    ASSERT_NE(in, std::string::npos) << l.Reason;
    EXPECT_LE(std::stoll(l.Reason.substr(in + 4)), 200) << l.Reason;
  }
}

// The budget of a good frame covers several times what CharLS needs for
// it: about 50 ns per sample of noise (every sample in regular mode, some
// 8 bits of coded data each), far less for flat pictures (run mode).
TEST(DicomFailures, JpegLsBudgetCoversGoodFramesOfEverySize) {
  struct Row {
    const char* name;
    std::int64_t samples, bytes, atLeastMs, atMostMs;
  };
  const Row rows[] = {
      {"noise 2000 x 2000, 8-bit", 4000000, 4250000, 4 * 200, 1000},
      {"flat 2000 x 2000", 4000000, 800, 100, 150},
      {"small frame", 64 * 48, 3000, 100, 101},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::int64_t ms = dicom_detail::JpegLsCpuBudgetMs(row.samples, row.bytes);
    EXPECT_GE(ms, row.atLeastMs);
    EXPECT_LE(ms, row.atMostMs);
  }
}

// A data set without pixel data has no picture to show, so the load fails;
// its elements and frame count still reach the record.
TEST(DicomFailures, NoPixelDataStillFillsTheTagsAndCount) {
  test::DicomWriter w("1.2.840.10008.1.2.1");
  w.Text(0x0028, 0x0008, "IS", "4");
  w.Text(0x0010, 0x0010, "PN", "Nobody");
  const Loaded l = LoadBytes(w.Bytes());
  EXPECT_TRUE(l.Aborting);
  EXPECT_EQ(l.Reason, "the reader made no picture");
  EXPECT_EQ(l.ImageCount, 4);
  ASSERT_EQ(l.Tags.size(), 3u);
  EXPECT_EQ(l.Tags[2].Group, 0x0010);
  EXPECT_EQ(l.Tags[2].VR, "PN");
}

TEST(DicomDictionary, SortedAndGivesTheVrsTheReaderRelies) {
  ASSERT_GT(dicom_detail::DictionarySize(), 2000u);
  for (std::size_t i = 1; i < dicom_detail::DictionarySize(); ++i)
    ASSERT_LT(dicom_detail::DictionaryTagAt(i - 1), dicom_detail::DictionaryTagAt(i)) << i;
  struct Row {
    std::uint16_t group, element;
    const char* vr;
  };
  for (const Row row : {Row{0x0002, 0x0010, "UI"}, Row{0x0028, 0x0010, "US"}, Row{0x0028, 0x1050, "DS"},
                        Row{0x0028, 0x1201, "OW"}, Row{0x7FE0, 0x0010, "xs"}, Row{0xFFFE, 0xE000, "!!"},
                        Row{0x0009, 0x0001, "xs"}, Row{0x0088, 0x0200, "SQ"}}) {
    const auto vr = dicom_detail::DictionaryVR(row.group, row.element);
    EXPECT_EQ(std::string(vr.data(), 2), row.vr) << std::hex << row.group << "," << row.element;
  }
}

}  // namespace
}  // namespace tintavo::formats
