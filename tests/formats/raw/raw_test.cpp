// The camera raw reader on small synthetic DNG files (written by
// tests/fixtures/raw/make_dngs.py): identification and sizes against
// LibRaw's raw-identify, pixels against dcraw_emu's linear decode and
// against the scenes the script wrote, and the settings of the raw group.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "formats/raw/raw.h"
#include "formats/raw/raw_process.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/file_types.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/support/rgba_pixels.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats {
namespace {

using io::TImageIO;

std::string FixturePath(const std::string& name) { return std::string(TINTAVO_FIXTURES) + "/raw/" + name; }

// Copies a fixture under a camera raw name, so that LoadFile takes the
// registry's route for type 20.
std::string AsRawName(const test::TempDir& dir, const std::string& fixture, const std::string& ext = ".nef") {
  return dir.Write(fixture.substr(0, fixture.find('.')) + ext, test::FixtureBytes("raw", fixture));
}

struct Rgb {
  int R, G, B;
};
Rgb PixelAt(image::TIEBitmap& b, int x, int y) {
  const std::uint8_t* p = b.Scanline(y) + 3 * x;
  return {p[2], p[1], p[0]};
}

// Loads `fixture` under a raw name after `setup` has changed the settings.
struct Loaded {
  test::TempDir Dir;
  TImageIO Io;
  explicit Loaded(const std::string& fixture, const std::function<void(image::TIOParamsVals&)>& setup = {}) {
    if (setup) setup(Io.Params());
    Io.LoadFile(AsRawName(Dir, fixture));
  }
  image::TIEBitmap& Buffer() { return *Io.Buffer(); }
};

// raw-identify -v on each fixture: "Camera:" and "Output size:" (see the
// fixtures' README).
struct IdentifyCase {
  const char* File;
  const char* Camera;  // raw-identify's camera line, with our trailing space
  int OutputWidth;
  int OutputHeight;
  int BufferWidth;
  int BufferHeight;
};

class RawIdentify : public ::testing::TestWithParam<IdentifyCase> {};

TEST_P(RawIdentify, RecordAndBufferFollowTheIdentifiedSize) {
  const IdentifyCase& c = GetParam();
  Loaded l(c.File);
  ASSERT_FALSE(l.Io.Aborting()) << l.Io.Failure().Text;
  const image::TIOParamsVals& p = l.Io.Params();
  EXPECT_EQ(p.FileType, io::ftRAW);
  EXPECT_EQ(p.RawCamera, c.Camera);
  // Width and Height describe the buffer, the source size the camera's.
  EXPECT_EQ(p.Width, c.BufferWidth);
  EXPECT_EQ(p.Height, c.BufferHeight);
  EXPECT_EQ(p.SourceWidth, c.OutputWidth - 2);
  EXPECT_EQ(p.SourceHeight, c.OutputHeight - 2);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.ImageCount, 1);
  EXPECT_EQ(p.DpiX, 96);
  EXPECT_EQ(l.Buffer().PixelFormat(), image::ie24RGB);
  EXPECT_EQ(l.Buffer().Width(), c.BufferWidth);
  EXPECT_EQ(l.Buffer().Height(), c.BufferHeight);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RawIdentify,
    ::testing::Values(IdentifyCase{"rggb16.dng", "Tintavo Synth RGGB ", 32, 24, 30, 22},
                      IdentifyCase{"bggr12.dng", "Tintavo Synth BGGR ", 32, 24, 30, 22},
                      // No filter array: nothing to trim, the record still says 2 less.
                      IdentifyCase{"linear.dng", "Tintavo Synth Linear ", 32, 24, 32, 24},
                      IdentifyCase{"preview.dng", "Tintavo Synth Preview ", 32, 24, 30, 22},
                      // Pixels twice as wide as high: every picture row twice.
                      IdentifyCase{"tall_pixels.dng", "Tintavo Synth Aspect ", 32, 24, 30, 44}),
    [](const auto& info) {
      std::string name = info.param.File;
      return name.substr(0, name.find('.'));
    });

TEST(RawGeometry, TallPixelsRepeatEveryRow) {
  Loaded l("tall_pixels.dng");
  ASSERT_FALSE(l.Io.Aborting()) << l.Io.Failure().Text;
  image::TIEBitmap& b = l.Buffer();
  for (int y = 0; y + 1 < b.Height(); y += 2)
    EXPECT_EQ(std::memcmp(b.Scanline(y), b.Scanline(y + 1), static_cast<std::size_t>(b.Width()) * 3), 0) << y;
}

