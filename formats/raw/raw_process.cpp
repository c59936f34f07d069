/*
 * Develops an unpacked sensor image with four samples per pixel into a bitmap, and adjusts
 * finished bitmaps. The development steps work on the TRawImage in place, in order.
 * WhiteBalanceMultipliers yields a gain per colour, ScaleColors subtracts black and applies those
 * gains, and BilinearDemosaic fills the colours each pixel lacks. ConvertToRgb turns the samples
 * into RGB, stores a luminance in the fourth sample and builds a histogram; WhitePoint and
 * CurveFactors turn that histogram into a gain per luminance. WriteOutput looks up those gains by
 * the fourth sample, so it needs ConvertToRgb to have run first.
 */
#include "formats/raw/raw_process.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tintavo::formats::raw_detail {
namespace {

// The largest 16-bit value, the ceiling that every developed sample is clipped to.
constexpr int kClipMax = 0xFFFF;
// The automatic white balance leaves out values this close to saturation.
constexpr int kAutoWbHeadroom = 100;

int ClampInt(std::int64_t v, int lo, int hi) { return static_cast<int>(std::clamp<std::int64_t>(v, lo, hi)); }

}  // namespace

// Starts from PreMul and replaces it through the first branch that applies: auto, camera (which
// falls back to auto when CameraRed is -1), or as-shot. The averaging branches give each colour
// dmax/average, so the brightest colour keeps 1: averages of 2000, 4000 and 1000 give 2, 1 and 4.
std::array<double, 4> WhiteBalanceMultipliers(TRawImage& image, const TRawCamera& camera,
                                              const TRawWhiteBalance& wb) {
  std::array<double, 4> mul = camera.PreMul;
  // Only the first Colors colours (1 to 4) get new multipliers; the rest keep PreMul.
  const int colors = std::clamp(camera.Colors, 1, 4);
  if (wb.Auto || (wb.Camera && camera.CameraRed == -1)) {
    double sum[4] = {};
    std::int64_t count[4] = {};
    const std::size_t n = static_cast<std::size_t>(image.Width) * static_cast<std::size_t>(image.Height);
    for (std::size_t i = 0; i < n; ++i) {
      for (int c = 0; c < 4; ++c) {
        const int v = image.Pixels[i][c];
        // Skips zeros, which ScaleColors also leaves alone, and values within the headroom of the
        // black-adjusted maximum.
        if (v == 0 || v > camera.Maximum - camera.Black[c] - kAutoWbHeadroom) continue;
        sum[c] += std::max(v - camera.Black[c], 0);
        ++count[c];
      }
    }
    double average[4] = {};
    double dmax = 0;
    for (int c = 0; c < colors; ++c) {
      average[c] = count[c] ? sum[c] / static_cast<double>(count[c]) : 0;
      dmax = std::max(dmax, average[c]);
    }
    // A colour with no usable value keeps its multiplier instead of an
    // infinite one.
    for (int c = 0; c < colors; ++c)
      if (average[c] > 0) mul[c] = dmax / average[c];
  } else if (wb.Camera) {
    // Averages the camera's 8 × 8 white sample by the filter colour of each cell; without a filter
    // pattern every cell counts as colour 0.
    double sum[4] = {};
    int cells[4] = {};
    for (int row = 0; row < 8; ++row)
      for (int col = 0; col < 8; ++col) {
        const int c = camera.Filters ? FilterColor(camera.Filters, row, col) : 0;
        const int v = camera.White[row][col] - camera.Black[c];
        if (v > 0) sum[c] += v;
        ++cells[c];
      }
    bool allPositive = true;
    double average[4] = {};
    double dmax = 0;
    for (int c = 0; c < colors; ++c) {
      average[c] = cells[c] ? sum[c] / cells[c] : 0;
      if (average[c] <= 0) allPositive = false;
      dmax = std::max(dmax, average[c]);
    }
    if (allPositive) {
      for (int c = 0; c < colors; ++c) mul[c] = dmax / average[c];
    } else if (camera.CameraRed != 0 && camera.CameraBlue != 0) {
      mul = {camera.CameraRed, 1, camera.CameraBlue, 1};
    }
  } else if (wb.AsShot && camera.HasAsShot) {
    mul = camera.AsShot;
  }
  // The user's red and blue scales apply only when no colour matrix is used.
  if (!camera.UseCoeff) {
    mul[0] *= wb.RedScale;
    mul[2] *= wb.BlueScale;
  }
  return mul;
}

