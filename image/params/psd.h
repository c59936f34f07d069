#pragma once

namespace tintavo::image {

// PSD group.
struct TIOPsdGroup {
  void ResetGroup() { *this = TIOPsdGroup{}; }
  void ResetGroupForLoad() {}
};

}  // namespace tintavo::image
