// Arbitrary bytes as the colour profile a file carries: LittleCMS's parser
// and the colour service must reject what they cannot use, never crash.
#include <cstdint>

#include "image/colour_service.h"
#include "image/params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::image::TIOParamsVals params;
  params.InputProfile().LoadFromBuffer(data, size);
  tintavo::image::CheckInputProfile(params);
  const std::uint8_t red = size > 0 ? data[0] : 0;
  // A profile the record marks as ignored is never used.
  const auto colour = tintavo::image::ToSrgb(params, red, red, red);
  if (colour && !params.InputProfile().Note.empty()) __builtin_trap();
  return 0;
}