void ScaleColors(TRawImage& image, const TRawCamera& camera, const std::array<double, 4>& multipliers) {
  int limit[4];
  // Each colour saturates at its own range above black, kept within 0..65535. Example: Maximum
  // 16383 and black 512 give 15871, and a value of 1000 with multiplier 2 becomes 976.
  for (int c = 0; c < 4; ++c) limit[c] = std::clamp(camera.Maximum - camera.Black[c], 0, kClipMax);
  const std::size_t n = static_cast<std::size_t>(image.Width) * static_cast<std::size_t>(image.Height);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t* px = image.Pixels[i];
    for (int c = 0; c < 4; ++c) {
      // Zero samples stay zero: they are neither shifted by black nor scaled.
      if (px[c] == 0) continue;
      const double v = (px[c] - camera.Black[c]) * multipliers[c];
      px[c] = static_cast<std::uint16_t>(v <= 0 ? 0 : v >= limit[c] ? limit[c] : static_cast<int>(v));
    }
  }
}

// For every pixel except the outer one-pixel frame, fills each colour the pixel lacks with the
// weighted mean of that colour among its eight neighbours. Edge neighbours weigh 2 and diagonal
// ones weigh 1. Images under 3 × 3, and images with no filter pattern, are left as they are.
void BilinearDemosaic(TRawImage& image, std::uint32_t filters) {
  if (filters == 0 || image.Width < 3 || image.Height < 3) return;
  struct Neighbour {
    std::ptrdiff_t Offset;
    int Weight;
    int Color;
  };
  struct Position {
    int Own = 0;
    Neighbour Near[8];
    int Weight[4] = {};
    // The colours the pixel lacks, each with the reciprocal of its total
    // weight: (sum × Reciprocal) >> 40 is the exact integer quotient for
    // every weighted sum of 16-bit values (below 2^21) and weights up to 12.
    int Missing = 0;
    int MissingColor[3] = {};
    std::uint64_t Reciprocal[3] = {};
  };
  // The pattern repeats every 8 rows and 2 columns: one neighbour table per
  // position.
  Position table[8][2];
  const std::ptrdiff_t stride = image.Width;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 2; ++c) {
      Position& p = table[r][c];
      // Shifting by one period (8 rows, 2 columns) keeps the colour the same while stopping a dy
      // or dx of -1 from making the row or column negative.
      p.Own = FilterColor(filters, r + 8, c + 2);
      int k = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (dy == 0 && dx == 0) continue;
          const int weight = (dy == 0 || dx == 0) ? 2 : 1;
          const int color = FilterColor(filters, r + 8 + dy, c + 2 + dx);
          p.Near[k++] = {dy * stride + dx, weight, color};
          p.Weight[color] += weight;
        }
      for (int color = 0; color < 4; ++color)
        if (color != p.Own && p.Weight[color] != 0 && p.Missing < 3) {
          p.MissingColor[p.Missing] = color;
          // Example: a weight of 4 gives 2^38 + 1, and a sum of 4000 then yields exactly 1000.
          p.Reciprocal[p.Missing++] = (std::uint64_t(1) << 40) / static_cast<std::uint64_t>(p.Weight[color]) + 1;
        }
    }
  for (int row = 1; row < image.Height - 1; ++row) {
    for (int col = 1; col < image.Width - 1; ++col) {
      // row & 7 and col & 1 pick the table entry that matches the pattern's period.
      const Position& p = table[row & 7][col & 1];
      std::uint16_t(*pix)[4] = image.Pixels + static_cast<std::ptrdiff_t>(row) * stride + col;
      std::uint32_t sum[4] = {};
      // Each neighbour is read only in its own colour, which this pass never writes. Filling in
      // place in raster order therefore never reads a value the pass has already changed.
      for (const Neighbour& n : p.Near) sum[n.Color] += pix[n.Offset][n.Color] * static_cast<std::uint32_t>(n.Weight);
      for (int k = 0; k < p.Missing; ++k) {
        const int c = p.MissingColor[k];
        (*pix)[c] = static_cast<std::uint16_t>((sum[c] * p.Reciprocal[k]) >> 40);
      }
    }
  }
}

