#pragma once

#include <QColor>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

namespace tintavo::app {

// Takes one colour from anywhere on the screen. Where a desktop portal runs
// it is asked (its PickColor lets the user choose, under Wayland too);
// otherwise the owner grabs the pointer and the keyboard, the pointer turns
// into a cross, and a left click reads the pixel under it. Escape or
// another button cancels.
class TScreenPicker final : public QObject {
  Q_OBJECT

 public:
  explicit TScreenPicker(QWidget* owner);
  ~TScreenPicker() override;

  // Starts a pick; OnFinished runs once with the colour, or nothing when
  // the pick was cancelled or failed.
  void Start();
  void Cancel();
  bool Active() const { return active_; }
  // True while the owner holds the pointer grab (the path without a portal).
  bool Grabbing() const { return grabbing_; }

  // Tests and desktops whose portal misbehaves go straight to the grab.
  bool UsePortal = true;
  std::function<void(std::optional<QColor>)> OnFinished;

  // The colour of the screen pixel at a global position, or nothing when
  // no screen shows it or the platform cannot read the screen.
  static std::optional<QColor> ColourAt(QPoint global);
  // An eyedropper glyph for the tool bar.
  static QIcon Glyph();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void PortalResponse(uint response, const QVariantMap& results);

 private:
  bool StartPortal();
  void StartGrab();
  void EndGrab();
  void Finish(std::optional<QColor> colour);

  QWidget* owner_;
  bool active_ = false;
  bool grabbing_ = false;
  QString requestPath_;
};

}  // namespace tintavo::app
