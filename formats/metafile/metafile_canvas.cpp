#include "formats/metafile/metafile_canvas.h"

#include <iconv.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "formats/bitmap/bmp.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "image/owned.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::formats::metafile {
namespace {

// Cairo keeps coordinates in 24.8 fixed point and flattens arcs by their
// device radius: coordinates and radii past these are cut so that a forged
// record cannot overflow the rasterizer or ask for millions of segments.
constexpr double kMaxCoordinate = 1 << 22;
constexpr double kMaxRadius = 1 << 18;
// Saved states kept at most; deeper SaveDC records are ignored.
constexpr std::size_t kMaxSavedStates = 4096;
// A pattern or blit bitmap larger than this many pixels is skipped.
constexpr std::int64_t kMaxDibPixels = std::int64_t(1) << 26;

double Clamp(double v) {
  if (!std::isfinite(v)) return 0;
  return std::clamp(v, -kMaxCoordinate, kMaxCoordinate);
}

void SetColor(cairo_t* cr, TColor c) {
  cairo_set_source_rgb(cr, image::ColorRed(c) / 255.0, image::ColorGreen(c) / 255.0, image::ColorBlue(c) / 255.0);
}

TColor Invert(TColor c) { return ~c & 0xFFFFFF; }

std::shared_ptr<cairo_surface_t> ShareSurface(cairo_surface_t* s) {
  if (s == nullptr) return nullptr;
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return std::shared_ptr<cairo_surface_t>(s, image::TFreeWith<cairo_surface_destroy>{});
}

// An 8 × 8 hatch tile: lines in the brush colour over the background
// colour, or over nothing in transparent background mode.
std::shared_ptr<cairo_surface_t> HatchTile(std::uint32_t hatch, TColor color, TColor background, bool opaque) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
  auto shared = ShareSurface(s);
  if (!shared) return nullptr;
  cairo_surface_flush(s);
  auto* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  auto argb = [](TColor c) {
    return 0xFF000000u | (std::uint32_t{image::ColorRed(c)} << 16) | (std::uint32_t{image::ColorGreen(c)} << 8) |
           image::ColorBlue(c);
  };
  for (int y = 0; y < 8; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (int x = 0; x < 8; ++x) {
      bool on = false;
      switch (hatch) {
        case 0: on = y == 7; break;                            // horizontal
        case 1: on = x == 7; break;                            // vertical
        case 2: on = x == y; break;                            // forward diagonal
        case 3: on = x + y == 7; break;                        // backward diagonal
        case 4: on = x == 7 || y == 7; break;                  // cross
        case 5: on = x == y || x + y == 7; break;              // diagonal cross
        default: on = true; break;
      }
      row[x] = on ? argb(color) : opaque ? argb(background) : 0;
    }
  }
  cairo_surface_mark_dirty(s);
  return shared;
}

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

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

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
    AppendUtf8(out, u);
  }
  return out;
}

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
      if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1)) break;
      if (outLeft < 4) break;
      // A byte the code page has no character for shows as a replacement.
      ++in;
      --inLeft;
      *outPtr++ = '?';
      --outLeft;
    }
    iconv_close(cd);
    buffer.resize(buffer.size() - outLeft);
    return buffer;
  }
  for (std::size_t i = 0; i < length; ++i) AppendUtf8(out, bytes[i]);
  return out;
}

TCanvas::TCanvas(cairo_t* cr, int width, int height, const TCanvasSetup& setup)
    : cr_(cr), width_(width), height_(height), setup_(setup) {
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
  cairo_set_font_options(cr_, options);
  cairo_font_options_destroy(options);
  cairo_set_tolerance(cr_, 0.25);
}

TCanvas::~TCanvas() {
  if (path_ != nullptr) cairo_path_destroy(path_);
}

void TCanvas::Finish() {
  while (!saved_.empty()) {
    saved_.pop_back();
    cairo_restore(cr_);
  }
}

// ---- objects ----

void TCanvas::ResizeObjects(std::size_t count) { objects_.assign(count, TGdiObject{}); }

bool TCanvas::AddObject(TGdiObject object) {
  for (auto& slot : objects_) {
    if (slot.Type != TGdiObject::Kind::Empty) continue;
    slot = std::move(object);
    return true;
  }
  return false;
}

void TCanvas::SetObject(std::size_t index, TGdiObject object) {
  if (index < objects_.size()) objects_[index] = std::move(object);
}

void TCanvas::SelectObject(std::size_t index) {
  if (index >= objects_.size()) return;
  const TGdiObject& o = objects_[index];
  switch (o.Type) {
    case TGdiObject::Kind::Pen: state_.Pen = o.Pen; break;
    case TGdiObject::Kind::Brush: state_.Brush = o.Brush; break;
    case TGdiObject::Kind::Font: state_.Font = o.Font; break;
    default: break;
  }
}

void TCanvas::DeleteObject(std::size_t index) {
  if (index < objects_.size()) objects_[index] = TGdiObject{};
}

