// The JPEG 2000 reader against pictures OpenJPEG's encoder was given (the
// fixtures are lossless, so their sources are the expected pixels), and
// against headers built here that announce more than their files hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "formats/jpeg2000/jpeg2000.h"
#include "io/file_types.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats {
namespace {

using image::TIEFailureKind;
using io::TImageIO;
using io::TIEMemoryStream;
using test::FixtureBytes;
using test::TempDir;

std::string FixturePath(const std::string& name) { return std::string(TINTAVO_FIXTURES) + "/jpeg2000/" + name; }

// A binary PGM or PPM (P5, P6) of any maxval: samples row by row.
struct Pnm {
  int Width = 0;
  int Height = 0;
  int Channels = 0;
  int MaxVal = 0;
  std::vector<int> Samples;
  int At(int x, int y, int c) const { return Samples[(std::size_t(y) * Width + x) * Channels + c]; }
};

Pnm ReadPnm(const std::string& name) {
  const std::vector<std::uint8_t> bytes = FixtureBytes("jpeg2000", name);
  Pnm out;
  if (bytes.size() < 3 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) return out;
  std::size_t pos = 2;
  auto number = [&]() {
    while (pos < bytes.size() && std::isspace(bytes[pos])) ++pos;
    int v = 0;
    while (pos < bytes.size() && std::isdigit(bytes[pos])) v = v * 10 + (bytes[pos++] - '0');
    return v;
  };
  out.Channels = bytes[1] == '5' ? 1 : 3;
  out.Width = number();
  out.Height = number();
  out.MaxVal = number();
  ++pos;
  const int width = out.MaxVal > 255 ? 2 : 1;
  const std::size_t count = std::size_t(out.Width) * out.Height * out.Channels;
  if (pos + count * width > bytes.size()) return Pnm{};
  for (std::size_t i = 0; i < count; ++i, pos += width)
    out.Samples.push_back(width == 2 ? (bytes[pos] << 8) | bytes[pos + 1] : bytes[pos]);
  return out;
}

// Blue, green, red of an ie24RGB pixel.
struct Bgr {
  int B, G, R;
  friend bool operator==(const Bgr&, const Bgr&) = default;
};
std::ostream& operator<<(std::ostream& os, const Bgr& p) {
  return os << "(r " << p.R << ", g " << p.G << ", b " << p.B << ")";
}
Bgr PixelAt(image::TIEBitmap& bitmap, int x, int y) {
  const std::uint8_t* p = bitmap.Scanline(y) + 3 * x;
  return Bgr{p[0], p[1], p[2]};
}

// --- Lossless files against their sources ------------------------------------

struct LosslessCase {
  const char* File;
  const char* Source;
  int FileType;
  int BitsPerSample;
  int SamplesPerPixel;
  // The source's samples are this many bits wider than the buffer's 8.
  int DropBits;
  image::TIOJ2000ColorSpace Space;
};

class J2000Lossless : public testing::TestWithParam<LosslessCase> {};

TEST_P(J2000Lossless, LoadsTheSourcePicture) {
  const LosslessCase& c = GetParam();
  const Pnm source = ReadPnm(c.Source);
  ASSERT_GT(source.Width, 0) << c.Source;
  TImageIO io;
  io.LoadFile(FixturePath(c.File));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  const image::TIOParamsVals& p = io.Params();
  EXPECT_EQ(p.FileType, c.FileType);
  EXPECT_EQ(p.Width, source.Width);
  EXPECT_EQ(p.Height, source.Height);
  EXPECT_EQ(p.SourceWidth, source.Width);
  EXPECT_EQ(p.SourceHeight, source.Height);
  EXPECT_EQ(p.BitsPerSample, c.BitsPerSample);
  EXPECT_EQ(p.SamplesPerPixel, c.SamplesPerPixel);
  EXPECT_EQ(p.ImageCount, 1);
  EXPECT_EQ(p.DpiX, 96);
  EXPECT_EQ(p.J2000ColorSpace, c.Space);
  image::TIEBitmap& buffer = *io.Buffer();
  ASSERT_EQ(buffer.PixelFormat(), image::ie24RGB);
  ASSERT_EQ(buffer.Width(), source.Width);
  ASSERT_EQ(buffer.Height(), source.Height);
  for (int y = 0; y < source.Height; ++y)
    for (int x = 0; x < source.Width; ++x) {
      const int r = source.At(x, y, 0) >> c.DropBits;
      const Bgr expected = source.Channels == 1
                               ? Bgr{r, r, r}
                               : Bgr{source.At(x, y, 2) >> c.DropBits, source.At(x, y, 1) >> c.DropBits, r};
      ASSERT_EQ(PixelAt(buffer, x, y), expected) << "at " << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, J2000Lossless,
    testing::Values(
        LosslessCase{"rgb8.jp2", "rgb8.ppm", io::ftJP2, 8, 3, 0, image::kJ2000ColorRGB},
        // A bare code stream names no colour space: three components are RGB.
        LosslessCase{"rgb8.j2k", "rgb8.ppm", io::ftJ2K, 8, 3, 0, image::kJ2000ColorRGB},
        // Tiles, quality layers and an image origin away from the grid's.
        LosslessCase{"rgb8_tiled_layers.jp2", "rgb8.ppm", io::ftJP2, 8, 3, 0, image::kJ2000ColorRGB},
        // Gray goes to all three channels.
        LosslessCase{"gray8.jp2", "gray8.pgm", io::ftJP2, 8, 1, 0, image::kJ2000ColorGray},
        // 12-bit samples keep their top 8 bits; BitsPerSample is the file's.
        LosslessCase{"gray12.j2k", "gray12.pgm", io::ftJ2K, 12, 1, 4, image::kJ2000ColorGray},
        LosslessCase{"rgb16.jp2", "rgb16.ppm", io::ftJP2, 16, 3, 8, image::kJ2000ColorRGB},
        // Gray with opacity: the colours are the gray component's, in a JP2
        // file (which names gray) and in a bare code stream (two components,
        // no name); where the opacity goes is checked below.
        LosslessCase{"graya.jp2", "graya_gray.pgm", io::ftJP2, 8, 1, 0, image::kJ2000ColorGray},
        LosslessCase{"graya.j2k", "graya_gray.pgm", io::ftJ2K, 8, 1, 0, image::kJ2000ColorGray},
        // Four components with the fourth marked as opacity: the three
        // colour components are drawn, the fourth is the alpha plane.
        LosslessCase{"rgba.jp2", "rgba_rgb.ppm", io::ftJP2, 8, 3, 0, image::kJ2000ColorRGB},
        // One row, one column: the size the header gives.
        LosslessCase{"row1.j2k", "row1.pgm", io::ftJ2K, 8, 1, 0, image::kJ2000ColorGray},
        LosslessCase{"column1.jp2", "column1.ppm", io::ftJP2, 8, 3, 0, image::kJ2000ColorRGB}),
    [](const testing::TestParamInfo<LosslessCase>& info) {
      std::string name = info.param.File;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(J2000Reader, JP2AndItsBareCodeStreamLoadIdentically) {
  TImageIO fromJp2;
  TImageIO fromJ2k;
  fromJp2.LoadFile(FixturePath("rgb8.jp2"));
  fromJ2k.LoadFile(FixturePath("rgb8.j2k"));
  ASSERT_FALSE(fromJp2.Aborting());
  ASSERT_FALSE(fromJ2k.Aborting());
  EXPECT_FALSE(fromJp2.Params().J2000CodeStream);
  EXPECT_TRUE(fromJ2k.Params().J2000CodeStream);
  image::TIEBitmap& a = *fromJp2.Buffer();
  image::TIEBitmap& b = *fromJ2k.Buffer();
  ASSERT_EQ(a.Width(), b.Width());
  ASSERT_EQ(a.Height(), b.Height());
  for (int y = 0; y < a.Height(); ++y) ASSERT_EQ(std::memcmp(a.Scanline(y), b.Scanline(y), 3 * a.Width()), 0) << y;
}

// A JP2 file is one whatever its name (its signature box is decisive); a
// bare code stream takes its type from the name, and either reader reads
// either content.
TEST(J2000Reader, TypeComesFromTheNameAndEitherContentLoads) {
  TempDir dir;
  const auto jp2 = FixtureBytes("jpeg2000", "rgb8.jp2");
  const auto j2k = FixtureBytes("jpeg2000", "rgb8.j2k");
  struct Case {
    const char* Name;
    const std::vector<std::uint8_t>* Bytes;
    int Type;
  } cases[] = {{"jp2_named.j2k", &jp2, io::ftJP2}, {"jp2_named.jpc", &jp2, io::ftJP2},
               {"j2k_named.jp2", &j2k, io::ftJP2}, {"j2k_named.j2c", &j2k, io::ftJ2K}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TImageIO io;
    io.LoadFile(dir.Write(c.Name, *c.Bytes));
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    EXPECT_EQ(io.Params().FileType, c.Type);
    EXPECT_EQ(io.Buffer()->Width(), 23);
  }
}

TEST(J2000Reader, ContentDetectionTellsFileFromCodeStream) {
  for (const auto& [name, type] : {std::pair{"rgb8.jp2", int(io::ftJP2)}, std::pair{"rgb8.j2k", int(io::ftJ2K)}}) {
    SCOPED_TRACE(name);
    const auto bytes = FixtureBytes("jpeg2000", name);
    TIEMemoryStream stream{std::span<const std::uint8_t>(bytes)};
    TImageIO io;
    io.LoadStream(stream);
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    EXPECT_EQ(io.Params().FileType, type);
  }
}

TEST(J2000Reader, OneBitGrayLoadsAsOneBitBuffer) {
  const auto raw = FixtureBytes("jpeg2000", "gray1.raw");  // 14 × 9, one byte per sample
  ASSERT_EQ(raw.size(), 14u * 9u);
  TImageIO io;
  io.LoadFile(FixturePath("gray1.jp2"));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  EXPECT_EQ(io.Params().BitsPerSample, 1);
  EXPECT_EQ(io.Params().SamplesPerPixel, 1);
  image::TIEBitmap& buffer = *io.Buffer();
  ASSERT_EQ(buffer.PixelFormat(), image::ie1g);
  ASSERT_EQ(buffer.Width(), 14);
  ASSERT_EQ(buffer.Height(), 9);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 14; ++x) {
      const bool set = (buffer.Scanline(y)[x / 8] >> (7 - x % 8)) & 1;
      ASSERT_EQ(set, raw[y * 14 + x] != 0) << x << "," << y;
    }
}

// Worked by hand in the fixtures' README: each chroma sample covers a 2 × 2
// block, and Y 128, Cb 128, Cr 255 clamps red from 306.
TEST(J2000Reader, HalfResolutionYCbCrCoversTwoByTwoBlocks) {
  TImageIO io;
  io.LoadFile(FixturePath("ycc420.jp2"));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  EXPECT_EQ(io.Params().J2000ColorSpace, image::kJ2000ColorYCbCr);
  EXPECT_EQ(io.Params().SamplesPerPixel, 3);
  image::TIEBitmap& buffer = *io.Buffer();
  ASSERT_EQ(buffer.Width(), 4);
  ASSERT_EQ(buffer.Height(), 4);
  const int gray[2][2] = {{10, 20}, {30, 40}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      Bgr expected{};
      if (y < 2 && x < 2) expected = Bgr{128, 37, 255};
      if (y < 2 && x >= 2) expected = Bgr{255, 56, 100};
      if (y >= 2 && x < 2) expected = Bgr{0, 255, 0};
      if (y >= 2 && x >= 2) {
        const int v = gray[y - 2][x - 2];
        expected = Bgr{v, v, v};
      }
      EXPECT_EQ(PixelAt(buffer, x, y), expected) << "at " << x << "," << y;
    }
}

TEST(J2000Reader, YCbCrTablesRoundTiesToEven) {
  const TJ2000YCbCrTables& t = J2000YCbCrTables();
  EXPECT_EQ(t.RedFromCr[0], -179);
  EXPECT_EQ(t.BlueFromCb[0], -227);
  EXPECT_EQ(t.GreenFromCr[0], 91);
  EXPECT_EQ(t.GreenFromCb[0], 44);
  EXPECT_EQ(t.RedFromCr[128], 0);
  EXPECT_EQ(t.GreenFromCb[128], 0);
  // 1.402 × 127 = 178.05, 0.714136 × 127 = 90.70
  EXPECT_EQ(t.RedFromCr[255], 178);
  EXPECT_EQ(t.GreenFromCr[255], -91);
}

// The JP2 colour box names the colour space: gray, sRGB and sYCC have a
// path, CMYK and e-YCC fail as unsupported, and a space without a name
// counts by the component count (three: RGB).
TEST(J2000Reader, ColourSpaceOfTheColourBoxDecides) {
  const auto original = FixtureBytes("jpeg2000", "rgb8.jp2");
  const std::string colr = "colr";
  const auto at = std::search(original.begin(), original.end(), colr.begin(), colr.end());
  ASSERT_NE(at, original.end());
  const std::size_t enumcs = static_cast<std::size_t>(at - original.begin()) + 4 + 3;
  ASSERT_EQ(original[enumcs + 3], 16);  // sRGB
  struct Case {
    std::uint8_t Enumerated;
    bool Loads;
  } cases[] = {{12, false}, {24, false}, {99, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.Enumerated));
    auto bytes = original;
    bytes[enumcs + 3] = c.Enumerated;
    TIEMemoryStream stream{std::span<const std::uint8_t>(bytes)};
    TImageIO io;
    io.LoadStreamAs(stream, io::ftJP2);
    EXPECT_EQ(io.Aborting(), !c.Loads);
    if (c.Loads) {
      EXPECT_EQ(io.Params().J2000ColorSpace, image::kJ2000ColorRGB);
      EXPECT_EQ(io.Buffer()->Width(), 23);
    } else {
      EXPECT_EQ(io.Failure().Kind, TIEFailureKind::Unsupported);
      EXPECT_EQ(io.Params().ImageCount, 1);
    }
  }
}

// An opacity component (channel definition type 1) fills the alpha plane,
// as OpenJPEG's own decoder (opj_decompress) draws it; the colours stay
// right whatever position the opacity takes. A bare code stream has no
// channel definitions, so its second component is not opacity.
TEST(J2000Reader, OpacityComponentBecomesTheAlphaPlane) {
  struct Case {
    const char* File;
    const char* Colours;  // opj_decompress's picture: a PGM or PPM, or 8-bit RGBA
    int ColourChannels;   // 4 for RGBA (the alpha comes with it), else the PNM's
    const char* Alpha;    // opj_decompress's alpha (8-bit gray), or null
    bool HasAlpha;
    int Tolerance;        // opj_decompress converts YCbCr truncating, the reader rounding
  };
  const Case cases[] = {
      {"graya.jp2", "graya_gray.pgm", 1, "graya_alpha.gray", true, 0},
      {"graya.j2k", "graya_gray.pgm", 1, nullptr, false, 0},
      {"rgba.jp2", "rgba_rgb.ppm", 3, "rgba_alpha.gray", true, 0},
      {"ycca.jp2", "ycca.rgba", 4, nullptr, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    TImageIO io;
    io.LoadFile(FixturePath(c.File));
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    image::TIEBitmap& b = *io.Buffer();
    const int w = b.Width(), h = b.Height();
    ASSERT_EQ(b.HasAlphaPlane(), c.HasAlpha);
    std::vector<int> colours, alpha;
    if (c.ColourChannels == 4) {
      const auto rgba = FixtureBytes("jpeg2000", c.Colours);
      ASSERT_EQ(rgba.size(), std::size_t(w) * h * 4);
      for (std::size_t i = 0; i < rgba.size(); ++i) (i % 4 == 3 ? alpha : colours).push_back(rgba[i]);
    } else {
      const Pnm pnm = ReadPnm(c.Colours);
      ASSERT_EQ(pnm.Width, w);
      ASSERT_EQ(pnm.Height, h);
      // Gray goes to red, green and blue.
      for (int v : pnm.Samples) colours.insert(colours.end(), pnm.Channels == 1 ? 3 : 1, v);
      if (c.Alpha != nullptr) {
        const auto gray = FixtureBytes("jpeg2000", c.Alpha);
        alpha.assign(gray.begin(), gray.end());
      }
    }
    ASSERT_EQ(colours.size(), std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::size_t i = std::size_t(y) * w + x;
        const Bgr got = PixelAt(b, x, y);
        ASSERT_NEAR(got.R, colours[3 * i], c.Tolerance) << x << "," << y;
        ASSERT_NEAR(got.G, colours[3 * i + 1], c.Tolerance) << x << "," << y;
        ASSERT_NEAR(got.B, colours[3 * i + 2], c.Tolerance) << x << "," << y;
        if (c.HasAlpha) {
          ASSERT_EQ(b.AlphaPlane()->Scanline(y)[x], alpha[i]) << x << "," << y;
        }
      }
  }
}

// A CIELab colour box is converted to RGB (against opj_decompress, which
// converts through LittleCMS); spaces without a conversion are refused by
// name instead of being drawn as RGB.
TEST(J2000Reader, EnumeratedColourSpacesConvertOrAreRefused) {
  const auto rgb = FixtureBytes("jpeg2000", "lab.rgb");
  TImageIO io;
  io.LoadFile(FixturePath("lab.jp2"));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  image::TIEBitmap& b = *io.Buffer();
  ASSERT_EQ(b.Width(), 4);
  ASSERT_EQ(b.Height(), 3);
  ASSERT_EQ(rgb.size(), 4u * 3 * 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      const std::size_t i = (std::size_t(y) * 4 + x) * 3;
      const Bgr got = PixelAt(b, x, y);
      EXPECT_NEAR(got.R, rgb[i], 1) << x << "," << y;
      EXPECT_NEAR(got.G, rgb[i + 1], 1) << x << "," << y;
      EXPECT_NEAR(got.B, rgb[i + 2], 1) << x << "," << y;
    }

  const struct {
    const char* File;
    const char* Reason;
  } refused[] = {
      {"esrgb.jp2", "the e-sRGB colour space is not decoded"},
      {"ypbpr60.jp2", "the YPbPr (1125/60) colour space is not decoded"},
      {"ypbpr50.jp2", "the YPbPr (1250/50) colour space is not decoded"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.File);
    TImageIO refusedIo;
    refusedIo.LoadFile(FixturePath(c.File));
    EXPECT_TRUE(refusedIo.Aborting());
    EXPECT_EQ(refusedIo.Failure().Kind, TIEFailureKind::Unsupported);
    EXPECT_EQ(refusedIo.Failure().Text, c.Reason);
  }
}

// A code stream whose image and tile size marker describes a degenerate
// picture decodes at the size the marker gives, or fails; it never loads
// at another size.
TEST(J2000Reader, DegenerateCodeStreamsLoadAtTheirSizeOrFail) {
  const auto original = FixtureBytes("jpeg2000", "row1.j2k");
  ASSERT_GT(original.size(), 45u);
  auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // SIZ fields from the start of the code stream.
  constexpr std::size_t kXsiz = 8, kYsiz = 12, kXOsiz = 16, kYOsiz = 20, kYTOsiz = 36, kXRsiz = 43, kYRsiz = 44;
  struct Case {
    const char* Name;
    void (*Change)(std::vector<std::uint8_t>&, decltype(put32)&);
    int Width, Height;  // what the marker says
  };
  const Case cases[] = {
      {"as written", [](std::vector<std::uint8_t>&, decltype(put32)&) {}, 9, 1},
      {"one row at an odd origin, rows sub-sampled by 2",
       [](std::vector<std::uint8_t>& b, decltype(put32)& put) {
         put(b, kYsiz, 2), put(b, kYOsiz, 1), put(b, kYTOsiz, 1), b[kYRsiz] = 2;
       },
       9, 1},
      {"columns sub-sampled by 2",
       [](std::vector<std::uint8_t>& b, decltype(put32)&) { b[kXRsiz] = 2; }, 9, 1},
      {"one column at an odd origin, columns sub-sampled by 2",
       [](std::vector<std::uint8_t>& b, decltype(put32)& put) {
         put(b, kXsiz, 10), put(b, kXOsiz, 9), b[kXRsiz] = 2;
       },
       1, 1},
      {"no rows", [](std::vector<std::uint8_t>& b, decltype(put32)& put) { put(b, kYsiz, 0); }, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto bytes = original;
    c.Change(bytes, put32);
    TIEMemoryStream stream{std::span<const std::uint8_t>(bytes)};
    TImageIO io;
    io.LoadStreamAs(stream, io::ftJ2K);
    if (io.Aborting()) {
      EXPECT_NE(io.Failure().Kind, TIEFailureKind::None);
      continue;
    }
    EXPECT_EQ(io.Failure().Kind, TIEFailureKind::None) << io.Failure().Text;
    EXPECT_EQ(io.Buffer()->Width(), c.Width);
    EXPECT_EQ(io.Buffer()->Height(), c.Height);
    EXPECT_EQ(io.Params().Width, c.Width);
    EXPECT_EQ(io.Params().Height, c.Height);
  }
}

// --- Failures -----------------------------------------------------------------

// Anything without the JP2 box or SOC + SIZ fails with the reader's own
// reason: OpenJPEG never sees it.
TEST(J2000Reader, OtherSignaturesFailWithoutTheLibrary) {
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {},
      {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0, 0, 0},
      // The JP2 signature box with one byte wrong.
      {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0B, 0, 0, 0, 0},
      // SOC followed by COD instead of SIZ.
      {0xFF, 0x4F, 0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 0, 0, 0},
      // SOC alone.
      {0xFF, 0x4F},
  };
  for (int type : {int(io::ftJP2), int(io::ftJ2K)})
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "type " << type << ", input " << i);
      TIEMemoryStream stream{std::span<const std::uint8_t>(inputs[i])};
      TImageIO io;
      io.LoadStreamAs(stream, type);
      EXPECT_TRUE(io.Aborting());
      EXPECT_EQ(io.Failure().Kind, TIEFailureKind::InvalidData);
      EXPECT_EQ(io.Failure().Text, "no JP2 or JPEG 2000 code-stream signature");
    }
}

void PutU16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  PutU16(out, v >> 16);
  PutU16(out, v & 0xFFFF);
}

