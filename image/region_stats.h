#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/params.h"

namespace tintavo::image {

// A rectangle of image pixels: columns X … X + Width − 1, rows Y … Y + Height − 1.
struct TRegion {
  int X = 0, Y = 0, Width = 0, Height = 0;
  friend bool operator==(const TRegion&, const TRegion&) = default;
};

// The statistics of one channel of a region, in the picture's stored terms
// (for DICOM in rescaled units). The median of an even count is the mean of
// the two middle values; the standard deviation is the population's.
struct TChannelStats {
  std::string Name;  // "R", "G", "B", "gray", "index", "C" …
  double Mean = 0, Median = 0, Min = 0, Max = 0, StdDev = 0;
  // Pixels per stored value: 256 entries for 8-bit channels, 65536 for
  // 16-bit ones (signed values from −32768 at entry 0).
  std::vector<std::uint64_t> Histogram;
};

struct TRegionStats {
  TRegion Region;  // the rectangle asked for, clipped to the picture
  std::uint64_t Count = 0;
  std::string Kind;  // "RGB", "gray", "16-bit gray", "16-bit", "index", "CMYK", "1-bit", "DICOM"
  std::string Unit;  // "HU" for CT data sets, "" otherwise
  std::vector<TChannelStats> Channels;
  // Pixel count × row spacing × column spacing, when a DICOM data set gives
  // its Pixel Spacing.
  std::optional<double> AreaMm2;
};

// The statistics of `region` of `bitmap` (clipped to it), read straight from
// its rows. `params` is the picture's record (DICOM rescale and spacing).
// Nothing, with the reason in `why`, for an empty region and for layouts
// with no stored terms to count (float, L*a*b*). Large regions are counted
// on several threads when `threads` allows (0: as many as the machine has).
std::optional<TRegionStats> ComputeRegionStats(TIEBitmap& bitmap, const TIOParamsVals& params, TRegion region,
                                               std::string* why = nullptr, unsigned threads = 0);

// A channel's histogram folded into `bins` bins spanning its stored values
// from the lowest to the highest present (for a small picture of it).
std::vector<std::uint64_t> FoldHistogram(const TChannelStats& channel, int bins);

}  // namespace tintavo::image
