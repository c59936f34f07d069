#pragma once

namespace tintavo::image {

// PCX and DCX groups.
struct TIOPcxGroup {
  int DcxImageIndex = 0;

  void ResetGroup() { *this = TIOPcxGroup{}; }
  void ResetGroupForLoad() {}
};

}  // namespace tintavo::image
