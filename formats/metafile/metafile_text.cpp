// The canvas's text: strings in UTF-16 or in the code page of the font's
// character set, laid out and drawn with the selected font.
#include "formats/metafile/metafile_canvas.h"

#include <iconv.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "formats/metafile/metafile_canvas_detail.h"
#include "image/utf8.h"

namespace tintavo::formats::metafile_detail {
namespace {

// Maps a font's charset value to the iconv name of the encoding its bytes are read in; any value
// not listed, 0 among them, falls back to CP1252.
const char* CodePageOf(int charset) {
  switch (charset) {
    case 77: return "MACINTOSH";
    case 128: return "CP932";
    case 129: return "CP949";
    case 130: return "JOHAB";
    case 134: return "CP936";
    case 136: return "CP950";
    case 161: return "CP1253";
    case 162: return "CP1254";
    case 163: return "CP1258";
    case 177: return "CP1255";
    case 178: return "CP1256";
    case 186: return "CP1257";
    case 204: return "CP1251";
    case 222: return "CP874";
    case 238: return "CP1250";
    case 255: return "CP437";
    default: return "CP1252";
  }
}

}  // namespace

// Reads little-endian 16-bit units up to the first zero unit or the end, and ignores an odd
// trailing byte. A high surrogate followed by a low one combines and consumes both: D83D DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate followed by anything else
// becomes U+FFFD, and the unit after it is read again on its own. A lone low surrogate, or a high
// surrogate in the last unit, fails the first test, meets the second and also becomes U+FFFD.
std::string Utf16ToUtf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t u = bytes[2 * i] | (bytes[2 * i + 1] << 8);
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const std::uint32_t low = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        u = 0xFFFD;
      }
    } else if (u >= 0xD800 && u < 0xE000) {
      u = 0xFFFD;
    }
    image::AppendUtf8(out, u);
  }
  return out;
}

// Converts only the bytes before the first zero, through iconv from the charset's code page. When
// iconv cannot open that conversion, each byte value is appended as the code point with the same
// number. The buffer allows four output bytes for each input byte, plus eight.
std::string AnsiToUtf8(std::span<const std::uint8_t> bytes, int charset) {
  std::string out;
  std::size_t length = 0;
  while (length < bytes.size() && bytes[length] != 0) ++length;
  if (length == 0) return out;
  iconv_t cd = iconv_open("UTF-8", CodePageOf(charset));
  if (cd != reinterpret_cast<iconv_t>(-1)) {
    std::string buffer(length * 4 + 8, '\0');
    char* in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data()));
    std::size_t inLeft = length;
    char* outPtr = buffer.data();
    std::size_t outLeft = buffer.size();
    while (inLeft > 0) {
      // A result other than -1 means the input was all converted. After a failure the loop passes
      // over one input byte and writes '?', but only while at least four output bytes remain.
      if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1)) break;
      if (outLeft < 4) break;
      // A byte the code page has no character for shows as a replacement.
      ++in;
      --inLeft;
      *outPtr++ = '?';
      --outLeft;
    }
    iconv_close(cd);
    // The string keeps only what was written: the buffer size less the room left.
    buffer.resize(buffer.size() - outLeft);
    return buffer;
  }
  for (std::size_t i = 0; i < length; ++i) image::AppendUtf8(out, bytes[i]);
  return out;
}

// Builds a scaled font from the context's face, font matrix, transformation and options, and
// installs it only when its status is success. The local reference is released either way. The
// result tells Text whether drawing can go on.
bool TCanvas::UseScaledFont() {
  cairo_matrix_t fontMatrix;
  cairo_matrix_t ctm;
  cairo_get_font_matrix(cr_, &fontMatrix);
  cairo_get_matrix(cr_, &ctm);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_get_font_options(cr_, options);
  cairo_scaled_font_t* font = cairo_scaled_font_create(cairo_get_font_face(cr_), &fontMatrix, &ctm, options);
  cairo_font_options_destroy(options);
  const bool usable = cairo_scaled_font_status(font) == CAIRO_STATUS_SUCCESS;
  if (usable) cairo_set_scaled_font(cr_, font);
  cairo_scaled_font_destroy(font);
  return usable;
}

