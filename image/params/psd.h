#pragma once

namespace tintavo::image {

// PSD group.
struct TIOPsdGroup {
  // Return the document's layers to the view as layer objects (the program
  // itself never asks for them).
  bool PsdLoadLayers = false;
  // Loaded layers replace the view's layers instead of being added to them.
  bool PsdReplaceLayers = true;

  void ResetGroup() { *this = TIOPsdGroup{}; }
  // Both are switches of the caller and outlive a load.
  void ResetGroupForLoad() {}
};

}  // namespace tintavo::image