void TCanvas::SelectStockObject(std::uint32_t stock) {
  auto brush = [this](std::uint32_t style, TColor c) {
    state_.Brush = TLogBrush{};
    state_.Brush.Style = style;
    state_.Brush.Color = c;
  };
  auto pen = [this](std::uint32_t style, TColor c) {
    state_.Pen = TLogPen{};
    state_.Pen.Style = style;
    state_.Pen.Color = c;
  };
  switch (stock & 0x7FFFFFFF) {
    case 0: brush(kBsSolid, 0xFFFFFF); break;
    case 1: brush(kBsSolid, 0xC0C0C0); break;
    case 2: brush(kBsSolid, 0x808080); break;
    case 3: brush(kBsSolid, 0x404040); break;
    case 4: brush(kBsSolid, 0x000000); break;
    case 5: brush(kBsNull, 0); break;
    case 6: pen(kPsSolid, 0xFFFFFF); break;
    case 7: pen(kPsSolid, 0x000000); break;
    case 8: pen(kPsNull, 0); break;
    case 10: case 11: case 12: case 13: case 14: case 16: case 17: state_.Font = TLogFont{}; break;
    default: break;
  }
}

void TCanvas::SaveDc() {
  if (saved_.size() >= kMaxSavedStates) return;
  saved_.push_back(state_);
  cairo_save(cr_);
}

void TCanvas::RestoreDc(int which) {
  // Negative: that many levels back; positive: the numbered saved state.
  std::size_t keep;
  if (which < 0) {
    const std::size_t back = static_cast<std::size_t>(-static_cast<std::int64_t>(which));
    if (back > saved_.size()) return;
    keep = saved_.size() - back;
  } else {
    if (which == 0 || static_cast<std::size_t>(which) > saved_.size()) return;
    keep = static_cast<std::size_t>(which) - 1;
  }
  while (saved_.size() > keep) {
    state_ = std::move(saved_.back());
    saved_.pop_back();
    cairo_restore(cr_);
  }
}

// ---- mapping ----

cairo_matrix_t TCanvas::PageMatrix() const {
  const TDcState& s = state_;
  double sx = 1, sy = 1;
  switch (s.MapMode) {
    case kMmLoMetric: sx = setup_.PixelsPerMmX / 10; sy = -setup_.PixelsPerMmY / 10; break;
    case kMmHiMetric: sx = setup_.PixelsPerMmX / 100; sy = -setup_.PixelsPerMmY / 100; break;
    case kMmLoEnglish: sx = setup_.PixelsPerMmX * 0.254; sy = -setup_.PixelsPerMmY * 0.254; break;
    case kMmHiEnglish: sx = setup_.PixelsPerMmX * 0.0254; sy = -setup_.PixelsPerMmY * 0.0254; break;
    case kMmTwips: sx = setup_.PixelsPerMmX * 25.4 / 1440; sy = -setup_.PixelsPerMmY * 25.4 / 1440; break;
    case kMmIsotropic:
    case kMmAnisotropic:
      sx = s.WindowExtX != 0 ? s.ViewportExtX / s.WindowExtX : 1;
      sy = s.WindowExtY != 0 ? s.ViewportExtY / s.WindowExtY : 1;
      if (s.MapMode == kMmIsotropic) {
        const double m = std::min(std::fabs(sx), std::fabs(sy));
        sx = std::copysign(m, sx);
        sy = std::copysign(m, sy);
      }
      break;
    default: break;
  }
  if (!std::isfinite(sx) || !std::isfinite(sy)) sx = sy = 1;
  cairo_matrix_t page;
  cairo_matrix_init(&page, sx, 0, 0, sy, s.ViewportOrgX - s.WindowOrgX * sx, s.ViewportOrgY - s.WindowOrgY * sy);
  return page;
}

cairo_matrix_t TCanvas::FullMatrix() const {
  cairo_matrix_t page = PageMatrix();
  cairo_matrix_t worldPage;
  // cairo_matrix_multiply(r, a, b) applies a first, then b.
  cairo_matrix_multiply(&worldPage, &state_.World, &page);
  cairo_matrix_t full;
  cairo_matrix_multiply(&full, &worldPage, &setup_.Base);
  return full;
}

TPointD TCanvas::ToDevice(double x, double y) const {
  const cairo_matrix_t m = FullMatrix();
  cairo_matrix_transform_point(&m, &x, &y);
  return {Clamp(x), Clamp(y)};
}

double TCanvas::DeviceScale() const {
  const cairo_matrix_t m = FullMatrix();
  const double det = std::fabs(m.xx * m.yy - m.xy * m.yx);
  const double s = std::sqrt(det);
  return std::isfinite(s) ? s : 1;
}

// ---- drawing ----

void TCanvas::BeginShape() {
  if (!inPath_) cairo_new_path(cr_);
}

bool TCanvas::SetRop2Source(TColor color) {
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
  switch (state_.Rop2) {
    case 1: SetColor(cr_, 0); return true;                                      // black
    case 2: case 3: case 4: SetColor(cr_, Invert(color)); return true;          // inverted pen
    case 5: case 6:                                                             // invert the screen
      cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE);
      SetColor(cr_, 0xFFFFFF);
      return true;
    case 7:  // exclusive or: exact for components of 0 and 255
      cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE);
      SetColor(cr_, color);
      return true;
    case 10:
      cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE);
      SetColor(cr_, Invert(color));
      return true;
    case 8: case 9:  // and
      cairo_set_operator(cr_, CAIRO_OPERATOR_MULTIPLY);
      SetColor(cr_, color);
      return true;
    case kR2Nop: return false;
    case 12: case 14: case 15:  // or
      cairo_set_operator(cr_, CAIRO_OPERATOR_LIGHTEN);
      SetColor(cr_, color);
      return true;
    case 16: SetColor(cr_, 0xFFFFFF); return true;
    default: SetColor(cr_, color); return true;
  }
}

