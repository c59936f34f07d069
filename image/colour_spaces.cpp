/*
 * Turns an 8-bit colour into the forms a picker shows. HSL and HSV come straight from the
 * channels, and OKLab and OKLCH from the sRGB values. L*a*b* and LCh come through a LittleCMS
 * transform that is built from the picture's embedded profile, or from sRGB, and cached by profile
 * bytes. DescribeColour gathers every form into one TColourForms, and PlainText, CssText and
 * ReadoutText format a chosen space from it, giving empty text or "-" when that form is absent.
 * The only shared state is the mutex-guarded cache of up to eight Lab transforms.
 */
#include "image/colour_spaces.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include "image/lcms_context.h"

namespace tintavo::image {
namespace {

constexpr double kDegrees = 180.0 / std::numbers::pi;

// ICC D50, the white every profile connects through.
constexpr double kD50X = 0.9642, kD50Y = 1.0, kD50Z = 0.8249;

// Returns degrees in 0 … 360. The 1e-3 limit is in L*a*b* units, where real chromas run into the
// tens.
double Hue(double a, double b) {
  double h = std::atan2(b, a) * kDegrees;
  if (h < 0) h += 360.0;
  // A grey has no hue; the colour engine's rounding leftovers (a few
  // hundred-thousandths) must not invent one.
  if (std::hypot(a, b) < 1e-3) h = 0;
  return h;
}

// At t = ε the cube root is 6/29, and (κε + 16) / 116 = (8 + 16) / 116 = 6/29 too, so the linear
// part joins the cube root without a step.
double LabF(double t) {
  constexpr double kEpsilon = 216.0 / 24389.0;
  constexpr double kKappa = 24389.0 / 27.0;
  return t > kEpsilon ? std::cbrt(t) : (kKappa * t + 16.0) / 116.0;
}

// Hue in degrees and the spread of the channels, shared by HSL and HSV.
struct THueParts {
  // Max and Min are channel values in 0 … 1; H is in degrees.
  double Max, Min, H;
};

THueParts HueParts(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) {
  const double r = r8 / 255.0, g = g8 / 255.0, b = b8 / 255.0;
  const double max = std::max({r, g, b}), min = std::min({r, g, b});
  const double d = max - min;
  double h = 0;
  if (d > 0) {
    // When two channels tie for the maximum, the test order r, g, b decides: yellow (255, 255, 0)
    // takes the red branch, (1 − 0) / 1 = 1, so 60°. The +6 keeps fmod positive: (255, 0, 128)
    // gives 60 · 5.498 ≈ 329.9.
    if (max == r)
      h = 60.0 * std::fmod((g - b) / d + 6.0, 6.0);
    else if (max == g)
      h = 60.0 * ((b - r) / d + 2.0);
    else
      h = 60.0 * ((r - g) / d + 4.0);
  }
  return {max, min, h};
}

// One profile's transform to L*a*b*: the context owns the transform's
// allocations, so it is declared first and dies last.
struct TLabTransform {
  TLcmsContext Context;
  TLcmsTransform Transform;
  bool Gray = false;
};

// A null pointer asks for the sRGB profile. On any failure the result keeps an empty Transform
// rather than being null, and the caller caches it like a success.
std::shared_ptr<const TLabTransform> BuildLab(const std::vector<std::uint8_t>* bytes) {
  auto result = std::make_shared<TLabTransform>();
  cmsContext context = result->Context.Get();
  if (context == nullptr) return result;
  TLcmsProfile input(bytes != nullptr
                         ? cmsOpenProfileFromMemTHR(context, bytes->data(), static_cast<cmsUInt32Number>(bytes->size()))
                         : cmsCreate_sRGBProfileTHR(context));
  if (!input) return result;
  const auto space = static_cast<std::uint32_t>(cmsGetColorSpace(input.get()));
  // Only RGB and gray profiles fit the three-byte buffer colours this file converts.
  if (space != cmsSigRgbData && space != cmsSigGrayData) return result;
  // A null white point makes the D50 L*a*b* space.
  TLcmsProfile lab(cmsCreateLab4ProfileTHR(context, nullptr));
  if (!lab) return result;
  result->Gray = space == cmsSigGrayData;
  result->Transform.reset(cmsCreateTransformTHR(context, input.get(), result->Gray ? TYPE_GRAY_DBL : TYPE_RGB_DBL,
                                                lab.get(), TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                                cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE));
  return result;
}

// Transforms kept by profile content (the sRGB one under an empty key); a
// picker session meets few profiles.
std::shared_ptr<const TLabTransform> LabTransformFor(const std::vector<std::uint8_t>* bytes) {
  constexpr std::size_t kCached = 8;
  static std::mutex mutex;
  static std::list<std::pair<std::vector<std::uint8_t>, std::shared_ptr<const TLabTransform>>> cache;
  const std::vector<std::uint8_t> key = bytes != nullptr ? *bytes : std::vector<std::uint8_t>{};
  {
    std::lock_guard lock(mutex);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->first == key) {
        cache.splice(cache.begin(), cache, it);
        return cache.front().second;
      }
    }
  }
  // Built outside the lock, so a slow profile does not hold up lookups on other threads.
  std::shared_ptr<const TLabTransform> built = BuildLab(bytes);
  std::lock_guard lock(mutex);
  cache.emplace_front(key, built);
  if (cache.size() > kCached) cache.pop_back();
  return built;
}

