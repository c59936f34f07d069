// JPEG files end to end through the loading front.

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>

#include "io/errors.h"
#include "io/image_io.h"
#include "io/registry.h"
#include "io/truncation.h"
#include "tests/formats/jpeg/jpeg_test_codec.h"
#include "tests/support/temp_dir.h"
#include "tests/support/plain_cmyk.h"

namespace tintavo::formats {
namespace {

using io::TImageIO;
using test::Bytes;
using test::EncodeJpeg;
using test::ReferenceDecode;

// Paths are built from the TINTAVO_FIXTURES root, set when the tests are compiled, under its jpeg
// folder.
std::string Fixture(const char* name) { return std::string(TINTAVO_FIXTURES) + "/jpeg/" + name; }

// Packs width × height RGB triples row by row. The uint8_t casts wrap samples modulo 256, so x =
// 60 gives 300, stored as 44. A 20 × 12 call yields 720 bytes.
Bytes Gradient(int width, int height) {
  Bytes p;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      p.insert(p.end(), {static_cast<std::uint8_t>(x * 5), static_cast<std::uint8_t>(y * 9),
                         static_cast<std::uint8_t>((x + y) * 3)});
  return p;
}

// The loaded buffer must match the reference decode byte for byte, row by row. Four components
// must load as CMYK, anything else as 24-bit RGB.
void ExpectSameAsReference(TImageIO& io, const test::ReferenceImage& ref, const std::string& what) {
  image::TIEBitmap& buffer = *io.Buffer();
  ASSERT_EQ(buffer.Width(), ref.Width) << what;
  ASSERT_EQ(buffer.Height(), ref.Height) << what;
  ASSERT_EQ(buffer.PixelFormat(), ref.Components == 4 ? image::ieCMYK : image::ie24RGB) << what;
  // Each scanline is compared over Width × Components bytes, e.g. 20 × 3 = 60 for the gradient
  // files.
  const int rowBytes = ref.Width * ref.Components;
  for (int y = 0; y < ref.Height; ++y)
    ASSERT_EQ(0, std::memcmp(buffer.Scanline(y), ref.Pixels.data() + y * rowBytes, rowBytes)) << what << " row " << y;
}

// Each file is checked against a JCS_EXT_BGR reference decode, so 24-bit rows are expected in
// blue, green, red order. The warns flag ties three outcomes together: warnings are counted,
// truncation shows in Failure, and the load still does not abort.
TEST(JpegLoad, WritersFilesLoadLikeABareDecode) {
  struct Row {
    const char* file;
    bool progressive;
    bool warns;
  };
  // The cut file stops inside a scan: the codec fills in what is missing,
  // exactly as a bare decode of the same bytes does.
  for (const Row row : {Row{"rose_progressive.jpg", true, false}, Row{"rose_progressive_cut.jpg", true, true},
                        Row{"rose_arithmetic.jpg", false, false}}) {
    TImageIO io;
    io.LoadFile(Fixture(row.file));
    EXPECT_FALSE(io.Aborting()) << row.file;
    EXPECT_EQ(io.Params().FileType, io::ftJPEG);
    EXPECT_EQ(io.Params().FileName, Fixture(row.file));
    EXPECT_EQ(io.Params().JpegProgressive, row.progressive) << row.file;
    EXPECT_EQ(io.Params().JpegWarningCount > 0, row.warns) << row.file;
    // A cut file loads, and says it is cut.
    EXPECT_EQ(io::LoadedTruncated(io.Failure()), row.warns) << row.file;
    ExpectSameAsReference(io, ReferenceDecode(tintavo::test::ReadFileBytes(Fixture(row.file)), JCS_EXT_BGR), row.file);
  }
}

TEST(JpegLoad, ImageMagickYcckShowsItsColours) {
  const tintavo::test::PlainCmykFormulas plainCmyk;  // the expected colours are the plain ink formulas
  TImageIO io;
  io.LoadFile(Fixture("im_cmyk_bars.jpg"));
  ASSERT_FALSE(io.Aborting());
  // ImageMagick stores CMYK through the YCCK transform (Adobe transform 2).
  EXPECT_EQ(io.Params().JpegColorSpace, image::kJpegColorYCCK);
  // Expected red, green, blue per bar.
  const int expected[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128}};
  for (int bar = 0; bar < 4; ++bar) {
    // Row 4, column bar × 8 + 4 is the middle of an 8-pixel bar. Since the buffer is BGR, px[2] is
    // red and px[0] is blue. A tolerance of 3 allows for rounding in the colour conversion.
    const std::uint8_t* px = io.Buffer()->Scanline(4) + (bar * 8 + 4) * 3;
    EXPECT_NEAR(px[2], expected[bar][0], 3) << "bar " << bar;
    EXPECT_NEAR(px[1], expected[bar][1], 3) << "bar " << bar;
    EXPECT_NEAR(px[0], expected[bar][2], 3) << "bar " << bar;
  }

