#include "qtplugin/image_handler.h"

#include <dlfcn.h>

#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLoggingCategory>
#include <QVariant>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <utility>

#include "image/bitmap.h"
#include "image/limits.h"
#include "image/params.h"
#include "io/detect.h"
#include "io/embedded.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "io/registry.h"
#include "io/stream.h"
#include "qtplugin/claimed_formats.h"

namespace tintavo::qtplugin {
namespace {

Q_LOGGING_CATEGORY(lcTintavo, "tintavo.imageformats")

// Enough of a file for every content test that does not need the whole of it.
constexpr qint64 kProbeBytes = qint64(1) << 16;
// ICC colour-space signature of RGB profiles: the only ones whose pixels we
// hand over as stored. A CMYK or Lab profile describes data the reader has
// already turned into RGB.
constexpr char kIccRgbSignature[] = "RGB ";
constexpr int kIccColorSpaceOffset = 16;

// The codec modules (FFmpeg, LibRaw, Cairo readers) bind to the core in the
// process that opens them. Qt opens this plugin with local binding, so the
// plugin's own copy of the core is made visible to them before any load.
void ShareCoreWithModules() {
  static const bool shared = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ShareCoreWithModules), &info) == 0 || info.dli_fname == nullptr)
      return false;
    // Raises the already loaded plugin to global binding; the reference is
    // kept for the life of the process, as the modules' is.
    return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL) != nullptr;
  }();
  (void)shared;
}

io::TIEMemoryStream StreamOver(const QByteArray& bytes) {
  return io::TIEMemoryStream(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                                           static_cast<std::size_t>(bytes.size())));
}

bool HasKnownExtension(const std::string& file) {
  const std::size_t dot = file.find_last_of('.');
  if (dot == std::string::npos || file.find('/', dot) != std::string::npos) return false;
  const std::string extension = file.substr(dot);
  return io::FindByExtension(extension) != nullptr || QByteArray::fromStdString(extension).toLower() == ".avi";
}

QString FailureText(const image::TIEFailure& failure) {
  QString text = QString::fromStdString(image::FailureKindName(failure.Kind));
  if (!text.isEmpty() && !failure.Text.empty()) text += QStringLiteral(": ") + QString::fromStdString(failure.Text);
  return text.isEmpty() ? QStringLiteral("the file could not be read") : text;
}

// Qt's allocation limit (in megabytes, 0 for none) bounds the load's buffer.
void ApplyAllocationLimit(image::TIELimits& limits) {
  const int megabytes = QImageReader::allocationLimit();
  if (megabytes > 0) limits.MaxBufferBytes = std::int64_t(megabytes) << 20;
}

// Orientations 5 to 8 turn the picture a quarter: width and height swap
// once it is upright.
bool SwapsSides(const image::TIOParamsVals& params) {
  const int orientation = std::max(params.TiffOrientation, params.ExifOrientation);
  return orientation >= 5 && orientation <= 8;
}

