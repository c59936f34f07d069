#include "app/image_view.h"

#include <QApplication>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QThread>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace tintavo::app {

using image::TColor;

namespace {

TColor ToColor(const QColor& c) {
  return image::MakeColor(static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
                          static_cast<std::uint8_t>(c.blue()));
}

// One wheel notch as the mouse reports it.
constexpr int kWheelNotch = 120;

}  // namespace

TImageView::TImageView(QWidget* parent)
    : QAbstractScrollArea(parent), device_(std::make_unique<image::TDeviceBitmap>()) {
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setLineWidth(kEdge);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setMouseTracking(true);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setAutoFillBackground(false);
  background_ = ToColor(palette().color(QPalette::Button));
  bitmap_.WrapDeviceBitmap(device_.get(), true);
}

// The worker making a reduced copy reads the buffer: it stops before the
// view goes.
TImageView::~TImageView() { pyramid_.Reset(); }

// Every way to change the buffer (a load through the front, a caller's
// writes) goes through here first, so no worker reads it meanwhile; a
// change also bumps the generation, which drops the levels at the next paint.
image::TIEBitmap& TImageView::Bitmap() {
  pyramid_.Stop();
  return bitmap_;
}

image::TIEBitmap& TImageView::ViewBuffer() {
  pyramid_.Stop();
  return bitmap_;
}

void TImageView::FinishReducedCopies() {
  pyramid_.Finish();
  viewport()->update();
}

io::TImageIO& TImageView::ImageIO() {
  pyramid_.Stop();
  if (!io_) {
    // The front works with the view's background (GIF canvases, PNG).
    io_ = std::make_unique<io::TImageIO>();
    io_->AttachView(this);
    io_->SetBackground(background_);
  }
  return *io_;
}

int TImageView::ImageWidth() const { return standIn_.isNull() ? std::max(bitmap_.Width(), 0) : standInWidth_; }
int TImageView::ImageHeight() const { return standIn_.isNull() ? std::max(bitmap_.Height(), 0) : standInHeight_; }

void TImageView::ShowStandIn(QImage picture, int width, int height) {
  if (picture.isNull() || width <= 0 || height <= 0) return;
  pyramid_.Reset();
  // An empty raster of its own: the old pixels go, the buffer stays usable.
  device_ = std::make_unique<image::TDeviceBitmap>();
  bitmap_.WrapDeviceBitmap(device_.get(), true);
  pyramidGeneration_ = device_->Generation();
  standIn_ = std::move(picture);
  standInWidth_ = width;
  standInHeight_ = height;
  KeepZoomInBounds();
  UpdateLayout();
  viewport()->update();
}

void TImageView::DropStandIn() {
  if (standIn_.isNull()) return;
  standIn_ = QImage();
  standInWidth_ = standInHeight_ = 0;
  KeepZoomInBounds();
  UpdateLayout();
  viewport()->update();
}

void TImageView::AdoptPicture(std::unique_ptr<io::TImageIO> loader, std::unique_ptr<image::TDeviceBitmap> device) {
  if (!loader || !device) return;
  pyramid_.Reset();
  std::unique_ptr<image::TDeviceBitmap> old = std::move(device_);
  device_ = std::move(device);
  bitmap_.WrapDeviceBitmap(device_.get(), true);
  old.reset();
  // The loader becomes the view's own front, as if it had loaded into the
  // view: the view's buffer, progress and finish handlers, resolution and
  // background.
  loader->SetDeviceBitmapTarget(nullptr);
  loader->OnProgress = nullptr;
  loader->OnFinishWork = nullptr;
  loader->AttachView(this);
  loader->ViewBufferChanged();
  io_ = std::move(loader);
  ViewSetBackground(io_->Background());
  standIn_ = QImage();
  standInWidth_ = standInHeight_ = 0;
  ViewImageChanged();
}

int TImageView::ExtentX() const {
  const int w = ImageWidth();
  // Capped: a buffer can grow under a kept zoom before the view hears of it.
  if (w == 0) return 0;
  return std::max(1, static_cast<int>(std::min(std::ceil(w * zoom_ / 100.0 - 1e-9), double(kMaxExtent))));
}