void TCanvas::SetBrushSource(const TLogBrush& brush) {
  std::shared_ptr<cairo_surface_t> tile;
  if (brush.Style == kBsHatched)
    tile = HatchTile(brush.Hatch, brush.Color, state_.BkColor, state_.BkMode == kOpaque);
  else if (brush.Style == kBsPattern || brush.Style == kBsDibPattern || brush.Style == kBsDibPatternPt)
    tile = brush.Pattern;
  if (!tile) return;
  cairo_pattern_t* p = cairo_pattern_create_for_surface(tile.get());
  cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
  cairo_set_source(cr_, p);
  cairo_pattern_destroy(p);
}

void TCanvas::FillCurrent(const TLogBrush& brush, bool preserve) {
  const bool drawn = brush.Style != kBsNull && !(brush.Style == kBsPattern && !brush.Pattern) &&
                     !((brush.Style == kBsDibPattern || brush.Style == kBsDibPatternPt) && !brush.Pattern);
  if (drawn && SetRop2Source(brush.Color)) {
    if (brush.Style != kBsSolid) SetBrushSource(brush);
    cairo_set_fill_rule(cr_, state_.FillMode == kWinding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill_preserve(cr_);
  }
  if (!preserve) cairo_new_path(cr_);
}

void TCanvas::StrokeCurrent(bool preserve) {
  const TLogPen& pen = state_.Pen;
  const std::uint32_t style = pen.Style & kPsStyleMask;
  if (style != kPsNull && SetRop2Source(pen.Color)) {
    double width = pen.Width * DeviceScale();
    if (!std::isfinite(width) || width < 1) width = 1;
    width = std::min(width, kMaxRadius);
    const bool thin = width <= 1.5;
    cairo_set_line_width(cr_, thin ? 1 : width);
    // Thin lines are drawn through pixel centres, as the home platform does.
    switch (pen.Style & kPsEndCapMask) {
      case kPsEndCapSquare: cairo_set_line_cap(cr_, CAIRO_LINE_CAP_SQUARE); break;
      case kPsEndCapFlat: cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT); break;
      default: cairo_set_line_cap(cr_, thin ? CAIRO_LINE_CAP_BUTT : CAIRO_LINE_CAP_ROUND); break;
    }
    switch (pen.Style & kPsJoinMask) {
      case kPsJoinBevel: cairo_set_line_join(cr_, CAIRO_LINE_JOIN_BEVEL); break;
      case kPsJoinMiter: cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER); break;
      default: cairo_set_line_join(cr_, thin ? CAIRO_LINE_JOIN_MITER : CAIRO_LINE_JOIN_ROUND); break;
    }
    std::vector<double> dashes;
    const double unit = thin ? 1 : width;
    switch (style) {
      case kPsDash: dashes = {18, 6}; break;
      case kPsDot: dashes = {3, 3}; break;
      case kPsDashDot: dashes = {9, 6, 3, 6}; break;
      case kPsDashDotDot: dashes = {9, 3, 3, 3, 3, 3}; break;
      case kPsUserStyle:
        for (double d : pen.Dashes) dashes.push_back(std::clamp(d * DeviceScale(), 0.0, kMaxRadius));
        break;
      default: break;
    }
    if (style != kPsUserStyle && thin)
      for (double& d : dashes) d *= unit / 3;
    bool anyLength = false;
    for (double d : dashes) anyLength = anyLength || d >= 0.5;
    if (anyLength)
      cairo_set_dash(cr_, dashes.data(), static_cast<int>(dashes.size()), 0);
    else
      cairo_set_dash(cr_, nullptr, 0, 0);
    if (thin) {
      cairo_save(cr_);
      cairo_translate(cr_, 0.5, 0.5);
      cairo_stroke_preserve(cr_);
      cairo_restore(cr_);
    } else {
      cairo_stroke_preserve(cr_);
    }
    cairo_set_dash(cr_, nullptr, 0, 0);
  }
  if (!preserve) cairo_new_path(cr_);
}

