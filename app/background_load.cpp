#include "app/background_load.h"

#include <QMetaObject>

#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "app/view_render.h"
#include "io/detect.h"
#include "io/file_types.h"

namespace tintavo::app {

namespace {

// Raised from a load's progress report once the load is cancelled. Reports
// come from the JPEG reader's row loop, outside every libjpeg frame, and the
// reader's handles free themselves on the way out.
struct TLoadCancelled {};

// The preview worker's nice value (0 is the window's).
constexpr int kPreviewNice = 10;

// A loading front of its own for a worker: the view's reading settings,
// rows into `device`, and a progress report that ends the load once it is
// cancelled. The front reports 100 % from a guard's destructor when the
// load ends, however it ends, so that report never throws: the load is over
// by then anyway.
std::unique_ptr<io::TImageIO> MakeLoader(const image::TIOParamsVals* settings, image::TColor background,
                                         image::TDeviceBitmap* device, const std::atomic<bool>& cancel) {
  auto loader = std::make_unique<io::TImageIO>();
  if (settings != nullptr) loader->Params().Assign(*settings);
  loader->Params().SetImageIndex(0);
  loader->SetBackground(background);
  loader->SetDeviceBitmapTarget(device);
  loader->OnProgress = [&cancel](void*, int percent) {
    if (percent < 100 && cancel.load(std::memory_order_relaxed) && std::uncaught_exceptions() == 0)
      throw TLoadCancelled{};
  };
  return loader;
}

}  // namespace

TBackgroundLoad::TBackgroundLoad(QObject* receiver, TSettings settings, std::function<void()> arrived)
    : fileName_(std::move(settings.FileName)),
      previewMinPixels_(settings.PreviewMinPixels),
      receiver_(receiver),
      arrived_(std::move(arrived)) {
  // Both fronts are made here, on the window's thread, from the view's
  // settings as they are now.
  auto full = std::make_unique<TLoadResult>();
  full->Device = std::make_unique<image::TDeviceBitmap>();
  full->IO = MakeLoader(settings.Params, settings.Background, full->Device.get(), cancel_);
  // An EXIF thumbnail would stand for the picture: a preview of the whole
  // picture would then be the wrong one.
  const bool wantPreview =
      settings.Preview && (settings.Params == nullptr || !settings.Params->JpegWantExifThumbnail);
  std::unique_ptr<image::TDeviceBitmap> previewDevice;
  std::unique_ptr<io::TImageIO> previewLoader;
  if (wantPreview) {
    previewDevice = std::make_unique<image::TDeviceBitmap>();
    previewLoader = MakeLoader(settings.Params, settings.Background, previewDevice.get(), cancel_);
    previewLoader->Params().JpegScale = image::kJpegScaleEighth;
  }
  workersRunning_ = wantPreview ? 2 : 1;
  fullWorker_ = std::thread(&TBackgroundLoad::RunFull, this, std::move(full), std::move(settings.BeforeFullDecode));
  if (wantPreview)
    previewWorker_ =
        std::thread(&TBackgroundLoad::RunPreview, this, std::move(previewLoader), std::move(previewDevice));
}

TBackgroundLoad::~TBackgroundLoad() {
  Cancel();
  if (previewWorker_.joinable()) previewWorker_.join();
  if (fullWorker_.joinable()) fullWorker_.join();
}

void TBackgroundLoad::Cancel() { cancel_ = true; }

std::optional<TLoadPreview> TBackgroundLoad::TakePreview() {
  std::lock_guard guard(lock_);
  return std::exchange(preview_, std::nullopt);
}

std::unique_ptr<TLoadResult> TBackgroundLoad::TakeFull() {
  std::lock_guard guard(lock_);
  return std::move(full_);
}

void TBackgroundLoad::WaitFull() {
  std::unique_lock guard(lock_);
  fullDone_.wait(guard, [this] { return fullEnded_; });
}

bool TBackgroundLoad::Finished() const {
  std::lock_guard guard(lock_);
  return workersRunning_ == 0;
}

void TBackgroundLoad::Announce() {
  // The window destroys its loads (waiting for their workers) before it
  // goes, so the receiver is alive whenever a worker gets here.
  if (cancel_ || receiver_ == nullptr || !arrived_) return;
  QMetaObject::invokeMethod(receiver_, arrived_, Qt::QueuedConnection);
}

void TBackgroundLoad::RunPreview(std::unique_ptr<io::TImageIO> loader, std::unique_ptr<image::TDeviceBitmap> device) {
  // Decoding even 1/8 of a picture reads every coefficient: about two thirds
  // of the full decode's work. The preview takes a spare core, never time
  // the full picture could have had, so it runs at a lower priority (on
  // Linux the nice value is per thread).
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kPreviewNice);
  std::optional<TLoadPreview> preview;
  try {
    if (!cancel_) {
      loader->LoadFileAs(fileName_.toStdString(), io::ftJPEG);
      const image::TIOParamsVals& params = loader->Params();
      const std::int64_t pixels = std::int64_t{params.SourceWidth} * params.SourceHeight;
      if (!cancel_ && !loader->Aborting() && params.JpegScaleUsed == 8 && pixels >= previewMinPixels_) {
        // The rows as the view would show them, copied out of the loader's
        // device bitmap.
        QImage picture = WrapDeviceBitmap(*device).convertToFormat(QImage::Format_RGB32).copy();
        int width = params.SourceWidth;
        int height = params.SourceHeight;
        // A picture turned upright by its EXIF orientation has its sides
        // swapped.
        const int eighthW = (width + 7) / 8;
        const int eighthH = (height + 7) / 8;
        if (eighthW != eighthH && picture.width() == eighthH && picture.height() == eighthW) std::swap(width, height);
        if (!picture.isNull()) preview = TLoadPreview{std::move(picture), width, height};
      }
    }
  } catch (...) {
    // A preview that cannot be had is no failure: the full load reports.
    preview.reset();
  }
  loader.reset();
  device.reset();
  {
    std::lock_guard guard(lock_);
    if (preview && !fullEnded_) preview_ = std::move(preview);
    --workersRunning_;
  }
  Announce();
}

void TBackgroundLoad::RunFull(std::unique_ptr<TLoadResult> result,
                              std::function<void(const std::atomic<bool>&)> beforeDecode) {
  if (beforeDecode) beforeDecode(cancel_);
  bool cancelled = cancel_;
  if (!cancelled) {
    const std::string name = fileName_.toStdString();
    try {
      result->IO->LoadFile(name);
      if (!result->IO->Aborting()) result->PageCount = io::FileImageCount(name);
    } catch (const TLoadCancelled&) {
      cancelled = true;
    } catch (const std::exception& e) {
      result->Raised = true;
      result->Exception = QString::fromUtf8(e.what());
    } catch (...) {
      result->Raised = true;
    }
  }
  {
    std::lock_guard guard(lock_);
    if (!cancelled) full_ = std::move(result);
    // A preview not yet taken is of no use any more.
    preview_.reset();
    fullEnded_ = true;
    --workersRunning_;
  }
  fullDone_.notify_all();
  Announce();
  // A cancelled load's buffer goes here, on the worker.
  result.reset();
}

}  // namespace tintavo::app
