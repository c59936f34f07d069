#pragma once

#include "image/params/fields.h"

namespace tintavo::image {

// JPEG 2000 group.
struct TIOJ2000Group {
  void ResetGroup() { *this = TIOJ2000Group{}; }
  void ResetGroupForLoad() {}

  static constexpr int FileTypes[] = {io::ftJP2, io::ftJ2K};
  // No fields yet: the group is printed empty until its reader adds some.
  static constexpr auto Fields() { return std::tuple{}; }
};

}  // namespace tintavo::image
