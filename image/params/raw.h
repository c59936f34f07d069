#pragma once

#include "image/params/fields.h"

namespace tintavo::image {

// Camera RAW group.
struct TIORawGroup {
  void ResetGroup() { *this = TIORawGroup{}; }
  void ResetGroupForLoad() {}

  static constexpr int FileTypes[] = {io::ftRAW};
  // No fields yet: the group is printed empty until its reader adds some.
  static constexpr auto Fields() { return std::tuple{}; }
};

}  // namespace tintavo::image