int TImageView::ExtentY() const {
  const int h = ImageHeight();
  // Capped: a buffer can grow under a kept zoom before the view hears of it.
  if (h == 0) return 0;
  return std::max(1, static_cast<int>(std::min(std::ceil(h * zoom_ / 100.0 - 1e-9), double(kMaxExtent))));
}

int TImageView::ImageOriginX() const {
  const int vw = viewport()->width();
  const int ex = ExtentX();
  if (ex < vw) return (vw - ex) / 2;
  return -horizontalScrollBar()->value();
}

int TImageView::ImageOriginY() const {
  const int vh = viewport()->height();
  const int ey = ExtentY();
  if (ey < vh) return (vh - ey) / 2;
  return -verticalScrollBar()->value();
}

int TImageView::ControlToImage(int pos, int origin, int size, int extent) const {
  if (size <= 0) return 0;
  const double z = zoom_;
  const long long s = static_cast<long long>(pos) - origin;
  long long c;
  if (z > 100) {
    // Trunc(s × 100 ÷ zoom); to the left of the image round down so every
    // position there reads as outside.
    const double v = s * 100.0 / z;
    c = s >= 0 ? static_cast<long long>(v) : static_cast<long long>(std::floor(v));
  } else {
    // The smallest column c with Trunc(c × zoom ÷ 100) = s.
    auto shown = [z](long long col) {
      const double v = col * z / 100.0;
      return col >= 0 ? static_cast<long long>(v) : static_cast<long long>(std::floor(v));
    };
    c = static_cast<long long>(std::ceil(s * 100.0 / z));
    while (shown(c) > s) --c;
    while (shown(c) < s) ++c;
    while (shown(c - 1) == s) --c;
  }
  if (s >= 0 && s < extent) return static_cast<int>(std::clamp<long long>(c, 0, size - 1));
  // Beside the image: keep extrapolating, but never land on a real column.
  if (s < 0) c = std::min<long long>(c, -1);
  else c = std::max<long long>(c, size);
  return static_cast<int>(std::clamp<long long>(c, INT32_MIN, INT32_MAX));
}

int TImageView::ControlToImageX(int x) const {
  return ControlToImage(x, ImageOriginX(), ImageWidth(), ExtentX());
}

int TImageView::ControlToImageY(int y) const {
  return ControlToImage(y, ImageOriginY(), ImageHeight(), ExtentY());
}

void TImageView::UpdateLayout() {
  if (inLayout_) return;
  inLayout_ = true;
  // Decide the bars here rather than leave it to the scroll area, which
  // settles them only later: fit operations need the final inner size now.
  const int fw = frameWidth();
  const int fullW = width() - 2 * fw;
  const int fullH = height() - 2 * fw;
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  const int ex = ExtentX();
  const int ey = ExtentY();
  bool needH = ex > fullW;
  bool needV = ey > fullH;
  if (needH && !needV) needV = ey > fullH - bar;
  if (needV && !needH) needH = ex > fullW - bar;
  const auto policy = [](bool on) { return on ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff; };
  if (horizontalScrollBarPolicy() != policy(needH)) setHorizontalScrollBarPolicy(policy(needH));
  if (verticalScrollBarPolicy() != policy(needV)) setVerticalScrollBarPolicy(policy(needV));

  QScrollBar* h = horizontalScrollBar();
  QScrollBar* v = verticalScrollBar();
  const int vw = viewport()->width();
  const int vh = viewport()->height();
  h->setRange(0, std::max(0, ex - vw));
  h->setPageStep(std::max(1, vw));
  h->setSingleStep(std::max(1, vw / 20));
  v->setRange(0, std::max(0, ey - vh));
  v->setPageStep(std::max(1, vh));
  v->setSingleStep(std::max(1, vh / 20));
  inLayout_ = false;
  viewport()->update();
}