// SOC and a SIZ marker for a width × height picture in tiles of the given
// size, then `padding` zero bytes.
std::vector<std::uint8_t> CodeStreamHead(std::uint32_t width, std::uint32_t height, std::uint32_t tile,
                                         int components, std::size_t padding) {
  std::vector<std::uint8_t> out = {0xFF, 0x4F, 0xFF, 0x51};
  PutU16(out, 38 + 3 * components);
  PutU16(out, 0);
  PutU32(out, width);
  PutU32(out, height);
  PutU32(out, 0);
  PutU32(out, 0);
  PutU32(out, tile);
  PutU32(out, tile);
  PutU32(out, 0);
  PutU32(out, 0);
  PutU16(out, components);
  for (int i = 0; i < components; ++i) out.insert(out.end(), {7, 1, 1});
  out.resize(out.size() + padding);
  return out;
}

// Headers cost a few bytes to forge; the reader measures them against the
// file and the limits before OpenJPEG allocates anything for them.
TEST(J2000Reader, HeadersAnnouncingMoreThanTheFileHoldsFailFirst) {
  struct Case {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
    const char* Text;
  };
  const Case cases[] = {
      {"60000 x 60000 in 200 bytes", CodeStreamHead(60000, 60000, 60000, 3, 150),
       "the file is too small for the picture it announces"},
      {"65025 one-pixel tiles in 1 KB", CodeStreamHead(255, 255, 1, 1, 1000),
       "the file is too small for the 65025 tiles it announces"},
      {"a picture wider than a buffer can be", CodeStreamHead(0xFFFFFFFF, 1, 0xFFFFFFFF, 1, 100),
       "the picture is larger than a buffer can be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TIEMemoryStream stream{std::span<const std::uint8_t>(c.Bytes)};
    TImageIO io;
    io.LoadStreamAs(stream, io::ftJ2K);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Failure().Kind, TIEFailureKind::OverLimit);
    EXPECT_EQ(io.Failure().Text, c.Text);
  }
}

