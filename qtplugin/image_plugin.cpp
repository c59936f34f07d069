// The Qt image-format plugin: every Qt program (image viewers, file
// managers, document tools) reads the formats the loading front reads and
// Qt lacks, by their names' keys or by their content.

#include <QByteArray>
#include <QImageIOPlugin>
#include <QString>

#include "io/registry.h"
#include "qtplugin/claimed_formats.h"
#include "qtplugin/image_handler.h"

namespace tintavo::qtplugin {

class TImagePlugin final : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "qtintavo.json")

 public:
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override {
    if (IsOwnKey(format)) return CanRead;
    // A name Qt did not give to a plugin, or none: the content decides.
    return TImageHandler::ClaimedTypeOf(device) != 0 ? Capabilities(CanRead) : Capabilities();
  }

  QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override {
    auto* handler = new TImageHandler;
    handler->setDevice(device);
    handler->setFormat(format.isEmpty() ? QByteArray(kGenericKey) : format);
    return handler;
  }

 private:
  // The generic key, or an extension of a claimed type (the metadata's keys
  // are made from the same list).
  static bool IsOwnKey(const QByteArray& format) {
    if (format.isEmpty()) return false;
    const QByteArray key = format.toLower();
    if (key == kGenericKey || key == "avi") return true;
    const io::TIEFileFormatInfo* entry = io::FindByExtension(key.toStdString());
    return entry != nullptr && IsClaimed(entry->FileType);
  }
};

}  // namespace tintavo::qtplugin

#include "image_plugin.moc"
