#pragma once

#include <QImage>
#include <QWidget>

#include <optional>

namespace tintavo::app {

class TImageView;

// Widgets drawn over the view's inner area: siblings of the viewport that
// follow its geometry, so the view's own painting and scrolling stay as
// they are, and that let every mouse event through.
class TViewOverlay : public QWidget {
  Q_OBJECT

 public:
  explicit TViewOverlay(TImageView* view);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  TImageView* View() const { return view_; }

 private:
  TImageView* view_;
  QWidget* viewport_;
};

// A thin cross-hair through the picked pixel, at any zoom: two lines across
// the view that stop short of the pixel, and a frame round it once a pixel
// is large enough to hold one.
class TCrossHair final : public TViewOverlay {
  Q_OBJECT

 public:
  explicit TCrossHair(TImageView* view);
  // The picked pixel, or nothing to hide the mark.
  void SetPixel(std::optional<QPoint> pixel);
  std::optional<QPoint> Pixel() const { return pixel_; }
  // The inner-area rectangle the pixel covers at the current zoom and scroll.
  QRect PixelRect(QPoint pixel) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QPoint> pixel_;
};

// The loupe: the 15 × 15 image pixels round the pointer, each shown as a
// square of kCell screen pixels with a one-pixel grid between them, in a box
// beside the pointer.
class TLoupe final : public TViewOverlay {
  Q_OBJECT

 public:
  static constexpr int kSpan = 15;
  static constexpr int kCell = 8;

  explicit TLoupe(TImageView* view);
  // Shows the pixels round image pixel `centre`, the loupe placed beside the
  // inner-area position `pointer`.
  void ShowAround(QPoint centre, QPoint pointer);
  // The pixels shown, kSpan × kSpan, the centre pixel in the middle; pixels
  // beyond the image are transparent.
  const QImage& Pixels() const { return pixels_; }
  QPoint Centre() const { return centre_; }
  // The box in inner-area coordinates, and where pixel (column, row) of
  // Pixels() is drawn inside it.
  QRect Box() const { return box_; }
  QRect CellRect(int column, int row) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage pixels_;
  QPoint centre_;
  QRect box_;
};

}  // namespace tintavo::app