// A camera held upright writes an orientation tag (raw-identify: "Image flip:
// 6", output 24 x 32): turned as asked, the picture stands upright, the
// stored rows' first column becoming the top row read right to left.
TEST(RawGeometry, OrientationTurnsThePictureWhenAsked) {
  Loaded stored("rggb16_orientation6.dng");
  Loaded upright("rggb16_orientation6.dng", [](image::TIOParamsVals& p) { p.SetAdjustOrientation(true); });
  ASSERT_FALSE(stored.Io.Aborting()) << stored.Io.Failure().Text;
  ASSERT_FALSE(upright.Io.Aborting()) << upright.Io.Failure().Text;
  image::TIEBitmap& s = stored.Buffer();
  image::TIEBitmap& u = upright.Buffer();
  ASSERT_EQ(u.Width(), s.Height());
  ASSERT_EQ(u.Height(), s.Width());
  EXPECT_EQ(upright.Io.Params().Width, u.Width());
  for (int y = 0; y < s.Height(); ++y)
    for (int x = 0; x < s.Width(); ++x) {
      const Rgb a = PixelAt(s, x, y), b = PixelAt(u, s.Height() - 1 - y, x);
      ASSERT_TRUE(a.R == b.R && a.G == b.G && a.B == b.B) << x << "," << y;
    }
}

TEST(RawGeometry, HalfSizeGivesOnePixelPerCellAndKeepsTheSourceSizeFull) {
  Loaded l("rggb16.dng", [](image::TIOParamsVals& p) { p.RawHalfSize = true; });
  ASSERT_FALSE(l.Io.Aborting()) << l.Io.Failure().Text;
  EXPECT_EQ(l.Buffer().Width(), 16);
  EXPECT_EQ(l.Buffer().Height(), 12);
  EXPECT_EQ(l.Io.Params().Width, 16);
  EXPECT_EQ(l.Io.Params().Height, 12);
  EXPECT_EQ(l.Io.Params().SourceWidth, 30);
  EXPECT_EQ(l.Io.Params().SourceHeight, 22);
}

// dcraw_emu -q 0 -o 0 -w -4: bilinear, the camera's colours, the camera's
// white balance, linear 16-bit. Ours with gamma 1 is the same picture at
// another scale, one pixel trimmed on each side.
struct ReferenceCase {
  const char* File;
  const char* Reference;
};

class RawAgainstDcrawEmu : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(RawAgainstDcrawEmu, LinearDecodeIsTheReferenceAtOneScale) {
  const ReferenceCase& c = GetParam();
  Loaded l(c.File, [](image::TIOParamsVals& p) {
    p.RawGamma = 1.0;
    p.RawCameraWhiteBalance = true;
  });
  ASSERT_FALSE(l.Io.Aborting()) << l.Io.Failure().Text;
  const test::RgbaPixels ref = test::ReadNetpbm(FixturePath(c.Reference), false);
  image::TIEBitmap& b = l.Buffer();
  // Filter-array pictures lose their one-pixel border, linear ones keep it.
  const int trim = (ref.Width - b.Width()) / 2;
  ASSERT_EQ(ref.Width, b.Width() + 2 * trim);
  ASSERT_EQ(ref.Height, b.Height() + 2 * trim);
  auto refAt = [&](int x, int y, int ch) {
    return double(ref.Samples[(static_cast<std::size_t>(y + trim) * ref.Width + (x + trim)) * 4 + ch]);
  };
  auto ourAt = [&](int x, int y, int ch) {
    const Rgb p = PixelAt(b, x, y);
    return ch == 0 ? p.R : ch == 1 ? p.G : p.B;
  };
  double ours = 0, theirs = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x)
      for (int ch = 0; ch < 3; ++ch)
        if (ourAt(x, y, ch) < 255) {
          ours += ourAt(x, y, ch);
          theirs += refAt(x, y, ch);
        }
  ASSERT_GT(theirs, 0);
  const double scale = ours / theirs;
  int compared = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x)
      for (int ch = 0; ch < 3; ++ch) {
        if (ourAt(x, y, ch) == 255) continue;
        ++compared;
        EXPECT_NEAR(ourAt(x, y, ch), refAt(x, y, ch) * scale, 2.0) << c.File << " at " << x << "," << y << " ch " << ch;
      }
  EXPECT_GT(compared, b.Width() * b.Height() * 2);
}

