// JPEG 2000 frames of more than 8 bits in DICOM files: each compressed
// fixture has a native twin written by pydicom from the same samples (for
// the lossy one, from opj_decompress's decode), which must load to the same
// 16-bit picture; the samples themselves must equal opj_decompress's decode
// (tests/fixtures/dicom/README.md, make_j2k_deep.py).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "formats/jpeg2000/jpeg2000.h"
#include "image/bitmap.h"
#include "io/file_types.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/formats/dicom/dicom_builder.h"
#include "tests/formats/dicom/dicom_loaded.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats {
namespace {

using namespace dicom_test;

using image::TIEFailureKind;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
const std::string kJ2kLossless = "1.2.840.10008.1.2.4.90";
const std::string kExplicitLittle = "1.2.840.10008.1.2.1";

// J2000ReadSamples over `bytes`, with what it reported.
struct SamplesRead {
  bool Ok = false;
  bool Aborting = false;
  image::TIEFailure Failure;
  TJ2000Samples Samples;
};

SamplesRead ReadSamples(const std::vector<std::uint8_t>& bytes, const image::TIELimits& limits, bool headerOnly) {
  SamplesRead out;
  io::TIEMemoryStream stream(bytes);
  io::TIEProgressRec progress;
  progress.Aborting = &out.Aborting;
  progress.Failure = &out.Failure;
  out.Ok = J2000ReadSamples(stream, limits, progress, headerOnly, out.Samples);
  return out;
}

// The first fragment of encapsulated pixel data written by pydicom
// (explicit VR little endian, Pixel Data OB of undefined length).
std::vector<std::uint8_t> FirstFragment(const std::vector<std::uint8_t>& file) {
  const std::uint8_t header[] = {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  auto u32 = [&](std::size_t p) {
    return std::uint32_t(file[p] | (file[p + 1] << 8) | (file[p + 2] << 16)) | (std::uint32_t(file[p + 3]) << 24);
  };
  for (std::size_t i = 0; i + sizeof header + 16 <= file.size(); ++i) {
    if (std::memcmp(file.data() + i, header, sizeof header) != 0) continue;
    std::size_t at = i + sizeof header;
    at += 8 + u32(at + 4);
    const std::uint32_t length = u32(at + 4);
    if (at + 8 + length > file.size()) return {};
    return std::vector<std::uint8_t>(file.begin() + at + 8, file.begin() + at + 8 + length);
  }
  return {};
}

std::vector<std::uint8_t> Fragment(const std::string& dicomFile) {
  return FirstFragment(test::FixtureBytes("dicom", dicomFile));
}

// opj_decompress's decode: little-endian words, signed or not.
std::vector<std::int32_t> Reference(const std::string& name, bool isSigned) {
  const std::vector<std::uint8_t> raw = test::FixtureBytes("dicom", name);
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    const auto word = static_cast<std::uint16_t>(raw[i] | (raw[i + 1] << 8));
    out.push_back(isSigned ? std::int32_t(static_cast<std::int16_t>(word)) : std::int32_t(word));
  }
  return out;
}

// ------------------------------------------------------ through the reader

TEST(DicomJpeg2000Deep, FramesLoadLikeTheirNativeTwins) {
  struct Row {
    const char* file;
    const char* twin;
  };
  const Row rows[] = {
      // Signed 16-bit CT over the whole signed range, intercept and window.
      {"j2k_ct16.dcm", "j2k_ct16_native.dcm"},
      // Unsigned 12-bit MONOCHROME1 with a rescale and no window.
      {"j2k_gray12.dcm", "j2k_gray12_native.dcm"},
      // Lossy (.91): the twin holds opj_decompress's decode.
      {"j2k_ct16_lossy.dcm", "j2k_ct16_lossy_native.dcm"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const Loaded want = LoadFixture(row.twin);
    ASSERT_FALSE(want.Aborting) << want.Reason;
    ASSERT_EQ(want.Format, image::ie16gray);
    // The twin's picture has far more than 256 levels, so a frame cut to
    // 8 bits anywhere on the way could not match it.
    ASSERT_GT(std::set<std::uint32_t>(want.Samples.begin(), want.Samples.end()).size(), 256u);
    const Loaded got = LoadFixture(row.file);
    ASSERT_FALSE(got.Aborting) << got.Reason;
    EXPECT_EQ(got.Format, image::ie16gray);
    EXPECT_EQ(got.Width, kWidth);
    EXPECT_EQ(got.Height, kHeight);
    EXPECT_EQ(got.Samples, want.Samples);
  }
}

// Pixel Representation and the code stream's sign disagree: the frame is
// read as signed when either says so, the way a native frame with Pixel
// Representation 1 holding the same numbers would be.
TEST(DicomJpeg2000Deep, SignFromCodeStreamOrPixelRepresentation) {
  struct Row {
    const char* name;
    const char* file;
    const char* reference;
    bool codeStreamSigned;
    int bitsStored;
    int pixelRepresentation;
  };
  const Row rows[] = {
      // 12-bit unsigned code stream labelled signed: 2048 … 4095 are the
      // negative numbers −2048 … −1.
      {"unsigned stream, signed data set", "j2k_gray12.dcm", "j2k_gray12.ref.raw", false, 12, 1},
      // Signed code stream labelled unsigned: the negative samples stay
      // negative instead of reading as 32768 and up.
      {"signed stream, unsigned data set", "j2k_ct16.dcm", "j2k_ct16.ref.raw", true, 16, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::uint8_t> fragment = Fragment(row.file);
    ASSERT_FALSE(fragment.empty());
    std::vector<std::uint16_t> words;
    for (std::int32_t v : Reference(row.reference, row.codeStreamSigned)) {
      const int half = 1 << (row.bitsStored - 1);
      if (!row.codeStreamSigned && v >= half) v -= 2 * half;
      words.push_back(static_cast<std::uint16_t>(v));
    }
    auto describe = [&](test::DicomWriter& w, int pixelRepresentation) {
      w.Picture(kWidth, kHeight, 16, row.bitsStored, 1, "MONOCHROME2", pixelRepresentation);
      w.Text(0x0028, 0x1050, "DS", "-100");
      w.Text(0x0028, 0x1051, "DS", "3000");
    };
    test::DicomWriter compressed(kJ2kLossless);
    describe(compressed, row.pixelRepresentation);
    compressed.Encapsulated({}, {fragment});
    test::DicomWriter native(kExplicitLittle);
    describe(native, 1);
    native.NativeWords(words);

    const Loaded want = LoadBytes(native.Bytes());
    ASSERT_FALSE(want.Aborting) << want.Reason;
    const Loaded got = LoadBytes(compressed.Bytes());
    ASSERT_FALSE(got.Aborting) << got.Reason;
    EXPECT_EQ(got.Format, image::ie16gray);
    EXPECT_EQ(got.Samples, want.Samples);
  }
}

TEST(DicomJpeg2000Deep, DamagedFragmentsFailWithAReason) {
  const std::vector<std::uint8_t> good = Fragment("j2k_ct16.dcm");
  ASSERT_GT(good.size(), 200u);
  struct Row {
    const char* name;
    std::vector<std::uint8_t> fragment;
    std::int64_t maxPixels;
    TIEFailureKind kind;  // None: any failure kind
  };
  std::vector<std::uint8_t> half(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  std::vector<std::uint8_t> headerOnly(good.begin(), good.begin() + 60);
  // Depth byte of the SIZ marker's only component (after SOC, the marker,
  // its length, Rsiz, eight 32-bit sizes and the component count): 0x8F,
  // signed 16 bits, made 0xFF, signed 128 bits, which no code stream may
  // announce.
  constexpr std::size_t kDepthAt = 2 + 2 + 2 + 2 + 32 + 2;
  std::vector<std::uint8_t> badDepth = good;
  ASSERT_EQ(badDepth[kDepthAt], 0x8F);
  badDepth[kDepthAt] = 0xFF;
  std::vector<std::uint8_t> noiseAfterHeader = good;
  for (std::size_t i = 100; i < noiseAfterHeader.size(); ++i)
    noiseAfterHeader[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const Row rows[] = {
      {"code stream cut in half", half, 0, TIEFailureKind::Truncated},
      {"only the main header", headerOnly, 0, TIEFailureKind::None},
      {"SIZ announces 128-bit samples", badDepth, 0, TIEFailureKind::InvalidData},
      {"noise after the main header", noiseAfterHeader, 0, TIEFailureKind::None},
      {"picture above the pixel limit", good, 1000, TIEFailureKind::OverLimit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::DicomWriter w(kJ2kLossless);
    w.Picture(kWidth, kHeight, 16, 16, 1, "MONOCHROME2", 1);
    w.Encapsulated({}, {row.fragment});
    const Loaded got = LoadBytes(w.Bytes(), 0, row.maxPixels);
    EXPECT_TRUE(got.Aborting);
    EXPECT_FALSE(got.Reason.empty());
    if (row.kind != TIEFailureKind::None) {
      EXPECT_EQ(got.Kind, row.kind) << got.Reason;
    }
  }
}

// ------------------------------------------------------ the sample entry

TEST(J2000Samples, EqualOpjDecompressDecode) {
  struct Row {
    const char* file;  // a DICOM file's fragment, or a JP2 file whole
    const char* reference;
    int precision;
    bool isSigned;
  };
  const Row rows[] = {
      {"j2k_ct16.dcm", "j2k_ct16.ref.raw", 16, true},
      {"j2k_gray12.dcm", "j2k_gray12.ref.raw", 12, false},
      {"j2k_ct16_lossy.dcm", "j2k_ct16_lossy.ref.raw", 16, true},
      {"j2k_gray12.jp2", "j2k_gray12.ref.raw", 12, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string file = row.file;
    const std::vector<std::uint8_t> bytes = file.ends_with(".dcm") ? Fragment(file) : test::FixtureBytes("dicom", file);
    ASSERT_FALSE(bytes.empty());
    const image::TIELimits limits;
    for (bool headerOnly : {true, false}) {
      SCOPED_TRACE(headerOnly ? "header only" : "decoded");
      const SamplesRead read = ReadSamples(bytes, limits, headerOnly);
      ASSERT_TRUE(read.Ok) << read.Failure.Text;
      EXPECT_FALSE(read.Aborting);
      const TJ2000Samples& samples = read.Samples;
      EXPECT_EQ(samples.Width, kWidth);
      EXPECT_EQ(samples.Height, kHeight);
      EXPECT_EQ(samples.Precision, row.precision);
      EXPECT_EQ(samples.Signed, row.isSigned);
      EXPECT_EQ(samples.Components, 1);
      if (headerOnly) EXPECT_TRUE(samples.Values.empty());
      else EXPECT_EQ(samples.Values, Reference(row.reference, row.isSigned));
    }
  }
}

TEST(J2000Samples, RefusesWhatIsNotJpeg2000) {
  const std::vector<std::uint8_t> good = Fragment("j2k_gray12.dcm");
  ASSERT_FALSE(good.empty());
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::int64_t maxPixels;
  };
  const Row rows[] = {
      {"no signature", std::vector<std::uint8_t>(64, 0x20), 0},
      {"SOC and SIZ only", std::vector<std::uint8_t>(good.begin(), good.begin() + 20), 0},
      {"above the pixel limit", good, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    image::TIELimits limits;
    if (row.maxPixels > 0) limits.MaxPixels = row.maxPixels;
    const SamplesRead read = ReadSamples(row.bytes, limits, false);
    EXPECT_FALSE(read.Ok);
    EXPECT_TRUE(read.Aborting);
    EXPECT_FALSE(read.Failure.Text.empty());
    EXPECT_TRUE(read.Samples.Values.empty());
  }
}

}  // namespace
}  // namespace tintavo::formats
