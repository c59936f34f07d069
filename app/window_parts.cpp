/*
 * Builds the small widgets the window is assembled from. MakeGlyph paints each tool bar glyph by
 * hand onto a transparent 16 × 16 pixmap, and TStatusPanel asks for a fixed width that the layout
 * may shrink. The Make* helpers place each child at absolute coordinates, and the Qt parent passed
 * in owns it.
 */
#include "app/window_parts.h"

#include <QColor>
#include <QPainter>
#include <QPalette>
#include <QPen>
#include <QPixmap>

namespace tintavo::app {

QIcon MakeGlyph(Glyph kind) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  // Antialiasing is off so one-pixel strokes land on whole pixels and stay crisp at 16 × 16.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QPen(QColor(40, 40, 40), 1));
  switch (kind) {
    case Glyph::ActualSize:
      p.drawRect(2, 2, 11, 11);
      // With a one-pixel pen the frame covers pixels 2 to 13, so this 12 × 12 box centres the "1"
      // inside it.
      p.drawText(QRect(2, 2, 12, 12), Qt::AlignCenter, "1");
      break;
    case Glyph::FitWidth:
      p.drawRect(4, 3, 7, 9);
      p.drawLine(0, 7, 15, 7);
      // Two short strokes from each end of the line form the arrowheads.
      p.drawLine(0, 7, 2, 5), p.drawLine(0, 7, 2, 9);
      p.drawLine(15, 7, 13, 5), p.drawLine(15, 7, 13, 9);
      break;
    case Glyph::FitHeight:
      p.drawRect(3, 4, 9, 7);
      p.drawLine(7, 0, 7, 15);
      p.drawLine(7, 0, 5, 2), p.drawLine(7, 0, 9, 2);
      p.drawLine(7, 15, 5, 13), p.drawLine(7, 15, 9, 13);
      break;
    case Glyph::FitPage:
      p.drawRect(1, 1, 13, 13);
      p.fillRect(4, 4, 8, 8, QColor(90, 120, 170));
      break;
    case Glyph::Ok:
      p.setPen(QPen(QColor(0, 120, 0), 2));
      p.drawLine(2, 8, 6, 12), p.drawLine(6, 12, 13, 3);
      break;
    case Glyph::Exit:
      p.setPen(QPen(QColor(170, 0, 0), 2));
      p.drawLine(3, 3, 12, 12), p.drawLine(12, 3, 3, 12);
      break;
  }
  return QIcon(pm);
}

TStatusPanel::TStatusPanel(int width, QWidget* parent) : QLabel(parent), width_(width) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
}

QSize TStatusPanel::sizeHint() const { return {width_, QLabel::sizeHint().height()}; }
// A minimum width of 0 lets a narrow status bar squeeze the panel down to nothing.
QSize TStatusPanel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

QToolButton* MakeButton(QWidget* parent, QRect geometry, const QString& caption, const QString& hint) {
  auto* b = new QToolButton(parent);
  b->setAutoRaise(true);
  b->setGeometry(geometry);
  b->setText(caption);
  b->setToolTip(hint);
  // Clicking the button leaves keyboard focus where it was.
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

QLineEdit* MakeReadout(QWidget* pane, QRect geometry) {
  auto* e = new QLineEdit(pane);
  e->setGeometry(geometry);
  e->setReadOnly(true);
  QPalette pal = e->palette();
  // The field takes the pane's background colour, so it reads as plain text yet stays selectable.
  pal.setColor(QPalette::Base, pane->palette().color(QPalette::Window));
  e->setPalette(pal);
  return e;
}

QLabel* MakeLabel(QWidget* pane, QPoint at, const QString& text) {
  auto* l = new QLabel(text, pane);
  l->move(at);
  // Only a position is given, so the label is sized to fit its text.
  l->adjustSize();
  return l;
}

}  // namespace tintavo::app
