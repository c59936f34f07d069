#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/registry.h"
#include "io/stream.h"
#include "io/view_link.h"

namespace tintavo::io {

using TIENotifyEvent = std::function<void(void* sender)>;

// The loading front: picks a reader for a file by its extension and first
// bytes, runs it into the buffer with the reader contract, applies the
// post-load steps and reports success or failure through Aborting.
class TImageIO final : public image::TIOParamsOwner {
 public:
  TImageIO();
  ~TImageIO() override;
  TImageIO(const TImageIO&) = delete;
  TImageIO& operator=(const TImageIO&) = delete;

  // Attaches to a view: its buffer replaces ours (OwnsBuffer becomes false).
  void AttachView(TIEViewLink* view);
  TIEViewLink* AttachedView() const { return view_; }
  // The view replaced its buffer: fetch it and the view's resolution again.
  void ViewBufferChanged();
  image::TIEBitmap* Buffer() const { return buffer_; }
  bool OwnsBuffer() const { return ownsBuffer_; }
  // Loads into a device bitmap instead of a view (not used by the program).
  void SetDeviceBitmapTarget(image::TDeviceBitmap* target) { deviceBitmapTarget_ = target; }

  image::TIOParamsVals& Params() { return *params_; }
  // The layers of the last load: empty unless it read a layered document.
  image::TIELayerList& Layers() { return layers_; }
  bool Aborting() const { return aborting_; }
  // Why the last load failed (also in Params().Failure).
  const image::TIEFailure& Failure() const { return params_->Failure; }

  image::TColor Background() const { return background_; }
  void SetBackground(image::TColor color);
  bool NativePixelFormat() const { return params_->NativePixelFormat; }
  void SetNativePixelFormat(bool value) { params_->NativePixelFormat = value; }
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  bool StreamHeaders = false;
  bool AsyncMode = false;

  TIEProgressEvent OnProgress;
  TIENotifyEvent OnFinishWork;

  // Entries.
  void LoadFile(const std::string& fileName);
  void LoadFileAs(const std::string& fileName, int fileType);
  void LoadStream(TIEStream& stream);
  // The per-format loader of a type code, stream form (no detection).
  void LoadStreamAs(TIEStream& stream, int fileType);
  void LoadAddress(const std::string& address);

  // Asynchronous loads.
  bool IsWorkerThread() const;
  // Waits until every worker has finished.
  void WaitIdle();
  int WorkerCount() const;

 private:
  // image::TIOParamsOwner
  void ParamsDpiXChanged(int dpi) override;
  void ParamsDpiYChanged(int dpi) override;
  bool ParamsOwnerImageSize(int& width, int& height) override;

  // The per-format loader over an open stream (file or caller's stream).
  void RunLoader(int fileType, TIEStream& stream);
  // Its steps without FinishWork.
  void ReadWithLoader(int fileType, TIEStream& stream);
  // A file opened by the caller, loaded by the loader of its type (on a
  // worker in async mode); sets FileName afterwards. With
  // `byContentOnFailure`, a failed read is retried as the type content
  // detection finds, when the file is not of the type tried.
  void LoadOpenFile(int fileType, std::shared_ptr<TIEStream> file, const std::string& fileName,
                    bool byContentOnFailure);
  // The type to read a file as after the reader of `fileType` failed on it:
  // 0 when the file passes that type's probe or detection finds nothing
  // else with a reader.
  int ContentTypeInstead(int fileType, TIEStream& stream);
  // The registered-reader path for plug-in entries and built-in codes
  // without a loader. `fileName` is empty for a caller's stream.
  void RunRegistered(const TIEFileFormatInfo* entry, TIEStream& stream, const std::string& fileName);
  // Its first steps: false (Aborting set) when the entry has no reader.
  bool BeginRegistered(const TIEFileFormatInfo* entry);
  // Sets Aborting with a reason, for failures the front finds itself.
  void FailLoad(image::TIEFailureKind kind, std::string text);
  void ExpectNewPicture();
  void CheckNewPicture(bool layersArrived);

  bool PrepareBuffer();
  void ApplyDefaultDpi();
  void DoAutoAdjustDPI();
  void SetViewDpi(int dpiX, int dpiY);
  void NotifyImageChanged();
  void FinishWork();
  void DoProgress(int percent);
  // The progress record for one read: this component's progress method, a
  // pointer to Aborting and to the record's failure reason.
  TIEProgressRec MakeProgressRec();

  bool RunAsync(std::function<void()> task);
  void PostOrRun(std::function<void()> task);

  image::TIEBitmap* buffer_ = nullptr;
  std::unique_ptr<image::TIEBitmap> ownBuffer_;
  bool ownsBuffer_ = true;
  image::TDeviceBitmap* deviceBitmapTarget_ = nullptr;
  TIEViewLink* view_ = nullptr;
  image::TColor background_ = 0;
  std::unique_ptr<image::TIOParamsVals> params_;
  image::TIELayerList layers_;
  bool aborting_ = false;

  mutable std::mutex lock_;
  std::condition_variable idle_;
  std::vector<std::thread::id> workers_;
};

}  // namespace tintavo::io
