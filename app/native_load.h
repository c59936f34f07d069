#pragma once

#include <memory>
#include <optional>
#include <string>

#include "image/limits.h"
#include "image/native_value.h"
#include "io/image_io.h"

namespace tintavo::app {

// A second load of the shown file with NativePixelFormat on, into a buffer
// of its own, made the first time a pick asks for it and kept until another
// file or page is shown. The view's buffer stays as it is.
class TNativeLoad {
 public:
  // Drops the cached load.
  void Reset();
  // The native value of (x, y) of page `index` of `file`; loads on the first
  // call for that file and page. Nothing when the load fails or the pixel
  // holds nothing beyond the 8-bit colour.
  // `upright` turns the picture as the view shows it.
  // The load itself (made on the first call for that file and page), or
  // null when it fails.
  io::TImageIO* Load(const std::string& file, int index, const image::TIELimits& limits, bool upright);
  std::optional<image::TNativeValue> ValueAt(const std::string& file, int index, const image::TIELimits& limits,
                                             bool upright, int x, int y);

 private:
  std::string file_;
  int index_ = -1;
  bool ok_ = false;
  std::unique_ptr<io::TImageIO> io_;
};

}  // namespace tintavo::app
