// Colour forms, colour differences and contrast against published values.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <string>
#include <vector>

#include "image/colour_difference.h"
#include "image/colour_spaces.h"
#include "image/params.h"
#include "tests/support/temp_dir.h"

namespace tintavo::image {
namespace {

// One named colour, with HSL and HSV given as hue in degrees and saturation and lightness or value
// in percent.
struct RgbCase {
  const char* Name;
  std::uint8_t R, G, B;
  double Hsl[3], Hsv[3];
};

TEST(ColourForms, HslAndHsvOfNamedColours) {
  // CSS named colours, HSL and HSV worked out by hand
  // (HSL: S = (max − min) ÷ (max + min) below L 50 %; HSV: S = (max − min) ÷ max, V = max).
  const RgbCase cases[] = {
      {"red", 255, 0, 0, {0, 100, 50}, {0, 100, 100}},
      {"green", 0, 128, 0, {120, 100, 25.098}, {120, 100, 50.196}},
      {"white", 255, 255, 255, {0, 0, 100}, {0, 0, 100}},
      {"grey", 128, 128, 128, {0, 0, 50.196}, {0, 0, 50.196}},
      {"orange", 255, 165, 0, {38.824, 100, 50}, {38.824, 100, 100}},
      {"steelblue", 70, 130, 180, {207.273, 44.0, 49.020}, {207.273, 61.111, 70.588}},
      {"violet", 238, 130, 238, {300, 76.056, 72.157}, {300, 45.378, 93.333}},
      {"deeppink (hue below 360 from a negative step)", 255, 20, 147, {327.574, 100, 53.922}, {327.574, 92.157, 100}},
  };
  // Worked example for steelblue: max 180, min 70. L = 250 / 2 / 255 = 49.02 % and S = 110 / 250 =
  // 44 %. For HSV, S = 110 / 180 = 61.11 %. Blue is the maximum, so H = 60 × (4 + (70 − 130) /
  // 110) = 207.27. For deeppink, 60 × (20 − 147) / 235 = −32.43, which gains 360 to give 327.57.
  for (const RgbCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const THsl hsl = HslFromRgb(c.R, c.G, c.B);
    const THsv hsv = HsvFromRgb(c.R, c.G, c.B);
    EXPECT_NEAR(hsl.H, c.Hsl[0], 0.01);
    EXPECT_NEAR(hsl.S, c.Hsl[1], 0.01);
    EXPECT_NEAR(hsl.L, c.Hsl[2], 0.01);
    EXPECT_NEAR(hsv.H, c.Hsv[0], 0.01);
    EXPECT_NEAR(hsv.S, c.Hsv[1], 0.01);
    EXPECT_NEAR(hsv.V, c.Hsv[2], 0.01);
  }
}

TEST(ColourForms, LabOfSrgbThroughTheColourEngine) {
  // sRGB colours in D50 L*a*b* as CSS Color 4 publishes them (Bradford
  // adaptation, as ICC profiles do). LittleCMS's sRGB profile stores its
  // matrix in 16-bit fixed point, hence the tolerance.
  const struct {
    const char* Name;
    std::uint8_t R, G, B;
    TLab Lab;
  } cases[] = {
      {"white", 255, 255, 255, {100, 0, 0}},
      {"black", 0, 0, 0, {0, 0, 0}},
      {"middle grey", 128, 128, 128, {53.585, 0, 0}},
      {"red", 255, 0, 0, {54.29, 80.80, 69.89}},
      {"lime", 0, 255, 0, {87.82, -79.27, 80.99}},
      {"blue", 0, 0, 255, {29.57, 68.29, -112.03}},
  };
  TIOParamsVals params;  // no profile: the colour is taken as sRGB
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The result is optional. It must hold a value even without a profile, and the tolerances
    // allow for the fixed-point matrix.
    const auto lab = LabOfBufferColour(&params, c.R, c.G, c.B);
    ASSERT_TRUE(lab.has_value());
    EXPECT_NEAR(lab->L, c.Lab.L, 0.1);
    EXPECT_NEAR(lab->A, c.Lab.A, 0.3);
    EXPECT_NEAR(lab->B, c.Lab.B, 0.3);
  }
}

TEST(ColourForms, LabThroughTheFilesProfile) {
  // An Adobe RGB (1998) compatible profile: its red is a more saturated
  // colour than sRGB's. Expected: LittleCMS called directly with the same
  // profile and its D50 L*a*b* space.
  const std::vector<std::uint8_t> icc = test::FixtureBytes("image", "compatibleWithAdobeRGB1998.icc");
  ASSERT_FALSE(icc.empty());
  // The library is opened on first use: its calls that take a context.
  cmsContext context = cmsCreateContext(nullptr, nullptr);
  ASSERT_NE(context, nullptr);
  cmsHPROFILE adobe = cmsOpenProfileFromMemTHR(context, icc.data(), cmsUInt32Number(icc.size()));
  cmsHPROFILE lab = cmsCreateLab4ProfileTHR(context, nullptr);
  // The reference transform uses the same profile and a D50 Lab v4 space, with optimisation and
  // caching off. That keeps it at full precision, which is why a 1e-9 tolerance is used.
  // TYPE_RGB_DBL takes channels from 0 to 1, hence the division by 255 below.
  cmsHTRANSFORM direct = cmsCreateTransformTHR(context, adobe, TYPE_RGB_DBL, lab, TYPE_Lab_DBL,
                                               INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
  ASSERT_NE(direct, nullptr);
  TIOParamsVals params;
  params.InputProfile().LoadFromBuffer(icc.data(), icc.size());
  const std::uint8_t colours[][3] = {{255, 0, 0}, {0, 255, 0}, {20, 120, 220}, {255, 255, 255}};
  for (const auto& c : colours) {
    const double in[3] = {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0};
    double want[3] = {};
    cmsDoTransform(direct, in, want, 1);
    const auto got = LabOfBufferColour(&params, c[0], c[1], c[2]);
    ASSERT_TRUE(got.has_value());
    EXPECT_NEAR(got->L, want[0], 1e-9);
    EXPECT_NEAR(got->A, want[1], 1e-9);
    EXPECT_NEAR(got->B, want[2], 1e-9);
  }
  // The transform and profiles are freed before the context they were created in.
  cmsDeleteTransform(direct);
  cmsCloseProfile(lab);
  cmsCloseProfile(adobe);
  cmsDeleteContext(context);
  // Not sRGB's red.
  TIOParamsVals plain;
  // Red through the Adobe-compatible profile must lie more than 5 ΔE76 away from the sRGB red.
  EXPECT_GT(DeltaE76(*LabOfBufferColour(&params, 255, 0, 0), *LabOfBufferColour(&plain, 255, 0, 0)), 5.0);
  // A profile LittleCMS rejected is ignored: the colour is measured as sRGB.
  TIOParamsVals rejected;
  std::vector<std::uint8_t> broken = icc;
  // Four bytes of a copy of the profile are overwritten. The measurement must then equal the plain
  // sRGB result within 1e-9.
  broken[128] = 0x7F, broken[129] = 0xFF, broken[130] = 0xFF, broken[131] = 0xFF;
  rejected.InputProfile().LoadFromBuffer(broken.data(), broken.size());
  rejected.InputProfile().Note = "colour profile ignored";
  const auto fallback = LabOfBufferColour(&rejected, 255, 0, 0);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_NEAR(DeltaE76(*fallback, *LabOfBufferColour(&plain, 255, 0, 0)), 0.0, 1e-9);
}

TEST(ColourForms, LabAndLchFromTristimulus) {
  // D50 white is L* 100; Y = 0.18 is L* 49.496 (116 × 0.18^⅓ − 16); below
  // the curve's knee L* = 903.3 Y.
  const TLab white = LabFromXyzD50(0.9642, 1.0, 0.8249);
  EXPECT_NEAR(white.L, 100, 1e-9);
  EXPECT_NEAR(white.A, 0, 1e-9);
  EXPECT_NEAR(white.B, 0, 1e-9);
  // 0.18^(1/3) = 0.56462, so 116 × 0.56462 − 16 = 49.496. Y = 0.005 lies below the knee, so the
  // linear part gives 903.3 × 0.005 = 4.5165.
  EXPECT_NEAR(LabFromXyzD50(0.9642 * 0.18, 0.18, 0.8249 * 0.18).L, 49.4961, 1e-4);
  EXPECT_NEAR(LabFromXyzD50(0.9642 * 0.005, 0.005, 0.8249 * 0.005).L, 4.5165, 1e-4);
  // LCh: chroma is the distance from grey, hue the angle, 0 … 360.
  const TLch lch = LchFromLab({54.29, 80.80, 69.89});
  EXPECT_NEAR(lch.C, 106.83, 0.01);
  EXPECT_NEAR(lch.H, 40.86, 0.01);
  EXPECT_NEAR(LchFromLab({50, 0, -10}).H, 270, 1e-9);
  EXPECT_NEAR(LchFromLab({50, 0, 0}).H, 0, 1e-9);
}

TEST(ColourForms, OkLabTestVectors) {
  // The published XYZ (D65) → OKLab pairs, given to three decimals.
  const struct {
    double Xyz[3];
    TOkLab Lab;
  } cases[] = {
      {{0.950, 1.000, 1.089}, {1.000, 0.000, 0.000}},
      {{1.000, 0.000, 0.000}, {0.450, 1.236, -0.019}},
      {{0.000, 1.000, 0.000}, {0.922, -0.671, 0.263}},
      {{0.000, 0.000, 1.000}, {0.153, -1.415, -0.449}},
  };
  for (const auto& c : cases) {
    const TOkLab lab = OkLabFromXyzD65(c.Xyz[0], c.Xyz[1], c.Xyz[2]);
    EXPECT_NEAR(lab.L, c.Lab.L, 0.001);
    EXPECT_NEAR(lab.A, c.Lab.A, 0.001);
    EXPECT_NEAR(lab.B, c.Lab.B, 0.001);
  }
  // sRGB red and white as CSS Color 4 gives them.
  const TOkLab red = OkLabFromSrgb(255, 0, 0);
  EXPECT_NEAR(red.L, 0.62796, 1e-4);
  EXPECT_NEAR(red.A, 0.22486, 1e-4);
  EXPECT_NEAR(red.B, 0.12585, 1e-4);
  const TOkLch redLch = OkLchFromOkLab(red);
  EXPECT_NEAR(redLch.C, 0.25768, 1e-4);
  EXPECT_NEAR(redLch.H, 29.2339, 0.01);
  const TOkLch white = OkLchFromOkLab(OkLabFromSrgb(255, 255, 255));
  EXPECT_NEAR(white.L, 1.0, 1e-4);
  EXPECT_NEAR(white.C, 0.0, 1e-4);
  // An achromatic colour must report a hue of exactly 0, not a rounding residue.
  EXPECT_EQ(white.H, 0.0);
}

TEST(ColourForms, CssAndPlainTexts) {
  TIOParamsVals params;
  // The two empty options mean there is no colour-managed value and no stored ink. Hsv has no CSS
  // form, so CssText gives an empty string, while PlainText still prints it. The Lab text is only
  // checked up to the start of its lightness.
  const TColourForms red = DescribeColour(&params, 255, 0, 0, std::nullopt, std::nullopt);
  EXPECT_EQ(CssText(red, TColourSpace::Rgb), "rgb(255 0 0)");
  EXPECT_EQ(CssText(red, TColourSpace::Hsl), "hsl(0 100% 50%)");
  EXPECT_EQ(CssText(red, TColourSpace::OkLch), "oklch(62.8% 0.2577 29.23)");
  EXPECT_EQ(CssText(red, TColourSpace::OkLab), "oklab(62.8% 0.2249 0.1258)");
  EXPECT_EQ(CssText(red, TColourSpace::Lab).rfind("lab(54.", 0), 0u);
  EXPECT_EQ(CssText(red, TColourSpace::Hsv), "");
  EXPECT_EQ(PlainText(red, TColourSpace::Hsv), "0, 100, 100");
  EXPECT_EQ(PlainText(red, TColourSpace::Hsl), "0, 100, 50");
  // CMYK only for a picture that stores ink.
  EXPECT_EQ(PlainText(red, TColourSpace::Cmyk), "");
  // The ink is given on a 0–255 scale and printed as percent: 255 → 100 and 51 → 20.
  const TColourForms ink = DescribeColour(&params, 0, 174, 239, std::nullopt, std::array<double, 4>{255, 0, 51, 0});
  EXPECT_EQ(PlainText(ink, TColourSpace::Cmyk), "100, 0, 20, 0");
  EXPECT_EQ(ReadoutText(ink, TColourSpace::Cmyk), "C 100\nM 0\nY 20\nK 0");
  // A colour-managed value replaces the stored one in every sRGB-based form.
  const TColourForms managed = DescribeColour(&params, 10, 20, 30, std::array<std::uint8_t, 3>{255, 0, 0}, std::nullopt);
  EXPECT_EQ(CssText(managed, TColourSpace::Rgb), "rgb(255 0 0)");
}

TEST(ColourDifference, Ciede2000ReferencePairs) {
  // Sharma, Wu and Dalal's 34 test pairs with their published ΔE00.
  const struct {
    TLab A, B;
    double DeltaE;
  } pairs[] = {
      {{50.0000, 2.6772, -79.7751}, {50.0000, 0.0000, -82.7485}, 2.0425},
      {{50.0000, 3.1571, -77.2803}, {50.0000, 0.0000, -82.7485}, 2.8615},
      {{50.0000, 2.8361, -74.0200}, {50.0000, 0.0000, -82.7485}, 3.4412},
      {{50.0000, -1.3802, -84.2814}, {50.0000, 0.0000, -82.7485}, 1.0000},
      {{50.0000, -1.1848, -84.8006}, {50.0000, 0.0000, -82.7485}, 1.0000},
      {{50.0000, -0.9009, -85.5211}, {50.0000, 0.0000, -82.7485}, 1.0000},
      {{50.0000, 0.0000, 0.0000}, {50.0000, -1.0000, 2.0000}, 2.3669},
      {{50.0000, -1.0000, 2.0000}, {50.0000, 0.0000, 0.0000}, 2.3669},
      {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0009}, 7.1792},
      {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0010}, 7.1792},
      {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0011}, 7.2195},
      {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0012}, 7.2195},
      {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0009, -2.4900}, 4.8045},
      {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0010, -2.4900}, 4.8045},
      {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0011, -2.4900}, 4.7461},
      {{50.0000, 2.5000, 0.0000}, {50.0000, 0.0000, -2.5000}, 4.3065},
      {{50.0000, 2.5000, 0.0000}, {73.0000, 25.0000, -18.0000}, 27.1492},
      {{50.0000, 2.5000, 0.0000}, {61.0000, -5.0000, 29.0000}, 22.8977},
      {{50.0000, 2.5000, 0.0000}, {56.0000, -27.0000, -3.0000}, 31.9030},
      {{50.0000, 2.5000, 0.0000}, {58.0000, 24.0000, 15.0000}, 19.4535},
      {{50.0000, 2.5000, 0.0000}, {50.0000, 3.1736, 0.5854}, 1.0000},
      {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2972, 0.0000}, 1.0000},
      {{50.0000, 2.5000, 0.0000}, {50.0000, 1.8634, 0.5757}, 1.0000},
      {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2592, 0.3350}, 1.0000},
      {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
      {{63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.2630},
      {{61.2901, 3.7196, -5.3901}, {61.4292, 2.2480, -4.9620}, 1.8731},
      {{35.0831, -44.1164, 3.7933}, {35.0232, -40.0716, 1.5901}, 1.8645},
      {{22.7233, 20.0904, -46.6940}, {23.0331, 14.9730, -42.5619}, 2.0373},
      {{36.4612, 47.8580, 18.3852}, {36.2715, 50.5065, 21.2231}, 1.4146},
      {{90.8027, -2.0831, 1.4410}, {91.1528, -1.6435, 0.0447}, 1.4441},
      {{90.9257, -0.5406, -0.9208}, {88.6381, -0.8985, -0.7239}, 1.5381},
      {{6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
      {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
  };
  int row = 0;
  for (const auto& p : pairs) {
    // The trace shows the 1-based pair number, so a failure can be matched to its row in the
    // table.
    SCOPED_TRACE(++row);
    EXPECT_NEAR(DeltaE2000(p.A, p.B), p.DeltaE, 5e-5);
    // The formula is symmetric.
    EXPECT_NEAR(DeltaE2000(p.B, p.A), p.DeltaE, 5e-5);
  }
}

TEST(ColourDifference, Cie76IsTheDistance) {
  // This is the 3-4-5 triangle: ΔL 3 and Δa 4 give a distance of exactly 5.
  EXPECT_DOUBLE_EQ(DeltaE76({50, 0, 0}, {53, 4, 0}), 5.0);
  EXPECT_DOUBLE_EQ(DeltaE76({20, -3, 7}, {20, -3, 7}), 0.0);
  EXPECT_DOUBLE_EQ(DeltaE76({0, 0, 0}, {100, 0, 0}), 100.0);
}

TEST(Contrast, WcagRatiosAndVerdicts) {
  // Black on white is the largest ratio; the greys are the usual examples
  // round the AA line for normal text.
  const struct {
    const char* Name;
    std::uint8_t Fg[3], Bg[3];
    double Ratio;
    TContrastVerdict Verdict;
  } cases[] = {
      {"black on white", {0, 0, 0}, {255, 255, 255}, 21.0, {true, true, true, true}},
      {"white on black", {255, 255, 255}, {0, 0, 0}, 21.0, {true, true, true, true}},
      {"#777777 on white", {0x77, 0x77, 0x77}, {255, 255, 255}, 4.478, {false, true, false, false}},
      {"#767676 on white", {0x76, 0x76, 0x76}, {255, 255, 255}, 4.542, {true, true, false, true}},
      {"#595959 on white", {0x59, 0x59, 0x59}, {255, 255, 255}, 7.004, {true, true, true, true}},
      {"red on white", {255, 0, 0}, {255, 255, 255}, 3.998, {false, true, false, false}},
      {"blue on white", {0, 0, 255}, {255, 255, 255}, 8.592, {true, true, true, true}},
      {"grey on grey", {128, 128, 128}, {128, 128, 128}, 1.0, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The ratio is (lighter + 0.05) / (darker + 0.05), so the order of the two colours does not
    // matter. For example, black on white gives 1.05 / 0.05 = 21.
    const double ratio = ContrastRatio(RelativeLuminance(c.Fg[0], c.Fg[1], c.Fg[2]),
                                       RelativeLuminance(c.Bg[0], c.Bg[1], c.Bg[2]));
    EXPECT_NEAR(ratio, c.Ratio, 0.001);
    // The verdicts follow the WCAG thresholds: 4.5 for AA normal, 3 for AA large, 7 for AAA normal
    // and 4.5 for AAA large. So 4.478 passes only AA large, while 4.542 also passes AA normal and
    // AAA large.
    const TContrastVerdict v = JudgeContrast(ratio);
    EXPECT_EQ(v.AaNormal, c.Verdict.AaNormal);
    EXPECT_EQ(v.AaLarge, c.Verdict.AaLarge);
    EXPECT_EQ(v.AaaNormal, c.Verdict.AaaNormal);
    EXPECT_EQ(v.AaaLarge, c.Verdict.AaaLarge);
  }
}

}  // namespace
}  // namespace tintavo::image