// Converts each pixel inside the border to RGB through the first case that applies; with no matrix
// or CMY on three colours, the samples pass through unchanged. It then stores the luminance, half
// the length of the RGB vector capped at 65535, in the fourth sample and counts it in bin lum >>
// 3. Example: r = g = b = 40000 gives 34641, in bin 4330.
void ConvertToRgb(TRawImage& image, const TRawCamera& camera, int border, TRawHistogram& histogram) {
  histogram.assign(kHistogramBins, 0);
  const bool mixGreens = camera.Colors == 4 && !camera.UseCoeff;
  // Three colours through a matrix (the default development of every
  // Bayer camera): single precision keeps it as cheap as the rest of the
  // pass, and 16-bit values need no more.
  const bool threeByMatrix = camera.UseCoeff && camera.Colors == 3;
  float m[3][3];
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 3; ++c) m[i][c] = static_cast<float>(camera.Coeff[i][c]);
  for (int row = border; row < image.Height - border; ++row) {
    for (int col = border; col < image.Width - border; ++col) {
      std::uint16_t* px = image.At(row, col);
      if (threeByMatrix) {
        const float r = px[0], g = px[1], b = px[2];
        for (int i = 0; i < 3; ++i) {
          const float v = m[i][0] * r + m[i][1] * g + m[i][2] * b;
          px[i] = static_cast<std::uint16_t>(v <= 0.0f ? 0.0f : v >= float(kClipMax) ? float(kClipMax) : v);
        }
      } else if (mixGreens) {
        // Four-colour cameras without a matrix average their two greens; this has to happen before
        // the luminance overwrites the fourth sample.
        px[1] = static_cast<std::uint16_t>((px[1] + px[3]) >> 1);
      } else if (camera.UseCoeff) {
        double rgb[3] = {};
        for (int i = 0; i < 3; ++i)
          for (int c = 0; c < camera.Colors; ++c) rgb[i] += px[c] * camera.Coeff[i][c];
        for (int i = 0; i < 3; ++i) px[i] = static_cast<std::uint16_t>(std::clamp(rgb[i], 0.0, double(kClipMax)));
      } else if (camera.Cmy) {
        // Recombines the three complementary samples in pairs, each result clipped to 0..65535.
        const int c = px[0], m = px[1], y = px[2];
        px[0] = static_cast<std::uint16_t>(ClampInt(c + m - y, 0, kClipMax));
        px[1] = static_cast<std::uint16_t>(ClampInt(m + y - c, 0, kClipMax));
        px[2] = static_cast<std::uint16_t>(ClampInt(y + c - m, 0, kClipMax));
      }
      const double r = px[0], g = px[1], b = px[2];
      const int lum = std::min(static_cast<int>(std::sqrt(r * r + g * g + b * b) / 2), 0xFFFF);
      px[3] = static_cast<std::uint16_t>(lum);
      ++histogram[static_cast<std::size_t>(lum >> 3)];
    }
  }
}

// Walks the bins from the top, adding their counts until more than share × pixels lie above; bin 0
// is never added. The bin is scaled by 16, twice the bin width of 8, which puts white on the
// doubled-luminance scale that CurveFactors uses. Example: 1,000,000 pixels with share 0.01 stop
// once the total passes 10000, and stopping at bin 4000 gives 64000. A result of 0 becomes 1.
int WhitePoint(const TRawHistogram& histogram, std::int64_t pixels, double share) {
  const auto perc = static_cast<std::int64_t>(static_cast<double>(pixels) * share);
  std::int64_t total = 0;
  int bin = static_cast<int>(histogram.size()) - 1;
  for (; bin > 0; --bin) {
    total += histogram[static_cast<std::size_t>(bin)];
    if (total > perc) break;
  }
  const int white = std::max(bin, 0) * 16;
  return white == 0 ? 1 : white;
}

// For each stored luminance i, gives the gain mul × (2i / white)^(Gamma − 1), which WriteOutput
// multiplies every channel by; the 2i undoes the halving done in ConvertToRgb. Entry 0 is set to 0
// directly rather than computed.
std::vector<double> CurveFactors(const TRawCurve& curve) {
  std::vector<double> factors(0x10000);
  const double white = curve.White > 0 ? curve.White : 1;
  double mul = curve.Bright * 442 / white;
  // Deep output stretches the same curve from the 8-bit range to the 16-bit range.
  if (curve.Deep) mul *= 65535.0 / 255.0;
  factors[0] = 0;
  for (int i = 1; i < 0x10000; ++i) factors[static_cast<std::size_t>(i)] = mul * std::pow(2.0 * i / white, curve.Gamma - 1);
  return factors;
}

