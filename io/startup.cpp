#include "formats/gif/gif_lzw.h"
#include "formats/tiff/tiff_lzw.h"
#include "image/settings.h"

namespace tintavo::io {

// Module start-up, run once before the registry is built: the pack-wide
// resolution, the LZW decoders and colour management.
void InstallModuleHooks() {
  auto& settings = image::GlobalSettings();
  settings.DefaultDpiX = 96;
  settings.DefaultDpiY = 96;
  settings.ColorManagementCMYK = true;
  formats::InstallGifLzwHooks();
  formats::InstallTiffLzwHooks();
}

}  // namespace tintavo::io
