// The BMP reader with every switch its callers use: the first byte picks
// headerless, preview, alpha and palette-keeping; the rest is the file.
#include <cstdlib>
#include <memory>
#include <span>

#include "formats/bitmap/bmp.h"
#include "fuzz/harness.h"
#include "image/settings.h"
#include "io/file_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace tintavo;
  image::GlobalSettings().AllowTempFiles = false;
  image::GlobalSettings().DefaultTempFileThreshold = INT64_MAX;
  const std::uint8_t flags = data[0];
  io::TIEMemoryStream stream(std::span<const std::uint8_t>(data + 1, size - 1));
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  params.NativePixelFormat = (flags & 8) != 0;
  bool aborting = false;
  io::TIEProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<image::TIEMask> mask;
  formats::BMPReadStream(stream, bitmap, params, progress, (flags & 16) ? std::int32_t(size - 1) : 0,
                         (flags & 2) != 0, (flags & 1) != 0, mask, (flags & 4) == 0);
  if (mask && (mask->Width != bitmap.Width() || mask->Height != bitmap.Height())) std::abort();
  if (!aborting && !bitmap.IsEmpty() && (bitmap.Width() != params.Width || bitmap.Height() != params.Height))
    std::abort();
  // The loading front's path as well, alpha setting included.
  tintavo::fuzz::FuzzLoad(data + 1, size - 1, io::ftBMP);
  return 0;
}
