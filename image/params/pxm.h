#pragma once

#include <string>
#include <vector>

namespace tintavo::image {

// PBM/PGM/PPM group.
struct TIOPxmGroup {
  std::vector<std::string> PxmComments;

  void ResetGroup() { *this = TIOPxmGroup{}; }
  void ResetGroupForLoad() { PxmComments.clear(); }
};

}  // namespace tintavo::image
