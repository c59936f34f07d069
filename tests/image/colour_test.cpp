// Colour management: CMYK through the embedded profile, and the colour
// service that turns a picture's buffer colours into sRGB through the profile
// its file carries. Expected values come from LittleCMS's transicc with the
// same profiles (commands in tests/fixtures/image/README.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "image/bitmap.h"
#include "image/cmyk_transform.h"
#include "image/colour_service.h"
#include "image/convert.h"
#include "image/params.h"
#include "image/settings.h"
#include "io/file_types.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/image/image_test_support.h"
#include "tests/support/png_writer.h"
#include "tests/support/temp_dir.h"

namespace tintavo::image {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::UseMemory;

// Within `tolerance` levels on every channel.
::testing::AssertionResult Near(const std::array<int, 3>& actual, const std::array<int, 3>& expected, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(actual[i] - expected[i]) > tolerance)
      return ::testing::AssertionFailure() << "got " << actual[0] << "," << actual[1] << "," << actual[2]
                                           << " want " << expected[0] << "," << expected[1] << ","
                                           << expected[2] << " ±" << tolerance;
  return ::testing::AssertionSuccess();
}

// ---- CMYK through the embedded profile ----

struct CmykCase {
  const char* name;
  std::array<std::uint8_t, 4> stored;  // inverted ink: 255 − C, 255 − M, 255 − Y, 255 − K
  std::array<int, 3> rgb;              // transicc -t1 -b, rounded and clipped to 0 … 255
};

// Ink percentages given to transicc are the ink bytes ÷ 2.55.
const CmykCase kCmykCases[] = {
    {"no ink is paper white", {255, 255, 255, 255}, {255, 255, 255}},
    {"all four inks full is the profile's black", {0, 0, 0, 0}, {5, 3, 0}},
    // Black ink alone prints a dark grey on coated paper, not black.
    {"black ink alone", {255, 255, 255, 0}, {32, 31, 30}},
    {"black ink half", {255, 255, 255, 127}, {157, 157, 157}},
    {"cyan, magenta, yellow half", {127, 127, 127, 255}, {148, 129, 123}},
    {"pure cyan", {0, 255, 255, 255}, {0, 159, 227}},
    {"pure magenta", {255, 0, 255, 255}, {230, 0, 126}},
    {"pure yellow", {255, 255, 0, 255}, {255, 237, 0}},
    {"a mixed patch", {153, 178, 178, 229}, {156, 158, 159}},
};

TEST(CmykColourManagement, BothPathsGiveWhatLittleCmsGivesForTheProfile) {
  testing::SettingsGuard guard;
  GlobalSettings().ColorManagementCMYK = true;
  ASSERT_TRUE(CmykTransformsAvailable());
  for (const CmykCase& c : kCmykCases) {
    SCOPED_TRACE(c.name);
    std::uint8_t bgr[3] = {};
    ConvertRow(kConvertCMYKInv, c.stored.data(), bgr, 1);
    EXPECT_TRUE(Near({bgr[2], bgr[1], bgr[0]}, c.rgb, 2)) << "ConvertRow";

    TIEBitmap b;
    UseMemory(b);
    ASSERT_TRUE(b.Allocate(1, 1, ieCMYK));
    std::copy(c.stored.begin(), c.stored.end(), b.Scanline(0));
    b.ChangePixelFormat(ie24RGB);
    const std::uint8_t* p = b.Scanline(0);
    EXPECT_TRUE(Near({p[2], p[1], p[0]}, c.rgb, 2)) << "ie24RGB conversion";
  }
  // All patches in one row: long rows take the eight-at-a-time path, the
  // last pixel the one-by-one path.
  std::vector<std::uint8_t> row, bgr(std::size(kCmykCases) * 3);
  for (const CmykCase& c : kCmykCases) row.insert(row.end(), c.stored.begin(), c.stored.end());
  ConvertRow(kConvertCMYKInv, row.data(), bgr.data(), static_cast<int>(std::size(kCmykCases)));
  for (std::size_t i = 0; i < std::size(kCmykCases); ++i)
    EXPECT_TRUE(Near({bgr[i * 3 + 2], bgr[i * 3 + 1], bgr[i * 3]}, kCmykCases[i].rgb, 2))
        << kCmykCases[i].name << " in a row";
}

