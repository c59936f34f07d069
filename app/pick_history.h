#pragma once

#include <QColor>
#include <QList>
#include <QSettings>
#include <QString>
#include <QWidget>

#include <functional>

namespace tintavo::app {

// The user's own settings: the pick history and the window's choices.
QSettings UserSettings();

// Writes `colors` as a GIMP palette (.gpl) named `name`; false when the
// file cannot be written.
bool WriteGimpPalette(const QString& path, const QString& name, const QList<QColor>& colors);

// The last picked colours, newest first, as small swatches in rows of
// kColumns. Kept in the user's settings between runs.
class TPickHistory final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxColors = 16;
  static constexpr int kColumns = 8;
  static constexpr int kSwatch = 14;
  static constexpr int kGap = 1;
  // The settings key the colours are kept under.
  static constexpr const char* kSettingsKey = "PickHistory";

  explicit TPickHistory(QWidget* parent = nullptr);

  // Adds a picked colour at the front (a repeat of the newest is not added
  // again) and saves the list.
  void Add(const QColor& color);
  const QList<QColor>& Colors() const { return colors_; }
  // Reads the list from the settings / writes it there.
  void Load();
  void Save() const;
  // The colour of the swatch at a position of this widget, if any.
  int IndexAt(QPoint at) const;
  QRect SwatchRect(int index) const;
  // Asks for a file and exports the list as a GIMP palette.
  void ExportPalette();

  // A swatch was clicked (the window copies its colour).
  std::function<void(const QColor&)> OnChosen;
  // Asks for the palette file to write; empty when cancelled (a save dialog
  // by default; tests replace it).
  std::function<QString()> ChooseExportFile;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QList<QColor> colors_;
};

}  // namespace tintavo::app
