#pragma once

#include <QAbstractScrollArea>

#include <functional>
#include <memory>

#include "app/view_render.h"
#include "image/bitmap.h"
#include "image/device_bitmap.h"
#include "io/image_io.h"
#include "io/view_link.h"

namespace tintavo::app {

// The zoomable, scrollable image view. It owns its image buffer in device
// bitmap storage and the loading front that fills it. Coordinates handed to
// the mouse events and to ControlToImageX/Y are those of the inner area
// (inside the 2-pixel sunken border).
class TImageView final : public QAbstractScrollArea, public io::TIEViewLink {
  Q_OBJECT

 public:
  using TZoomEvent = std::function<void(QObject* sender, double& newZoom)>;
  using TMouseMoveEvent = std::function<void(QObject* sender, Qt::KeyboardModifiers shift, int x, int y)>;
  using TMouseUpEvent =
      std::function<void(QObject* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y)>;

  // The border on each side of the inner area.
  static constexpr int kEdge = 2;

  explicit TImageView(QWidget* parent = nullptr);
  ~TImageView() override;

  double Zoom() const { return zoom_; }
  // Ignored when `value` ≤ 0 or equal to the current zoom, and above
  // MaxZoom().
  void SetZoom(double value);
  // The largest zoom at which the image still covers at most kMaxExtent
  // screen pixels each way, so every extent, scroll position and control
  // coordinate fits a 32-bit integer.
  double MaxZoom() const;
  static constexpr int kMaxExtent = 1 << 30;
  void FitImage();
  void FitImageWidth();
  void FitImageHeight();

  int ControlToImageX(int x) const;
  int ControlToImageY(int y) const;
  // Where image column 0 / row 0 starts in the inner area (scrolling included).
  int ImageOriginX() const;
  int ImageOriginY() const;
  // Screen pixels the image covers at the current zoom.
  int ExtentX() const;
  int ExtentY() const;

  // For reading pixels: a reduced copy may be in the making from it.
  image::TDeviceBitmap& ViewBitmap() { return *device_; }
  // For changing the image: stops the making of a reduced copy first.
  image::TIEBitmap& Bitmap();
  io::TImageIO& ImageIO();

  // The picture's size in image pixels: the stand-in's full size while one
  // is shown, else the buffer's.
  int PictureWidth() const { return ImageWidth(); }
  int PictureHeight() const { return ImageHeight(); }

  // Shows `picture` stretched over a width × height image until the next
  // image change, for a picture still on its way: zoom, fitting, scrolling
  // and coordinates are those of the full picture. The buffer's pixels are
  // released now, so the old picture and the coming one are not both held.
  void ShowStandIn(QImage picture, int width, int height);
  // Goes back to showing the buffer.
  void DropStandIn();
  bool ShowingStandIn() const { return !standIn_.isNull(); }
  const QImage& StandIn() const { return standIn_; }
  // Takes over a picture loaded apart from the view, without copying it: the
  // loading front that read it (its parameters, Aborting, layers) becomes
  // the view's, and the device bitmap it filled becomes the buffer.
  void AdoptPicture(std::unique_ptr<io::TImageIO> loader, std::unique_ptr<image::TDeviceBitmap> device);

  image::TColor Background() const { return background_; }
  void FillBackground();
  void ResetImage();

  // Bytes the view holds beyond the image buffer (its reduced copies).
  std::int64_t ExtraMemoryBytes() const { return pyramid_.Bytes(); }
  // Reduced copies are made off the window's thread; until the one a paint
  // needs is there, the view paints straight from the buffer. These wait
  // for the one in the making (tests, benchmarks) and tell whether one is.
  void FinishReducedCopies();
  bool MakingReducedCopy() const { return pyramid_.Building(); }

  TZoomEvent OnZoomIn;
  TZoomEvent OnZoomOut;
  TMouseMoveEvent OnMouseMove;
  TMouseUpEvent OnMouseUp;
  // Progress of the loading front in percent, and the end of a load.
  std::function<void(int percent)> OnProgress;
  std::function<void()> OnFinishWork;

  // io::TIEViewLink
  image::TIEBitmap& ViewBuffer() override;
  void ViewImageChanged() override;
  void ViewSetDpi(int dpiX, int dpiY) override;
  void ViewSetBackground(image::TColor color) override;
  void ViewProgress(int percent) override;
  void ViewFinishWork() override;
  bool IsViewThread() const override;
  void PostToViewThread(std::function<void()> task) override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  int ImageWidth() const;
  int ImageHeight() const;
  void UpdateLayout();
  void ApplyZoom(double value, bool keepCentre);
  void WheelStep(bool zoomIn);
  // A new, larger image may not fit at the zoom the user kept: the zoom
  // shrinks to MaxZoom().
  void KeepZoomInBounds();
  // Column under inner-area position x for an image of `size` pixels
  // covering `extent` screen pixels from `origin`.
  int ControlToImage(int pos, int origin, int size, int extent) const;

  std::unique_ptr<image::TDeviceBitmap> device_;
  mutable image::TIEBitmap bitmap_;
  QImage standIn_;
  int standInWidth_ = 0;
  int standInHeight_ = 0;
  std::unique_ptr<io::TImageIO> io_;
  double zoom_ = 100;
  image::TColor background_ = 0;
  int dpiX_ = 96;
  int dpiY_ = 96;
  int wheelRemainder_ = 0;
  bool inLayout_ = false;
  TViewPyramid pyramid_;
  std::uint64_t pyramidGeneration_ = ~std::uint64_t(0);
};

}  // namespace tintavo::app
