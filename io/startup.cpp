#include "image/settings.h"
#include "io/format_descriptor.h"

namespace tintavo::io {

// Module start-up, run once before the registry is built: the pack-wide
// resolution, colour management and each format's own start-up (the LZW
// decoders).
void InstallModuleHooks() {
  auto& settings = image::GlobalSettings();
  settings.DefaultDpiX = 96;
  settings.DefaultDpiY = 96;
  settings.ColorManagementCMYK = true;
  for (const TIEFormatDescriptor* format : FormatDescriptors())
    if (format->Startup != nullptr) format->Startup();
}

}  // namespace tintavo::io