void TCanvas::FinishShape(bool fill, bool stroke) {
  if (inPath_) return;
  if (fill) FillCurrent(state_.Brush, true);
  if (stroke) StrokeCurrent(true);
  cairo_new_path(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
}

void TCanvas::MoveTo(double x, double y) {
  state_.Current = {x, y};
  if (inPath_) {
    const TPointD p = ToDevice(x, y);
    cairo_move_to(cr_, p.X, p.Y);
  }
}

void TCanvas::LineTo(double x, double y) {
  const TPointD from = ToDevice(state_.Current.X, state_.Current.Y);
  const TPointD to = ToDevice(x, y);
  if (inPath_) {
    if (!cairo_has_current_point(cr_)) cairo_move_to(cr_, from.X, from.Y);
    cairo_line_to(cr_, to.X, to.Y);
  } else {
    BeginShape();
    cairo_move_to(cr_, from.X, from.Y);
    cairo_line_to(cr_, to.X, to.Y);
    FinishShape(false, true);
  }
  state_.Current = {x, y};
}

void TCanvas::Polyline(std::span<const TPointD> points, bool fromCurrent) {
  if (points.empty()) return;
  BeginShape();
  std::size_t i = StartFigure(points, fromCurrent);
  for (; i < points.size(); ++i) {
    const TPointD p = ToDevice(points[i].X, points[i].Y);
    cairo_line_to(cr_, p.X, p.Y);
  }
  if (fromCurrent) state_.Current = points.back();
  FinishShape(false, true);
}

void TCanvas::Polygon(std::span<const TPointD> points) {
  if (points.size() < 2) return;
  const std::uint32_t count = static_cast<std::uint32_t>(points.size());
  PolyPolygon(points, std::span<const std::uint32_t>(&count, 1));
}

void TCanvas::PolyPolygon(std::span<const TPointD> points, std::span<const std::uint32_t> counts) {
  BeginShape();
  AddFigures(points, counts, true);
  FinishShape(true, true);
}

void TCanvas::PolyPolyline(std::span<const TPointD> points, std::span<const std::uint32_t> counts) {
  BeginShape();
  AddFigures(points, counts, false);
  FinishShape(false, true);
}

// Moves to the current position (`fromCurrent`, unless a path already goes
// on from there) or to the first point; returns the first point still to
// draw.
std::size_t TCanvas::StartFigure(std::span<const TPointD> points, bool fromCurrent) {
  if (fromCurrent) {
    const TPointD c = ToDevice(state_.Current.X, state_.Current.Y);
    if (!inPath_ || !cairo_has_current_point(cr_)) cairo_move_to(cr_, c.X, c.Y);
    return 0;
  }
  const TPointD p = ToDevice(points[0].X, points[0].Y);
  cairo_move_to(cr_, p.X, p.Y);
  return 1;
}

// One figure per count, as far as the points go; closed for polygons.
void TCanvas::AddFigures(std::span<const TPointD> points, std::span<const std::uint32_t> counts, bool close) {
  std::size_t at = 0;
  for (std::uint32_t n : counts) {
    if (n > points.size() - at) break;
    for (std::uint32_t i = 0; i < n; ++i) {
      const TPointD p = ToDevice(points[at + i].X, points[at + i].Y);
      if (i == 0)
        cairo_move_to(cr_, p.X, p.Y);
      else
        cairo_line_to(cr_, p.X, p.Y);
    }
    if (close && n > 0) cairo_close_path(cr_);
    at += n;
  }
}

void TCanvas::PolyBezier(std::span<const TPointD> points, bool fromCurrent) {
  if (points.empty()) return;
  BeginShape();
  std::size_t i = StartFigure(points, fromCurrent);
  for (; i + 3 <= points.size(); i += 3) {
    const TPointD a = ToDevice(points[i].X, points[i].Y);
    const TPointD b = ToDevice(points[i + 1].X, points[i + 1].Y);
    const TPointD c = ToDevice(points[i + 2].X, points[i + 2].Y);
    cairo_curve_to(cr_, a.X, a.Y, b.X, b.Y, c.X, c.Y);
  }
  if (fromCurrent) state_.Current = points[std::max<std::size_t>(i, 1) - 1];
  FinishShape(false, true);
}

void TCanvas::PolyDraw(std::span<const TPointD> points, std::span<const std::uint8_t> types) {
  BeginShape();
  const TPointD c = ToDevice(state_.Current.X, state_.Current.Y);
  if (!inPath_ || !cairo_has_current_point(cr_)) cairo_move_to(cr_, c.X, c.Y);
  const std::size_t n = std::min(points.size(), types.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t type = types[i] & ~1;
    const TPointD p = ToDevice(points[i].X, points[i].Y);
    if (type == 6) {
      cairo_move_to(cr_, p.X, p.Y);
    } else if (type == 4 && i + 2 < n) {
      const TPointD b = ToDevice(points[i + 1].X, points[i + 1].Y);
      const TPointD e = ToDevice(points[i + 2].X, points[i + 2].Y);
      cairo_curve_to(cr_, p.X, p.Y, b.X, b.Y, e.X, e.Y);
      i += 2;
    } else {
      cairo_line_to(cr_, p.X, p.Y);
    }
    if (types[i] & 1) cairo_close_path(cr_);
    state_.Current = points[i];
  }
  FinishShape(false, true);
}

void TCanvas::Rectangle(double left, double top, double right, double bottom) {
  BeginShape();
  const TPointD a = ToDevice(left, top);
  const TPointD b = ToDevice(right, top);
  const TPointD c = ToDevice(right, bottom);
  const TPointD d = ToDevice(left, bottom);
  cairo_move_to(cr_, a.X, a.Y);
  cairo_line_to(cr_, b.X, b.Y);
  cairo_line_to(cr_, c.X, c.Y);
  cairo_line_to(cr_, d.X, d.Y);
  cairo_close_path(cr_);
  // The pen draws inside the rectangle's right and bottom edges.
  if (inPath_) return;
  FillCurrent(state_.Brush, false);
  if ((state_.Pen.Style & kPsStyleMask) != kPsNull) {
    const double x0 = std::min(a.X, c.X), x1 = std::max(a.X, c.X) - 1;
    const double y0 = std::min(a.Y, c.Y), y1 = std::max(a.Y, c.Y) - 1;
    cairo_move_to(cr_, x0, y0);
    cairo_line_to(cr_, x1, y0);
    cairo_line_to(cr_, x1, y1);
    cairo_line_to(cr_, x0, y1);
    cairo_close_path(cr_);
    StrokeCurrent(false);
  }
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
}

void TCanvas::AddEllipse(double cx, double cy, double rx, double ry) {
  rx = std::min(std::fabs(rx), kMaxRadius);
  ry = std::min(std::fabs(ry), kMaxRadius);
  if (rx < 0.01 || ry < 0.01) {
    cairo_move_to(cr_, cx - rx, cy - ry);
    cairo_line_to(cr_, cx + rx, cy + ry);
    return;
  }
  cairo_save(cr_);
  cairo_translate(cr_, cx, cy);
  cairo_scale(cr_, rx, ry);
  cairo_new_sub_path(cr_);
  cairo_arc(cr_, 0, 0, 1, 0, 2 * std::numbers::pi);
  cairo_close_path(cr_);
  cairo_restore(cr_);
}

void TCanvas::Ellipse(double left, double top, double right, double bottom) {
  BeginShape();
  const TPointD a = ToDevice(left, top);
  const TPointD b = ToDevice(right, bottom);
  AddEllipse((a.X + b.X) / 2, (a.Y + b.Y) / 2, (b.X - a.X) / 2, (b.Y - a.Y) / 2);
  FinishShape(true, true);
}

void TCanvas::RoundRect(double left, double top, double right, double bottom, double cornerW, double cornerH) {
  BeginShape();
  const TPointD a = ToDevice(left, top);
  const TPointD b = ToDevice(right, bottom);
  const double x0 = std::min(a.X, b.X), x1 = std::max(a.X, b.X);
  const double y0 = std::min(a.Y, b.Y), y1 = std::max(a.Y, b.Y);
  const cairo_matrix_t m = FullMatrix();
  double rx = std::fabs(cornerW * m.xx) / 2, ry = std::fabs(cornerH * m.yy) / 2;
  rx = std::min({rx, (x1 - x0) / 2, kMaxRadius});
  ry = std::min({ry, (y1 - y0) / 2, kMaxRadius});
  if (!(rx > 0.01 && ry > 0.01)) {
    cairo_rectangle(cr_, x0, y0, x1 - x0, y1 - y0);
  } else {
    auto corner = [this](double cx, double cy, double sx, double sy, double from) {
      cairo_save(cr_);
      cairo_translate(cr_, cx, cy);
      cairo_scale(cr_, sx, sy);
      cairo_arc(cr_, 0, 0, 1, from, from + std::numbers::pi / 2);
      cairo_restore(cr_);
    };
    cairo_new_sub_path(cr_);
    corner(x1 - rx, y0 + ry, rx, ry, -std::numbers::pi / 2);
    corner(x1 - rx, y1 - ry, rx, ry, 0);
    corner(x0 + rx, y1 - ry, rx, ry, std::numbers::pi / 2);
    corner(x0 + rx, y0 + ry, rx, ry, std::numbers::pi);
    cairo_close_path(cr_);
  }
  FinishShape(true, true);
}

void TCanvas::ArcShape(TArcKind kind, double left, double top, double right, double bottom, double xStart,
                       double yStart, double xEnd, double yEnd) {
  const TPointD a = ToDevice(left, top);
  const TPointD b = ToDevice(right, bottom);
  const TPointD s = ToDevice(xStart, yStart);
  const TPointD e = ToDevice(xEnd, yEnd);
  const double cx = (a.X + b.X) / 2, cy = (a.Y + b.Y) / 2;
  const double rx = std::min(std::fabs(b.X - a.X) / 2, kMaxRadius);
  const double ry = std::min(std::fabs(b.Y - a.Y) / 2, kMaxRadius);
  if (rx < 0.01 || ry < 0.01) return;
  const double a1 = std::atan2((s.Y - cy) / ry, (s.X - cx) / rx);
  double a2 = std::atan2((e.Y - cy) / ry, (e.X - cx) / rx);
  // Arcs run anticlockwise on the screen unless the arc direction says
  // otherwise; with y pointing down that is decreasing angles.
  const bool clockwise = state_.Clockwise;
  BeginShape();
  if (kind == TArcKind::ArcTo) {
    const TPointD c = ToDevice(state_.Current.X, state_.Current.Y);
    if (!inPath_ || !cairo_has_current_point(cr_)) cairo_move_to(cr_, c.X, c.Y);
    cairo_line_to(cr_, cx + rx * std::cos(a1), cy + ry * std::sin(a1));
  } else if (kind == TArcKind::Pie) {
    cairo_move_to(cr_, cx, cy);
  } else {
    cairo_new_sub_path(cr_);
  }
  cairo_save(cr_);
  cairo_translate(cr_, cx, cy);
  cairo_scale(cr_, rx, ry);
  if (clockwise) {
    if (a2 <= a1) a2 += 2 * std::numbers::pi;
    cairo_arc(cr_, 0, 0, 1, a1, a2);
  } else {
    if (a2 >= a1) a2 -= 2 * std::numbers::pi;
    cairo_arc_negative(cr_, 0, 0, 1, a1, a2);
  }
  cairo_restore(cr_);
  if (kind == TArcKind::ArcTo) {
    double x = 0, y = 0;
    cairo_get_current_point(cr_, &x, &y);
    cairo_matrix_t inverse = FullMatrix();
    if (cairo_matrix_invert(&inverse) == CAIRO_STATUS_SUCCESS) {
      cairo_matrix_transform_point(&inverse, &x, &y);
      state_.Current = {x, y};
    }
  }
  const bool closed = kind == TArcKind::Chord || kind == TArcKind::Pie;
  if (closed) cairo_close_path(cr_);
  FinishShape(closed, true);
}

void TCanvas::SetPixel(double x, double y, TColor color) {
  if (inPath_) return;
  const TPointD p = ToDevice(x, y);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, std::floor(p.X), std::floor(p.Y), 1, 1);
  SetColor(cr_, color);
  cairo_fill(cr_);
}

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
  const double scaleY = std::sqrt(m.xy * m.xy + m.yy * m.yy);
  // A negative height is the characters' em height, a positive one the
  // cell height including the internal leading.
  double size = font.Height < 0 ? -font.Height : font.Height > 0 ? font.Height * 0.85 : 12 / std::max(scaleY, 1e-6);
  size = std::clamp(size * scaleY, 1.0, kMaxRadius);
  const std::string face = font.Face.empty() ? std::string("sans-serif") : font.Face;
  cairo_select_font_face(cr_, face.c_str(), font.Italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         font.Weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr_, size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr_, utf8.c_str(), &extents);
  cairo_font_extents_t fe;
  cairo_font_extents(cr_, &fe);

  const bool useCurrent = (state_.TextAlign & kTaUpdateCp) != 0;
  const TPointD origin = useCurrent ? ToDevice(state_.Current.X, state_.Current.Y) : ToDevice(x, y);
  double dx = 0, dy = 0;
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
  const double angle = -font.Escapement / 10.0 * std::numbers::pi / 180;
  if (angle != 0 && std::isfinite(angle)) cairo_rotate(cr_, angle);
  if (state_.BkMode == kOpaque) {
    cairo_rectangle(cr_, dx, dy - fe.ascent, extents.x_advance, fe.ascent + fe.descent);
    SetColor(cr_, state_.BkColor);
    cairo_fill(cr_);
  }
  SetColor(cr_, state_.TextColor);
  cairo_move_to(cr_, dx, dy);
  cairo_show_text(cr_, utf8.c_str());
  cairo_new_path(cr_);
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