INSTANTIATE_TEST_SUITE_P(Files, RawAgainstDcrawEmu,
                         ::testing::Values(ReferenceCase{"rggb16.dng", "rggb16_dcraw_emu.ppm"},
                                           // Black level 256 and the other filter order.
                                           ReferenceCase{"bggr12.dng", "bggr12_dcraw_emu.ppm"},
                                           ReferenceCase{"linear.dng", "linear_dcraw_emu.ppm"}),
                         [](const auto& info) {
                           std::string name = info.param.File;
                           return name.substr(0, name.find('.'));
                         });

TEST(RawCurve, DoublingTheBrightnessDoublesEveryValueBelowTheLimit) {
  Loaded one("rggb16.dng");
  Loaded two("rggb16.dng", [](image::TIOParamsVals& p) { p.RawBright = 2.0; });
  ASSERT_FALSE(one.Io.Aborting());
  ASSERT_FALSE(two.Io.Aborting());
  image::TIEBitmap& a = one.Buffer();
  image::TIEBitmap& b = two.Buffer();
  ASSERT_EQ(a.Width(), b.Width());
  int below = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int i = 0; i < a.Width() * 3; ++i) {
      const int v = a.Scanline(y)[i], w = b.Scanline(y)[i];
      if (2 * v + 1 < 255) {
        ++below;
        // Trunc(2x) is 2 Trunc(x) or one more.
        EXPECT_GE(w, 2 * v) << y << "," << i;
        EXPECT_LE(w, 2 * v + 1) << y << "," << i;
      } else {
        EXPECT_GE(w, std::min(2 * v, 255));
      }
    }
  EXPECT_GT(below, 100);
}

TEST(RawCurve, GammaOneIsLinearInTheSceneAndTheDefaultIsNot) {
  // linear.dng holds red = 1500 x + 2000 on every row: with gamma 1 the red
  // output rises by the same step from column to column.
  auto steps = [](image::TIEBitmap& b, int y) {
    std::vector<int> d;
    for (int x = 1; x < b.Width(); ++x) {
      const int here = PixelAt(b, x, y).R, before = PixelAt(b, x - 1, y).R;
      if (here < 255) d.push_back(here - before);
    }
    return d;
  };
  // Luminance sets each pixel's factor: along a row with the same green and
  // blue the curve shows only in red's steps. The camera's colours (a white
  // balance switch) keep red apart from green and blue.
  Loaded linear("linear.dng", [](image::TIOParamsVals& p) {
    p.RawGamma = 1.0;
    p.RawCameraWhiteBalance = true;
  });
  Loaded curved("linear.dng", [](image::TIOParamsVals& p) { p.RawCameraWhiteBalance = true; });
  ASSERT_FALSE(linear.Io.Aborting());
  ASSERT_FALSE(curved.Io.Aborting());
  const std::vector<int> flat = steps(linear.Buffer(), 0);
  ASSERT_GT(flat.size(), 10u);
  EXPECT_LE(*std::max_element(flat.begin(), flat.end()) - *std::min_element(flat.begin(), flat.end()), 1);
  const std::vector<int> bent = steps(curved.Buffer(), 0);
  ASSERT_GT(bent.size(), 10u);
  EXPECT_GE(*std::max_element(bent.begin(), bent.end()) - *std::min_element(bent.begin(), bent.end()), 2);
}

TEST(RawCurve, DeepOutputIsTheSamePictureIn16Bits) {
  Loaded eight("rggb16.dng");
  Loaded deep("rggb16.dng", [](image::TIOParamsVals& p) { p.NativePixelFormat = true; });
  ASSERT_FALSE(deep.Io.Aborting()) << deep.Io.Failure().Text;
  image::TIEBitmap& d = deep.Buffer();
  ASSERT_EQ(d.PixelFormat(), image::ieRGB48);
  EXPECT_EQ(deep.Io.Params().BitsPerSample, 16);
  image::TIEBitmap& e = eight.Buffer();
  ASSERT_EQ(d.Width(), e.Width());
  ASSERT_EQ(d.Height(), e.Height());
  for (int y = 0; y < d.Height(); ++y) {
    const auto* words = reinterpret_cast<const std::uint16_t*>(d.Scanline(y));
    for (int x = 0; x < d.Width(); ++x) {
      const Rgb p = PixelAt(e, x, y);
      const int eightBit[3] = {p.R, p.G, p.B};
      for (int ch = 0; ch < 3; ++ch) {
        if (eightBit[ch] == 255) continue;
        EXPECT_NEAR(words[3 * x + ch] / 257.0, eightBit[ch], 1.0) << x << "," << y;
      }
    }
  }
}

