/*
 * Caches one load in native pixel format, keyed by file and page. Load reuses it while both keys
 * match and the object exists; otherwise it resets and loads again into an in-memory buffer with
 * the given limits and orientation. ValueAt reads one pixel from that load.
 */
#include "app/native_load.h"

#include <exception>

namespace tintavo::app {

void TNativeLoad::Reset() {
  file_.clear();
  index_ = -1;
  ok_ = false;
  io_.reset();
}

std::optional<image::TNativeValue> TNativeLoad::ValueAt(const std::string& file, int index,
                                                        const image::TIELimits& limits, bool upright, int x,
                                                        int y) {
  io::TImageIO* io = Load(file, index, limits, upright);
  if (io == nullptr) return std::nullopt;
  return image::NativeValueAt(*io->Buffer(), io->Params(), x, y);
}

io::TImageIO* TNativeLoad::Load(const std::string& file, int index, const image::TIELimits& limits, bool upright) {
  // A failed load is kept as well, with ok_ false, so repeat calls for the same file and page
  // return null without loading again.
  if (file != file_ || index != index_ || !io_) {
    Reset();
    file_ = file;
    index_ = index;
    io_ = std::make_unique<io::TImageIO>();
    // An ordinary memory buffer: device storage would narrow 16-bit gray.
    io_->Buffer()->SetLocation(image::ieInMemory);
    io_->Params().Limits = limits;
    io_->SetNativePixelFormat(true);
    io_->Params().SetImageIndex(index);
    io_->Params().SetAdjustOrientation(upright);
    try {
      io_->LoadFile(file);
      ok_ = !io_->Aborting();
    } catch (const std::exception&) {
      ok_ = false;
    }
  }
  return ok_ ? io_.get() : nullptr;
}

}  // namespace tintavo::app