std::shared_ptr<cairo_surface_t> TCanvas::DecodeDib(std::span<const std::uint8_t> info,
                                                    std::span<const std::uint8_t> bits) {
  if (info.size() < 12) return nullptr;
  std::vector<std::uint8_t> packed;
  packed.reserve(info.size() + bits.size());
  packed.insert(packed.end(), info.begin(), info.end());
  packed.insert(packed.end(), bits.begin(), bits.end());
  io::TIEMemoryStream stream(std::move(packed));
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  params.Limits = setup_.Limits;
  params.Limits.MaxPixels = std::min(params.Limits.MaxPixels, kMaxDibPixels);
  bool aborting = false;
  image::TIEFailure failure;
  io::TIEProgressRec progress;
  progress.Aborting = &aborting;
  progress.Failure = &failure;
  std::unique_ptr<image::TIEMask> mask;
  try {
    BMPReadStream(stream, bitmap, params, progress, static_cast<std::int32_t>(stream.Size()), false, true, mask,
                  true);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (aborting || bitmap.IsEmpty()) return nullptr;
  const int w = bitmap.Width(), h = bitmap.Height();
  auto surface = ShareSurface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
  if (!surface) return nullptr;
  cairo_surface_flush(surface.get());
  auto* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      const TColor c = bitmap.GetPixelColor(x, y);
      row[x] = 0xFF000000u | (std::uint32_t{image::ColorRed(c)} << 16) |
               (std::uint32_t{image::ColorGreen(c)} << 8) | image::ColorBlue(c);
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

// The ternary raster operations metafiles use, by their index byte. Bitwise
// operations are done with the blend mode that gives the same result for
// colour components of 0 and 255.
void TCanvas::ApplyRasterOp(std::uint32_t rop, cairo_surface_t* source, double x, double y, double w, double h) {
  const std::uint8_t index = static_cast<std::uint8_t>(rop >> 16);
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, x, y, w, h);
  cairo_clip(cr_);
  auto paintSource = [&](cairo_operator_t op) {
    if (source == nullptr) return;
    cairo_set_operator(cr_, op);
    cairo_set_source_surface(cr_, source, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
    cairo_paint(cr_);
  };
  auto paintColor = [&](cairo_operator_t op, TColor c) {
    cairo_set_operator(cr_, op);
    SetColor(cr_, c);
    cairo_paint(cr_);
  };
  switch (index) {
    case 0xAA: break;                                                      // destination stays
    case 0x00: paintColor(CAIRO_OPERATOR_SOURCE, 0); break;                // blackness
    case 0xFF: paintColor(CAIRO_OPERATOR_SOURCE, 0xFFFFFF); break;         // whiteness
    case 0x55: paintColor(CAIRO_OPERATOR_DIFFERENCE, 0xFFFFFF); break;     // destination inverted
    case 0xF0:                                                             // pattern copy
    case 0x5A: {                                                           // pattern xor destination
      const TLogBrush& brush = state_.Brush;
      if (brush.Style == kBsNull) break;
      cairo_set_operator(cr_, index == 0x5A ? CAIRO_OPERATOR_DIFFERENCE : CAIRO_OPERATOR_SOURCE);
      SetColor(cr_, brush.Color);
      if (brush.Style != kBsSolid) SetBrushSource(brush);
      cairo_paint(cr_);
      break;
    }
    case 0x88: paintSource(CAIRO_OPERATOR_MULTIPLY); break;                // source and destination
    case 0xEE: paintSource(CAIRO_OPERATOR_LIGHTEN); break;                 // source or destination
    case 0x66: paintSource(CAIRO_OPERATOR_DIFFERENCE); break;              // source xor destination
    case 0x33:                                                             // inverted source
      paintSource(CAIRO_OPERATOR_SOURCE);
      paintColor(CAIRO_OPERATOR_DIFFERENCE, 0xFFFFFF);
      break;
    default:
      if (source != nullptr)
        paintSource(CAIRO_OPERATOR_SOURCE);
      else if (state_.Brush.Style != kBsNull)
        paintColor(CAIRO_OPERATOR_SOURCE, state_.Brush.Color);
      break;
  }
  cairo_restore(cr_);
}

void TCanvas::Blit(std::span<const std::uint8_t> info, std::span<const std::uint8_t> bits, double srcX, double srcY,
                   double srcW, double srcH, double dstX, double dstY, double dstW, double dstH, std::uint32_t rop) {
  if (inPath_) return;
  auto dib = DecodeDib(info, bits);
  if (!dib) return;
  const int dibW = cairo_image_surface_get_width(dib.get());
  const int dibH = cairo_image_surface_get_height(dib.get());
  // Bottom-up DIBs count the source's y from their last row.
  const bool bottomUp = info.size() >= 8 && (info[0] == 12 ? true : static_cast<std::int32_t>(
                                                                        info[8] | (info[9] << 8) | (info[10] << 16) |
                                                                        (std::uint32_t{info[11]} << 24)) > 0);
  const double top = bottomUp ? dibH - srcY - srcH : srcY;
  if (!(std::fabs(srcW) >= 1 && std::fabs(srcH) >= 1) || dibW <= 0) return;
  const TPointD a = ToDevice(dstX, dstY);
  const TPointD b = ToDevice(dstX + dstW, dstY + dstH);
  const double sx = (b.X - a.X) / srcW, sy = (b.Y - a.Y) / srcH;
  if (!std::isfinite(sx) || !std::isfinite(sy) || sx == 0 || sy == 0) return;
  // The picture is put in place as a pattern on the destination rectangle.
  cairo_save(cr_);
  const double x0 = std::min(a.X, b.X), y0 = std::min(a.Y, b.Y);
  const double w = std::fabs(b.X - a.X), h = std::fabs(b.Y - a.Y);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(dib.get());
  cairo_matrix_t pm;
  // Output pixel → DIB pixel.
  cairo_matrix_init(&pm, 1 / sx, 0, 0, 1 / sy, srcX - a.X / sx, top - a.Y / sy);
  cairo_pattern_set_matrix(pattern, &pm);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
  const std::uint8_t index = static_cast<std::uint8_t>(rop >> 16);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, x0, y0, w, h);
  cairo_clip(cr_);
  cairo_operator_t op = CAIRO_OPERATOR_SOURCE;
  if (index == 0x88) op = CAIRO_OPERATOR_MULTIPLY;
  else if (index == 0xEE) op = CAIRO_OPERATOR_LIGHTEN;
  else if (index == 0x66) op = CAIRO_OPERATOR_DIFFERENCE;
  if (index == 0xAA || index == 0x00 || index == 0xFF || index == 0x55 || index == 0xF0 || index == 0x5A) {
    cairo_pattern_destroy(pattern);
    cairo_restore(cr_);
    PatBlt(dstX, dstY, dstW, dstH, rop);
    return;
  }
  cairo_set_operator(cr_, op);
  cairo_set_source(cr_, pattern);
  cairo_paint(cr_);
  if (index == 0x33) {
    cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE);
    SetColor(cr_, 0xFFFFFF);
    cairo_paint(cr_);
  }
  cairo_pattern_destroy(pattern);
  cairo_restore(cr_);
}

