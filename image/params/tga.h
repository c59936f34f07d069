#pragma once

namespace tintavo::image {

// TGA group.
struct TIOTgaGroup {
  void ResetGroup() { *this = TIOTgaGroup{}; }
  void ResetGroupForLoad() {}
};

}  // namespace tintavo::image
