// The canvas's shapes: lines, polygons, curves, rectangles, ellipses, arcs
// and pixels, filled and stroked as the pen, brush and ROP2 say.
#include "formats/metafile/metafile_canvas.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "formats/metafile/metafile_canvas_detail.h"

namespace tintavo::formats::metafile_detail {
namespace {

// Flips each of the low 24 colour bits and drops any higher ones, so 0x0000FF becomes 0xFFFF00 and
// white becomes black.
TColor Invert(TColor c) { return ~c & 0xFFFFFF; }

// An 8 × 8 hatch tile: lines in the brush colour over the background
// colour, or over nothing in transparent background mode.
std::shared_ptr<cairo_surface_t> HatchTile(std::uint32_t hatch, TColor color, TColor background, bool opaque) {
  // ShareSurface frees the surface and yields null when Cairo could not create it, so the raw
  // pointer is only touched once `shared` is known to hold it.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
  auto shared = ShareSurface(s);
  if (!shared) return nullptr;
  // Cairo needs a flush before its pixel memory is written directly, and mark_dirty afterwards so
  // it drops anything cached from the old contents.
  cairo_surface_flush(s);
  auto* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // Packs a colour as a fully opaque ARGB32 word; with alpha 0xFF the premultiplied form Cairo
  // expects equals the plain components.
  auto argb = [](TColor c) {
    return 0xFF000000u | (std::uint32_t{image::ColorRed(c)} << 16) | (std::uint32_t{image::ColorGreen(c)} << 8) |
           image::ColorBlue(c);
  };
  for (int y = 0; y < 8; ++y) {
    // Rows are addressed through the stride Cairo reports, not through 8 × 4 bytes, since Cairo
    // may pad each row.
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
        // A hatch index past 5 paints the whole tile in the brush colour, so the brush fills like
        // a solid one.
        default: on = true; break;
      }
      // A zero word is a fully transparent pixel, which lets whatever is already drawn show
      // through the gaps in transparent background mode.
      row[x] = on ? argb(color) : opaque ? argb(background) : 0;
    }
  }
  cairo_surface_mark_dirty(s);
  return shared;
}

}  // namespace

// ---- drawing ----

void TCanvas::BeginShape() {
  // While a path is being recorded, shapes keep adding to Cairo's path; otherwise any leftover
  // path is dropped, so each shape is filled and stroked on its own.
  if (!inPath_) cairo_new_path(cr_);
}

// Maps the ROP2 mix onto a Cairo operator and source colour and returns false only for kR2Nop,
// where nothing is drawn. The operator is reset to OVER first so the previous shape's choice does
// not linger. Its callers set OVER again once they have drawn. DIFFERENCE against white gives 255
// − destination, an inversion. MULTIPLY and LIGHTEN match AND and OR only where components are 0
// or 255.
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

// Replaces the flat source that SetRop2Source set with a repeating tile for hatched and pattern
// brushes. When no tile exists, that flat source stays. A hatch tile is rebuilt on every call from
// the current background colour and mode. Nearest filtering keeps tile pixels sharp when scaled.
// cairo_set_source takes its own reference, so the pattern can be released right away.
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
  // Null brushes, and pattern brushes whose picture did not decode, fill nothing, but the path is
  // still cleared when `preserve` is false.
  const bool drawn = brush.Style != kBsNull && !(brush.Style == kBsPattern && !brush.Pattern) &&
                     !((brush.Style == kBsDibPattern || brush.Style == kBsDibPatternPt) && !brush.Pattern);
  if (drawn && SetRop2Source(brush.Color)) {
    if (brush.Style != kBsSolid) SetBrushSource(brush);
    // kAlternate and any unknown fill mode become even-odd; only kWinding selects the nonzero
    // rule.
    cairo_set_fill_rule(cr_, state_.FillMode == kWinding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill_preserve(cr_);
  }
  if (!preserve) cairo_new_path(cr_);
}

