#include "io/image_io.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>

#include "image/colour_service.h"
#include "image/resample.h"
#include "io/byte_reader.h"
#include "io/detect.h"
#include "io/errors.h"
#include "io/format_table.h"
#include "image/lazy_library.h"
#include "io/registry.h"

namespace tintavo::io {
namespace {

// Bytes read at once for the decisive content tests of a file load ("DICM"
// at byte 128, the HD Photo header, the JP2 signature box).
constexpr int kDecisiveReadAhead = 512;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The extension with its dot, taken after the last path separator.
std::string ExtensionOf(const std::string& name) {
  const std::size_t slash = name.find_last_of('/');
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return name.substr(dot);
}

bool IsUrl(const std::string& lowerName) {
  for (const char* scheme : {"http://", "https://", "ftp://"})
    if (lowerName.rfind(scheme, 0) == 0) return true;
  return false;
}

// The workers of every component, so a worker knows it is one.
thread_local const TImageIO* tWorkerOf = nullptr;

}  // namespace

TImageIO::TImageIO() {
  InitializeImageModule();
  ownBuffer_ = std::make_unique<image::TIEBitmap>();
  buffer_ = ownBuffer_.get();
  params_ = std::make_unique<image::TIOParamsVals>(this);
}

TImageIO::~TImageIO() { WaitIdle(); }

void TImageIO::AttachView(TIEViewLink* view) {
  view_ = view;
  if (view_ == nullptr) {
    if (!ownBuffer_) ownBuffer_ = std::make_unique<image::TIEBitmap>();
    buffer_ = ownBuffer_.get();
    ownsBuffer_ = true;
    return;
  }
  ownBuffer_.reset();
  ownsBuffer_ = false;
  buffer_ = &view_->ViewBuffer();
  // The view's progress and finish handlers become ours.
  if (!OnProgress) OnProgress = [this](void*, int percent) { view_->ViewProgress(percent); };
  if (!OnFinishWork) OnFinishWork = [this](void*) { view_->ViewFinishWork(); };
}

void TImageIO::ViewBufferChanged() {
  if (view_ == nullptr) return;
  buffer_ = &view_->ViewBuffer();
  view_->ViewSetDpi(params_->DpiX, params_->DpiY);
}

void TImageIO::SetBackground(image::TColor color) {
  background_ = color;
  if (view_ != nullptr) view_->ViewSetBackground(color);
}

// ---- parameters owner ----

void TImageIO::ParamsDpiXChanged(int dpi) {
  if (view_ != nullptr && params_) {
    const int dpiY = params_->DpiY;
    PostOrRun([this, dpi, dpiY] { view_->ViewSetDpi(dpi, dpiY); });
  }
}

void TImageIO::ParamsDpiYChanged(int dpi) {
  if (view_ != nullptr && params_) {
    const int dpiX = params_->DpiX;
    PostOrRun([this, dpi, dpiX] { view_->ViewSetDpi(dpiX, dpi); });
  }
}

bool TImageIO::ParamsOwnerImageSize(int& width, int& height) {
  if (deviceBitmapTarget_ == nullptr) return false;
  width = deviceBitmapTarget_->Width();
  height = deviceBitmapTarget_->Height();
  return true;
}

// ---- threads ----

bool TImageIO::IsWorkerThread() const { return tWorkerOf == this; }

void TImageIO::PostOrRun(std::function<void()> task) {
  if (view_ != nullptr && IsWorkerThread() && !view_->IsViewThread())
    view_->PostToViewThread(std::move(task));
  else
    task();
}

bool TImageIO::RunAsync(std::function<void()> task) {
  if (!AsyncMode || ownsBuffer_ || IsWorkerThread()) return false;
  std::unique_lock guard(lock_);
  // The worker registers itself before it runs, so WaitIdle sees it at once.
  std::thread worker([this, task = std::move(task)] {
    tWorkerOf = this;
    try {
      task();
    } catch (...) {
      aborting_ = true;
    }
    std::lock_guard done(lock_);
    workers_.erase(std::find(workers_.begin(), workers_.end(), std::this_thread::get_id()));
    if (workers_.empty()) idle_.notify_all();
  });
  workers_.push_back(worker.get_id());
  worker.detach();
  return true;
}

void TImageIO::WaitIdle() {
  std::unique_lock guard(lock_);
  idle_.wait(guard, [this] { return workers_.empty(); });
}

int TImageIO::WorkerCount() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(workers_.size());
}

