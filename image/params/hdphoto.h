#pragma once

namespace tintavo::image {

// HD Photo group.
struct TIOHdpGroup {
  void ResetGroup() { *this = TIOHdpGroup{}; }
  void ResetGroupForLoad() {}
};

}  // namespace tintavo::image
