#pragma once

#include "image/settings.h"
#include "io/registry.h"

namespace tintavo::test {

// Colour management off while a test runs whose expected colours are the
// plain ink formulas (as ImageMagick and libtiff's RGBA interface compute
// them) rather than the press profile's. The module is started first, so
// that its start-up cannot switch colour management back on.
class PlainCmykFormulas {
 public:
  PlainCmykFormulas() {
    io::InitializeImageModule();
    saved_ = image::GlobalSettings().ColorManagementCMYK;
    image::GlobalSettings().ColorManagementCMYK = false;
  }
  ~PlainCmykFormulas() { image::GlobalSettings().ColorManagementCMYK = saved_; }
  PlainCmykFormulas(const PlainCmykFormulas&) = delete;
  PlainCmykFormulas& operator=(const PlainCmykFormulas&) = delete;

 private:
  bool saved_ = true;
};

}  // namespace tintavo::test
