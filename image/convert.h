#pragma once

#include <cstdint>

#include "image/pixel_format.h"

namespace tintavo::image {

class TIOParamsVals;

// Source layouts of the row colour converter; every kind writes ie24RGB
// (blue, green, red) pixels.
enum TIEConvertKind : int {
  kConvertRGB = 0,        // 3 bytes red, green, blue
  kConvertBGR = 1,        // 3 bytes blue, green, red (copied)
  kConvertCMYKInv = 2,    // 4 bytes of inverted ink (255 − C, …)
  kConvertCIELab = 4,     // 3 bytes L (0…255 for 0…100), a, b signed
  kConvertGray8 = 5,      // 1 byte gray
  kConvertRGB48LE = 6,    // 3 little-endian words red, green, blue
  kConvertRGB48BE = 7,    // 3 big-endian words red, green, blue
  kConvertYCbCr = 8,      // 3 bytes Y, Cb, Cr
};

using TConvertRowProc = void (*)(int kind, const std::uint8_t* source, std::uint8_t* target, int count,
                                 TIOParamsVals* params);

// Converts `count` pixels of the given kind into ie24RGB through the
// pack-wide hook (DefaultConvertRow unless replaced).
void ConvertRow(int kind, const std::uint8_t* source, std::uint8_t* target, int count,
                TIOParamsVals* params = nullptr);
void DefaultConvertRow(int kind, const std::uint8_t* source, std::uint8_t* target, int count,
                       TIOParamsVals* params);
TConvertRowProc ConvertRowHook();
void SetConvertRowHook(TConvertRowProc hook);

// Gray bytes → blue, green, red for `count` pixels. The gray bytes may lie
// in the last `count` bytes of the output row itself.
void GrayToBgr(const std::uint8_t* gray, std::uint8_t* bgr, int count);

// Red, green, blue → blue, green, red for `count` pixels; `rgb` and `bgr`
// may be the same row.
void RgbToBgr(const std::uint8_t* rgb, std::uint8_t* bgr, int count);

// CMYK (inverted ink bytes) ↔ blue, green, red for `count` pixels. With the
// pack-wide colour-management switch on they go through the embedded CMYK
// profile (or an installed replacement of the CMYK → colour direction);
// switched off, or when the transforms cannot be built, the plain formulas
// apply.
using TCmykToBgrProc = void (*)(const std::uint8_t* cmyk, std::uint8_t* bgr, int count);
void SetCmykTransform(TCmykToBgrProc toBgr);
void CmykInvToBgr(const std::uint8_t* cmyk, std::uint8_t* bgr, int count);
void BgrToCmykInv(const std::uint8_t* bgr, std::uint8_t* cmyk, int count);
// The plain formulas: red = C′ × K′ div 255 …, and their inverse.
void PlainCmykInvToBgr(const std::uint8_t* cmyk, std::uint8_t* bgr, int count);
void PlainBgrToCmykInv(const std::uint8_t* bgr, std::uint8_t* cmyk, int count);

// CIE L*a*b* (D65) ↔ sRGB bytes.
TRGB LabToRGB(std::uint8_t l, std::int8_t a, std::int8_t b);
void RGBToLab(TRGB rgb, std::uint8_t& l, std::int8_t& a, std::int8_t& b);

// YCbCr (full range) → blue, green, red.
TRGB YCbCrToRGB(int y, int cb, int cr);

}  // namespace tintavo::image
