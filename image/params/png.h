#pragma once

#include <string>
#include <vector>

namespace tintavo::image {

// PNG group.
struct TIOPngGroup {
  std::vector<std::string> PngTextKeys;
  std::vector<std::string> PngTextValues;

  void ResetGroup() { *this = TIOPngGroup{}; }
  void ResetGroupForLoad() {
    PngTextKeys.clear();
    PngTextValues.clear();
  }
};

}  // namespace tintavo::image
