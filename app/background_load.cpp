#include "app/background_load.h"

#include <QMetaObject>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <exception>
#include <utility>

#include "app/view_render.h"
#include "image/pixel_format.h"
#include "io/detect.h"
#include "io/embedded.h"
#include "io/file_types.h"
#include "io/stream.h"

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

// A thumbnail stands in only for a picture of its own shape (cameras often
// pad one of a different shape with bars), within this share of its sides.
constexpr double kThumbnailShapeSlack = 0.03;

// The EXIF thumbnail of the JPEG `fileName`, from its header alone, when it
// has the picture's shape and orientation and the picture has at least
// `minPixels` pixels; the header's EXIF parse decodes it.
std::optional<TLoadPreview> ExifThumbnail(const std::string& fileName, image::TIOParamsVals& params,
                                          std::int64_t minPixels) {
  // What the record says of the file shown before goes, as for any load.
  params.ResetForLoad();
  params.SetImageIndex(0);
  params.SetWantExifThumbnail(false);
  io::TIEWideFileStream stream(fileName);
  image::TIEBitmap header;
  const bool read = io::LoadEmbedded(io::ftJPEG, stream, header, params, true);
  image::TIEBitmap* thumbnail = params.ExifThumbnail.get();
  if (!read || thumbnail == nullptr || thumbnail->IsEmpty()) return std::nullopt;
  // A turned picture turns its thumbnail too; the full load may not.
  if (params.TiffOrientation > 1) return std::nullopt;
  const int width = params.Width, height = params.Height;
  if (width <= 0 || height <= 0 || std::int64_t{width} * height < minPixels) return std::nullopt;
  const double shape = double(width) / height;
  const double thumbnailShape = double(thumbnail->Width()) / thumbnail->Height();
  if (std::abs(thumbnailShape / shape - 1.0) > kThumbnailShapeSlack) return std::nullopt;
  QImage picture(thumbnail->Width(), thumbnail->Height(), QImage::Format_RGB32);
  for (int y = 0; y < picture.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
    for (int x = 0; x < picture.width(); ++x) {
      const image::TColor c = thumbnail->GetPixelColor(x, y);
      row[x] = qRgb(image::ColorRed(c), image::ColorGreen(c), image::ColorBlue(c));
    }
  }
  return TLoadPreview{std::move(picture), width, height, TLoadPreview::Thumbnail};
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
  full->FileName = fileName_;
  full->Device = std::make_unique<image::TDeviceBitmap>();
  full->IO = MakeLoader(settings.Params, settings.Background, full->Device.get(), cancel_);
  // An EXIF thumbnail would stand for the picture: a preview of the whole
  // picture would then be the wrong one.
  const bool wantPreview =
      settings.Preview && (settings.Params == nullptr || !settings.Params->JpegWantExifThumbnail);
  std::unique_ptr<image::TDeviceBitmap> previewDevice;
  std::unique_ptr<io::TImageIO> previewLoader;
  std::unique_ptr<image::TIOParamsVals> thumbnailSettings;
  if (wantPreview) {
    previewDevice = std::make_unique<image::TDeviceBitmap>();
    previewLoader = MakeLoader(settings.Params, settings.Background, previewDevice.get(), cancel_);
    previewLoader->Params().JpegScale = image::kJpegScaleEighth;
    thumbnailSettings = std::make_unique<image::TIOParamsVals>();
    if (settings.Params != nullptr) thumbnailSettings->Assign(*settings.Params);
  }
  workersRunning_ = wantPreview ? 2 : 1;
  fullWorker_ = std::thread(&TBackgroundLoad::RunFull, this, std::move(full), std::move(settings.BeforeFullDecode));
  if (wantPreview)
    previewWorker_ = std::thread(&TBackgroundLoad::RunPreview, this, std::move(previewLoader), std::move(previewDevice),
                                 std::move(thumbnailSettings), std::move(settings.BeforeEighthDecode));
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

void TBackgroundLoad::Offer(std::optional<TLoadPreview> preview) {
  if (!preview) return;
  {
    std::lock_guard guard(lock_);
    if (fullEnded_) return;
    preview_ = std::move(preview);
  }
  Announce();
}

void TBackgroundLoad::RunPreview(std::unique_ptr<io::TImageIO> loader, std::unique_ptr<image::TDeviceBitmap> device,
                                 std::unique_ptr<image::TIOParamsVals> thumbnailSettings,
                                 std::function<void(const std::atomic<bool>&)> beforeDecode) {
  // Decoding even 1/8 of a picture reads every coefficient: about two thirds
  // of the full decode's work. The preview takes a spare core, never time
  // the full picture could have had, so it runs at a lower priority (on
  // Linux the nice value is per thread).
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kPreviewNice);
  // A camera's thumbnail costs only the header's read: it is shown while the
  // 1/8 picture decodes.
  try {
    if (!cancel_ && thumbnailSettings) Offer(ExifThumbnail(fileName_.toStdString(), *thumbnailSettings, previewMinPixels_));
  } catch (...) {
    // No thumbnail: the 1/8 picture still comes.
  }
  if (beforeDecode) beforeDecode(cancel_);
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
  Offer(std::move(preview));
  {
    std::lock_guard guard(lock_);
    --workersRunning_;
  }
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

bool LoadsInBackground(const QString& fileName) {
  return io::DetectFileFormat(fileName.toStdString(), true) == io::ftJPEG;
}

TBackgroundLoads::TBackgroundLoads(QObject* receiver, TPreviewHandler onPreview, TResultHandler onResult)
    : receiver_(receiver), onPreview_(std::move(onPreview)), onResult_(std::move(onResult)) {}

TBackgroundLoads::~TBackgroundLoads() { Stop(); }

void TBackgroundLoads::Start(TBackgroundLoad::TSettings settings) {
  Drop();
  const std::uint64_t generation = ++generation_;
  previewDetail_ = 0;
  current_ = std::make_unique<TBackgroundLoad>(receiver_, std::move(settings),
                                               [this, generation] { TakeArrivals(generation); });
}

QString TBackgroundLoads::FileName() const { return current_ ? current_->FileName() : QString(); }

void TBackgroundLoads::TakeArrivals(std::uint64_t generation) {
  // Posts of a load dropped since are stale.
  if (!current_ || generation != generation_) return;
  if (std::unique_ptr<TLoadResult> result = current_->TakeFull()) {
    // The preview worker may still be winding down: it ends apart.
    Drop();
    onResult_(std::move(result));
    return;
  }
  std::optional<TLoadPreview> preview = current_->TakePreview();
  // A finer preview replaces the thumbnail, never the reverse.
  if (!preview || preview->Detail <= previewDetail_) return;
  previewDetail_ = preview->Detail;
  onPreview_(std::move(*preview));
}

void TBackgroundLoads::Finish() {
  if (!current_) return;
  current_->WaitFull();
  TakeArrivals(generation_);
}

bool TBackgroundLoads::Drop() {
  std::erase_if(dropped_, [](const std::unique_ptr<TBackgroundLoad>& load) { return load->Finished(); });
  if (!current_) return false;
  current_->Cancel();
  dropped_.push_back(std::move(current_));
  return true;
}

void TBackgroundLoads::Stop() {
  current_.reset();
  dropped_.clear();
}

}  // namespace tintavo::app
