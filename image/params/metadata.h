#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/params/fields.h"

namespace tintavo::image {

// One IPTC dataset: record number, dataset number and its bytes.
struct TIEIPTCInfo {
  int Record = 0;
  int DataSet = 0;
  std::vector<std::uint8_t> Data;
  friend bool operator==(const TIEIPTCInfo&, const TIEIPTCInfo&) = default;
};
using TIEIPTCInfoList = std::vector<TIEIPTCInfo>;

// The imaging (Wang) annotation, kept as its raw bytes.
struct TIEImagingAnnot {
  std::vector<std::uint8_t> Data;
  friend bool operator==(const TIEImagingAnnot&, const TIEImagingAnnot&) = default;
};

// IPTC, annotation and XMP: metadata several containers carry.
struct TIOMetadataGroup {
  TIEIPTCInfoList IptcInfo;
  TIEImagingAnnot ImagingAnnot;
  std::string XmpText;

  void ResetGroup() { *this = TIOMetadataGroup{}; }
  void ResetGroupForLoad() { *this = TIOMetadataGroup{}; }

  static constexpr int FileTypes[] = {ftJPEG, ftTIFF, ftHDP};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"IptcInfo", &TIOMetadataGroup::IptcInfo},
        TIOField{"ImagingAnnot", &TIOMetadataGroup::ImagingAnnot},
        TIOField{"XmpText", &TIOMetadataGroup::XmpText},
    };
  }
};

}  // namespace tintavo::image
