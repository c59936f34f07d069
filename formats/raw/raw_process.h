#pragma once

// The camera raw pipeline after unpacking: black subtraction and white
// balance, bilinear demosaicing, conversion to RGB with a luminance per
// pixel, the automatic white point, the luminance-driven output curve, the
// upright turn of diagonal (SuperCCD) layouts and the histogram match to the
// embedded preview. Kept apart from the library calls so that each stage can
// be checked on pictures a test writes.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image/bitmap.h"

namespace tintavo::formats::raw_detail {

// What identification tells the pipeline about the camera.
struct TRawCamera {
  std::string Make;
  // Colour filter pattern: the colour of (row, col) is the 2-bit group
  // ((row × 2) mod 16) + (col mod 2) of the word; 0 without a filter array.
  std::uint32_t Filters = 0;
  int Colors = 3;
  // Black level per colour, and the largest raw value.
  std::array<int, 4> Black{};
  int Maximum = 0xFFFF;
  std::array<double, 4> PreMul{1, 1, 1, 1};
  // Colour coefficients (RGB from the camera's colours) for cameras whose
  // colours are not red, green, blue.
  bool UseCoeff = false;
  double Coeff[3][4] = {};
  // Cyan, magenta, yellow filters.
  bool Cmy = false;
  // The multipliers the camera recorded for the shot (weakest colour at 1),
  // when it recorded them.
  bool HasAsShot = false;
  std::array<double, 4> AsShot{1, 1, 1, 1};
  // The camera's white balance: an 8 × 8 sample of a white area, or red and
  // blue factors (−1 when the camera recorded none).
  std::uint16_t White[8][8] = {};
  double CameraRed = -1;
  double CameraBlue = -1;
  // Buffer rows per picture row (2 for pixels twice as wide as high).
  int RowRepeat = 1;
  // Fujifilm SuperCCD: the picture lies on its side as a diamond.
  bool Diagonal = false;
};

inline int FilterColor(std::uint32_t filters, int row, int col) {
  return static_cast<int>(filters >> ((((row << 1) & 14) | (col & 1)) << 1) & 3);
}

// The unpacked picture: four 16-bit values per pixel, row by row.
struct TRawImage {
  int Width = 0;
  int Height = 0;
  std::uint16_t (*Pixels)[4] = nullptr;
  std::uint16_t* At(int row, int col) { return Pixels[static_cast<std::size_t>(row) * Width + col]; }
};

struct TRawWhiteBalance {
  bool Auto = false;
  bool Camera = false;
  // Neither of the above: the as-shot multipliers where the camera recorded
  // them, else the daylight pre-multipliers.
  bool AsShot = false;
  double RedScale = 1.0;
  double BlueScale = 1.0;
};

// The multipliers the white balance settings choose.
std::array<double, 4> WhiteBalanceMultipliers(TRawImage& image, const TRawCamera& camera, const TRawWhiteBalance& wb);
// Every non-zero value becomes (value − black) × multiplier, within 0 … maximum − black.
void ScaleColors(TRawImage& image, const TRawCamera& camera, const std::array<double, 4>& multipliers);
// Fills the colours each pixel lacks from its eight neighbours (orthogonal
// weight 2, diagonal 1), leaving the one-pixel border alone.
void BilinearDemosaic(TRawImage& image, std::uint32_t filters);

using TRawHistogram = std::vector<std::uint32_t>;  // 8192 bins of luminance ÷ 8
constexpr int kHistogramBins = 8192;
// RGB in the first three values and luminance in the fourth, over the
// picture less `border` pixels on each side; counts the luminance.
void ConvertToRgb(TRawImage& image, const TRawCamera& camera, int border, TRawHistogram& histogram);
// The white point: the luminance above which `share` of the pixels lie.
int WhitePoint(const TRawHistogram& histogram, std::int64_t pixels, double share);

struct TRawCurve {
  double Gamma = 0.6;
  double Bright = 1.0;
  int White = 1;
  bool Deep = false;  // 16-bit output
};
// The output curve's factor per luminance.
std::vector<double> CurveFactors(const TRawCurve& curve);
// Writes the picture less its border into `bitmap` (already sized
// (width − 2B) × ((height − 2B) × rowRepeat), ie24RGB or ieRGB48).
void WriteOutput(TRawImage& image, int border, int rowRepeat, const std::vector<double>& factors,
                 image::TIEBitmap& bitmap);

// Turns a diamond lying in `bitmap` upright; gaps between the diamond's
// pixels get the average of their four neighbours. False (buffer untouched)
// when the first row shows no diamond.
bool TurnUpright(image::TIEBitmap& bitmap);

// The EXIF orientation (1 … 8) that LibRaw's `flip` (bit 0 mirror left to
// right, bit 1 mirror top to bottom, bit 2 swap the axes) stands for.
int OrientationOfFlip(int flip);

// Remaps each channel of `bitmap` (ie24RGB) so that its histogram follows
// that of `reference` (ie24RGB).
void MatchHistogram(image::TIEBitmap& bitmap, image::TIEBitmap& reference);

}  // namespace tintavo::formats::raw_detail