TEST(CmykColourManagement, LongRowsGiveWhatPixelsOneByOneGive) {
  // Pixels in vector lanes must land in their own places, whatever the ink:
  // every pixel of a long noisy row against the same pixel converted alone.
  testing::SettingsGuard guard;
  GlobalSettings().ColorManagementCMYK = true;
  constexpr int kPixels = 4099;  // not a multiple of eight
  Bytes ink(std::size_t(kPixels) * 4);
  std::uint32_t noise = 7;
  for (std::uint8_t& v : ink) {
    noise = noise * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(noise >> 24);
  }
  // The ends of each axis, where cells and fractions have their limits.
  for (int i = 0; i < 16; ++i) ink[std::size_t(i)] = (i & 1) ? 255 : 0;
  Bytes row(std::size_t(kPixels) * 3);
  ConvertRow(kConvertCMYKInv, ink.data(), row.data(), kPixels);
  for (int i = 0; i < kPixels; ++i) {
    std::uint8_t alone[3];
    ConvertRow(kConvertCMYKInv, ink.data() + std::size_t(i) * 4, alone, 1);
    ASSERT_EQ(Bytes(alone, alone + 3), Bytes(row.begin() + i * 3, row.begin() + i * 3 + 3)) << "pixel " << i;
  }
}

TEST(CmykColourManagement, ColourToCmykGoesThroughTheProfileIntoInvertedInk) {
  testing::SettingsGuard guard;
  GlobalSettings().ColorManagementCMYK = true;
  // transicc -t1 -b -i '*sRGB' -o tintavo_cmyk.icc, ink % × 2.55 rounded, then inverted.
  struct Row {
    const char* name;
    std::array<std::uint8_t, 3> rgb;
    std::array<int, 4> stored;
  };
  const Row rows[] = {
      {"white needs no ink", {255, 255, 255}, {255, 255, 255, 255}},
      {"black within the ink limit", {0, 0, 0}, {31, 64, 120, 4}},
      {"orange", {200, 100, 50}, {255, 94, 47, 200}},
      {"mid grey", {128, 128, 128}, {213, 220, 220, 116}},
      {"sky blue", {30, 160, 220}, {72, 210, 254, 239}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TIEBitmap b;
    UseMemory(b);
    ASSERT_TRUE(b.Allocate(1, 1, ie24RGB));
    b.Scanline(0)[0] = r.rgb[2], b.Scanline(0)[1] = r.rgb[1], b.Scanline(0)[2] = r.rgb[0];
    b.ChangePixelFormat(ieCMYK);
    ASSERT_EQ(b.PixelFormat(), ieCMYK);
    const std::uint8_t* p = b.Scanline(0);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(p[i], r.stored[i], 2) << "channel " << i;
  }
  // Fill takes the same road.
  TIEBitmap filled;
  UseMemory(filled);
  ASSERT_TRUE(filled.Allocate(2, 1, ieCMYK));
  filled.Fill(double(MakeColor(255, 255, 255)));
  EXPECT_EQ(std::vector<std::uint8_t>(filled.Scanline(0), filled.Scanline(0) + 8), Bytes(8, 255));
}

TEST(CmykColourManagement, SwitchedOffGivesThePlainFormulasExactly) {
  testing::SettingsGuard guard;
  GlobalSettings().ColorManagementCMYK = false;
  // red = C′·K′ div 255 …: (128, 64, 255, 128) → R 64, G 32, B 128; the
  // inverse of white is no ink.
  const std::uint8_t cmyk[8] = {128, 64, 255, 128, 127, 127, 127, 255};
  std::uint8_t bgr[6] = {};
  ConvertRow(kConvertCMYKInv, cmyk, bgr, 2);
  EXPECT_EQ(Bytes(bgr, bgr + 6), (Bytes{128, 32, 64, 127, 127, 127}));
  TIEBitmap b;
  UseMemory(b);
  ASSERT_TRUE(b.Allocate(1, 1, ieCMYK));
  b.Fill(double(MakeColor(255, 255, 255)));
  EXPECT_EQ(Bytes(b.Scanline(0), b.Scanline(0) + 4), (Bytes{255, 255, 255, 255}));
  // The same patch with the switch on is the profile's colour, not the formula's.
  GlobalSettings().ColorManagementCMYK = true;
  ConvertRow(kConvertCMYKInv, cmyk + 4, bgr, 1);
  EXPECT_TRUE(Near({bgr[2], bgr[1], bgr[0]}, {148, 129, 123}, 2));
}

TEST(CmykColourManagement, ConcurrentFirstUsesShareOneTransform) {
  // Many rows converted at once from several threads, as the asynchronous
  // workers do, all give the single-threaded result.
  testing::SettingsGuard guard;
  GlobalSettings().ColorManagementCMYK = true;
  Bytes row(4 * 4096);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 37 + i / 4);
  Bytes expected(3 * 4096);
  ConvertRow(kConvertCMYKInv, row.data(), expected.data(), 4096);
  std::vector<Bytes> results(4, Bytes(expected.size()));
  std::vector<std::thread> threads;
  for (Bytes& out : results)
    threads.emplace_back([&row, &out] {
      for (int repeat = 0; repeat < 20; ++repeat) ConvertRow(kConvertCMYKInv, row.data(), out.data(), 4096);
    });
  for (std::thread& t : threads) t.join();
  for (const Bytes& out : results) EXPECT_EQ(out, expected);
}

