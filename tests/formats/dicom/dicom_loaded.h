#pragma once
// A DICOM load through the front, collected for comparison: the outcome,
// the picture's samples row by row, and the record's frame and tag fields.

#include <cstdint>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "io/file_types.h"
#include "io/image_io.h"
#include "io/stream.h"

namespace tintavo::formats::dicom_test {

using image::TIEFailureKind;

inline std::string Fixture(const std::string& name) { return std::string(TINTAVO_FIXTURES) + "/dicom/" + name; }

struct Loaded {
  bool Aborting = false;
  TIEFailureKind Kind = TIEFailureKind::None;
  std::string Reason;
  int Width = 0, Height = 0;
  image::TIEPixelKind Format = image::ieEmpty;
  int ImageIndex = 0, ImageCount = 0;
  // Gray samples (8 or 16 bits) or colour values, row by row.
  std::vector<std::uint32_t> Samples;
  image::TIEDICOMTags Tags;
};

inline Loaded Collect(io::TImageIO& io) {
  Loaded out;
  out.Aborting = io.Aborting();
  out.Kind = io.Failure().Kind;
  out.Reason = io.Failure().Text;
  out.ImageIndex = io.Params().ImageIndex;
  out.ImageCount = io.Params().ImageCount;
  out.Tags = io.Params().DicomTags;
  image::TIEBitmap& b = *io.Buffer();
  if (out.Aborting || b.IsEmpty()) return out;
  out.Width = b.Width();
  out.Height = b.Height();
  out.Format = b.PixelFormat();
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const std::uint8_t* row = b.Scanline(y);
      if (out.Format == image::ie16gray) out.Samples.push_back(reinterpret_cast<const std::uint16_t*>(row)[x]);
      else if (out.Format == image::ie8g) out.Samples.push_back(row[x]);
      else out.Samples.push_back(b.GetPixelColor(x, y));
    }
  return out;
}

inline Loaded LoadFixture(const std::string& name, int index = 0) {
  io::TImageIO io;
  io.Params().ImageIndex = index;
  io.LoadFile(Fixture(name));
  return Collect(io);
}

// `maxPixels`, when set, caps the picture's pixels.
inline Loaded LoadBytes(const std::vector<std::uint8_t>& bytes, int index = 0, std::int64_t maxPixels = 0) {
  io::TImageIO io;
  io.Params().ImageIndex = index;
  if (maxPixels > 0) io.Params().Limits.MaxPixels = maxPixels;
  io::TIEMemoryStream stream(bytes);
  io.LoadStreamAs(stream, io::ftDICOM);
  return Collect(io);
}

}  // namespace tintavo::formats::dicom_test
