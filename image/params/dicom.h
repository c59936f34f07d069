#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
};

}  // namespace tintavo::image
