#pragma once

#include <QImage>
#include <QLabel>
#include <QString>
#include <QStringList>

class QFileDialog;
template <typename T>
class QFutureWatcher;

namespace tintavo::app {

// Decodes `fileName` with the loading front and scales it to fit `box`; a
// null image when it cannot be read. Safe to call on a worker thread.
QImage LoadPreviewImage(const QString& fileName, QSize box);

// The preview beside the open dialog's file list. Files are decoded on a
// worker thread, one at a time, so a large file never freezes the dialog;
// when the selection moves on, only the newest request is kept.
class TPreviewPane final : public QLabel {
  Q_OBJECT

 public:
  explicit TPreviewPane(QWidget* parent = nullptr);
  ~TPreviewPane() override;

  void ShowFile(const QString& fileName);

 private:
  void StartNext();
  void Finished();

  QFutureWatcher<QImage>* watcher_ = nullptr;
  QString running_;
  QString wanted_;
};

// Runs the open dialog (Qt's own, with the preview pane); the chosen file, or
// empty when cancelled.
QString RunOpenImageDialog(QWidget* parent, const QStringList& filters);

}  // namespace tintavo::app
