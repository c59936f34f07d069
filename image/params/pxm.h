/*
 * Holds the comment strings of a PBM/PGM/PPM file; a load clears only these, and a full reset also
 * restores the rest.
 */
#pragma once

#include <string>
#include <vector>

#include "image/params/fields.h"

namespace tintavo::image {

// PBM/PGM/PPM group.
struct TIOPxmGroup {
  std::vector<std::string> PxmComments;

  void ResetGroup() { *this = TIOPxmGroup{}; }
  void ResetGroupForLoad() { PxmComments.clear(); }

  static constexpr int FileTypes[] = {ftPXM};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"PxmComments", &TIOPxmGroup::PxmComments},
    };
  }
};

}  // namespace tintavo::image