// tinted.dng: a grey left half and a red right half through a camera with
// red at half and blue at 0.7 of green's sensitivity; the camera recorded
// the grey's colour as neutral.
TEST(RawWhiteBalance, CameraBalanceNeutralisesTheGreyAutomaticFollowsTheAverage) {
  Loaded camera("tinted.dng", [](image::TIOParamsVals& p) { p.RawCameraWhiteBalance = true; });
  Loaded automatic("tinted.dng", [](image::TIOParamsVals& p) { p.RawAutoWhiteBalance = true; });
  Loaded plain("tinted.dng");
  ASSERT_FALSE(camera.Io.Aborting());
  ASSERT_FALSE(automatic.Io.Aborting());
  ASSERT_FALSE(plain.Io.Aborting());
  for (int y = 2; y < 20; y += 5)
    for (int x = 2; x < 12; x += 3) {
      const Rgb c = PixelAt(camera.Buffer(), x, y);
      EXPECT_NEAR(c.R, c.G, 2) << x << "," << y;
      EXPECT_NEAR(c.B, c.G, 2) << x << "," << y;
      // Equal averages per colour over the whole picture: the red half
      // pulls red down, the grey comes out cyan.
      const Rgb a = PixelAt(automatic.Buffer(), x, y);
      EXPECT_LT(a.R + 20, a.G) << x << "," << y;
      EXPECT_NEAR(a.B, a.G, 3) << x << "," << y;
      // Without a white balance setting the shot's own balance applies too.
      const Rgb p = PixelAt(plain.Buffer(), x, y);
      EXPECT_NEAR(p.R, p.G, 3) << x << "," << y;
      EXPECT_NEAR(p.B, p.G, 3) << x << "," << y;
    }
}

// A grey card through a camera with a real colour matrix and an as-shot
// neutral of 0.47 1 0.63 (grey_card.dng, and the same card behind the 6 × 6
// X-Trans layout, which LibRaw develops): with the defaults the card picks
// grey, and the picture stays within 24 levels of dcraw_emu -w (the shot's
// white balance, sRGB) on 90 % of the samples; our output curve is not
// LibRaw's, hence the tolerance.
struct DevelopCase {
  const char* File;
  const char* Reference;  // dcraw_emu -w (-q 0 for X-Trans)
  int Width, Height;      // raw-identify's output size, less our trimmed border
};

class RawDevelop : public ::testing::TestWithParam<DevelopCase> {};

TEST_P(RawDevelop, GreyCardPicksGreyAndFollowsLibRawsDevelopment) {
  const DevelopCase& c = GetParam();
  Loaded l(c.File);
  ASSERT_FALSE(l.Io.Aborting()) << l.Io.Failure().Text;
  image::TIEBitmap& b = l.Buffer();
  ASSERT_EQ(b.Width(), c.Width);
  ASSERT_EQ(b.Height(), c.Height);
  ASSERT_EQ(b.PixelFormat(), image::ie24RGB);
  // The card fills the middle rows right of the white patch.
  for (int y = b.Height() / 4 + 2; y < b.Height() * 3 / 4 - 2; y += 2)
    for (int x = b.Width() / 4 + 2; x < b.Width() - 2; x += 3) {
      const Rgb p = PixelAt(b, x, y);
      EXPECT_NEAR(p.R, p.G, 3) << x << "," << y;
      EXPECT_NEAR(p.B, p.G, 3) << x << "," << y;
      EXPECT_GT(p.G, 60) << x << "," << y;
      EXPECT_LT(p.G, 230) << x << "," << y;
    }
  const test::RgbaPixels ref = test::ReadNetpbm(FixturePath(c.Reference), false);
  const int trim = (ref.Width - b.Width()) / 2;
  ASSERT_EQ(ref.Height, b.Height() + 2 * trim);
  int close = 0, samples = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const Rgb p = PixelAt(b, x, y);
      const int ours[3] = {p.R, p.G, p.B};
      for (int ch = 0; ch < 3; ++ch, ++samples) {
        const int theirs = ref.Samples[(static_cast<std::size_t>(y + trim) * ref.Width + (x + trim)) * 4 + ch];
        if (std::abs(ours[ch] - theirs) <= 24) ++close;
      }
    }
  EXPECT_GE(close * 10, samples * 9) << close << " of " << samples;
}