// ---- shared steps ----

bool TImageIO::PrepareBuffer() {
  if (buffer_ == nullptr) return false;
  if (deviceBitmapTarget_ != nullptr && buffer_->DeviceBitmap() != deviceBitmapTarget_)
    buffer_->WrapDeviceBitmap(deviceBitmapTarget_, false);
  return true;
}

void TImageIO::ApplyDefaultDpi() { io::ApplyDefaultDpi(*params_); }

void TImageIO::DoAutoAdjustDPI() {
  auto& p = *params_;
  if (p.DpiX == p.DpiY || p.DpiX <= 0 || p.DpiY <= 0 || buffer_ == nullptr || buffer_->IsEmpty() ||
      p.Width <= 0 || p.Height <= 0)
    return;
  int width = buffer_->Width();
  int height = buffer_->Height();
  if (p.Height < p.Width) {
    height = static_cast<int>(std::trunc(static_cast<double>(p.Height) / p.DpiY * p.DpiX));
    p.SetDpiY(p.DpiX);
  } else {
    width = static_cast<int>(std::trunc(static_cast<double>(p.Width) / p.DpiX * p.DpiY));
    p.SetDpiX(p.DpiY);
  }
  ResampleBitmap(*buffer_, std::max(width, 1), std::max(height, 1), FilteredAdjustDPI);
}

void TImageIO::SetViewDpi(int dpiX, int dpiY) {
  if (view_ != nullptr) PostOrRun([this, dpiX, dpiY] { view_->ViewSetDpi(dpiX, dpiY); });
}

void TImageIO::NotifyImageChanged() {
  if (deviceBitmapTarget_ != nullptr && buffer_ != nullptr) buffer_->DropAlphaPlane(false);
  if (view_ != nullptr) {
    PostOrRun([this] { view_->ViewImageChanged(); });
  } else if (deviceBitmapTarget_ != nullptr) {
    deviceBitmapTarget_->MarkModified();
  }
}

void TImageIO::DoProgress(int percent) {
  if (!OnProgress) return;
  PostOrRun([this, percent] { OnProgress(this, percent); });
}

void TImageIO::FinishWork() {
  DoProgress(100);
  if (OnFinishWork) PostOrRun([this] { OnFinishWork(this); });
}

TIEProgressRec TImageIO::MakeProgressRec() {
  TIEProgressRec rec;
  rec.OnProgress = [this](void*, int percent) { DoProgress(percent); };
  rec.Sender = this;
  rec.Aborting = &aborting_;
  rec.Failure = &params_->Failure;
  return rec;
}

// Every load makes its own picture. The buffer is marked so that the
// reader's first Allocate builds fresh (cleared) storage even at the old size,
// and a reader that returns without allocating is caught: it would otherwise
// leave the previous picture, or nothing, looking like a success.
void TImageIO::ExpectNewPicture() { buffer_->ReallocNeeded = true; }

void TImageIO::CheckNewPicture(bool layersArrived) {
  if (aborting_ || layersArrived) return;
  if (buffer_->ReallocNeeded || buffer_->IsEmpty()) FailLoad(image::TIEFailureKind::InvalidData, "the reader made no picture");
}

void TImageIO::FailLoad(image::TIEFailureKind kind, std::string text) {
  aborting_ = true;
  params_->Failure = {kind, std::move(text)};
}

// ---- the per-format loader ----

void TImageIO::LoadStreamAs(TIEStream& stream, int fileType) {
  params_->Failure = {};
  const TIEFileFormatInfo* entry = FindByCode(fileType);
  if (FindFormatHandlers(fileType) == nullptr && entry != nullptr && !entry->InternalFormat) {
    RunRegistered(entry, stream, {});
    return;
  }
  RunLoader(fileType, stream);
}

