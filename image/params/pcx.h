#pragma once

#include "image/params/fields.h"

namespace tintavo::image {

// PCX and DCX groups.
struct TIOPcxGroup {
  // DCX: the page to load; a read writes back the page it clamped to.
  int DcxImageIndex = 0;
  // The header's version byte of the last PCX read.
  int PcxVersion = 5;

  void ResetGroup() { *this = TIOPcxGroup{}; }
  void ResetGroupForLoad() {}

  static constexpr int FileTypes[] = {ftPCX, ftDCX};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"DcxImageIndex", &TIOPcxGroup::DcxImageIndex},
        TIOField{"PcxVersion", &TIOPcxGroup::PcxVersion},
    };
  }
};

}  // namespace tintavo::image
