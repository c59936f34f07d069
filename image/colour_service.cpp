#include "image/colour_service.h"

namespace tintavo::image {

// Stands in until colour management lands: no profile is ever applied.
std::optional<TSrgbColor> ToSrgb(const TIOParamsVals&, std::uint8_t, std::uint8_t, std::uint8_t) {
  return std::nullopt;
}

}  // namespace tintavo::image