void TCanvas::StrokeCurrent(bool preserve) {
  const TLogPen& pen = state_.Pen;
  const std::uint32_t style = pen.Style & kPsStyleMask;
  if (style != kPsNull && SetRop2Source(pen.Color)) {
    // Pen widths are logical, so they are scaled to device pixels. A zero, NaN or sub-pixel width
    // becomes 1, and a width of 1.5 or less is drawn exactly 1 pixel wide. For example, width 3 at
    // scale 2 is 6 pixels and defaults to round caps and joins.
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
    // Thin pens shrink the stock dash patterns by a third, so kPsDash becomes {6, 2} pixels. Wider
    // pens keep the stock lengths as device pixels whatever their width.
    const double unit = thin ? 1 : width;
    switch (style) {
      case kPsDash: dashes = {18, 6}; break;
      case kPsDot: dashes = {3, 3}; break;
      case kPsDashDot: dashes = {9, 6, 3, 6}; break;
      case kPsDashDotDot: dashes = {9, 3, 3, 3, 3, 3}; break;
      case kPsUserStyle:
        // User dash lengths are logical and go through the same device scale as the width, clamped
        // so none is negative or huge.
        for (double d : pen.Dashes) dashes.push_back(std::clamp(d * DeviceScale(), 0.0, kMaxRadius));
        break;
      default: break;
    }
    if (style != kPsUserStyle && thin)
      for (double& d : dashes) d *= unit / 3;
    // Dashing is turned off unless some length reaches half a pixel, because Cairo rejects a dash
    // array whose lengths are all zero.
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
    // Dashing is cleared afterwards so later strokes and region outlines are drawn solid.
    cairo_set_dash(cr_, nullptr, 0, 0);
  }
  if (!preserve) cairo_new_path(cr_);
}

// Inside a path nothing is painted and the recorded path is kept. Otherwise the brush fills before
// the pen strokes, so the outline lies on top. The operator goes back to OVER because
// SetRop2Source may have left DIFFERENCE, MULTIPLY or LIGHTEN set.
void TCanvas::FinishShape(bool fill, bool stroke) {
  if (inPath_) return;
  if (fill) FillCurrent(state_.Brush, true);
  if (stroke) StrokeCurrent(true);
  cairo_new_path(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
}

// Outside a path only the logical current position moves. Inside one, a new sub-path also starts
// there in device coordinates.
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
    // A path that has no point yet begins the line at the current position.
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

// With `fromCurrent` (PolylineTo), the line runs from the current position through every point and
// leaves the position at the last one. Otherwise it starts at the first point. A single point
// without `fromCurrent` only moves, so nothing is stroked.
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
  // The one-element count span points at a local, which is valid because PolyPolygon only reads it
  // during the call.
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
  // Inside a path that already has a current point, the figure goes on from that point instead of
  // jumping to the logical position.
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
    // Written as a subtraction so a huge count cannot overflow. With 5 points and counts {3, 4},
    // the first figure uses points 0–2, then 4 > 2 stops the loop.
    if (n > points.size() - at) break;
    for (std::uint32_t i = 0; i < n; ++i) {
      const TPointD p = ToDevice(points[at + i].X, points[at + i].Y);
      if (i == 0)
        cairo_move_to(cr_, p.X, p.Y);
      else
        cairo_line_to(cr_, p.X, p.Y);
    }
    // An empty count adds no figure, so there is nothing to close.
    if (close && n > 0) cairo_close_path(cr_);
    at += n;
  }
}

void TCanvas::PolyBezier(std::span<const TPointD> points, bool fromCurrent) {
  if (points.empty()) return;
  BeginShape();
  std::size_t i = StartFigure(points, fromCurrent);
  // Points are used in threes: two control points, then the end point. One or two leftover points
  // are ignored. With 7 points and `fromCurrent`, curves use 0–2 and 3–5, and the current position
  // becomes points[5].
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
    // The low bit of a type is the close-figure flag and the remaining bits pick the segment. 6
    // moves, and 4 starts a Bézier needing two more points. A 4 without two more points, and any
    // other type, draws a straight line.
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
    // After a curve, `i` has been advanced to its end point, so the current position lands on the
    // curve's end.
    state_.Current = points[i];
  }
  FinishShape(false, true);
}