TEST(J2000Reader, CallersLimitsStopTheDecode) {
  TImageIO io;
  io.Params().Limits.MaxPixels = 23 * 17 - 1;
  io.LoadFile(FixturePath("rgb8.jp2"));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Failure().Kind, TIEFailureKind::OverLimit);

  TImageIO budget;
  budget.Params().Limits.MaxBufferBytes = 4096;  // below the decoded components
  budget.LoadFile(FixturePath("rgb8.jp2"));
  EXPECT_TRUE(budget.Aborting());
  EXPECT_EQ(budget.Failure().Kind, TIEFailureKind::OverLimit);
}

TEST(J2000Reader, CutFilesFailAsTruncated) {
  for (const char* name : {"rgb8.jp2", "rgb8.j2k", "rgb8_tiled_layers.jp2"}) {
    SCOPED_TRACE(name);
    auto bytes = FixtureBytes("jpeg2000", name);
    bytes.resize(bytes.size() * 2 / 3);
    TIEMemoryStream stream{std::span<const std::uint8_t>(bytes)};
    TImageIO io;
    io.LoadStreamAs(stream, io::ftJP2);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Failure().Kind, TIEFailureKind::Truncated) << io.Failure().Text;
    // OpenJPEG's own words follow ours.
    EXPECT_EQ(io.Failure().Text.rfind("the JPEG 2000 data cannot be decoded: ", 0), 0u) << io.Failure().Text;
    EXPECT_GT(io.Failure().Text.size(), std::strlen("the JPEG 2000 data cannot be decoded: "));
  }
  // A JP2 box that runs past the end of the file is caught before OpenJPEG
  // reads it whole.
  auto bytes = FixtureBytes("jpeg2000", "rgb8.jp2");
  bytes.resize(40);
  TIEMemoryStream stream{std::span<const std::uint8_t>(bytes)};
  TImageIO io;
  io.LoadStreamAs(stream, io::ftJP2);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Failure().Kind, TIEFailureKind::Truncated);
}

