/*
 * Reads one pixel of a bitmap kept in the file's own layout and reports its raw samples as numbers
 * plus a display text. A gray buffer with a DICOM rescale in the params is reported as its stored
 * and rescaled values. Otherwise the pixel format selects how many bytes to read and how to turn
 * them into numbers.
 */
#include "image/native_value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/dicom_values.h"

namespace tintavo::image {

namespace {

std::string Number(double v) {
  char text[32];
  // Up to 10 significant digits: 51400 gives "51400", 0.1 gives "0.1".
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

// Text is Kind, a space, then the values joined by the separator, as in "16-bit
// 51400,25700,12850".
TNativeValue Make(std::string kind, std::vector<double> values, const char* separator = ",") {
  TNativeValue out{std::move(kind), std::move(values), {}};
  out.Text = out.Kind;
  for (std::size_t i = 0; i < out.Values.size(); ++i) {
    out.Text.append(i == 0 ? " " : separator);
    out.Text.append(Number(out.Values[i]));
  }
  return out;
}

// Little-endian: the bytes 0x34, 0x12 give 0x1234.
unsigned Word(const std::uint8_t* p) { return p[0] | (p[1] << 8); }

}  // namespace

std::optional<TNativeValue> NativeValueAt(TIEBitmap& native, const TIOParamsVals& params, int x, int y) {
  if (x < 0 || y < 0 || x >= native.Width() || y >= native.Height()) return std::nullopt;
  const std::uint8_t* row = native.Scanline(y);
  // A bitmap that yields no row gives nothing.
  if (row == nullptr) return std::nullopt;
  const TIEPixelKind kind = native.PixelFormat();

  // DICOM: the stored value and what the rescale makes of it.
  const std::optional<TDicomRescale> rescale = DicomRescaleOf(params);
  if (rescale && (kind == ie16gray || kind == ie8g)) {
    double stored = kind == ie8g ? row[x] : Word(row + 2 * x);
    // With signed samples, 0xFFFF reads as −1 before the rescale.
    if (kind == ie16gray && rescale->SignedSamples) stored = static_cast<std::int16_t>(Word(row + 2 * x));
    const double rescaled = rescale->Apply(stored);
    TNativeValue out{"DICOM", {stored, rescaled}, {}};
    out.Text.append("stored ").append(Number(stored)).append(" rescaled ").append(Number(rescaled));
    return out;
  }

  switch (kind) {
    case ie8p:
      return Make("index", {double(row[x])});
    case ie8g:
      return Make("gray", {double(row[x])});
    case ie16gray:
      return Make("16-bit gray", {double(Word(row + 2 * x))});
    case ieRGB48: {
      const std::uint8_t* p = row + 6 * x;
      return Make("16-bit", {double(Word(p)), double(Word(p + 2)), double(Word(p + 4))});
    }
    case ieCMYK: {
      // Stored inverted: 255 is no ink.
      const std::uint8_t* p = row + 4 * x;
      // Turns stored bytes into ink amounts: a stored 0 is 255 ink.
      return Make("CMYK", {double(255 - p[0]), double(255 - p[1]), double(255 - p[2]), double(255 - p[3])});
    }
    case ie32f: {
      float f;
      std::memcpy(&f, row + 4 * x, 4);
      return Make("float", {double(f)});
    }
    case ieCIELab: {
      const std::uint8_t* p = row + 3 * x;
      // L is scaled from 0–255 to 0–100 with one decimal (128 gives 50.2). a and b are signed
      // bytes, so 0x80 is −128.
      return Make("Lab", {std::round(p[0] * 1000.0 / 255.0) / 10.0, double(static_cast<std::int8_t>(p[1])),
                          double(static_cast<std::int8_t>(p[2]))});
    }
    default:
      // Formats whose pixels are the 8-bit colour itself have no separate native value.
      return std::nullopt;
  }
}

}  // namespace tintavo::image