// The buffer as a QImage: ARGB with the alpha plane, else RGB, the ICC
// profile's colour space attached when the file carried an RGB one.
bool ToQImage(image::TIEBitmap& buffer, const image::TIOParamsVals& params, QImage& out) {
  image::TIEBitmap rgb;
  rgb.SetLocation(image::ieInMemory);
  rgb.Assign(buffer);
  rgb.ChangePixelFormat(image::ie24RGB);
  const int width = rgb.Width(), height = rgb.Height();
  image::TIEBitmap* alpha = buffer.HasAlphaPlane() ? buffer.AlphaPlane() : nullptr;
  const bool oneBitAlpha = alpha != nullptr && alpha->PixelFormat() == image::ie1g;
  QImage picture;
  if (width <= 0 || height <= 0 ||
      !QImageIOHandler::allocateImage(QSize(width, height), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32,
                                      &picture))
    return false;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = rgb.Scanline(y);
    const std::uint8_t* a = alpha != nullptr && y < alpha->Height() ? alpha->Scanline(y) : nullptr;
    const int alphaWidth = alpha != nullptr ? alpha->Width() : 0;
    auto* o = reinterpret_cast<QRgb*>(picture.scanLine(y));
    for (int x = 0; x < width; ++x) {
      int value = 255;
      if (a != nullptr && x < alphaWidth) value = oneBitAlpha ? ((a[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0) : a[x];
      o[x] = qRgba(row[3 * x + 2], row[3 * x + 1], row[3 * x], value);
    }
  }
  if (const image::TIEICC* icc = params.InputProfileIfAny()) {
    const std::vector<std::uint8_t>& raw = icc->Raw();
    if (raw.size() > kIccColorSpaceOffset + 4 &&
        std::equal(kIccRgbSignature, kIccRgbSignature + 4, raw.begin() + kIccColorSpaceOffset)) {
      const QColorSpace space = QColorSpace::fromIccProfile(
          QByteArray(reinterpret_cast<const char*>(raw.data()), static_cast<qsizetype>(raw.size())));
      if (space.isValid()) picture.setColorSpace(space);
    }
  }
  out = std::move(picture);
  return true;
}

}  // namespace

TImageHandler::TImageHandler() { ShareCoreWithModules(); }

int TImageHandler::ClaimedTypeOf(QIODevice* device) {
  if (device == nullptr || !device->isReadable()) return 0;
  const QByteArray head = device->peek(kProbeBytes);
  if (head.isEmpty()) return 0;
  io::TIEMemoryStream stream = StreamOver(head);
  const int fileType = io::DetectStreamFormat(stream);
  return IsClaimedByContent(fileType) ? fileType : 0;
}

std::string TImageHandler::FileName() const {
  const auto* file = qobject_cast<const QFile*>(device());
  if (file == nullptr || file->pos() != 0) return {};
  const QString name = file->fileName();
  // Qt resources and other virtual files are read through the device.
  if (name.isEmpty() || name.startsWith(QLatin1Char(':')) || !QFileInfo(name).isFile()) return {};
  return QFile::encodeName(name).toStdString();
}

const QByteArray& TImageHandler::Bytes() const {
  if (!bytes_) bytes_ = device() != nullptr ? device()->readAll() : QByteArray();
  return *bytes_;
}

bool TImageHandler::canRead() const {
  if (device() == nullptr || !device()->isReadable()) return false;
  return next_ == 0 || next_ < imageCount();
}