// --- The reader contract ------------------------------------------------------

struct DirectRead {
  image::TIEBitmap Bitmap;
  image::TIOParamsVals Params;
  bool Aborting = false;
  image::TIEFailure Failure;
  io::TIEProgressRec Progress;
  DirectRead() {
    Progress.Aborting = &Aborting;
    Progress.Failure = &Failure;
  }
};

TEST(J2000Reader, PreviewFillsTheRecordAndLeavesTheBuffer) {
  const auto bytes = FixtureBytes("jpeg2000", "rgb16.jp2");
  TIEMemoryStream stream{std::span<const std::uint8_t>(bytes)};
  DirectRead read;
  read.Bitmap.SetLocation(image::ieInMemory);
  ASSERT_TRUE(read.Bitmap.Allocate(2, 2, image::ie8g));
  for (int y = 0; y < 2; ++y) std::memset(read.Bitmap.Scanline(y), 0x5A, 2);
  J2000ReadStream(stream, read.Bitmap, read.Params, read.Progress, true);
  ASSERT_FALSE(read.Aborting) << read.Failure.Text;
  EXPECT_EQ(read.Params.Width, 11);
  EXPECT_EQ(read.Params.Height, 7);
  EXPECT_EQ(read.Params.BitsPerSample, 16);
  EXPECT_EQ(read.Params.SamplesPerPixel, 3);
  EXPECT_EQ(read.Params.ImageCount, 1);
  ASSERT_EQ(read.Bitmap.Width(), 2);
  ASSERT_EQ(read.Bitmap.PixelFormat(), image::ie8g);
  for (int y = 0; y < 2; ++y) EXPECT_EQ(read.Bitmap.Scanline(y)[1], 0x5A);
}