TEST(CmykColourManagement, TheEmbeddedProfileIsTheCommittedFile) {
  // The library's copy unpacks to the profile made from FOGRA39: a CMYK
  // output profile of the size colprof wrote.
  const Bytes profile = EmbeddedCmykProfile();
  ASSERT_EQ(profile.size(), 120104u);
  EXPECT_EQ(std::string(profile.begin() + 12, profile.begin() + 20), "prtrCMYK");
}

// ---- the colour service ----

Bytes Fixture(const std::string& name) {
  Bytes bytes = test::FixtureBytes("image", name);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

struct ServiceCase {
  std::array<std::uint8_t, 3> file;  // the buffer's red, green, blue
  std::array<int, 3> srgb;           // transicc -t1, rounded and clipped
};

void ExpectService(const TIOParamsVals& params, const std::vector<ServiceCase>& cases) {
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.file[0]) << "," << int(c.file[1]) << "," << int(c.file[2]));
    const auto got = ToSrgb(params, c.file[0], c.file[1], c.file[2]);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(Near({got->R, got->G, got->B}, c.srgb, 1));
  }
}

// transicc -n -t1 -i compatibleWithAdobeRGB1998.icc -o '*sRGB'
const std::vector<ServiceCase> kAdobeCases = {
    {{0, 0, 0}, {0, 0, 0}},         {{255, 255, 255}, {255, 255, 255}}, {{128, 128, 128}, {129, 129, 129}},
    {{200, 100, 50}, {227, 100, 42}}, {{10, 200, 30}, {0, 201, 0}},        {{64, 32, 220}, {71, 26, 225}},
};

TEST(ColourService, AnEmbeddedRgbProfileGivesWhatLittleCmsGives) {
  TIOParamsVals params;
  const Bytes icc = Fixture("compatibleWithAdobeRGB1998.icc");
  params.InputProfile().LoadFromBuffer(icc.data(), icc.size());
  CheckInputProfile(params);
  EXPECT_EQ(params.InputProfile().Note, "");
  ExpectService(params, kAdobeCases);
}

TEST(ColourService, NothingWithoutAProfileAndTheSameColourForSrgb) {
  TIOParamsVals params;
  EXPECT_EQ(ToSrgb(params, 1, 2, 3), std::nullopt);
  params.InputProfile();  // created empty, as a reader may leave it
  EXPECT_EQ(ToSrgb(params, 1, 2, 3), std::nullopt);
  params.InputProfile().AssignSRGB();
  EXPECT_EQ(ToSrgb(params, 1, 2, 3), (TSrgbColor{1, 2, 3}));
}

TEST(ColourService, ProfilesLittleCmsRejectsAreIgnoredWithANote) {
  const Bytes adobe = Fixture("compatibleWithAdobeRGB1998.icc");
  Bytes badTags = adobe;
  // The tag count says 0x7FFFFFFF tags: the table runs far past the profile.
  badTags[128] = 0x7F, badTags[129] = 0xFF, badTags[130] = 0xFF, badTags[131] = 0xFF;
  // The header's data colour space (bytes 16 to 19) set to a signature no
  // colour space has.
  Bytes oddSpace = adobe;
  oddSpace[16] = 0x85, oddSpace[17] = 0x47, oddSpace[18] = 0x11, oddSpace[19] = 0x20;
  const Bytes cmyk = EmbeddedCmykProfile();
  struct Row {
    const char* name;
    Bytes bytes;
  };
  const Row rows[] = {
      {"shorter than a header", Bytes(100, 7)},
      {"not a profile at all", Bytes(600, 0x5A)},
      {"cut short", Bytes(adobe.begin(), adobe.begin() + 300)},
      {"a tag table past the end", badTags},
      {"ink, not colour", cmyk},
      {"an unknown colour space", oddSpace},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TIOParamsVals params;
    params.InputProfile().LoadFromBuffer(r.bytes.data(), r.bytes.size());
    CheckInputProfile(params);
    EXPECT_NE(params.InputProfile().Note, "");
    EXPECT_EQ(params.InputProfile().Raw(), r.bytes);  // kept, only unused
    EXPECT_EQ(ToSrgb(params, 200, 100, 50), std::nullopt);
  }
}

