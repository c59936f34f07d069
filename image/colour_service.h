#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "image/params.h"
namespace tintavo::image {
struct TSrgbColor { std::uint8_t R = 0, G = 0, B = 0; friend bool operator==(const TSrgbColor&, const TSrgbColor&) = default; };
// The sRGB value of a buffer colour of a picture whose record carries an embedded colour profile
// (or PNG colour chunks turned into one); nothing when the record carries none or the profile was rejected.
std::optional<TSrgbColor> ToSrgb(const TIOParamsVals& params, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Tries the record's input profile once a load is over: a profile LittleCMS
// cannot turn into a transform to sRGB stays in the record, unused, with the
// reason in its Note.
void CheckInputProfile(TIOParamsVals& params);

// What a PNG's gAMA and cHRM chunks say, as the numbers the file stores
// divided by 100000.
struct TPngColourChunks {
  double Gamma = 0;  // file gamma: sample = light ^ Gamma
  bool HasChromaticities = false;
  double WhiteX = 0, WhiteY = 0, RedX = 0, RedY = 0, GreenX = 0, GreenY = 0, BlueX = 0, BlueY = 0;
};
// An RGB profile with the chunks' tone curve and primaries (sRGB's primaries
// and D65 white without cHRM); empty when the numbers make no profile.
std::vector<std::uint8_t> ProfileFromPngChunks(const TPngColourChunks& chunks);
}
