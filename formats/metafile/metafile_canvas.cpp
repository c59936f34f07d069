// The canvas's device state: the object table, saved states, the page
// mapping, clipping and paths. Shapes, text and bitmaps are drawn in
// metafile_shapes.cpp, metafile_text.cpp and metafile_blit.cpp.
#include "formats/metafile/metafile_canvas.h"

#include <algorithm>
#include <cmath>

#include "formats/metafile/metafile_canvas_detail.h"

namespace tintavo::formats::metafile_detail {
namespace {

// Cairo keeps coordinates in 24.8 fixed point: coordinates past this are cut
// so that a forged record cannot overflow the rasterizer.
constexpr double kMaxCoordinate = 1 << 22;
// Saved states kept at most; deeper SaveDC records are ignored.
constexpr std::size_t kMaxSavedStates = 4096;

// Non-finite values become 0, and anything else is held to ±4,194,304; for example, 1e9 becomes
// 4,194,304.
double Clamp(double v) {
  if (!std::isfinite(v)) return 0;
  return std::clamp(v, -kMaxCoordinate, kMaxCoordinate);
}

// Runs `draw` on a fresh path and puts a path being recorded back after it.
template <typename F>
void WithOwnPath(cairo_t* cr, F&& draw) {
  // The path is copied first because cairo_clip consumes the current path, and a path being
  // recorded must survive the clip.
  cairo_path_t* kept = cairo_copy_path(cr);
  cairo_new_path(cr);
  draw();
  cairo_new_path(cr);
  if (kept != nullptr) {
    // A copied path in an error state is dropped instead of being appended.
    if (kept->status == CAIRO_STATUS_SUCCESS) cairo_append_path(cr, kept);
    cairo_path_destroy(kept);
  }
}

}  // namespace


// Turns off antialiasing for shapes and text, uses full hinting, and flattens curves to within a
// quarter pixel.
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
  // The canvas owns path_, the path last closed by EndPath and not yet used.
  if (path_ != nullptr) cairo_path_destroy(path_);
}

// Each entry in saved_ pairs with one cairo_save, so popping them all leaves Cairo's save stack
// balanced.
void TCanvas::Finish() {
  while (!saved_.empty()) {
    saved_.pop_back();
    cairo_restore(cr_);
  }
}

// ---- objects ----

void TCanvas::ResizeObjects(std::size_t count) { objects_.assign(count, TGdiObject{}); }

// The object goes into the lowest empty slot. If no slot is empty, including when the table has
// size 0, it is dropped and false is returned.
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

// Selecting copies the object's values into the state, so a later SetObject or DeleteObject on
// that slot does not change what is selected. Objects of other kinds and out-of-range indices are
// ignored.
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
  // The top bit is masked off, so 0x80000004 selects 4, a solid black brush. Indices 9, 15 and
  // those above 17 change nothing.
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
  // Once 4096 states are saved, further saves are ignored.
  if (saved_.size() >= kMaxSavedStates) return;
  saved_.push_back(state_);
  cairo_save(cr_);
}

// With three saved states, which −1 keeps 2 and pops one, while which 2 keeps 1 and pops two,
// leaving saved state 2 as the current state. Out-of-range values and 0 are ignored.
void TCanvas::RestoreDc(int which) {
  // Negative: that many levels back; positive: the numbered saved state.
  std::size_t keep;
  if (which < 0) {
    // The negation is done in 64 bits, so INT_MIN does not overflow.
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
  // Maps logical to page coordinates. The metric, English and twips modes scale by pixels per
  // millimetre and negate y so that y grows upward. For example, LoMetric at 4 pixels per mm gives
  // sx 0.4 and sy −0.4.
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
      // A zero window extent leaves that axis at scale 1.
      sx = s.WindowExtX != 0 ? s.ViewportExtX / s.WindowExtX : 1;
      sy = s.WindowExtY != 0 ? s.ViewportExtY / s.WindowExtY : 1;
      // Isotropic mode uses the smaller magnitude on both axes and keeps each sign, so sx 2 and sy
      // −3 become 2 and −2.
      if (s.MapMode == kMmIsotropic) {
        const double m = std::min(std::fabs(sx), std::fabs(sy));
        sx = std::copysign(m, sx);
        sy = std::copysign(m, sy);
      }
      break;
    default: break;
  }
  // If a ratio overflows or is NaN, both scales fall back to 1.
  if (!std::isfinite(sx) || !std::isfinite(sy)) sx = sy = 1;
  cairo_matrix_t page;
  // The window origin lands on the viewport origin: X = ViewportOrgX + (x − WindowOrgX)·sx.
  cairo_matrix_init(&page, sx, 0, 0, sy, s.ViewportOrgX - s.WindowOrgX * sx, s.ViewportOrgY - s.WindowOrgY * sy);
  return page;
}