// Copies the image inside the border into the bitmap through the gain for each pixel's stored
// luminance, clipping to 255 or 65535. Developed row y goes to bitmap row y × rowRepeat and is
// copied into the next rowRepeat − 1 rows: with rowRepeat 2, row 3 fills rows 6 and 7. Rows beyond
// the bitmap's height are dropped, and the bitmap must be at least width pixels wide.
void WriteOutput(TRawImage& image, int border, int rowRepeat, const std::vector<double>& factors,
                 image::TIEBitmap& bitmap) {
  const bool deep = bitmap.PixelFormat() == image::ieRGB48;
  const int width = image.Width - 2 * border;
  const int rows = image.Height - 2 * border;
  if (width <= 0 || rows <= 0) return;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * (deep ? 6 : 3);
  for (int y = 0; y < rows; ++y) {
    const int first = y * rowRepeat;
    if (first >= bitmap.Height()) break;
    std::uint8_t* out = bitmap.Scanline(first);
    const std::uint16_t(*px)[4] = image.Pixels + static_cast<std::size_t>(y + border) * image.Width + border;
    if (deep) {
      auto* words = reinterpret_cast<std::uint16_t*>(out);
      for (int x = 0; x < width; ++x, ++px, words += 3) {
        const double f = factors[(*px)[3]];
        for (int c = 0; c < 3; ++c) {
          const double v = (*px)[c] * f;
          words[c] = static_cast<std::uint16_t>(v >= 65536 ? 65535 : static_cast<int>(v));
        }
      }
    } else {
      for (int x = 0; x < width; ++x, ++px, out += 3) {
        const double f = factors[(*px)[3]];
        for (int c = 0; c < 3; ++c) {
          const double v = (*px)[c] * f;
          // The 8-bit bitmap holds its bytes blue first, so channel c goes to byte 2 − c; 16-bit
          // words stay in red, green, blue order.
          out[2 - c] = static_cast<std::uint8_t>(v >= 256 ? 255 : static_cast<int>(v));
        }
      }
    }
    for (int k = 1; k < rowRepeat && first + k < bitmap.Height(); ++k)
      std::memcpy(bitmap.Scanline(first + k), bitmap.Scanline(first), rowBytes);
  }
}

// Turns a picture stored as a diamond with black corners into an upright one, taking the apex from
// the run of black pixels that leads the first row. It returns false and leaves the bitmap alone
// when that row has no such run or is entirely black, for other pixel formats, and for sizes under
// 3 × 3. Example: width 7 with apex 3 gives a 7 × 7 output.
bool TurnUpright(image::TIEBitmap& bitmap) {
  const image::TIEPixelKind format = bitmap.PixelFormat();
  if (format != image::ie24RGB && format != image::ieRGB48) return false;
  const int bpp = format == image::ieRGB48 ? 6 : 3;
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  if (width < 3 || height < 3) return false;
  const std::uint8_t* first = bitmap.Scanline(0);
  auto zero = [&](const std::uint8_t* px) {
    for (int i = 0; i < bpp; ++i)
      if (px[i] != 0) return false;
    return true;
  };
  int leading = 0;
  while (leading < width && zero(first + static_cast<std::size_t>(leading) * bpp)) ++leading;
  int trailing = 0;
  while (trailing < width - leading && zero(first + static_cast<std::size_t>(width - 1 - trailing) * bpp)) ++trailing;
  if (leading == 0 || leading + trailing >= width) return false;
  // The diamond's top corner sits at column `apex` of the first row. Along
  // the diamond's edges p = (col − apex) + row and q = row − (col − apex)
  // count the picture's rows and (reversed) columns; pixels sit where p + q
  // is even, the grid points between them are filled from their neighbours.
  const int apex = leading;
  const int qMax = 2 * apex;
  const int pMax = 2 * (width - 1 - apex);
  const int outWidth = qMax + 1;
  const int outHeight = pMax + 1;
  image::TIEBitmap upright;
  upright.SetLocation(image::ieInMemory);
  if (!upright.Allocate(outWidth, outHeight, format) || upright.Width() != outWidth) return false;
  // Maps (p, q) back to row (p + q) / 2 and column apex + (p − q) / 2. Points off the pixel
  // lattice, or outside the source, give null.
  auto source = [&](int p, int q) -> const std::uint8_t* {
    if (p < 0 || q < 0 || ((p + q) & 1) != 0) return nullptr;
    const int row = (p + q) / 2;
    const int col = apex + (p - q) / 2;
    if (row >= height || col < 0 || col >= width) return nullptr;
    return bitmap.Scanline(row) + static_cast<std::size_t>(col) * bpp;
  };
  const int samples = bpp / (format == image::ieRGB48 ? 2 : 1);
  for (int p = 0; p < outHeight; ++p) {
    std::uint8_t* out = upright.Scanline(p);
    std::memset(out, 0, static_cast<std::size_t>(outWidth) * bpp);
    for (int x = 0; x < outWidth; ++x) {
      // Output columns run through q in reverse, so the column for q = qMax comes first.
      const int q = qMax - x;
      std::uint8_t* dst = out + static_cast<std::size_t>(x) * bpp;
      if (const std::uint8_t* src = source(p, q)) {
        std::memcpy(dst, src, static_cast<std::size_t>(bpp));
        continue;
      }
      // A grid point takes the sum of whichever of its neighbours along p and q exist, divided by
      // 4.
      const std::uint8_t* near[4] = {source(p - 1, q), source(p + 1, q), source(p, q - 1), source(p, q + 1)};
      for (int s = 0; s < samples; ++s) {
        std::uint32_t sum = 0;
        for (const std::uint8_t* n : near) {
          if (n == nullptr) continue;
          if (format == image::ieRGB48) {
            std::uint16_t w;
            // memcpy reads the 16-bit word whatever its byte alignment.
            std::memcpy(&w, n + 2 * s, 2);
            sum += w;
          } else {
            sum += n[s];
          }
        }
        if (format == image::ieRGB48) {
          const auto w = static_cast<std::uint16_t>(sum / 4);
          std::memcpy(dst + 2 * s, &w, 2);
        } else {
          dst[s] = static_cast<std::uint8_t>(sum / 4);
        }
      }
    }
  }
  // The source bitmap is replaced only after the whole upright picture has been built.
  bitmap.Assign(upright);
  return true;
}