INSTANTIATE_TEST_SUITE_P(Files, RawDevelop,
                         ::testing::Values(DevelopCase{"grey_card.dng", "grey_card_dcraw_emu_w.ppm", 46, 30},
                                           // LibRaw develops the layout: nothing trimmed.
                                           DevelopCase{"xtrans.dng", "xtrans_dcraw_emu_w.ppm", 48, 36}),
                         [](const auto& info) {
                           std::string name = info.param.File;
                           return name.substr(0, name.find('.'));
                         });

TEST(RawPreview, EmbeddedThumbnailLoadsThePreviewOrDecodesWithoutOne) {
  Loaded withPreview("preview.dng", [](image::TIOParamsVals& p) { p.RawEmbeddedThumbnail = true; });
  ASSERT_FALSE(withPreview.Io.Aborting()) << withPreview.Io.Failure().Text;
  image::TIEBitmap& b = withPreview.Buffer();
  ASSERT_EQ(b.Width(), 16);
  ASSERT_EQ(b.Height(), 12);
  EXPECT_EQ(withPreview.Io.Params().Width, 16);
  EXPECT_EQ(withPreview.Io.Params().SourceWidth, 30);
  EXPECT_TRUE(withPreview.Io.Params().RawEmbeddedThumbnail);
  // The preview the script wrote: red 16 x, green 20 y, blue 200.
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x) {
      const Rgb p = PixelAt(b, x, y);
      EXPECT_EQ(p.R, 16 * x);
      EXPECT_EQ(p.G, 20 * y);
      EXPECT_EQ(p.B, 200);
    }
  Loaded without("linear.dng", [](image::TIOParamsVals& p) { p.RawEmbeddedThumbnail = true; });
  ASSERT_FALSE(without.Io.Aborting()) << without.Io.Failure().Text;
  EXPECT_EQ(without.Buffer().Width(), 32);
  EXPECT_EQ(without.Buffer().Height(), 24);
}

TEST(RawPreview, PreviewFillsTheRecordAndLeavesTheBuffer) {
  for (bool match : {false, true}) {
    const std::vector<std::uint8_t> bytes = test::FixtureBytes("raw", "preview.dng");
    io::TIEMemoryStream stream(bytes);
    image::TIEBitmap bitmap;
    ASSERT_TRUE(bitmap.Allocate(5, 4, image::ie24RGB));
    bitmap.Fill(0x123456);
    image::TIOParamsVals params;
    params.RawMatchThumbnail = match;
    bool aborting = false;
    io::TIEProgressRec progress;
    progress.Aborting = &aborting;
    RAWReadStream(stream, bitmap, params, progress, true);
    EXPECT_FALSE(aborting);
    EXPECT_EQ(params.RawCamera, "Tintavo Synth Preview ");
    EXPECT_EQ(params.Width, 30);
    EXPECT_EQ(params.Height, 22);
    EXPECT_EQ(params.ExifMake, "Tintavo");
    ASSERT_NE(params.ExifThumbnail, nullptr);
    EXPECT_EQ(params.ExifThumbnail->Width(), 16);
    EXPECT_EQ(bitmap.Width(), 5);
    EXPECT_EQ(bitmap.Height(), 4);
    for (int y = 0; y < 4; ++y) EXPECT_EQ(PixelAt(bitmap, 0, y).R, PixelAt(bitmap, 4, y).R);
    const std::uint8_t* row = bitmap.Scanline(2);
    EXPECT_TRUE(row[0] == row[3] && row[1] == row[4] && row[2] == row[5]);
  }
}

TEST(RawPreview, MatchingTheThumbnailGivesThePreviewsLevels) {
  Loaded l("preview.dng", [](image::TIOParamsVals& p) { p.RawMatchThumbnail = true; });
  ASSERT_FALSE(l.Io.Aborting()) << l.Io.Failure().Text;
  // The preview's red takes the levels 16 k (k = 0 … 15) in equal shares and
  // its blue is 200 everywhere: each matched level is one of the preview's
  // own (or 0, nearest to the darkest equalised levels).
  image::TIEBitmap& b = l.Buffer();
  std::vector<bool> redLevels(256, false);
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const Rgb p = PixelAt(b, x, y);
      EXPECT_EQ(p.R % 16, 0) << x << "," << y;
      EXPECT_TRUE(p.B == 200 || p.B == 0) << x << "," << y << ": " << p.B;
      redLevels[static_cast<std::size_t>(p.R)] = true;
    }
  EXPECT_GE(std::count(redLevels.begin(), redLevels.end(), true), 8);
}

