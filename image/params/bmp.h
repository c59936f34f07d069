#pragma once

namespace tintavo::image {

// BMP group.
struct TIOBmpGroup {
  void ResetGroup() { *this = TIOBmpGroup{}; }
  void ResetGroupForLoad() {}
};

}  // namespace tintavo::image