// Remaps each channel of an ie24RGB bitmap so that its cumulative histogram follows the
// reference's; other formats or an empty bitmap leave it unchanged. Each level's own cumulative
// share, scaled to 0..255 and rounded down, is matched to the reference level whose scaled share
// is nearest, taking the lowest level on ties. Example: a level reached by half of the pixels
// scales to 127 and then maps to the reference level nearest 127.
void MatchHistogram(image::TIEBitmap& bitmap, image::TIEBitmap& reference) {
  if (bitmap.PixelFormat() != image::ie24RGB || reference.PixelFormat() != image::ie24RGB) return;
  const std::int64_t pixels = std::int64_t(bitmap.Width()) * bitmap.Height();
  const std::int64_t refPixels = std::int64_t(reference.Width()) * reference.Height();
  if (pixels <= 0 || refPixels <= 0) return;
  for (int channel = 0; channel < 3; ++channel) {
    std::int64_t own[256] = {}, ref[256] = {};
    for (int y = 0; y < bitmap.Height(); ++y) {
      const std::uint8_t* row = bitmap.Scanline(y);
      for (int x = 0; x < bitmap.Width(); ++x) ++own[row[3 * x + channel]];
    }
    for (int y = 0; y < reference.Height(); ++y) {
      const std::uint8_t* row = reference.Scanline(y);
      for (int x = 0; x < reference.Width(); ++x) ++ref[row[3 * x + channel]];
    }
    double refLevel[256];
    std::int64_t cumulative = 0;
    for (int j = 0; j < 256; ++j) {
      cumulative += ref[j];
      refLevel[j] = static_cast<double>(cumulative) * 255.0 / static_cast<double>(refPixels);
    }
    std::uint8_t lut[256];
    cumulative = 0;
    for (int v = 0; v < 256; ++v) {
      cumulative += own[v];
      const std::int64_t equalised = cumulative * 255 / pixels;
      int best = 0;
      double bestDistance = std::numeric_limits<double>::infinity();
      for (int j = 0; j < 256; ++j) {
        const double d = std::fabs(refLevel[j] - static_cast<double>(equalised));
        if (d < bestDistance) {
          bestDistance = d;
          best = j;
        }
      }
      lut[v] = static_cast<std::uint8_t>(best);
    }
    for (int y = 0; y < bitmap.Height(); ++y) {
      std::uint8_t* row = bitmap.Scanline(y);
      for (int x = 0; x < bitmap.Width(); ++x) row[3 * x + channel] = lut[row[3 * x + channel]];
    }
  }
}

int OrientationOfFlip(int flip) {
  // LibRaw reads the camera's orientation tag into flip through the table
  // "50132467"[orientation & 7]; this is its inverse.
  static constexpr int kOrientation[8] = {1, 2, 4, 3, 5, 8, 6, 7};
  // Only the low three bits count: flip 5 gives 8, and flip 6 gives 6.
  return kOrientation[flip & 7];
}

}  // namespace tintavo::formats::raw_detail