void TCanvas::PatBlt(double x, double y, double w, double h, std::uint32_t rop) {
  if (inPath_) return;
  const TPointD a = ToDevice(x, y);
  const TPointD b = ToDevice(x + w, y + h);
  ApplyRasterOp(rop, nullptr, std::min(a.X, b.X), std::min(a.Y, b.Y), std::fabs(b.X - a.X), std::fabs(b.Y - a.Y));
}

// ---- clipping ----

namespace {

// Runs `draw` on a fresh path and puts a path being recorded back after it.
template <typename F>
void WithOwnPath(cairo_t* cr, F&& draw) {
  cairo_path_t* kept = cairo_copy_path(cr);
  cairo_new_path(cr);
  draw();
  cairo_new_path(cr);
  if (kept != nullptr) {
    if (kept->status == CAIRO_STATUS_SUCCESS) cairo_append_path(cr, kept);
    cairo_path_destroy(kept);
  }
}

}  // namespace

void TCanvas::IntersectClipRect(double left, double top, double right, double bottom) {
  const TPointD a = ToDevice(left, top);
  const TPointD b = ToDevice(right, bottom);
  WithOwnPath(cr_, [&] {
    cairo_rectangle(cr_, std::min(a.X, b.X), std::min(a.Y, b.Y), std::fabs(b.X - a.X), std::fabs(b.Y - a.Y));
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    cairo_clip(cr_);
  });
}