// Bytes LibRaw knows no camera for: the load fails and the picture that was
// there stays.
struct UnknownCase {
  const char* Name;
  std::vector<std::uint8_t> Bytes;
};

TEST(RawFailures, UnknownCameraSetsAbortingAndKeepsTheBuffer) {
  std::vector<std::uint8_t> noise(1000);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::vector<std::uint8_t> ciff = {'I', 'I', 26, 0, 0, 0, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R'};
  ciff.resize(300, 0);
  const UnknownCase cases[] = {{"noise", noise}, {"ciff_without_camera", ciff}};
  for (const UnknownCase& c : cases) {
    Loaded l("rggb16.dng");
    ASSERT_FALSE(l.Io.Aborting());
    image::TIEBitmap& b = l.Buffer();
    std::vector<std::uint8_t> before;
    for (int y = 0; y < b.Height(); ++y) before.insert(before.end(), b.Scanline(y), b.Scanline(y) + b.Width() * 3);
    l.Io.LoadFile(l.Dir.Write(std::string(c.Name) + ".crw", c.Bytes));
    EXPECT_TRUE(l.Io.Aborting()) << c.Name;
    EXPECT_NE(l.Io.Failure().Kind, image::TIEFailureKind::None) << c.Name;
    ASSERT_EQ(b.Width(), 30) << c.Name;
    ASSERT_EQ(b.Height(), 22) << c.Name;
    std::vector<std::uint8_t> after;
    for (int y = 0; y < b.Height(); ++y) after.insert(after.end(), b.Scanline(y), b.Scanline(y) + b.Width() * 3);
    EXPECT_EQ(before, after) << c.Name;
  }
}

// A Canon CIFF heap: header, then the heap with an embedded JPEG, the make
// and model strings, an in-entry image size and the two maker-note arrays;
// its table of entries at the end, found through the heap's last 4 bytes.
std::vector<std::uint8_t> CiffFile(const std::vector<std::uint8_t>& jpeg) {
  auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  const std::string header = std::string("II\x1a\0\0\0HEAPCCDR", 14) + std::string(12, '\0');
  const std::string text("Canon\0Tintavo Heap\0", 20);
  std::string heap(jpeg.begin(), jpeg.end());
  const auto textAt = static_cast<std::uint32_t>(heap.size());
  heap += text;
  const auto shortsAt = static_cast<std::uint32_t>(heap.size());
  heap += le(7, 2) + le(8, 2) + le(9, 2);
  const auto tableAt = static_cast<std::uint32_t>(heap.size());
  heap += le(4, 2);
  heap += le(0x2007, 2) + le(static_cast<std::uint32_t>(jpeg.size()), 4) + le(0, 4);
  heap += le(0x080A, 2) + le(static_cast<std::uint32_t>(text.size()), 4) + le(textAt, 4);
  heap += le(0x102A, 2) + le(6, 4) + le(shortsAt, 4);
  heap += le(0x5810, 2) + le(640, 4) + le(480, 4);  // data in the entry
  heap += le(tableAt, 4);
  const std::string file = header + heap;
  return std::vector<std::uint8_t>(file.begin(), file.end());
}

TEST(RawMetadata, CiffHeapFillsTheRecordEvenWhenNoCameraIsIdentified) {
  const std::vector<std::uint8_t> bytes = CiffFile(test::FixtureBytes("raw", "ciff_thumb.jpg"));
  io::TIEMemoryStream stream(bytes);
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  bool aborting = false;
  io::TIEProgressRec progress;
  progress.Aborting = &aborting;
  RAWReadStream(stream, bitmap, params, progress, true);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(params.ExifMake, "Canon");
  EXPECT_EQ(params.ExifModel, "Tintavo Heap");
  EXPECT_EQ(params.ExifPixelXDimension, 640);
  EXPECT_EQ(params.ExifPixelYDimension, 480);
  ASSERT_NE(params.ExifThumbnail, nullptr);
  ASSERT_EQ(params.ExifThumbnail->Width(), 8);
  ASSERT_EQ(params.ExifThumbnail->Height(), 6);
  const Rgb p = PixelAt(*params.ExifThumbnail, 3, 3);
  EXPECT_NEAR(p.R, 199, 2);
  EXPECT_NEAR(p.G, 50, 2);
  EXPECT_NEAR(p.B, 20, 2);
  // Tag 4 of the maker note: SHORT, 3 values stored after the directory.
  const std::vector<std::uint8_t>& note = params.ExifMakerNote.Data;
  ASSERT_GE(note.size(), 2u + 12 + 4 + 6);
  EXPECT_EQ(note[0] | note[1] << 8, 1);
  EXPECT_EQ(note[2] | note[3] << 8, 4);
  EXPECT_EQ(note[4] | note[5] << 8, 3);
  EXPECT_EQ(note[6] | note[7] << 8, 3);
  EXPECT_EQ(note[18] | note[19] << 8, 7);
  EXPECT_EQ(note[22] | note[23] << 8, 9);
}

// A 2.7 KB file the fuzzer found, on which LibRaw 0.20 crashes while it
// reads the TIFF structure: the load and the content test both come back
// with a reason instead of taking the program down.
TEST(RawFailures, FileThatCrashesLibRawFailsAsDamaged) {
  const std::string file = std::string(TINTAVO_FIXTURES) + "/../../fuzz/regressions/raw/crash-parse-tiff-ifd.nef";
  io::TImageIO io;
  io.LoadFileAs(file, io::ftRAW);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Failure().Kind, image::TIEFailureKind::InvalidData);
  EXPECT_NE(io.Failure().Text.find("LibRaw stopped on damaged data"), std::string::npos) << io.Failure().Text;
  EXPECT_NE(io::DetectFileFormat(file, false), io::ftRAW);
}

