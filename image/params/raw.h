#pragma once

namespace tintavo::image {

// Camera RAW group.
struct TIORawGroup {
  void ResetGroup() { *this = TIORawGroup{}; }
  void ResetGroupForLoad() {}
};

}  // namespace tintavo::image
