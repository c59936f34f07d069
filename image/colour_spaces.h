#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "image/params.h"

namespace tintavo::image {

// A colour in the forms the read-out offers beside the stored value and its
// sRGB value. Hues are in degrees 0 … 360; percentages 0 … 100.
struct THsl {
  double H = 0, S = 0, L = 0;
};
struct THsv {
  double H = 0, S = 0, V = 0;
};
// CIE L*a*b* and its polar form, relative to D50 (the ICC connection white).
struct TLab {
  double L = 0, A = 0, B = 0;
};
struct TLch {
  double L = 0, C = 0, H = 0;
};
// OKLab (L 0 … 1) and its polar form.
struct TOkLab {
  double L = 0, A = 0, B = 0;
};
struct TOkLch {
  double L = 0, C = 0, H = 0;
};

THsl HslFromRgb(std::uint8_t r, std::uint8_t g, std::uint8_t b);
THsv HsvFromRgb(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// The sRGB transfer curve undone: light on 0 … 1 from a coded value on 0 … 1.
double SrgbToLinear(double coded);
// L*a*b* of tristimulus values (Y of the white = 1) against D50.
TLab LabFromXyzD50(double x, double y, double z);
TLch LchFromLab(const TLab& lab);
// OKLab from tristimulus values relative to D65, and from linear sRGB light.
TOkLab OkLabFromXyzD65(double x, double y, double z);
TOkLab OkLabFromLinearSrgb(double r, double g, double b);
TOkLab OkLabFromSrgb(std::uint8_t r, std::uint8_t g, std::uint8_t b);
TOkLch OkLchFromOkLab(const TOkLab& lab);

// L*a*b* (D50) of a buffer colour, through LittleCMS from the record's
// colour profile, or from sRGB when it carries none (or one LittleCMS
// rejected). Nothing when no colour engine can be had, and for a colour a
// gray profile cannot hold (unequal channels).
std::optional<TLab> LabOfBufferColour(const TIOParamsVals* params, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Every form of one picked colour.
struct TColourForms {
  std::uint8_t R = 0, G = 0, B = 0;  // sRGB
  THsl Hsl;
  THsv Hsv;
  std::optional<TLab> Lab;
  TLch Lch;
  TOkLab OkLab;
  TOkLch OkLch;
  // CMYK ink in percent, for CMYK pictures.
  std::optional<std::array<double, 4>> Cmyk;
};

// `stored` is the buffer's colour; `srgb` the colour-managed value when the
// picture has a profile (else the stored colour itself); `cmykInk` the
// stored ink 0 … 255 of a CMYK picture.
TColourForms DescribeColour(const TIOParamsVals* params, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                            std::optional<std::array<std::uint8_t, 3>> srgb,
                            std::optional<std::array<double, 4>> cmykInk);

// The read-out's forms, in the selector's order.
enum class TColourSpace { Rgb, Hsl, Hsv, Lab, Lch, OkLab, OkLch, Cmyk };
inline constexpr TColourSpace kColourSpaces[] = {TColourSpace::Rgb,   TColourSpace::Hsl,   TColourSpace::Hsv,
                                                 TColourSpace::Lab,   TColourSpace::Lch,   TColourSpace::OkLab,
                                                 TColourSpace::OkLch, TColourSpace::Cmyk};
// "HSL", "OKLCH" … as the selector lists them.
const char* ColourSpaceName(TColourSpace space);
// The form as plain numbers ("0, 100, 50"), empty when the colour has no
// such form (L*a*b* without a colour engine, CMYK of an RGB picture).
std::string PlainText(const TColourForms& forms, TColourSpace space);
// The form as CSS: rgb(), hsl(), lab(), lch(), oklab(), oklch(); HSV and
// CMYK have no CSS notation and give "".
std::string CssText(const TColourForms& forms, TColourSpace space);
// One line per component for the read-out ("L* 54.29").
std::string ReadoutText(const TColourForms& forms, TColourSpace space);

}  // namespace tintavo::image