void TImageIO::RunLoader(int fileType, TIEStream& source) {
  struct FinishGuard {
    TImageIO& io;
    ~FinishGuard() { io.FinishWork(); }
  } finish{*this};
  ReadWithLoader(fileType, source);
}

void TImageIO::ReadWithLoader(int fileType, TIEStream& source) {
  const TIEFormatHandlers* row = FindFormatHandlers(fileType);
  aborting_ = false;
  params_->Failure = {};
  if (!PrepareBuffer()) return;
  params_->ResetForLoad();
  TIEProgressRec progress = MakeProgressRec();
  buffer_->DropAlphaPlane(false);
  ExpectNewPicture();

  std::optional<TIEBufferedReadStream> buffered;
  if (row != nullptr && row->ReadAhead > 0) buffered.emplace(source, row->ReadAhead);
  TIEStream& stream = buffered ? static_cast<TIEStream&>(*buffered) : source;
  layers_.Clear();
  TIEReadContext context{stream, *buffer_, *params_, progress, background_, std::nullopt, nullptr, &layers_};
  context.ViewLayers = view_ != nullptr ? view_->ViewLayers() : nullptr;
  const int viewLayersBefore = context.ViewLayers != nullptr ? context.ViewLayers->Count() : 0;

  std::int64_t headerEnd = -1;
  image::ClearMissingLibrary();
  if (row == nullptr || !HasReader(*row)) {
    FailLoad(image::TIEFailureKind::MissingCodec, "no decoder for this format is built in");
  } else if (StreamHeaders && row->StreamHeader != nullptr) {
    // Streams written with headers carry the signature, padding and the
    // data length before the data.
    std::uint8_t header[kStreamHeaderSize];
    const std::int64_t start = stream.Position();
    if (!HasStreamHeader(stream, row->StreamHeader) || stream.Read(header, kStreamHeaderSize) != kStreamHeaderSize) {
      FailLoad(image::TIEFailureKind::InvalidData, "the stream header is missing");
    } else {
      headerEnd = start + kStreamHeaderSize + U32LEAt(header, 8);
      ReadFormat(*row, context);
    }
  } else {
    ReadFormat(*row, context);
  }
  // A codec library opened on first use that is missing shows to the reader
  // only as the library's failure value (a null decoder); the reason is ours.
  if (aborting_ && image::LastMissingLibrary() != nullptr)
    params_->Failure = {image::TIEFailureKind::MissingCodec, image::LastMissingLibrary()->Error()};
  // Layers added to the view's stack are the picture of such a load.
  CheckNewPicture(context.ViewLayers != nullptr && context.ViewLayers->Count() != viewLayersBefore);
  if (aborting_ && params_->Failure.Kind == image::TIEFailureKind::None)
    params_->Failure.Kind = image::TIEFailureKind::InvalidData;

  if (context.NewBackground) SetBackground(*context.NewBackground);
  image::CheckInputProfile(*params_);
  ApplyDefaultDpi();
  // A reader's transparency belongs to the picture it made: a failed load
  // may leave a mask of a picture that never came.
  if (context.Mask) {
    if (!aborting_) buffer_->LoadAlphaFromMask(context.Mask.get());
    context.Mask.reset();
  }
  if (AutoAdjustDPI) DoAutoAdjustDPI();
  SetViewDpi(params_->DpiX, params_->DpiY);
  params_->FileName.clear();
  if (aborting_ || row == nullptr || !row->FileTypeFromContent || params_->FileType == 0) params_->FileType = fileType;
  if (headerEnd >= 0) stream.SetPosition(headerEnd);
  NotifyImageChanged();
}