  // The same TImageIO is reused. With the native format on, the samples stay CMYK and are compared
  // against a JCS_CMYK decode.
  io.SetNativePixelFormat(true);
  io.LoadFile(Fixture("im_cmyk_bars.jpg"));
  ASSERT_FALSE(io.Aborting());
  ExpectSameAsReference(io, ReferenceDecode(tintavo::test::ReadFileBytes(Fixture("im_cmyk_bars.jpg")), JCS_CMYK), "native");
}

TEST(JpegLoad, ResolutionAndNameAfterALoad) {
  tintavo::test::TempDir dir;
  struct Row {
    const char* name;
    int unit, density, dpi;
  };
  // A JFIF aspect ratio (unit 0) is no resolution: the front puts 96 in.
  for (const Row row : {Row{"photo.jpg", 2, 118, 299}, Row{"photo.jpeg", 1, 72, 72}, Row{"aspect.jpg", 0, 1, 96},
                        Row{"named-wrong.bmp", 1, 200, 200}}) {
    const Bytes file =
        EncodeJpeg({.Width = 20, .Height = 12, .DensityUnit = row.unit, .XDensity = row.density, .YDensity = row.density},
                   Gradient(20, 12));
    TImageIO io;
    io.LoadFile(dir.Write(row.name, file));
    EXPECT_FALSE(io.Aborting()) << row.name;
    EXPECT_EQ(io.Params().FileType, io::ftJPEG) << row.name;
    EXPECT_EQ(io.Params().DpiX, row.dpi) << row.name;
    EXPECT_EQ(io.Params().DpiY, row.dpi) << row.name;
    EXPECT_EQ(io.Buffer()->Width(), 20) << row.name;
  }
}

TEST(JpegLoad, StreamsAreFoundByContent) {
  const Bytes jpeg = EncodeJpeg({.Width = 20, .Height = 12}, Gradient(20, 12));
  // An 8-byte prefix starting with "JFIF" comes before a 32-bit length of the JPEG that follows.
  Bytes header = {'J', 'F', 'I', 'F', 0, 0, 0, 0};
  const auto length = static_cast<std::uint32_t>(jpeg.size());
  // The length is stored lowest byte first.
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  header.insert(header.end(), jpeg.begin(), jpeg.end());
  const Bytes withHeader = header;
  // The plain and prefixed streams must both decode to exactly the pixels of a bare decode of the
  // plain JPEG.
  for (const Bytes* bytes : {&jpeg, &withHeader}) {
    io::TIEMemoryStream stream{std::span<const std::uint8_t>(*bytes)};
    TImageIO io;
    io.LoadStream(stream);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, io::ftJPEG);
    ExpectSameAsReference(io, ReferenceDecode(jpeg, JCS_EXT_BGR), bytes == &jpeg ? "plain" : "stream header");
  }
}

TEST(JpegLoad, FailuresKeepTheFrontsPromises) {
  tintavo::test::TempDir dir;
  const Bytes good = EncodeJpeg({.Width = 20, .Height = 12}, Gradient(20, 12));
  struct Row {
    const char* name;
    std::string path;
  };
  // The cut file keeps only the first 30 bytes. The signature file holds the start-of-image marker
  // and one more marker byte.
  const Row rows[] = {
      {"header cut short", dir.Write("cut.jpg", Bytes(good.begin(), good.begin() + 30))},
      {"signature only", dir.Write("sig.jpg", Bytes{0xFF, 0xD8, 0xFF})},
  };
  for (const Row& row : rows) {
    TImageIO io;
    io.LoadFile(row.path);
    EXPECT_TRUE(io.Aborting()) << row.name;
    EXPECT_EQ(io.Params().FileType, io::ftJPEG) << row.name;
    // Even after a failed load, the params carry the JPEG type and a resolution of at least 2.
    EXPECT_GE(io.Params().DpiX, 2) << row.name;
  }
  // The file form fails before the file is open: Aborting is already set.
  TImageIO io;
  // A missing file throws EFOpenError, and Aborting reads true afterwards.
  EXPECT_THROW(io.LoadFileAs((dir.Path() / "missing.jpg").string(), io::ftJPEG), io::EFOpenError);
  EXPECT_TRUE(io.Aborting());
}

}  // namespace
}  // namespace tintavo::formats
