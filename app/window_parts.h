#pragma once

// The small widgets the colour picker window is built from: tool bar glyphs
// and buttons, status bar panels, read-only read-outs and their labels.

#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QToolButton>
#include <QWidget>

namespace tintavo::app {

enum class Glyph { ActualSize, FitWidth, FitHeight, FitPage, Ok, Exit };

// A 16 × 16 tool bar glyph.
QIcon MakeGlyph(Glyph kind);

// A status bar panel that asks for its designed width but may be squeezed
// when the window is narrower.
class TStatusPanel final : public QLabel {
 public:
  TStatusPanel(int width, QWidget* parent);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  int width_;
};

// A flat tool bar button that never takes the focus.
QToolButton* MakeButton(QWidget* parent, QRect geometry, const QString& caption, const QString& hint);
// A read-only field on the pane's own colour.
QLineEdit* MakeReadout(QWidget* pane, QRect geometry);
QLabel* MakeLabel(QWidget* pane, QPoint at, const QString& text);

}  // namespace tintavo::app
