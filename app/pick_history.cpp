/*
 * Keeps a short list of picked colours, newest first, in the user settings and draws them as
 * clickable swatches. Add, Load and Save go through UserSettings under kSettingsKey and store each
 * colour as an upper-case #RRGGBB string. A left click reports the swatch's colour through
 * OnChosen. The context menu exports the list as a GIMP palette to a path that ChooseExportFile
 * returns.
 */
#include "app/pick_history.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSettings>
#include <QTextStream>

namespace tintavo::app {

QSettings UserSettings() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, "velmora", "Tintavo"); }

namespace {

QString Hex(const QColor& c) { return c.name(QColor::HexRgb).toUpper(); }

}  // namespace

// After the header, each colour gets one line: three channels right-aligned to width 3, a tab and
// the hex name, so (10, 200, 5) becomes " 10 200   5\t#0AC805". Success needs both the stream and
// the file to be free of errors after the flush.
bool WriteGimpPalette(const QString& path, const QString& name, const QList<QColor>& colors) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) return false;
  QTextStream out(&file);
  out << "GIMP Palette\n"
      << "Name: " << name << "\n"
      << "Columns: " << TPickHistory::kColumns << "\n"
      << "#\n";
  for (const QColor& c : colors)
    out << QString("%1 %2 %3\t%4\n")
               .arg(c.red(), 3)
               .arg(c.green(), 3)
               .arg(c.blue(), 3)
               .arg(Hex(c));
  out.flush();
  return out.status() == QTextStream::Ok && file.error() == QFile::NoError;
}

TPickHistory::TPickHistory(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::NoFocus);
  ChooseExportFile = [this] {
    return QFileDialog::getSaveFileName(this, "导出为 GIMP 调色板", "tintavo.gpl", "GIMP Palette (*.gpl)", nullptr,
                                        QFileDialog::DontUseNativeDialog);
  };
  Load();
}

QSize TPickHistory::sizeHint() const {
  // rows rounds up: (16 + 7) / 8 = 2. No gap follows the last swatch, so the hint is 8 × 15 − 1 =
  // 119 by 2 × 15 − 1 = 29.
  const int rows = (kMaxColors + kColumns - 1) / kColumns;
  return {kColumns * (kSwatch + kGap) - kGap, rows * (kSwatch + kGap) - kGap};
}

void TPickHistory::Add(const QColor& color) {
  // Only a repeat of the front colour is skipped, and older duplicates stay. The tail is then cut
  // to kMaxColors and the list is saved at once.
  if (!colors_.isEmpty() && colors_.first() == color) return;
  colors_.prepend(color);
  while (colors_.size() > kMaxColors) colors_.removeLast();
  Save();
  update();
}

void TPickHistory::Load() {
  colors_.clear();
  const QStringList names = UserSettings().value(kSettingsKey).toStringList();
  for (const QString& name : names) {
    // Invalid entries are skipped and at most kMaxColors are read, so a longer stored list is cut
    // short.
    const QColor c = QColor::fromString(name);
    if (c.isValid() && colors_.size() < kMaxColors) colors_ << c;
  }
  update();
}

void TPickHistory::Save() const {
  QStringList names;
  for (const QColor& c : colors_) names << Hex(c);
  QSettings settings = UserSettings();
  settings.setValue(kSettingsKey, names);
  // sync writes the change to storage straight away instead of waiting for the settings object to
  // flush.
  settings.sync();
}

QRect TPickHistory::SwatchRect(int index) const {
  // Swatches fill rows left to right: index 9 is column 1, row 1, at (15, 15).
  return QRect((index % kColumns) * (kSwatch + kGap), (index / kColumns) * (kSwatch + kGap), kSwatch, kSwatch);
}

// Only swatches that hold a colour are tested, so gaps and empty slots give -1.
int TPickHistory::IndexAt(QPoint at) const {
  for (int i = 0; i < colors_.size(); ++i)
    if (SwatchRect(i).contains(at)) return i;
  return -1;
}

void TPickHistory::paintEvent(QPaintEvent*) {
  QPainter p(this);
  for (int i = 0; i < colors_.size(); ++i) {
    const QRect r = SwatchRect(i);
    p.fillRect(r, colors_[i]);
    p.setPen(palette().color(QPalette::Dark));
    p.drawRect(r.adjusted(0, 0, -1, -1));
  }
}

void TPickHistory::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const int i = IndexAt(event->position().toPoint());
  if (i >= 0 && OnChosen) OnChosen(colors_[i]);
}

void TPickHistory::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QAction* exportAction = menu.addAction("导出为 GIMP 调色板 (.gpl)…");
  // With no colours the export entry is shown but disabled.
  exportAction->setEnabled(!colors_.isEmpty());
  if (menu.exec(event->globalPos()) == exportAction) ExportPalette();
}

void TPickHistory::ExportPalette() {
  // An empty path, or no chooser set, cancels the export; whether the write succeeded is not
  // reported.
  const QString path = ChooseExportFile ? ChooseExportFile() : QString();
  if (path.isEmpty()) return;
  WriteGimpPalette(path, "Tintavo picks", colors_);
}

}  // namespace tintavo::app
