#pragma once

namespace tintavo::image {

// JPEG 2000 group.
struct TIOJ2000Group {
  void ResetGroup() { *this = TIOJ2000Group{}; }
  void ResetGroupForLoad() {}
};

}  // namespace tintavo::image
