/*
 * Adds a preview to Qt's own open dialog. LoadPreviewImage decodes a file through TImageIO
 * attached to TPreviewLink, which handles every view callback on the calling thread. It then
 * shrinks the picture by powers of two and smooth-scales it into the box. TPreviewPane runs that
 * decode with QtConcurrent one job at a time: wanted_ is the newest requested file and running_
 * the one in flight. RunOpenImageDialog adds the pane as a new grid column and feeds it
 * currentChanged.
 */
#include "app/open_dialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

#include "app/view_render.h"
#include "image/device_bitmap.h"
#include "io/detect.h"
#include "io/image_io.h"
#include "io/view_link.h"

namespace tintavo::app {

namespace {

// A view stand-in for loading off the window's thread: the buffer lives in a
// device bitmap like the view's, and everything runs on the calling thread.
class TPreviewLink final : public io::TIEViewLink {
 public:
  // The bitmap wraps device_, so a load fills the device bitmap that LoadPreviewImage later reads
  // through Device().
  TPreviewLink() { bitmap_.WrapDeviceBitmap(&device_, true); }
  image::TIEBitmap& ViewBuffer() override { return bitmap_; }
  void ViewImageChanged() override {}
  void ViewSetDpi(int, int) override {}
  void ViewSetBackground(image::TColor) override {}
  void ViewProgress(int) override {}
  void ViewFinishWork() override {}
  bool IsViewThread() const override { return true; }
  void PostToViewThread(std::function<void()> task) override { task(); }
  image::TDeviceBitmap& Device() { return device_; }

 private:
  image::TDeviceBitmap device_;
  image::TIEBitmap bitmap_;
};

constexpr int kPreviewSide = 220;

}  // namespace

QImage LoadPreviewImage(const QString& fileName, QSize box) {
  try {
    TPreviewLink link;
    io::TImageIO io;
    io.AttachView(&link);
    // The preview shows what the content is, and only when the name agrees.
    const std::string name = fileName.toStdString();
    // A detected type of 0 means no format was found, and no preview is made.
    const int fileType = io::DetectFileFormat(name, true);
    if (fileType == 0) return {};
    io.LoadFileAs(name, fileType);
    if (io.Aborting()) return {};
    QImage full = WrapDeviceBitmap(link.Device());
    if (full.isNull()) return {};
    // Reduce large pictures first so the smooth scaling below stays cheap.
    int factor = 1;
    while (full.width() / (factor * 2) >= box.width() && full.height() / (factor * 2) >= box.height()) factor *= 2;
    // A factor of 1, a picture less than twice the box on some side, skips the reduction.
    QImage small = factor > 1 ? ReduceWithTriangle(link.Device(), factor) : full.copy();
    return small.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  } catch (const std::exception&) {
    return {};
  }
}

TPreviewPane::TPreviewPane(QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  setMinimumSize(kPreviewSide, kPreviewSide);
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  watcher_ = new QFutureWatcher<QImage>(this);
  connect(watcher_, &QFutureWatcher<QImage>::finished, this, &TPreviewPane::Finished);
}

TPreviewPane::~TPreviewPane() = default;

// A path that is not an existing file clears the pane and empties wanted_, so a job still running
// has its result dropped. Otherwise a placeholder shows, and a job starts only if none runs;
// Finished picks up the latest wanted_ afterwards.
void TPreviewPane::ShowFile(const QString& fileName) {
  wanted_ = QFileInfo(fileName).isFile() ? fileName : QString();
  if (wanted_.isEmpty()) {
    clear();
    return;
  }
  setText(tr("…"));
  if (running_.isEmpty()) StartNext();
}

// An empty wanted_ ends the chain with running_ empty, so the next ShowFile starts a job.
void TPreviewPane::StartNext() {
  running_ = wanted_;
  if (running_.isEmpty()) return;
  // The box is inset 8 px from the pane's 220 px side, so 212×212.
  const QSize box(kPreviewSide - 8, kPreviewSide - 8);
  const QString name = running_;
  watcher_->setFuture(QtConcurrent::run([name, box] { return LoadPreviewImage(name, box); }));
}

// A result is shown only if its file is still the wanted one, and a null result clears the pane. A
// result that is no longer wanted is discarded and the newest wanted file is decoded.
void TPreviewPane::Finished() {
  const QString done = running_;
  running_.clear();
  if (done == wanted_) {
    const QImage img = watcher_->result();
    if (img.isNull())
      clear();
    else
      setPixmap(QPixmap::fromImage(img));
    return;
  }
  StartNext();
}

QString RunOpenImageDialog(QWidget* parent, const QStringList& filters) {
  QFileDialog dialog(parent);
  // The Qt-drawn dialog has the layout that the preview is placed into.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilters(filters);
  auto* preview = new TPreviewPane(&dialog);
  // Only a grid layout takes the preview; it then spans every row in a new rightmost column.
  if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
    grid->addWidget(preview, 0, grid->columnCount(), grid->rowCount(), 1);
  QObject::connect(&dialog, &QFileDialog::currentChanged, preview, &TPreviewPane::ShowFile);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().constFirst();
}

}  // namespace tintavo::app
