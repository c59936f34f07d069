#pragma once

#include "image/params/fields.h"

namespace tintavo::image {

// HD Photo group.
struct TIOHdpGroup {
  void ResetGroup() { *this = TIOHdpGroup{}; }
  void ResetGroupForLoad() {}

  static constexpr int FileTypes[] = {io::ftHDP};
  // No fields yet: the group is printed empty until its reader adds some.
  static constexpr auto Fields() { return std::tuple{}; }
};

}  // namespace tintavo::image
