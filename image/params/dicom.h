#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/params/fields.h"

namespace tintavo::image {

// One DICOM element as found in the file.
struct TIEDICOMTag {
  std::uint16_t Group = 0;
  std::uint16_t Element = 0;
  std::string VR;
  std::vector<std::uint8_t> Data;  // the value bytes and a terminating zero
  std::uint32_t Length = 0;        // 0 for an undefined length
  friend bool operator==(const TIEDICOMTag&, const TIEDICOMTag&) = default;
};
using TIEDICOMTags = std::vector<TIEDICOMTag>;

// DICOM group.
struct TIODicomGroup {
  TIEDICOMTags DicomTags;

  void ResetGroup() { *this = TIODicomGroup{}; }
  void ResetGroupForLoad() { DicomTags.clear(); }

  static constexpr int FileTypes[] = {ftDICOM};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"DicomTags", &TIODicomGroup::DicomTags},
    };
  }
};

}  // namespace tintavo::image