bool TImageHandler::read(QImage* image) {
  if (image == nullptr || device() == nullptr) return false;
  if (next_ > 0 && next_ >= imageCount()) return false;
  failure_.clear();
  io::TImageIO io;
  image::TIOParamsVals& params = io.Params();
  image::TIEBitmap& buffer = *io.Buffer();
  // As the window shows it: a device bitmap, turned upright.
  buffer.SetLocation(image::ieTBitmap);
  params.SetImageIndex(next_);
  params.SetAdjustOrientation(true);
  ApplyAllocationLimit(params.Limits);
  if (scaledSize_.isValid() && !scaledSize_.isEmpty()) {
    // JPEG data decodes at 1/2, 1/4 or 1/8 of its size when that still
    // covers the request; camera raws at half size without demosaicing.
    params.JpegScale = image::kJpegScaleAuto;
    params.Width = scaledSize_.width();
    params.Height = scaledSize_.height();
    const QSize stored = StoredSize();
    params.RawHalfSize = stored.width() >= 2 * scaledSize_.width() && stored.height() >= 2 * scaledSize_.height();
  }
  const std::string file = FileName();
  try {
    if (!file.empty() && HasKnownExtension(file)) {
      io.LoadFile(file);
    } else if (!file.empty()) {
      // The front reads a file by its name's extension; without a known one
      // (a download saved as "scan") the content decides.
      io::TIEWideFileStream stream(file);
      io.LoadStream(stream);
    } else {
      io::TIEMemoryStream stream = StreamOver(Bytes());
      io.LoadStream(stream);
    }
  } catch (const std::exception& e) {
    failure_ = QString::fromUtf8(e.what());
    qCWarning(lcTintavo) << failure_;
    return false;
  }
  QImage picture;
  if (io.Aborting() || !ToQImage(buffer, params, picture)) {
    failure_ = io.Aborting() ? FailureText(io.Failure())
                             : QStringLiteral("over a limit: the picture exceeds Qt's allocation limit");
    qCWarning(lcTintavo).noquote() << failure_;
    return false;
  }
  if (io.Failure().Kind == image::TIEFailureKind::Truncated)
    qCWarning(lcTintavo).noquote() << FailureText(io.Failure());
  if (scaledSize_.isValid() && !scaledSize_.isEmpty() && picture.size() != scaledSize_)
    picture = picture.scaled(scaledSize_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  *image = std::move(picture);
  lastRead_ = next_++;
  return true;
}

QSize TImageHandler::StoredSize() const {
  try {
    image::TIEBitmap none;
    image::TIOParamsVals header;
    header.SetImageIndex(next_);
    const std::string file = FileName();
    std::unique_ptr<io::TIEStream> stream;
    int fileType = 0;
    if (!file.empty()) {
      fileType = io::DetectFileFormat(file, false);
      stream = std::make_unique<io::TIEWideFileStream>(file);
    } else {
      auto memory = std::make_unique<io::TIEMemoryStream>(StreamOver(Bytes()));
      fileType = io::DetectStreamFormat(*memory);
      stream = std::move(memory);
    }
    if (fileType != 0 && io::LoadEmbedded(fileType, *stream, none, header, true) && header.Width > 0 &&
        header.Height > 0)
      return SwapsSides(header) ? QSize(header.Height, header.Width) : QSize(header.Width, header.Height);
  } catch (const std::exception&) {
    return {};
  }
  return {};
}

QVariant TImageHandler::option(ImageOption option) const {
  if (option == Size) {
    const QSize size = StoredSize();
    return size.isValid() ? QVariant(size) : QVariant();
  }
  if (option == ScaledSize) return scaledSize_;
  // QImageReader::text("Failure") gives the reason the last read failed.
  if (option == Description && !failure_.isEmpty()) return QStringLiteral("Failure: ") + failure_;
  return {};
}

void TImageHandler::setOption(ImageOption option, const QVariant& value) {
  if (option == ScaledSize) scaledSize_ = value.toSize();
}

bool TImageHandler::supportsOption(ImageOption option) const {
  return option == Size || option == ScaledSize || option == Description;
}

int TImageHandler::imageCount() const {
  if (!imageCount_) {
    int count = 0;
    try {
      const std::string file = FileName();
      if (!file.empty()) {
        count = io::FileImageCount(file);
      } else {
        io::TIEMemoryStream stream = StreamOver(Bytes());
        const int fileType = io::DetectStreamFormat(stream);
        const io::TIEFormatHandlers* row = io::FindFormatHandlers(fileType);
        if (row != nullptr) count = io::CountsImages(*row) ? io::CountImages(*row, stream) : 1;
      }
    } catch (const std::exception&) {
      count = 0;
    }
    imageCount_ = std::max(count, 1);
  }
  return *imageCount_;
}

bool TImageHandler::jumpToImage(int imageNumber) {
  if (imageNumber < 0 || imageNumber >= imageCount()) return false;
  next_ = imageNumber;
  lastRead_ = -1;
  return true;
}

bool TImageHandler::jumpToNextImage() { return jumpToImage(currentImageNumber() + 1); }

int TImageHandler::currentImageNumber() const { return lastRead_ >= 0 ? lastRead_ : next_; }

}  // namespace tintavo::qtplugin
