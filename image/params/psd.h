#pragma once

#include "image/params/fields.h"

namespace tintavo::image {

// PSD group.
struct TIOPsdGroup {
  void ResetGroup() { *this = TIOPsdGroup{}; }
  void ResetGroupForLoad() {}

  static constexpr int FileTypes[] = {io::ftPSD};
  // No fields yet: the group is printed empty until its reader adds some.
  static constexpr auto Fields() { return std::tuple{}; }
};

}  // namespace tintavo::image
