#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "image/device_bitmap.h"
#include "image/params.h"
#include "io/image_io.h"

namespace tintavo::app {

// A first look at a JPEG, and the size of the picture it stands for: the
// camera's EXIF thumbnail, there at once, then the picture decoded at 1/8 of
// its size by the codec (the inverse DCT scaled down).
struct TLoadPreview {
  enum TDetail { Thumbnail = 1, Eighth = 2 };
  QImage Picture;
  int Width = 0;
  int Height = 0;
  TDetail Detail = Eighth;
};

// What the full load left: the loading front that ran it (parameters,
// Aborting, failure reason, layers) and the device bitmap it filled, or the
// text of the exception it raised.
struct TLoadResult {
  QString FileName;
  std::unique_ptr<io::TImageIO> IO;
  std::unique_ptr<image::TDeviceBitmap> Device;
  bool Raised = false;
  QString Exception;
  int PageCount = 0;
};

// One file loaded off the window's thread: the 1/8-scale preview and the full
// picture are decoded side by side by two workers, each into objects of its
// own, so nothing the window shows is touched until it takes a result. Each
// arrival is announced by posting `arrived` to `receiver`'s thread; the
// window then takes it with TakePreview() / TakeFull(). Cancel() makes the
// decoders stop at their next progress report; the destructor cancels and
// waits for both workers, so nothing is posted once it has returned.
class TBackgroundLoad {
 public:
  struct TSettings {
    QString FileName;
    // The view's loading front: its reading settings carry over.
    const image::TIOParamsVals* Params = nullptr;
    image::TColor Background = 0;
    // Whether to decode a preview at all, and the pictures that get none
    // (fewer pixels than this: their full load is about as quick).
    bool Preview = true;
    std::int64_t PreviewMinPixels = 0;
    // Run on the full load's worker before it decodes, and on the preview
    // worker before the 1/8 decode (tests hold them there until they let
    // them go or the load is cancelled).
    std::function<void(const std::atomic<bool>& cancelled)> BeforeFullDecode;
    std::function<void(const std::atomic<bool>& cancelled)> BeforeEighthDecode;
  };

  TBackgroundLoad(QObject* receiver, TSettings settings, std::function<void()> arrived);
  ~TBackgroundLoad();
  TBackgroundLoad(const TBackgroundLoad&) = delete;
  TBackgroundLoad& operator=(const TBackgroundLoad&) = delete;

  const QString& FileName() const { return fileName_; }
  void Cancel();
  // The latest preview not yet handed out (a 1/8 picture replaces a
  // thumbnail not yet taken); nothing when there is none (yet, or at all).
  std::optional<TLoadPreview> TakePreview();
  // The full result once the load has ended, handed out once.
  std::unique_ptr<TLoadResult> TakeFull();
  // Waits until the full load has ended.
  void WaitFull();
  // Both workers have ended.
  bool Finished() const;

 private:
  void RunPreview(std::unique_ptr<io::TImageIO> loader, std::unique_ptr<image::TDeviceBitmap> device,
                  std::unique_ptr<image::TIOParamsVals> thumbnailSettings,
                  std::function<void(const std::atomic<bool>&)> beforeDecode);
  // Hands `preview` to the window unless the full picture is there.
  void Offer(std::optional<TLoadPreview> preview);
  void RunFull(std::unique_ptr<TLoadResult> result,
               std::function<void(const std::atomic<bool>&)> beforeDecode);
  // Posts `arrived_` to the receiver unless the load was cancelled.
  void Announce();

  QString fileName_;
  std::int64_t previewMinPixels_ = 0;
  QObject* receiver_;
  std::function<void()> arrived_;
  std::atomic<bool> cancel_{false};
  mutable std::mutex lock_;
  std::condition_variable fullDone_;
  std::optional<TLoadPreview> preview_;
  std::unique_ptr<TLoadResult> full_;
  bool fullEnded_ = false;
  int workersRunning_ = 0;
  std::thread previewWorker_;
  std::thread fullWorker_;
};

// True when `fileName` loads off the window's thread: a JPEG, by name and
// content.
bool LoadsInBackground(const QString& fileName);

// The window's loads in the background. One load at a time is current;
// starting another or dropping it cancels it, and a cancelled load is kept
// until its workers end (none outlives its owner) while whatever it still
// posts is ignored. The current load's arrivals reach the owner on the
// receiver's thread: its previews, each finer than the one before, then its
// full result, by which time the load is no longer current.
class TBackgroundLoads {
 public:
  using TPreviewHandler = std::function<void(TLoadPreview preview)>;
  using TResultHandler = std::function<void(std::unique_ptr<TLoadResult> result)>;

  TBackgroundLoads(QObject* receiver, TPreviewHandler onPreview, TResultHandler onResult);
  ~TBackgroundLoads();
  TBackgroundLoads(const TBackgroundLoads&) = delete;
  TBackgroundLoads& operator=(const TBackgroundLoads&) = delete;

  // Starts loading settings.FileName in place of the current load.
  void Start(TBackgroundLoad::TSettings settings);
  // A load is current.
  bool Active() const { return current_ != nullptr; }
  // The current load's file (empty when there is none).
  QString FileName() const;
  // Waits for the current load's full result and hands it over.
  void Finish();
  // The current load stops being current: cancelled, its workers left to
  // end apart. True when there was one.
  bool Drop();
  // Cancels every load and waits for their workers.
  void Stop();

 private:
  void TakeArrivals(std::uint64_t generation);

  QObject* receiver_;
  TPreviewHandler onPreview_;
  TResultHandler onResult_;
  std::unique_ptr<TBackgroundLoad> current_;
  std::vector<std::unique_ptr<TBackgroundLoad>> dropped_;
  std::uint64_t generation_ = 0;
  // TLoadPreview::TDetail of the current load's last preview handed over.
  int previewDetail_ = 0;
};

}  // namespace tintavo::app