void TImageIO::LoadOpenFile(int fileType, std::shared_ptr<TIEStream> file, const std::string& fileName,
                            bool byContentOnFailure) {
  if (RunAsync([this, fileType, file, fileName, byContentOnFailure] {
        LoadOpenFile(fileType, file, fileName, byContentOnFailure);
      }))
    return;
  {
    struct FinishGuard {
      TImageIO& io;
      ~FinishGuard() { io.FinishWork(); }
    } finish{*this};
    const std::int64_t start = file->Position();
    ReadWithLoader(fileType, *file);
    if (aborting_ && byContentOnFailure) {
      // Misnamed files are common (an icon saved as favicon.png): when the
      // reader the name chose fails and the file is not of its kind, the
      // file is read as what its content says.
      file->SetPosition(start);
      const int content = ContentTypeInstead(fileType, *file);
      if (content != 0) {
        file->SetPosition(start);
        ReadWithLoader(content, *file);
      }
    }
  }
  params_->FileName = fileName;
}

int TImageIO::ContentTypeInstead(int fileType, TIEStream& stream) {
  const TIEFormatHandlers* chosen = FindFormatHandlers(fileType);
  if (chosen != nullptr && ProbeFormat(*chosen, stream)) return 0;
  const int content = DetectStreamFormat(stream);
  const TIEFormatHandlers* row = FindFormatHandlers(content);
  return content != fileType && row != nullptr && HasReader(*row) ? content : 0;
}

// ---- plug-in readers ----

bool TImageIO::BeginRegistered(const TIEFileFormatInfo* entry) {
  params_->FileName.clear();
  params_->FileType = 0;
  params_->ResetForLoad();
  if (entry != nullptr && entry->ReadFunction != nullptr) return true;
  FailLoad(image::TIEFailureKind::MissingCodec, "no reader is registered for this format");
  return false;
}

void TImageIO::RunRegistered(const TIEFileFormatInfo* entry, TIEStream& stream, const std::string& fileName) {
  struct FinishGuard {
    TImageIO& io;
    ~FinishGuard() { io.FinishWork(); }
  } finish{*this};

  if (!BeginRegistered(entry)) return;
  aborting_ = true;
  if (!PrepareBuffer()) return;
  aborting_ = false;
  TIEProgressRec progress = MakeProgressRec();
  params_->FileName = fileName;
  params_->FileType = entry->FileType;
  ExpectNewPicture();
  try {
    entry->ReadFunction(stream, *buffer_, *params_, progress, false);
  } catch (...) {
    aborting_ = true;
  }
  CheckNewPicture(false);
  if (aborting_ && params_->Failure.Kind == image::TIEFailureKind::None)
    params_->Failure.Kind = image::TIEFailureKind::InvalidData;
  if (!aborting_) {
    ApplyDefaultDpi();
    if (AutoAdjustDPI) DoAutoAdjustDPI();
    SetViewDpi(params_->DpiX, params_->DpiY);
  }
  NotifyImageChanged();
}

// ---- entries ----

namespace {

// Opens a file for a load; a failure to open reaches the caller after the
// front has finished its work.
template <class Finish>
std::shared_ptr<TIEStream> OpenForLoad(const std::string& fileName, Finish finish) {
  try {
    return std::make_shared<TIEWideFileStream>(fileName);
  } catch (...) {
    finish();
    throw;
  }
}

}  // namespace

