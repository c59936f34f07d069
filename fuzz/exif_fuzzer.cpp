// Arbitrary bytes as the EXIF block of a JPEG APP1 segment: the block is
// given its "Exif" header so the TIFF structure behind it is reached, and
// the thumbnail is read as the JPEG reader reads it.
#include <cstring>
#include <vector>

#include "formats/metadata/exif.h"
#include "formats/tiff/tiff_lzw.h"
#include "image/params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool hooks = (tintavo::formats::InstallTiffLzwHooks(), true);
  (void)hooks;
  std::vector<std::uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
  block.insert(block.end(), data, data + size);
  tintavo::image::TIOParamsVals params;
  params.Limits.MaxBufferBytes = 256 << 20;
  tintavo::formats::ReadExifBlock(block.data(), block.size(), params);
  return 0;
}
