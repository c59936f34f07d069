#pragma once

// JPEG with 12-bit samples (the DCT-based sequential process with Huffman
// coding, ITU-T T.81 Annex F, baseline and extended), as older CT and MR
// archives store it. One gray component; the inverse DCT is the accurate
// integer one of the IJG library (slow-but-accurate, 13-bit constants, one
// extra bit between the passes), so that samples equal what the IJG decoder
// gives sample for sample.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tintavo::formats::dicom_detail {

struct TJpeg12Image {
  int Width = 0;
  int Height = 0;
  int Precision = 0;
  // Width × Height samples, top row first.
  std::vector<std::uint16_t> Samples;
};

struct TJpeg12Result {
  std::string Error;         // empty on success
  bool Unsupported = false;  // the stream is sound but of a kind not decoded here
};

// The sample precision of a JPEG stream's frame header, 0 when none is found
// before the first scan.
int JpegFramePrecision(std::span<const std::uint8_t> data);

// Decodes `data`; `maxSamples` bounds the picture.
TJpeg12Result DecodeJpeg12(std::span<const std::uint8_t> data, std::int64_t maxSamples, TJpeg12Image& image);

}  // namespace tintavo::formats::dicom_detail