void TImageView::ApplyZoom(double value, bool keepCentre) {
  const double old = zoom_;
  const int vw = viewport()->width();
  const int vh = viewport()->height();
  // The image point at the centre of the view stays there.
  const double cx = (vw / 2.0 - ImageOriginX()) / old;
  const double cy = (vh / 2.0 - ImageOriginY()) / old;
  zoom_ = value;
  UpdateLayout();
  if (keepCentre) {
    horizontalScrollBar()->setValue(static_cast<int>(std::lround(cx * zoom_ - viewport()->width() / 2.0)));
    verticalScrollBar()->setValue(static_cast<int>(std::lround(cy * zoom_ - viewport()->height() / 2.0)));
  }
  viewport()->update();
}

void TImageView::SetZoom(double value) {
  if (value <= 0 || value == zoom_ || value > MaxZoom()) return;
  ApplyZoom(value, true);
}

void TImageView::FitImage() {
  const int w = ImageWidth();
  const int h = ImageHeight();
  if (w <= 0 || h <= 0) return;
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  const double zx = (width() - 2.0 * kEdge) * 100.0 / w;
  const double zy = (height() - 2.0 * kEdge) * 100.0 / h;
  SetZoom(std::min(zx, zy));
  UpdateLayout();
}

void TImageView::FitImageWidth() {
  const int w = ImageWidth();
  if (w <= 0) return;
  for (int pass = 0; pass < 2; ++pass) SetZoom(viewport()->width() * 100.0 / w);
}

void TImageView::FitImageHeight() {
  const int h = ImageHeight();
  if (h <= 0) return;
  for (int pass = 0; pass < 2; ++pass) SetZoom(viewport()->height() * 100.0 / h);
}

void TImageView::FillBackground() {
  pyramid_.Reset();
  bitmap_.Fill(background_);
  device_->MarkModified();
  viewport()->update();
}

void TImageView::ResetImage() {
  pyramid_.Reset();
  bitmap_.ReallocNeeded = true;
  bitmap_.Allocate(1, 1, image::ie24RGB);
  bitmap_.Fill(background_);
  device_->MarkModified();
  ViewImageChanged();
}

void TImageView::ViewImageChanged() {
  // The buffer holds a picture again: a stand-in has had its time.
  standIn_ = QImage();
  standInWidth_ = standInHeight_ = 0;
  KeepZoomInBounds();
  pyramid_.Reset();
  pyramidGeneration_ = device_->Generation();
  UpdateLayout();
  viewport()->update();
}

void TImageView::ViewSetDpi(int dpiX, int dpiY) {
  dpiX_ = dpiX;
  dpiY_ = dpiY;
}

void TImageView::ViewSetBackground(TColor color) {
  background_ = color;
  viewport()->update();
}

void TImageView::ViewProgress(int percent) {
  if (OnProgress) OnProgress(percent);
}

void TImageView::ViewFinishWork() {
  if (OnFinishWork) OnFinishWork();
}

bool TImageView::IsViewThread() const { return QThread::currentThread() == thread(); }

void TImageView::PostToViewThread(std::function<void()> task) {
  QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

void TImageView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateLayout();
}

void TImageView::scrollContentsBy(int dx, int dy) {
  // Only a centred image ignores scrolling; otherwise move what is shown and
  // paint the uncovered strip.
  viewport()->scroll(ExtentX() < viewport()->width() ? 0 : dx, ExtentY() < viewport()->height() ? 0 : dy);
}

