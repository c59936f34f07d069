#include "app/loupe.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "app/image_view.h"

namespace tintavo::app {

namespace {

// The screen columns [first, last) image column `c` covers at `zoom`, from
// the view's mapping: above 100 % column c is where Trunc(s × 100 ÷ zoom) = c,
// at or below 100 % it shares the screen column Trunc(c × zoom ÷ 100).
std::pair<double, double> Span(int c, double zoom) {
  const double k = zoom / 100.0;
  if (zoom > 100) return {std::ceil(c * k - 1e-9), std::ceil((c + 1) * k - 1e-9)};
  const double first = std::floor(c * k + 1e-9);
  return {first, first + 1};
}

int ClampToInt(double v) { return static_cast<int>(std::clamp(v, -1e9, 1e9)); }

}  // namespace

TViewOverlay::TViewOverlay(TImageView* view) : QWidget(view), view_(view) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  viewport_ = view->viewport();
  setGeometry(viewport_->geometry());
  viewport_->installEventFilter(this);
  hide();
}

bool TViewOverlay::eventFilter(QObject* watched, QEvent* event) {
  // Asks the watched viewport itself, not the view: while the view is torn
  // down its viewport still sends events.
  if (watched == viewport_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
    setGeometry(viewport_->geometry());
    raise();
  }
  return QWidget::eventFilter(watched, event);
}

TCrossHair::TCrossHair(TImageView* view) : TViewOverlay(view) {}

void TCrossHair::SetPixel(std::optional<QPoint> pixel) {
  pixel_ = pixel;
  setVisible(pixel.has_value());
  if (pixel) raise();
  update();
}

QRect TCrossHair::PixelRect(QPoint pixel) const {
  const auto [x0, x1] = Span(pixel.x(), View()->Zoom());
  const auto [y0, y1] = Span(pixel.y(), View()->Zoom());
  const int left = ClampToInt(View()->ImageOriginX() + x0);
  const int top = ClampToInt(View()->ImageOriginY() + y0);
  return QRect(left, top, std::max(1, ClampToInt(x1 - x0)), std::max(1, ClampToInt(y1 - y0)));
}

void TCrossHair::paintEvent(QPaintEvent*) {
  if (!pixel_) return;
  const QRect cell = PixelRect(*pixel_);
  // A gap of a few screen pixels keeps the picked pixel itself in sight.
  constexpr int kGap = 3;
  const int cx = cell.center().x();
  const int cy = cell.center().y();
  QPainter p(this);
  // Light under dark dashes: visible over any colour.
  for (int pass = 0; pass < 2; ++pass) {
    QPen pen(pass == 0 ? QColor(255, 255, 255) : QColor(0, 0, 0), 1);
    if (pass == 1) pen.setDashPattern({3, 3});
    p.setPen(pen);
    p.drawLine(0, cy, cell.left() - kGap, cy);
    p.drawLine(cell.right() + kGap, cy, width(), cy);
    p.drawLine(cx, 0, cx, cell.top() - kGap);
    p.drawLine(cx, cell.bottom() + kGap, cx, height());
    if (cell.width() >= 2 * kGap + 4 && cell.height() >= 2 * kGap + 4)
      p.drawRect(cell.adjusted(-1, -1, 0, 0));
  }
}

TLoupe::TLoupe(TImageView* view) : TViewOverlay(view) {}

QRect TLoupe::CellRect(int column, int row) const {
  return QRect(box_.left() + 1 + column * (kCell + 1), box_.top() + 1 + row * (kCell + 1), kCell, kCell);
}

void TLoupe::ShowAround(QPoint centre, QPoint pointer) {
  centre_ = centre;
  pixels_ = QImage(kSpan, kSpan, QImage::Format_ARGB32);
  pixels_.fill(Qt::transparent);
  image::TDeviceBitmap& canvas = View()->ViewBitmap();
  for (int row = 0; row < kSpan; ++row)
    for (int column = 0; column < kSpan; ++column) {
      const long long x = static_cast<long long>(centre.x()) + column - kSpan / 2;
      const long long y = static_cast<long long>(centre.y()) + row - kSpan / 2;
      if (x < 0 || y < 0 || x >= canvas.Width() || y >= canvas.Height()) continue;
      const std::int32_t c = canvas.CanvasPixel(static_cast<int>(x), static_cast<int>(y));
      if (c < 0) continue;
      pixels_.setPixelColor(column, row, QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF));
    }
  // Below and to the right of the pointer, flipped to the other side where
  // the box would leave the view.
  const int side = kSpan * (kCell + 1) + 1;
  constexpr int kOffset = 16;
  QPoint at = pointer + QPoint(kOffset, kOffset);
  if (at.x() + side > width()) at.setX(pointer.x() - kOffset - side);
  if (at.y() + side > height()) at.setY(pointer.y() - kOffset - side);
  at.setX(std::max(0, at.x()));
  at.setY(std::max(0, at.y()));
  box_ = QRect(at, QSize(side, side));
  show();
  raise();
  update();
}

void TLoupe::paintEvent(QPaintEvent*) {
  if (box_.isEmpty()) return;
  QPainter p(this);
  // The grid, and a checkerboard wherever the image has no pixel.
  p.fillRect(box_, QColor(96, 96, 96));
  for (int row = 0; row < kSpan; ++row)
    for (int column = 0; column < kSpan; ++column) {
      const QRect cell = CellRect(column, row);
      const QColor c = pixels_.pixelColor(column, row);
      if (c.alpha() == 0) {
        p.fillRect(cell, QColor(200, 200, 200));
        p.fillRect(QRect(cell.topLeft(), cell.size() / 2), QColor(255, 255, 255));
        p.fillRect(QRect(cell.center() + QPoint(1, 1), cell.size() / 2), QColor(255, 255, 255));
      } else {
        p.fillRect(cell, c);
      }
    }
  // The pixel under the pointer gets a frame on the grid lines round it.
  const QRect middle = CellRect(kSpan / 2, kSpan / 2).adjusted(-1, -1, 0, 0);
  p.setPen(QColor(255, 255, 255));
  p.drawRect(middle);
}

}  // namespace tintavo::app