cairo_matrix_t TCanvas::FullMatrix() const {
  cairo_matrix_t page = PageMatrix();
  cairo_matrix_t worldPage;
  // cairo_matrix_multiply(r, a, b) applies a first, then b.
  cairo_matrix_multiply(&worldPage, &state_.World, &page);
  cairo_matrix_t full;
  // Combined with the world transform, the result applies world, then page, then the setup's base
  // mapping.
  cairo_matrix_multiply(&full, &worldPage, &setup_.Base);
  return full;
}

TPointD TCanvas::ToDevice(double x, double y) const {
  // The matrix is rebuilt on each call, so changes to the mapping take effect at once.
  const cairo_matrix_t m = FullMatrix();
  cairo_matrix_transform_point(&m, &x, &y);
  return {Clamp(x), Clamp(y)};
}

double TCanvas::DeviceScale() const {
  const cairo_matrix_t m = FullMatrix();
  // The square root of |det| is the mean linear scale; for example, scales of 2 and −8 give det 16
  // and a result of 4.
  const double det = std::fabs(m.xx * m.yy - m.xy * m.yx);
  const double s = std::sqrt(det);
  return std::isfinite(s) ? s : 1;
}

// ---- clipping ----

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
    // A frame one pixel beyond the canvas plus the excluded rectangle, clipped with the even-odd
    // rule, leaves everything except the hole.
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
  // Values are read in groups of four and any remainder is ignored. Only the base mapping applies,
  // because region coordinates are in reference-device units.
  for (std::size_t i = 0; i + 4 <= rects.size(); i += 4) {
    double x0 = rects[i], y0 = rects[i + 1], x1 = rects[i + 2], y1 = rects[i + 3];
    cairo_matrix_transform_point(&setup_.Base, &x0, &y0);
    cairo_matrix_transform_point(&setup_.Base, &x1, &y1);
    x0 = Clamp(x0), y0 = Clamp(y0), x1 = Clamp(x1), y1 = Clamp(y1);
    cairo_rectangle(cr_, std::min(x0, x1), std::min(y0, y1), std::fabs(x1 - x0), std::fabs(y1 - y0));
  }
}

void TCanvas::ClipToRegion(std::span<const double> rects, int mode) {
  // Copy resets the clip and then intersects, so an empty region clips everything; And only
  // intersects; Diff subtracts through the even-odd frame, so an empty region changes nothing.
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
  // The winding rule is forced so that overlapping rectangles all fill. The fill mode is restored
  // afterwards, and the operator is set back to OVER.
  const int fillMode = state_.FillMode;
  state_.FillMode = kWinding;
  FillCurrent(brush, false);
  state_.FillMode = fillMode;
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
}

// ---- paths ----

void TCanvas::BeginPath() {
  // Beginning a path discards both the current path and any path closed earlier.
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
  // The recorded path moves into path_ and Cairo's path is cleared, so later drawing does not pick
  // it up.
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
  // A figure is closed only while recording and only when there is a current point.
  if (inPath_ && cairo_has_current_point(cr_)) cairo_close_path(cr_);
}

void TCanvas::FillPath() { DrawPath(true, false); }
void TCanvas::StrokePath() { DrawPath(false, true); }
void TCanvas::StrokeAndFillPath() { DrawPath(true, true); }

// Draws the path the last EndPath closed, once, and forgets it.
void TCanvas::DrawPath(bool fill, bool stroke) {
  // A path can be drawn only after EndPath, and only once. A path in an error state still reaches
  // FinishShape, but as an empty path.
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
  // Copy and And clip with the current fill mode. Other modes only consume the path and leave the
  // clip unchanged.
  if (mode == kRgnCopy || mode == kRgnAnd) {
    cairo_new_path(cr_);
    if (path_->status == CAIRO_STATUS_SUCCESS) cairo_append_path(cr_, path_);
    cairo_set_fill_rule(cr_, state_.FillMode == kWinding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    cairo_clip(cr_);
  }
  cairo_path_destroy(path_);
  path_ = nullptr;
}

}  // namespace tintavo::formats::metafile_detail
