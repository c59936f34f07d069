#include "io/image_io.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "io/byte_reader.h"
#include "io/detect.h"
#include "io/errors.h"
#include "io/format_table.h"
#include "io/registry.h"
#include "io/resample.h"

namespace tintavo::io {
namespace {

constexpr int kBufferedReadSize = 8192;
constexpr int kStreamHeaderSize = 12;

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

void TImageIO::ApplyDefaultDpi() {
  if (params_->DpiX < 2) params_->SetDpiX(image::GlobalSettings().DefaultDpiX);
  if (params_->DpiY < 2) params_->SetDpiY(image::GlobalSettings().DefaultDpiY);
}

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
  return rec;
}

// ---- the per-format loader ----

void TImageIO::LoadStreamAs(TIEStream& stream, int fileType) {
  const TIEFileFormatInfo* entry = FindByCode(fileType);
  const TIEFormatHandlers* handlers = FindFormatHandlers(fileType);
  if (handlers == nullptr && entry != nullptr && !entry->InternalFormat) {
    LoadRegisteredStream(fileType, stream);
    return;
  }
  if (fileType == ftTIFF || fileType == ftJPEG) {
    TIEBufferedReadStream buffered(stream, kBufferedReadSize);
    RunLoader(fileType, buffered);
  } else {
    RunLoader(fileType, stream);
  }
}

void TImageIO::RunLoader(int fileType, TIEStream& stream) {
  const TIEFormatHandlers* handlers = FindFormatHandlers(fileType);
  if (handlers != nullptr && handlers->LoadStream != nullptr) {
    handlers->LoadStream(*this, stream);
    return;
  }
  struct FinishGuard {
    TImageIO& io;
    ~FinishGuard() { io.FinishWork(); }
  } finish{*this};

  aborting_ = false;
  if (!PrepareBuffer()) return;
  params_->ResetForLoad();
  TIEProgressRec progress = MakeProgressRec();
  buffer_->DropAlphaPlane(false);
  TIEReadContext context{stream, *buffer_, *params_, progress, *this, nullptr};

  std::int64_t headerEnd = -1;
  bool readable = handlers != nullptr && handlers->Read != nullptr;
  if (fileType == ftTIFF && StreamHeaders && readable) {
    // Streams written with headers carry "TIFF", padding and the data length.
    std::uint8_t header[kStreamHeaderSize];
    const std::int64_t start = stream.Position();
    if (stream.Read(header, kStreamHeaderSize) != kStreamHeaderSize ||
        std::strncmp(reinterpret_cast<const char*>(header), "TIFF", 5) != 0) {
      readable = false;
    } else {
      const std::uint32_t length = U32LEAt(header, 8);
      headerEnd = start + kStreamHeaderSize + length;
    }
  }
  if (readable)
    handlers->Read(context);
  else
    aborting_ = true;

  ApplyDefaultDpi();
  if (context.Mask) {
    buffer_->LoadAlphaFromMask(context.Mask.get());
    context.Mask.reset();
  }
  if (AutoAdjustDPI) DoAutoAdjustDPI();
  SetViewDpi(params_->DpiX, params_->DpiY);
  params_->FileName.clear();
  params_->FileType = fileType;
  if (headerEnd >= 0) stream.SetPosition(headerEnd);
  NotifyImageChanged();
}

void TImageIO::LoadByType(int fileType, const std::string& fileName) {
  if (RunAsync([this, fileType, fileName] { LoadByType(fileType, fileName); })) return;
  if (fileType == ftJPEG || fileType == ftPNG) aborting_ = true;  // until the file is open
  TIEWideFileStream file(fileName);
  if (fileType == ftTIFF || fileType == ftJPEG) {
    TIEBufferedReadStream buffered(file, kBufferedReadSize);
    RunLoader(fileType, buffered);
  } else {
    RunLoader(fileType, file);
  }
  params_->FileName = fileName;
}

// ---- plug-in readers ----

void TImageIO::LoadRegistered(int fileType, const std::string& fileName) {
  params_->FileName.clear();
  params_->FileType = 0;
  params_->ResetForLoad();
  const TIEFileFormatInfo* entry = FindByCode(fileType);
  if (entry == nullptr || entry->ReadFunction == nullptr) {
    aborting_ = true;
    FinishWork();
    return;
  }
  if (RunAsync([this, fileType, fileName] { LoadRegistered(fileType, fileName); })) return;
  const TIEReadFunction read = entry->ReadFunction;
  aborting_ = true;
  if (!PrepareBuffer()) return;
  TIEWideFileStream file(fileName);
  aborting_ = false;
  TIEProgressRec progress = MakeProgressRec();
  params_->FileName = fileName;
  params_->FileType = fileType;
  try {
    read(file, *buffer_, *params_, progress, false);
  } catch (...) {
    aborting_ = true;
  }
  if (!aborting_) {
    if (AutoAdjustDPI) DoAutoAdjustDPI();
    SetViewDpi(params_->DpiX, params_->DpiY);
  }
  NotifyImageChanged();
  FinishWork();
}

void TImageIO::LoadRegisteredStream(int fileType, TIEStream& stream) {
  params_->FileName.clear();
  params_->FileType = 0;
  params_->ResetForLoad();
  const TIEFileFormatInfo* entry = FindByCode(fileType);
  if (entry == nullptr || entry->ReadFunction == nullptr || !PrepareBuffer()) {
    aborting_ = true;
    FinishWork();
    return;
  }
  aborting_ = false;
  TIEProgressRec progress = MakeProgressRec();
  params_->FileType = fileType;
  try {
    entry->ReadFunction(stream, *buffer_, *params_, progress, false);
  } catch (...) {
    aborting_ = true;
  }
  if (!aborting_) {
    ApplyDefaultDpi();
    if (AutoAdjustDPI) DoAutoAdjustDPI();
    SetViewDpi(params_->DpiX, params_->DpiY);
  }
  NotifyImageChanged();
  FinishWork();
}

// ---- entries ----

void TImageIO::LoadVideoFile(const std::string& fileName) {
  const TIEFormatHandlers* handlers = FindFormatHandlers(ftAVI);
  if (handlers == nullptr || (handlers->Read == nullptr && handlers->LoadStream == nullptr)) {
    // No video decoder is built in: the frame cannot be had.
    aborting_ = true;
    FinishWork();
    return;
  }
  LoadByType(ftAVI, fileName);
  params_->FileType = ftAVI;
}

void TImageIO::LoadFile(const std::string& fileName) {
  if (buffer_ == nullptr) return;
  if (fileName.empty()) {
    aborting_ = true;
    FinishWork();
    return;
  }
  const std::string lower = Lower(fileName);
  if (IsUrl(lower)) {
    LoadAddress(fileName);
    return;
  }
  const std::string extension = ExtensionOf(lower);
  if (extension == ".avi") {
    LoadVideoFile(fileName);
    return;
  }
  const TIEFileFormatInfo* entry = FindByExtension(extension);
  if (entry == nullptr) {
    aborting_ = true;
    FinishWork();
    return;
  }
  const int entryType = entry->FileType;
  const bool builtIn = entry->InternalFormat;

  std::uint16_t signature = 0;
  try {
    TIEWideFileStream sniff(fileName);
    std::uint8_t bytes[2];
    sniff.ReadBuffer(bytes, 2);
    signature = U16LEAt(bytes, 0);
  } catch (...) {
    FinishWork();
    throw;
  }
  switch (signature) {
    case 0xD8FF:
      LoadByType(ftJPEG, fileName);
      return;
    case 0x4949:
    case 0x4D4D:
      LoadByType(ftTIFF, fileName);
      return;
    case 0x4D42:
      LoadByType(ftBMP, fileName);
      return;
    case 0x5089:
      LoadByType(ftPNG, fileName);
      return;
    default:
      break;
  }
  if (builtIn && FindFormatHandlers(entryType) != nullptr)
    LoadByType(entryType, fileName);
  else
    LoadRegistered(entryType, fileName);
}

void TImageIO::LoadFileAs(const std::string& fileName, int fileType) {
  if (buffer_ == nullptr) return;
  const TIEFileFormatInfo* entry = FindByCode(fileType);
  if (FindFormatHandlers(fileType) != nullptr && (entry == nullptr || entry->InternalFormat))
    LoadByType(fileType, fileName);
  else
    LoadRegistered(fileType, fileName);
}

void TImageIO::LoadStream(TIEStream& stream) {
  if (buffer_ == nullptr) return;
  const int fileType = DetectStreamFormat(stream);
  if (fileType == 0) {
    aborting_ = true;
    FinishWork();
    return;
  }
  LoadStreamAs(stream, fileType);
}

void TImageIO::LoadAddress(const std::string&) {
  // This program has no network access: an address never becomes a file.
  aborting_ = true;
  FinishWork();
}

}  // namespace tintavo::io
