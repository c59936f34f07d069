#pragma once

#include "image/params/fields.h"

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

  static constexpr int FileTypes[] = {ftPSD};
  static constexpr auto Fields() {
    return std::tuple{TIOField{"PsdLoadLayers", &TIOPsdGroup::PsdLoadLayers},
                      TIOField{"PsdReplaceLayers", &TIOPsdGroup::PsdReplaceLayers}};
  }
};

}  // namespace tintavo::image