TEST(ColourService, AJpegWithAnAdobeRgbProfile) {
  testing::SettingsGuard guard;  // the loading front installs its hooks
  // 16 × 8: two 8 × 8 patches; djpeg decodes them to (200,100,50) and (64,32,221).
  io::TImageIO io;
  io::TIEMemoryStream stream(Fixture("adobe_rgb.jpg"));
  io.LoadStreamAs(stream, io::ftJPEG);
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  ASSERT_TRUE(io.Params().HasInputProfile());
  EXPECT_EQ(io.Params().InputProfile().Note, "");
  TIEBitmap& b = *io.Buffer();
  const std::uint8_t* left = b.Scanline(3) + 3 * 3;
  const std::uint8_t* right = b.Scanline(3) + 3 * 12;
  ASSERT_EQ(Bytes(left, left + 3), (Bytes{50, 100, 200}));
  ASSERT_EQ(Bytes(right, right + 3), (Bytes{221, 32, 64}));
  ExpectService(io.Params(), {{{200, 100, 50}, {227, 100, 42}}, {{64, 32, 221}, {71, 26, 226}}});
  // The buffer keeps the file's colours.
  EXPECT_EQ(Bytes(left, left + 3), (Bytes{50, 100, 200}));
}

TEST(ColourService, AJpegWithACorruptProfileStillLoads) {
  testing::SettingsGuard guard;  // the loading front installs its hooks
  Bytes file = Fixture("adobe_rgb.jpg");
  // The profile's 'acsp' signature, inside the APP2 segment, made wrong.
  const std::string acsp = "acsp";
  auto at = std::search(file.begin(), file.end(), acsp.begin(), acsp.end());
  ASSERT_NE(at, file.end());
  *at = 'x';
  io::TImageIO io;
  io::TIEMemoryStream stream(file);
  io.LoadStreamAs(stream, io::ftJPEG);
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  ASSERT_TRUE(io.Params().HasInputProfile());
  EXPECT_NE(io.Params().InputProfile().Note, "");
  EXPECT_EQ(ToSrgb(io.Params(), 200, 100, 50), std::nullopt);
}

TEST(ColourService, PngColourChunksBecomeAProfile) {
  testing::SettingsGuard guard;  // the loading front installs its hooks
  struct Row {
    const char* name;
    test::PngPicture png;
    std::vector<ServiceCase> cases;  // empty: nothing to convert
    bool srgb;                       // the record carries the sRGB mark
  };
  auto picture = [] {
    test::PngPicture p;
    p.Width = 2;
    p.Samples = {200, 100, 50, 64, 32, 220};
    return p;
  };
  test::PngPicture gamma = picture();
  gamma.Gamma = 55556;  // 1/1.8
  test::PngPicture iccp = picture();
  iccp.IccProfile = Fixture("compatibleWithAdobeRGB1998.icc");
  iccp.Gamma = 55556;  // iCCP wins over gAMA
  test::PngPicture srgb = picture();
  srgb.Srgb = true;
  srgb.Gamma = 45455;
  const Row rows[] = {
      // transicc -n -t1 -i gamma18_srgb_primaries.icc -o '*sRGB'
      {"gAMA 1/1.8 alone: sRGB primaries, gamma 1.8",
       gamma,
       {{{0, 0, 0}, {0, 0, 0}},
        {{255, 255, 255}, {255, 255, 255}},
        {{128, 128, 128}, {146, 146, 146}},
        {{200, 100, 50}, {210, 119, 65}},
        {{10, 200, 30}, {11, 210, 40}},
        {{64, 32, 220}, {81, 43, 227}}},
       false},
      {"iCCP", iccp, kAdobeCases, false},
      {"sRGB chunk", srgb, {{{200, 100, 50}, {200, 100, 50}}}, true},
      {"no colour chunk", picture(), {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Bytes file = test::WritePng(r.png);
    ASSERT_FALSE(file.empty());
    io::TImageIO io;
    io::TIEMemoryStream stream(file);
    io.LoadStreamAs(stream, io::ftPNG);
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    const TIEICC* profile = io.Params().InputProfileIfAny();
    if (r.cases.empty()) {
      EXPECT_TRUE(profile == nullptr || (!profile->IsSRGB() && profile->Raw().empty()));
      EXPECT_EQ(ToSrgb(io.Params(), 200, 100, 50), std::nullopt);
      continue;
    }
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->IsSRGB(), r.srgb);
    EXPECT_EQ(profile->Note, "");
    ExpectService(io.Params(), r.cases);
  }
}

}  // namespace
}  // namespace tintavo::image