// The brush fills the whole device rectangle, and FillCurrent clears it. The outline is then
// rebuilt one device pixel in from the right and bottom edges. For example, corners
// (10,10)–(20,15) fill 10..20 × 10..15 and stroke through 10..19 × 10..14. In a path, only the
// full outline is recorded.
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
  // A near-zero radius would make the scale singular. A diagonal segment is added instead, so the
  // pen still draws something.
  if (rx < 0.01 || ry < 0.01) {
    cairo_move_to(cr_, cx - rx, cy - ry);
    cairo_line_to(cr_, cx + rx, cy + ry);
    return;
  }
  // The unit circle is drawn under a scaled matrix to make the ellipse. Cairo keeps path points in
  // device space, so restoring the matrix leaves the shape in place. A new sub-path avoids a line
  // from any earlier point.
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
  // Half-differences go negative when right < left or bottom < top; AddEllipse takes their
  // absolute values.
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
  // Corner sizes are full ellipse diameters in logical units, scaled only by the matrix's xx and
  // yy terms. They are halved to radii and capped at half the box. For example, cornerW 20 at
  // scale 2 gives rx 20, cut to 15 in a box 30 pixels wide.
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
    // Corners run top-right, bottom-right, bottom-left, top-left with increasing angles; cairo_arc
    // joins each corner to the previous one with a straight edge.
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
  // Angles are taken in the ellipse's unit-circle space, so the arc starts and ends on the rays
  // through the given points even when they lie off the ellipse.
  const double a1 = std::atan2((s.Y - cy) / ry, (s.X - cx) / rx);
  double a2 = std::atan2((e.Y - cy) / ry, (e.X - cx) / rx);
  // Arcs run anticlockwise on the screen unless the arc direction says
  // otherwise; with y pointing down that is decreasing angles.
  const bool clockwise = state_.Clockwise;
  BeginShape();
  if (kind == TArcKind::ArcTo) {
    const TPointD c = ToDevice(state_.Current.X, state_.Current.Y);
    if (!inPath_ || !cairo_has_current_point(cr_)) cairo_move_to(cr_, c.X, c.Y);
    // ArcTo first draws a line from the current position to the start of the arc.
    cairo_line_to(cr_, cx + rx * std::cos(a1), cy + ry * std::sin(a1));
  } else if (kind == TArcKind::Pie) {
    // A pie starts at the centre, so closing it adds both radii.
    cairo_move_to(cr_, cx, cy);
  } else {
    cairo_new_sub_path(cr_);
  }
  cairo_save(cr_);
  cairo_translate(cr_, cx, cy);
  cairo_scale(cr_, rx, ry);
  if (clockwise) {
    // Equal angles make a full turn; for example, a1 = a2 = 0 draws from 0 to 2π.
    if (a2 <= a1) a2 += 2 * std::numbers::pi;
    cairo_arc(cr_, 0, 0, 1, a1, a2);
  } else {
    if (a2 >= a1) a2 -= 2 * std::numbers::pi;
    cairo_arc_negative(cr_, 0, 0, 1, a1, a2);
  }
  cairo_restore(cr_);
  // The current position is the arc's device end point mapped back through the inverted full
  // matrix. It is left as it was when the matrix cannot be inverted.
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

// Fills the one device pixel containing the point with the plain colour, ignoring ROP2, the pen
// and the brush; it is skipped while a path is recorded.
void TCanvas::SetPixel(double x, double y, TColor color) {
  if (inPath_) return;
  const TPointD p = ToDevice(x, y);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, std::floor(p.X), std::floor(p.Y), 1, 1);
  SetColor(cr_, color);
  cairo_fill(cr_);
}

}  // namespace tintavo::formats::metafile_detail