// Fixed-point text without trailing zeros: 54.29, 0.5, 100.
std::string Num(double v, int digits) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  std::string s = text;
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

}  // namespace

THsl HslFromRgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const THueParts p = HueParts(r, g, b);
  const double l = (p.Max + p.Min) / 2.0;
  const double d = p.Max - p.Min;
  // The d == 0 test avoids 0 / 0 for white, where l = 1 makes the denominator zero. Pure red gives
  // l = 0.5 and s = 1 / 1, so 100%.
  const double s = d == 0 ? 0.0 : d / (1.0 - std::abs(2.0 * l - 1.0));
  return {p.H, s * 100.0, l * 100.0};
}

THsv HsvFromRgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const THueParts p = HueParts(r, g, b);
  // Black has Max 0, so its saturation is set to 0 instead of dividing by zero.
  const double s = p.Max == 0 ? 0.0 : (p.Max - p.Min) / p.Max;
  return {p.H, s * 100.0, p.Max * 100.0};
}

// Takes a channel in 0 … 1: 0.5 gives (0.555 / 1.055)^2.4 ≈ 0.214.
double SrgbToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// Expects XYZ scaled so that white has Y = 1. The D50 white itself gives f = 1 on every axis, so
// L* = 100 and a* = b* = 0.
TLab LabFromXyzD50(double x, double y, double z) {
  const double fx = LabF(x / kD50X), fy = LabF(y / kD50Y), fz = LabF(z / kD50Z);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

TLch LchFromLab(const TLab& lab) { return {lab.L, std::hypot(lab.A, lab.B), Hue(lab.A, lab.B)}; }

namespace {
// Takes LMS cone responses and cube-roots them before the mix into L, a and b.
TOkLab OkLabFromLms(double l, double m, double s) {
  l = std::cbrt(l), m = std::cbrt(m), s = std::cbrt(s);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}
}  // namespace

TOkLab OkLabFromXyzD65(double x, double y, double z) {
  return OkLabFromLms(0.8189330101 * x + 0.3618667424 * y - 0.1288597137 * z,
                      0.0329845436 * x + 0.9293118715 * y + 0.0361456387 * z,
                      0.0482003018 * x + 0.2643662691 * y + 0.6338517070 * z);
}

TOkLab OkLabFromLinearSrgb(double r, double g, double b) {
  return OkLabFromLms(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b,
                      0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b,
                      0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
}

TOkLab OkLabFromSrgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return OkLabFromLinearSrgb(SrgbToLinear(r / 255.0), SrgbToLinear(g / 255.0), SrgbToLinear(b / 255.0));
}

TOkLch OkLchFromOkLab(const TOkLab& lab) {
  // OKLab's chroma is small: a grey's leftovers sit near 1e-8.
  const double c = std::hypot(lab.A, lab.B);
  // OKLab chromas are tenths at most, so this limit is much smaller than the one in Hue.
  return {lab.L, c, c < 1e-6 ? 0.0 : Hue(lab.A, lab.B)};
}

// Measures through the embedded profile only when it is present, is not sRGB, passes IsValid and
// has no Note; every other case uses sRGB.
std::optional<TLab> LabOfBufferColour(const TIOParamsVals* params, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const std::vector<std::uint8_t>* bytes = nullptr;
  if (params != nullptr) {
    const TIEICC* profile = params->InputProfileIfAny();
    // A profile LittleCMS rejected carries its reason in Note; the picture
    // is then shown as sRGB, and measured so too.
    if (profile != nullptr && !profile->IsSRGB() && profile->IsValid() && profile->Note.empty())
      bytes = &profile->Raw();
  }
  std::shared_ptr<const TLabTransform> t = LabTransformFor(bytes);
  // A profile whose transform could not be built falls back to sRGB. Nothing comes back only when
  // sRGB fails too or the pixel does not transform.
  if (!t->Transform && bytes != nullptr) t = LabTransformFor(nullptr);
  if (!t->Transform) return std::nullopt;
  double out[3] = {};
  if (!TransformPixel(t->Transform.get(), t->Gray, r, g, b, out)) return std::nullopt;
  return TLab{out[0], out[1], out[2]};
}

// When srgb is given, it feeds RGB, HSL, HSV and OKLab, while L*a*b* still converts the raw buffer
// channels through the picture's profile.
TColourForms DescribeColour(const TIOParamsVals* params, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                            std::optional<std::array<std::uint8_t, 3>> srgb,
                            std::optional<std::array<double, 4>> cmykInk) {
  TColourForms f;
  const std::array<std::uint8_t, 3> s = srgb.value_or(std::array<std::uint8_t, 3>{r, g, b});
  f.R = s[0], f.G = s[1], f.B = s[2];
  f.Hsl = HslFromRgb(f.R, f.G, f.B);
  f.Hsv = HsvFromRgb(f.R, f.G, f.B);
  f.Lab = LabOfBufferColour(params, r, g, b);
  // Lch is set only with Lab, so the formatters check f.Lab before reading Lch.
  if (f.Lab) f.Lch = LchFromLab(*f.Lab);
  f.OkLab = OkLabFromSrgb(f.R, f.G, f.B);
  f.OkLch = OkLchFromOkLab(f.OkLab);
  if (cmykInk) {
    std::array<double, 4> percent{};
    // Ink values 0 … 255 become percent: 255 gives 100 and 128 gives about 50.2.
    for (int i = 0; i < 4; ++i) percent[i] = (*cmykInk)[i] * 100.0 / 255.0;
    f.Cmyk = percent;
  }
  return f;
}

const char* ColourSpaceName(TColourSpace space) {
  switch (space) {
    case TColourSpace::Rgb: return "sRGB";
    case TColourSpace::Hsl: return "HSL";
    case TColourSpace::Hsv: return "HSV";
    case TColourSpace::Lab: return "L*a*b*";
    case TColourSpace::Lch: return "LCh";
    case TColourSpace::OkLab: return "OKLab";
    case TColourSpace::OkLch: return "OKLCH";
    case TColourSpace::Cmyk: return "CMYK";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::string PlainText(const TColourForms& f, TColourSpace space) {
  auto three = [](const std::string& a, const std::string& b, const std::string& c) { return a + ", " + b + ", " + c; };
  switch (space) {
    case TColourSpace::Rgb: return three(Num(f.R, 0), Num(f.G, 0), Num(f.B, 0));
    case TColourSpace::Hsl: return three(Num(f.Hsl.H, 1), Num(f.Hsl.S, 1), Num(f.Hsl.L, 1));
    case TColourSpace::Hsv: return three(Num(f.Hsv.H, 1), Num(f.Hsv.S, 1), Num(f.Hsv.V, 1));
    case TColourSpace::Lab:
      return f.Lab ? three(Num(f.Lab->L, 2), Num(f.Lab->A, 2), Num(f.Lab->B, 2)) : std::string();
    case TColourSpace::Lch: return f.Lab ? three(Num(f.Lch.L, 2), Num(f.Lch.C, 2), Num(f.Lch.H, 2)) : std::string();
    case TColourSpace::OkLab: return three(Num(f.OkLab.L, 4), Num(f.OkLab.A, 4), Num(f.OkLab.B, 4));
    case TColourSpace::OkLch: return three(Num(f.OkLch.L, 4), Num(f.OkLch.C, 4), Num(f.OkLch.H, 2));
    case TColourSpace::Cmyk:
      if (!f.Cmyk) return {};
      return three(Num((*f.Cmyk)[0], 1), Num((*f.Cmyk)[1], 1), Num((*f.Cmyk)[2], 1)) + ", " + Num((*f.Cmyk)[3], 1);
  }
  return {};
}

// HSV and CMYK have no form here and give empty text.
std::string CssText(const TColourForms& f, TColourSpace space) {
  switch (space) {
    case TColourSpace::Rgb: return "rgb(" + Num(f.R, 0) + " " + Num(f.G, 0) + " " + Num(f.B, 0) + ")";
    case TColourSpace::Hsl:
      return "hsl(" + Num(f.Hsl.H, 1) + " " + Num(f.Hsl.S, 1) + "% " + Num(f.Hsl.L, 1) + "%)";
    // CSS's lab() and lch() are D50, as ours.
    case TColourSpace::Lab:
      return f.Lab ? "lab(" + Num(f.Lab->L, 2) + "% " + Num(f.Lab->A, 2) + " " + Num(f.Lab->B, 2) + ")" : std::string();
    case TColourSpace::Lch:
      return f.Lab ? "lch(" + Num(f.Lch.L, 2) + "% " + Num(f.Lch.C, 2) + " " + Num(f.Lch.H, 2) + ")" : std::string();
    case TColourSpace::OkLab:
      // OKLab's lightness is written in percent, so 0.6279 becomes "62.79%".
      return "oklab(" + Num(f.OkLab.L * 100.0, 2) + "% " + Num(f.OkLab.A, 4) + " " + Num(f.OkLab.B, 4) + ")";
    case TColourSpace::OkLch:
      return "oklch(" + Num(f.OkLch.L * 100.0, 2) + "% " + Num(f.OkLch.C, 4) + " " + Num(f.OkLch.H, 2) + ")";
    case TColourSpace::Hsv:
    case TColourSpace::Cmyk:
      return {};
  }
  return {};
}

// Each component goes on its own "name value" line. A missing L*a*b* or CMYK form shows as "-",
// and Lch shows "-" too because it is filled only when Lab is.
std::string ReadoutText(const TColourForms& f, TColourSpace space) {
  auto lines = [](std::initializer_list<std::pair<const char*, std::string>> parts) {
    std::string out;
    for (const auto& [name, value] : parts) {
      if (!out.empty()) out += '\n';
      out += std::string(name) + " " + value;
    }
    return out;
  };
  switch (space) {
    case TColourSpace::Rgb: return lines({{"R", Num(f.R, 0)}, {"G", Num(f.G, 0)}, {"B", Num(f.B, 0)}});
    case TColourSpace::Hsl: return lines({{"H", Num(f.Hsl.H, 1)}, {"S", Num(f.Hsl.S, 1)}, {"L", Num(f.Hsl.L, 1)}});
    case TColourSpace::Hsv: return lines({{"H", Num(f.Hsv.H, 1)}, {"S", Num(f.Hsv.S, 1)}, {"V", Num(f.Hsv.V, 1)}});
    case TColourSpace::Lab:
      if (!f.Lab) return "-";
      return lines({{"L*", Num(f.Lab->L, 2)}, {"a*", Num(f.Lab->A, 2)}, {"b*", Num(f.Lab->B, 2)}});
    case TColourSpace::Lch:
      if (!f.Lab) return "-";
      return lines({{"L", Num(f.Lch.L, 2)}, {"C", Num(f.Lch.C, 2)}, {"h", Num(f.Lch.H, 2)}});
    case TColourSpace::OkLab:
      return lines({{"L", Num(f.OkLab.L, 4)}, {"a", Num(f.OkLab.A, 4)}, {"b", Num(f.OkLab.B, 4)}});
    case TColourSpace::OkLch:
      return lines({{"L", Num(f.OkLch.L, 4)}, {"C", Num(f.OkLch.C, 4)}, {"h", Num(f.OkLch.H, 2)}});
    case TColourSpace::Cmyk:
      if (!f.Cmyk) return "-";
      return lines({{"C", Num((*f.Cmyk)[0], 1)},
                    {"M", Num((*f.Cmyk)[1], 1)},
                    {"Y", Num((*f.Cmyk)[2], 1)},
                    {"K", Num((*f.Cmyk)[3], 1)}});
  }
  return {};
}

}  // namespace tintavo::image