// A lossy DNG whose second JPEG tile lacks its start-of-image marker: LibRaw
// 0.20 throws out of its tile loop without destroying the JPEG decoder and
// loses 2,454 bytes each time. Unpacking runs in a child process, so the
// loss ends with the child (a sanitizer build of this test reports any leak
// left in the test's own process) and the load fails as damaged data.
TEST(RawFailures, BrokenLossyTileFailsWithoutLeakingIntoTheLoader) {
  const std::string file =
      std::string(TINTAVO_FIXTURES) + "/../../fuzz/regressions/raw/leak-lossy-dng-broken-tile.dng";
  for (int load = 0; load < 3; ++load) {
    io::TImageIO io;
    io.LoadFile(file);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, io::ftRAW);
    EXPECT_EQ(io.Failure().Kind, image::TIEFailureKind::InvalidData);
    EXPECT_NE(io.Failure().Text.find("LibRaw cannot unpack the sensor data"), std::string::npos)
        << io.Failure().Text;
  }
}

TEST(RawFailures, SensorTooLargeForTheLimitsIsRefusedBeforeUnpacking) {
  test::TempDir dir;
  TImageIO io;
  io.Params().Limits.MaxPixels = 100;
  io.LoadFile(AsRawName(dir, "rggb16.dng"));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Failure().Kind, image::TIEFailureKind::OverLimit);
}

TEST(RawDetection, DngIsCameraRawByContentAndByRawName) {
  EXPECT_EQ(io::DetectFileFormat(FixturePath("rggb16.dng"), false), io::ftRAW);
  test::TempDir dir;
  EXPECT_EQ(io::DetectFileFormat(AsRawName(dir, "bggr12.dng", ".cr2"), false), io::ftRAW);
}