void TCanvas::ExcludeClipRect(double left, double top, double right, double bottom) {
  const TPointD a = ToDevice(left, top);
  const TPointD b = ToDevice(right, bottom);
  WithOwnPath(cr_, [&] {
    cairo_rectangle(cr_, -1, -1, width_ + 2.0, height_ + 2.0);
    cairo_rectangle(cr_, std::min(a.X, b.X), std::min(a.Y, b.Y), std::fabs(b.X - a.X), std::fabs(b.Y - a.Y));
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_clip(cr_);
  });
}

void TCanvas::ResetClip() { cairo_reset_clip(cr_); }

// Adds a region's rectangles (left, top, right, bottom in reference-device
// units) to the current path in device pixels.
void TCanvas::AddRegionRects(std::span<const double> rects) {
  for (std::size_t i = 0; i + 4 <= rects.size(); i += 4) {
    double x0 = rects[i], y0 = rects[i + 1], x1 = rects[i + 2], y1 = rects[i + 3];
    cairo_matrix_transform_point(&setup_.Base, &x0, &y0);
    cairo_matrix_transform_point(&setup_.Base, &x1, &y1);
    x0 = Clamp(x0), y0 = Clamp(y0), x1 = Clamp(x1), y1 = Clamp(y1);
    cairo_rectangle(cr_, std::min(x0, x1), std::min(y0, y1), std::fabs(x1 - x0), std::fabs(y1 - y0));
  }
}