// The DICOM reader hands over its own stream positioned at the code stream.
TEST(J2000Reader, ReadsFromTheStreamsPositionAndLeavesTheStreamUsable) {
  std::vector<std::uint8_t> bytes(100, 0xEE);
  const auto j2k = FixtureBytes("jpeg2000", "rgb8.j2k");
  bytes.insert(bytes.end(), j2k.begin(), j2k.end());
  TIEMemoryStream stream{std::span<const std::uint8_t>(bytes)};
  stream.SetPosition(100);
  DirectRead read;
  J2000ReadStream(stream, read.Bitmap, read.Params, read.Progress, false);
  ASSERT_FALSE(read.Aborting) << read.Failure.Text;
  const Pnm source = ReadPnm("rgb8.ppm");
  ASSERT_EQ(read.Bitmap.Width(), source.Width);
  EXPECT_EQ(PixelAt(read.Bitmap, 5, 7), (Bgr{source.At(5, 7, 2), source.At(5, 7, 1), source.At(5, 7, 0)}));
  // Still open: it can be read from the start again.
  stream.SetPosition(0);
  EXPECT_EQ(stream.ReadU8(), 0xEE);
}

TEST(J2000Reader, ProgressPerRowAndAbortingStopsAfterTheRow) {
  const auto bytes = FixtureBytes("jpeg2000", "gray8.jp2");  // 23 × 17
  std::vector<int> reported;
  {
    TIEMemoryStream stream{std::span<const std::uint8_t>(bytes)};
    DirectRead read;
    read.Progress.OnProgress = [&](void*, int percent) { reported.push_back(percent); };
    J2000ReadStream(stream, read.Bitmap, read.Params, read.Progress, false);
    ASSERT_FALSE(read.Aborting);
  }
  ASSERT_EQ(reported.size(), 17u);
  EXPECT_EQ(reported.front(), 0);
  EXPECT_EQ(reported[1], 5);     // Trunc(1 × 100 / 17)
  EXPECT_EQ(reported.back(), 94);  // Trunc(16 × 100 / 17)

  TIEMemoryStream stream{std::span<const std::uint8_t>(bytes)};
  DirectRead read;
  int calls = 0;
  read.Progress.OnProgress = [&](void*, int) {
    if (++calls == 4) read.Aborting = true;
  };
  J2000ReadStream(stream, read.Bitmap, read.Params, read.Progress, false);
  EXPECT_TRUE(read.Aborting);
  EXPECT_EQ(calls, 4);
  const Pnm source = ReadPnm("gray8.pgm");
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < source.Width; ++x) {
      const int v = source.At(x, y, 0);
      ASSERT_EQ(PixelAt(read.Bitmap, x, y), (Bgr{v, v, v})) << x << "," << y;
    }
}

}  // namespace
}  // namespace tintavo::formats