// Whatever the name, a TIFF-structured file that LibRaw identifies is read
// by the raw reader (nef_like.nef has no DNG or TIFF/EP tag, only a small
// preview first and the sensor data in a sub-directory), and a file with a
// camera's make that LibRaw does not identify stays a TIFF. Sizes are
// raw-identify's output size less the trimmed border, and the TIFF's first
// page.
TEST(RawDetection, TiffStructuredRawsLibRawIdentifiesGoToTheRawReader) {
  struct Row {
    const char* Fixture;
    const char* Name;
    int Type;
    int Width, Height;
  } rows[] = {
      {"nef_like.nef", "nef_like.nef", io::ftRAW, 45, 22},
      {"nef_like.nef", "nef_like.tif", io::ftRAW, 45, 22},
      {"camera_pages.tif", "camera_pages.tif", io::ftTIFF, 18, 12},
      {"camera_pages.tif", "camera_pages.nef", io::ftTIFF, 18, 12},
  };
  test::TempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    const std::vector<std::uint8_t> bytes = test::FixtureBytes("raw", r.Fixture);
    const std::string path = dir.Write(r.Name, bytes);
    TImageIO io;
    io.LoadFile(path);
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    EXPECT_EQ(io.Params().FileType, r.Type);
    EXPECT_EQ(io.Buffer()->Width(), r.Width);
    EXPECT_EQ(io.Buffer()->Height(), r.Height);
    io::TIEMemoryStream stream(bytes);
    EXPECT_EQ(io::DetectStreamFormat(stream), r.Type);
  }
  EXPECT_EQ(io::DetectFileFormat(FixturePath("nef_like.nef"), false), io::ftRAW);
  EXPECT_EQ(io::DetectFileFormat(FixturePath("camera_pages.tif"), false), io::ftTIFF);
}

TEST(RawProgress, ReportsTheFourStages) {
  test::TempDir dir;
  TImageIO io;
  std::vector<int> seen;
  io.OnProgress = [&](void*, int percent) { seen.push_back(percent); };
  io.LoadFile(AsRawName(dir, "rggb16.dng"));
  ASSERT_FALSE(io.Aborting());
  for (int stage : {70, 85, 90, 100}) EXPECT_NE(std::find(seen.begin(), seen.end(), stage), seen.end()) << stage;
}

// The upright turn on a diamond the test lays out: every second grid point
// of the upright picture is a pixel of the diamond, the others are filled
// from their four neighbours.
TEST(RawProcess, DiamondTurnsUprightWithGapsFilled) {
  // A diamond 9 wide whose top corner is at column 4, pixels coloured by
  // their position.
  image::TIEBitmap b;
  ASSERT_TRUE(b.Allocate(9, 9, image::ie24RGB));
  const int apex = 4;
  for (int r = 0; r < 9; ++r) {
    std::uint8_t* row = b.Scanline(r);
    for (int c = 0; c < 9; ++c) {
      const bool inside = std::abs(c - apex) <= std::min(r, 8 - r);
      for (int k = 0; k < 3; ++k) row[3 * c + k] = inside ? static_cast<std::uint8_t>(10 + r * 20 + c) : 0;
    }
  }
  ASSERT_TRUE(raw_detail::TurnUpright(b));
  // Top row of the upright picture: the diamond's top-left edge from the
  // left corner (row 4, column 0) up to the top corner (row 0, column 4).
  ASSERT_EQ(b.Width(), 9);
  ASSERT_EQ(b.Height(), 9);
  EXPECT_EQ(PixelAt(b, 0, 0).R, 10 + 4 * 20 + 0);
  EXPECT_EQ(PixelAt(b, 8, 0).R, 10 + 0 * 20 + 4);
  // The corners of the upright picture are the diamond's four corners.
  EXPECT_EQ(PixelAt(b, 0, 8).R, 10 + 8 * 20 + 4);
  EXPECT_EQ(PixelAt(b, 8, 8).R, 10 + 4 * 20 + 8);
  // A gap between pixels is the quarter of its four neighbours' sum.
  const int gap = (PixelAt(b, 2, 0).R + PixelAt(b, 2, 2).R + PixelAt(b, 1, 1).R + PixelAt(b, 3, 1).R) / 4;
  EXPECT_EQ(PixelAt(b, 2, 1).R, gap);
  EXPECT_EQ(PixelAt(b, 1, 1).R, 10 + 4 * 20 + 1);
}

TEST(RawProcess, WhitePointLeavesTheBrightestShareAbove) {
  raw_detail::TRawHistogram h(raw_detail::kHistogramBins, 0);
  h[100] = 990;
  h[500] = 10;
  // 1 % of 1000 pixels is 10: the 10 at bin 500 do not exceed it, bin 100 does.
  EXPECT_EQ(raw_detail::WhitePoint(h, 1000, 0.01), 100 * 16);
  // 0.5 % is 5: bin 500 already exceeds it.
  EXPECT_EQ(raw_detail::WhitePoint(h, 1000, 0.005), 500 * 16);
  EXPECT_EQ(raw_detail::WhitePoint(raw_detail::TRawHistogram(raw_detail::kHistogramBins, 0), 1000, 0.01), 1);
}

}  // namespace
}  // namespace tintavo::formats
