#pragma once

// Lossless JPEG (the predictive process of ITU-T T.81 Annex H with Huffman
// coding) as DICOM stores it: one frame, one scan, 1 to 4 interleaved
// components sampled 1 × 1, precision 2 to 16 bits, any of the seven
// predictors, restart intervals and a point transform.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/dicom/dicom_memory.h"

namespace tintavo::formats::dicom_detail {

struct TLosslessImage {
  int Width = 0;
  int Height = 0;
  int Components = 0;
  int Precision = 0;  // bits per sample
  // Width × Height × Components samples, components interleaved, top row first.
  THugeVector<std::uint16_t> Samples;
};

// Decodes `data`. `maxSamples` bounds the sample buffer. Returns "" on
// success, else why it failed; `image` then holds what was decoded, or
// nothing when the failure came before the samples were allocated.
std::string DecodeLosslessJpeg(std::span<const std::uint8_t> data, std::int64_t maxSamples, TLosslessImage& image);

}  // namespace tintavo::formats::dicom_detail
