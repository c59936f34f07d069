#pragma once

#include <string>
#include <vector>

#include "image/params/fields.h"
#include "image/pixel_format.h"

namespace tintavo::image {

// PNG group.
struct TIOPngGroup {
  // The file is Adam7 interlaced.
  bool PngInterlaced = false;
  // The bKGD colour in 8 bits per channel. A read without bKGD leaves it as it
  // was: the loading front seeds it with its own background before a file load
  // and takes it back afterwards.
  TRGB PngBackground{};
  // tEXt and zTXt chunks met before the image data, in file order.
  std::vector<std::string> PngTextKeys;
  std::vector<std::string> PngTextValues;

  void ResetGroup() { *this = TIOPngGroup{}; }
  void ResetGroupForLoad() {
    PngTextKeys.clear();
    PngTextValues.clear();
  }

  static constexpr int FileTypes[] = {ftPNG};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"PngInterlaced", &TIOPngGroup::PngInterlaced},
        TIOField{"PngBackground", &TIOPngGroup::PngBackground},
        TIOField{"PngTextKeys", &TIOPngGroup::PngTextKeys},
        TIOField{"PngTextValues", &TIOPngGroup::PngTextValues},
    };
  }
};

}  // namespace tintavo::image
