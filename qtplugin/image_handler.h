#pragma once

#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QSize>
#include <QString>
#include <optional>
#include <string>

namespace tintavo::qtplugin {

// A QImageIOHandler that reads through the loading front: pages and frames
// as images, the stored size without decoding where the reader can stop
// after the header, a scaled read where the reader can decode smaller, and
// Qt's allocation limit as the load's byte budget. A failed read leaves its
// reason in the "Failure" text (QImageReader::text), since Qt's own error
// string cannot be set from a handler.
class TImageHandler final : public QImageIOHandler {
 public:
  TImageHandler();

  bool canRead() const override;
  bool read(QImage* image) override;

  QVariant option(ImageOption option) const override;
  void setOption(ImageOption option, const QVariant& value) override;
  bool supportsOption(ImageOption option) const override;

  int imageCount() const override;
  bool jumpToImage(int imageNumber) override;
  bool jumpToNextImage() override;
  int currentImageNumber() const override;

  // The type the front reads these bytes as, when the plugin offers it to
  // Qt by content (IsClaimedByContent), else 0. Reads a peek of the device
  // only.
  static int ClaimedTypeOf(QIODevice* device);

 private:
  // The file behind the device, or "" for a device that is not a file at
  // its start (then the bytes are read into memory once).
  std::string FileName() const;
  const QByteArray& Bytes() const;
  // The picture's size from its header alone, else from a full read.
  QSize StoredSize() const;

  int next_ = 0;
  int lastRead_ = -1;
  QSize scaledSize_;
  mutable std::optional<int> imageCount_;
  mutable std::optional<QByteArray> bytes_;
  mutable QString failure_;
};

}  // namespace tintavo::qtplugin