void TImageView::paintEvent(QPaintEvent* event) {
  QPainter p(viewport());
  const QRect exposed = event->rect();
  const QColor back(image::ColorRed(background_), image::ColorGreen(background_), image::ColorBlue(background_));
  const int w = ImageWidth();
  const int h = ImageHeight();
  const QRect imageRect(ImageOriginX(), ImageOriginY(), ExtentX(), ExtentY());
  const QRect target = exposed.intersected(imageRect);
  // Only the exposed part outside the image gets the background.
  const QRegion outside = QRegion(exposed).subtracted(QRegion(target));
  for (const QRect& r : outside) p.fillRect(r, back);
  if (w <= 0 || h <= 0 || target.isEmpty()) return;

  if (device_->Generation() != pyramidGeneration_) {
    pyramid_.Reset();
    pyramidGeneration_ = device_->Generation();
  }
  const double scale = zoom_ / 100.0;
  QImage full;
  // A stand-in is stretched over the picture it stands for; otherwise a
  // copy made on a worker repaints when it is there.
  const QImage* source = !standIn_.isNull() ? &standIn_ : pyramid_.LevelFor(*device_, scale, [this] {
    QMetaObject::invokeMethod(this, [this] { viewport()->update(); }, Qt::QueuedConnection);
  });
  if (source == nullptr) {
    full = WrapDeviceBitmap(*device_);
    if (full.isNull()) return;
    source = &full;
  }
  // Screen → source: image coordinate × (source size ÷ image size). The
  // last screen column and row may hold only part of an image pixel: they
  // get the background first and the picture stops at its true edge.
  const double sx = double(source->width()) / w / scale;
  const double sy = double(source->height()) / h / scale;
  const double coverW = w * scale;
  const double coverH = h * scale;
  if (coverW < imageRect.width()) p.fillRect(QRect(imageRect.right(), target.top(), 1, target.height()), back);
  if (coverH < imageRect.height()) p.fillRect(QRect(target.left(), imageRect.bottom(), target.width(), 1), back);
  const double left = target.x() - imageRect.x();
  const double top = target.y() - imageRect.y();
  const double right = std::min<double>(target.x() + target.width() - imageRect.x(), coverW);
  const double bottom = std::min<double>(target.y() + target.height() - imageRect.y(), coverH);
  if (right <= left || bottom <= top) return;
  const QRectF from(left * sx, top * sy, (right - left) * sx, (bottom - top) * sy);
  const QRectF to(imageRect.x() + left, imageRect.y() + top, right - left, bottom - top);
  const bool oneToOne = std::abs(sx - 1) < 1e-9 && std::abs(sy - 1) < 1e-9;
  if (oneToOne) {
    p.drawImage(target.topLeft(), *source, from.toAlignedRect());
  } else {
    // Bilinear from a level at most twice the shown size: the triangle
    // filter at that level's scale (or, while that level is being made,
    // straight from the buffer).
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.setClipRect(target);
    p.drawImage(to, *source, from);
  }
}

double TImageView::MaxZoom() const {
  const int side = std::max({ImageWidth(), ImageHeight(), 1});
  return double(kMaxExtent) * 100.0 / side;
}

void TImageView::KeepZoomInBounds() {
  if (zoom_ > MaxZoom()) zoom_ = MaxZoom();
}

void TImageView::WheelStep(bool zoomIn) {
  const double step = std::max(1.0, std::nearbyint(zoom_ * 0.08));
  double newZoom = zoomIn ? zoom_ + step : zoom_ - step;
  // Stop zooming in where the extent would no longer fit.
  if (zoomIn && newZoom > MaxZoom()) return;
  if (zoomIn && OnZoomIn) OnZoomIn(this, newZoom);
  if (!zoomIn && OnZoomOut) OnZoomOut(this, newZoom);
  SetZoom(newZoom);
}

void TImageView::wheelEvent(QWheelEvent* event) {
  const int dy = event->angleDelta().y();
  event->accept();
  if (dy == 0) return;
  // Fine-grained wheels send parts of a notch; each whole notch is one step.
  wheelRemainder_ += dy;
  if (std::abs(dy) >= kWheelNotch) wheelRemainder_ = dy;
  while (wheelRemainder_ <= -kWheelNotch) {
    wheelRemainder_ += kWheelNotch;
    WheelStep(true);
  }
  while (wheelRemainder_ >= kWheelNotch) {
    wheelRemainder_ -= kWheelNotch;
    WheelStep(false);
  }
}

void TImageView::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (OnMouseMove) OnMouseMove(this, event->modifiers(), pos.x(), pos.y());
}

void TImageView::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (OnMouseUp) OnMouseUp(this, event->button(), event->modifiers(), pos.x(), pos.y());
}

// Clicks neither zoom, scroll nor select.
void TImageView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void TImageView::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

}  // namespace tintavo::app