// Draws one string at logical (x, y), or at the current position when the text alignment has
// kTaUpdateCp. When rect is given, its two corners are mapped to the device and it is filled under
// kEtoOpaque and clipped to under kEtoClipped; this happens before the empty-string return, so an
// empty string can still paint the box. Save and restore keep the clip, translation, rotation and
// font out of later drawing.
void TCanvas::Text(double x, double y, const std::string& utf8, std::uint32_t options, const double* rect) {
  if (inPath_) return;
  const TLogFont& font = state_.Font;
  cairo_save(cr_);
  cairo_new_path(cr_);
  if (rect != nullptr) {
    const TPointD a = ToDevice(rect[0], rect[1]);
    const TPointD b = ToDevice(rect[2], rect[3]);
    const double x0 = std::min(a.X, b.X), y0 = std::min(a.Y, b.Y);
    const double w = std::fabs(b.X - a.X), h = std::fabs(b.Y - a.Y);
    if (options & kEtoOpaque) {
      cairo_rectangle(cr_, x0, y0, w, h);
      SetColor(cr_, state_.BkColor);
      cairo_fill(cr_);
    }
    if (options & kEtoClipped) {
      cairo_rectangle(cr_, x0, y0, w, h);
      cairo_clip(cr_);
    }
  }
  if (utf8.empty()) {
    cairo_restore(cr_);
    return;
  }
  const cairo_matrix_t m = FullMatrix();
  // Device length of one logical unit along y, the image of (0, 1): a matrix that scales y by -2
  // gives 2.
  const double scaleY = std::sqrt(m.xy * m.xy + m.yy * m.yy);
  // A negative height is the characters' em height, a positive one the
  // cell height including the internal leading.
  double size = font.Height < 0 ? -font.Height : font.Height > 0 ? font.Height * 0.85 : 12 / std::max(scaleY, 1e-6);
  // Height 0 asks for 12 device pixels: 12 / scaleY logical units times scaleY. A cell height of
  // 20 gives 17 logical units, and with scaleY 2 that is 34 pixels. The result is kept within 1
  // and kMaxTextSize.
  size = std::clamp(size * scaleY, 1.0, kMaxTextSize);
  // A face without a name uses sans-serif, and a weight of 600 or more selects bold.
  const std::string face = font.Face.empty() ? std::string("sans-serif") : font.Face;
  cairo_select_font_face(cr_, face.c_str(), font.Italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         font.Weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr_, size);
  // Cairo drops a scaled font it could not build (FreeType sizes no face at
  // 65536 pixels or more) without freeing it, and the context keeps
  // nothing: the font is built here first, and one that failed is freed
  // and the text left out.
  if (!UseScaledFont()) {
    cairo_restore(cr_);
    return;
  }
  cairo_text_extents_t extents;
  cairo_text_extents(cr_, utf8.c_str(), &extents);
  cairo_font_extents_t fe;
  cairo_font_extents(cr_, &fe);

  const bool useCurrent = (state_.TextAlign & kTaUpdateCp) != 0;
  const TPointD origin = useCurrent ? ToDevice(state_.Current.X, state_.Current.Y) : ToDevice(x, y);
  double dx = 0, dy = 0;
  // Right alignment moves the text back by its whole advance, centre by half of it. Bottom
  // alignment lifts the text by the descent. Any vertical value other than baseline and bottom
  // lowers the text by the ascent.
  switch (state_.TextAlign & kTaHorizontalMask) {
    case kTaRight: dx = -extents.x_advance; break;
    case kTaCenter: dx = -extents.x_advance / 2; break;
    default: break;
  }
  switch (state_.TextAlign & kTaVerticalMask) {
    case kTaBaseline: break;
    case kTaBottom: dy = -fe.descent; break;
    default: dy = fe.ascent; break;
  }
  cairo_translate(cr_, origin.X, origin.Y);
  // Escapement is in tenths of a degree with its sign flipped for cairo_rotate: 900 gives -π/2.
  const double angle = -font.Escapement / 10.0 * std::numbers::pi / 180;
  if (angle != 0 && std::isfinite(angle)) cairo_rotate(cr_, angle);
  if (state_.BkMode == kOpaque) {
    // The background box spans the advance and the ascent plus descent around the baseline. It is
    // drawn after the rotation, so it turns with the text.
    cairo_rectangle(cr_, dx, dy - fe.ascent, extents.x_advance, fe.ascent + fe.descent);
    SetColor(cr_, state_.BkColor);
    cairo_fill(cr_);
  }
  SetColor(cr_, state_.TextColor);
  cairo_move_to(cr_, dx, dy);
  cairo_show_text(cr_, utf8.c_str());
  cairo_new_path(cr_);
  // Lines are size / 14 thick, at least one pixel. The underline sits one thickness below the
  // baseline, and the strike-out a third of the ascent above it.
  const double line = std::max(1.0, size / 14);
  if (font.Underline) cairo_rectangle(cr_, dx, dy + line, extents.x_advance, line);
  if (font.StrikeOut) cairo_rectangle(cr_, dx, dy - fe.ascent / 3, extents.x_advance, line);
  if (font.Underline || font.StrikeOut) cairo_fill(cr_);
  cairo_restore(cr_);
  if (useCurrent) {
    // The current position moves along by the text's advance.
    cairo_matrix_t inverse = m;
    if (cairo_matrix_invert(&inverse) == CAIRO_STATUS_SUCCESS) {
      double ax = extents.x_advance * std::cos(angle), ay = extents.x_advance * std::sin(angle);
      cairo_matrix_transform_distance(&inverse, &ax, &ay);
      state_.Current.X += ax;
      state_.Current.Y += ay;
    }
  }
}

}  // namespace tintavo::formats::metafile_detail