void TCanvas::ClipToRegion(std::span<const double> rects, int mode) {
  if (mode == kRgnCopy) cairo_reset_clip(cr_);
  if (mode != kRgnCopy && mode != kRgnAnd && mode != kRgnDiff) return;
  WithOwnPath(cr_, [&] {
    if (mode == kRgnDiff) cairo_rectangle(cr_, -1, -1, width_ + 2.0, height_ + 2.0);
    AddRegionRects(rects);
    cairo_set_fill_rule(cr_, mode == kRgnDiff ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    cairo_clip(cr_);
  });
}

void TCanvas::FillRegion(std::span<const double> rects, const TLogBrush& brush) {
  if (inPath_) return;
  cairo_new_path(cr_);
  AddRegionRects(rects);
  const int fillMode = state_.FillMode;
  state_.FillMode = kWinding;
  FillCurrent(brush, false);
  state_.FillMode = fillMode;
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
}

// ---- paths ----

void TCanvas::BeginPath() {
  cairo_new_path(cr_);
  if (path_ != nullptr) {
    cairo_path_destroy(path_);
    path_ = nullptr;
  }
  inPath_ = true;
}

void TCanvas::EndPath() {
  if (!inPath_) return;
  inPath_ = false;
  if (path_ != nullptr) cairo_path_destroy(path_);
  path_ = cairo_copy_path(cr_);
  cairo_new_path(cr_);
}

void TCanvas::AbortPath() {
  inPath_ = false;
  cairo_new_path(cr_);
  if (path_ != nullptr) {
    cairo_path_destroy(path_);
    path_ = nullptr;
  }
}

void TCanvas::CloseFigure() {
  if (inPath_ && cairo_has_current_point(cr_)) cairo_close_path(cr_);
}

void TCanvas::FillPath() { DrawPath(true, false); }
void TCanvas::StrokePath() { DrawPath(false, true); }
void TCanvas::StrokeAndFillPath() { DrawPath(true, true); }

// Draws the path the last EndPath closed, once, and forgets it.
void TCanvas::DrawPath(bool fill, bool stroke) {
  if (inPath_ || path_ == nullptr) return;
  cairo_new_path(cr_);
  if (path_->status == CAIRO_STATUS_SUCCESS) cairo_append_path(cr_, path_);
  FinishShape(fill, stroke);
  cairo_path_destroy(path_);
  path_ = nullptr;
}

void TCanvas::SelectClipPath(int mode) {
  if (inPath_ || path_ == nullptr) return;
  if (mode == kRgnCopy) cairo_reset_clip(cr_);
  if (mode == kRgnCopy || mode == kRgnAnd) {
    cairo_new_path(cr_);
    if (path_->status == CAIRO_STATUS_SUCCESS) cairo_append_path(cr_, path_);
    cairo_set_fill_rule(cr_, state_.FillMode == kWinding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    cairo_clip(cr_);
  }
  cairo_path_destroy(path_);
  path_ = nullptr;
}

}  // namespace tintavo::formats::metafile