void TImageIO::LoadFile(const std::string& fileName) {
  if (buffer_ == nullptr) return;
  params_->Failure = {};
  if (fileName.empty()) {
    FailLoad(image::TIEFailureKind::InvalidData, "no file name");
    FinishWork();
    return;
  }
  const std::string lower = Lower(fileName);
  if (IsUrl(lower)) {
    LoadAddress(fileName);
    return;
  }
  const std::string extension = ExtensionOf(lower);
  if (const TIEFormatHandlers* row = FindFormatByOwnExtension(extension)) {
    // A format reached by its name alone (video): no sniff, and without a
    // decoder the file is not opened.
    if (!HasReader(*row)) {
      FailLoad(image::TIEFailureKind::MissingCodec, "no decoder for " + extension + " files is built in");
      FinishWork();
      return;
    }
    // The video path opens the file itself: one it cannot open fails the
    // load with Aborting instead of raising.
    std::shared_ptr<TIEStream> file;
    try {
      file = std::make_shared<TIEWideFileStream>(fileName);
    } catch (const EFOpenError& error) {
      FailLoad(image::TIEFailureKind::InvalidData, error.what());
      FinishWork();
      return;
    }
    LoadOpenFile(row->FileType, file, fileName, false);
    return;
  }
  const TIEFileFormatInfo* entry = FindByExtension(extension);
  if (entry == nullptr) {
    FailLoad(image::TIEFailureKind::Unsupported,
             extension.empty() ? "the name has no extension" : "no reader for " + extension + " files");
    FinishWork();
    return;
  }

  auto finish = [this] { FinishWork(); };
  std::shared_ptr<TIEStream> file = OpenForLoad(fileName, finish);
  std::uint8_t first[2];
  if (!PeekBytes(*file, first, sizeof first)) {
    FinishWork();
    throw EReadError();
  }
  // A decisive signature outweighs both the name and the first two bytes: a
  // DICOM file whose preamble holds a TIFF header is a DICOM file, an
  // HD Photo file starts with "II" as TIFF files do, and a JP2 file is one
  // whatever it is called.
  if (entry->InternalFormat) {
    const TIEFormatHandlers* decisive = nullptr;
    {
      // The decisive tests read a few bytes near the start: one read serves them.
      const std::int64_t start = file->Position();
      TIEBufferedReadStream head(*file, kDecisiveReadAhead);
      decisive = FindFormatByDecisiveProbe(head);
      file->SetPosition(start);
    }
    if (decisive != nullptr) {
      LoadOpenFile(decisive->FileType, file, fileName, false);
      return;
    }
  }
  // Then the first two bytes of a few formats override the extension.
  const TIEFormatHandlers* named = FindFormatHandlers(entry->FileType);
  if (const TIEFormatHandlers* row = FindFormatBySignature(U16LEAt(first, 0))) {
    // A name whose format is built as the signature's type stays with its
    // reader when that type's probe declines the file (a camera raw name on
    // a TIFF structure with the raw signs: DNG, NEF, CR2 …).
    const bool nested = named != nullptr && named->StructureOf == row->FileType && row->Probe != nullptr &&
                        !ProbeFormat(*row, *file);
    LoadOpenFile(nested ? named->FileType : row->FileType, file, fileName, false);
  } else if (entry->InternalFormat && FindFormatHandlers(entry->FileType) != nullptr) {
    LoadOpenFile(entry->FileType, file, fileName, true);
  } else {
    RunRegistered(entry, *file, fileName);
  }
}

void TImageIO::LoadFileAs(const std::string& fileName, int fileType) {
  if (buffer_ == nullptr) return;
  params_->Failure = {};
  const TIEFileFormatInfo* entry = FindByCode(fileType);
  const TIEFormatHandlers* row = FindFormatHandlers(fileType);
  if (row == nullptr || (entry != nullptr && !entry->InternalFormat)) {
    // Nothing to read it with: fail before opening the file.
    if (!BeginRegistered(entry)) {
      FinishWork();
      return;
    }
    RunRegistered(entry, *OpenForLoad(fileName, [this] { FinishWork(); }), fileName);
    return;
  }
  if (row->FailsUntilOpen) aborting_ = true;
  LoadOpenFile(fileType, OpenForLoad(fileName, [this] { FinishWork(); }), fileName, false);
}

void TImageIO::LoadStream(TIEStream& stream) {
  if (buffer_ == nullptr) return;
  params_->Failure = {};
  const int fileType = DetectStreamFormat(stream);
  if (fileType == 0) {
    FailLoad(image::TIEFailureKind::Unsupported, "the format was not recognised");
    FinishWork();
    return;
  }
  LoadStreamAs(stream, fileType);
}

void TImageIO::LoadAddress(const std::string&) {
  // This program has no network access: an address never becomes a file.
  FailLoad(image::TIEFailureKind::Unsupported, "addresses are not opened");
  FinishWork();
}

}  // namespace tintavo::io
