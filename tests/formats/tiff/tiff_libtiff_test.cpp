// Every TIFF fixture decodes to the pixels libtiff's RGBA interface gives,
// wherever the two sets of rules agree. Legitimate differences:
// - CMYK: libtiff's RGBA interface uses the plain ink formula; we go through
//   colour management, so only the size and alpha are compared.
// - Alpha below 255: libtiff premultiplies unassociated alpha in some layouts
//   and not in others; colours are compared where alpha is 255, alpha
//   everywhere.
// - JPEG data: both decode with libjpeg, but the upsampling and colour
//   conversion paths may differ by a step or two.
// - Old-style JPEG built from tables tags (fixtures/tiff/oldjpeg): libtiff
//   takes the raw YCbCr and repeats each chroma sample over its block where
//   libjpeg interpolates, so those files are compared with djpeg's decode of
//   their JPEG instead (tiff_decode_test).
// - Files libtiff itself cannot read are skipped, and so are signed and
//   float samples, which libtiff's RGBA interface reads as unsigned bits.
// - 16-bit gray with alpha: libtiff's RGBA interface drops the alpha (every
//   pixel opaque); only the colours are compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/formats/tiff/libtiff_reference.h"
#include "tests/formats/tiff/tiff_test_support.h"

namespace tintavo::test {
namespace {

TEST(TiffLibtiffEquivalence, EveryFixtureMatchesLibtiffRgba) {
  int compared = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(TINTAVO_FIXTURES) + "/tiff")) {
    const std::string path = entry.path().string();
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".tif" || entry.path().parent_path().filename() == "oldjpeg") continue;
    SCOPED_TRACE(name);
    LibtiffImage reference;
    if (!ReadWithLibtiff(path, reference)) continue;
    TiffLoad load;
    ReadTiffFile(path, load);
    if (load.Aborting || load.Bitmap.Width() != reference.Width || load.Bitmap.Height() != reference.Height) {
      ADD_FAILURE() << "load failed (" << load.Failure.Text << ") or size " << load.Bitmap.Width() << "x"
                    << load.Bitmap.Height();
      continue;
    }
    const std::vector<std::uint8_t> ours = Rgba(load);
    const bool cmyk = load.Params.TiffPhotometric == 5;
    const bool jpeg = load.Params.TiffCompression == 6 || load.Params.TiffCompression == 7;
    const int tolerance = jpeg ? 3 : 0;
    const bool alphaDropped =
        load.Params.BitsPerSample == 16 && load.Params.SamplesPerPixel >= 2 && load.Params.TiffPhotometric <= 1;
    int mismatches = 0;
    for (std::size_t i = 0; i < ours.size(); i += 4) {
      const std::uint8_t alpha = reference.Rgba[i + 3];
      bool same = alphaDropped || ours[i + 3] == alpha;
      if (!cmyk && alpha == 255)
        for (int c = 0; c < 3; ++c) same = same && std::abs(ours[i + c] - reference.Rgba[i + c]) <= tolerance;
      if (!same && mismatches++ < 3)
        ADD_FAILURE() << "pixel " << (i / 4) % reference.Width << "," << (i / 4) / reference.Width << ": ours "
                      << int(ours[i]) << "," << int(ours[i + 1]) << "," << int(ours[i + 2]) << "," << int(ours[i + 3])
                      << " libtiff " << int(reference.Rgba[i]) << "," << int(reference.Rgba[i + 1]) << ","
                      << int(reference.Rgba[i + 2]) << "," << int(alpha);
    }
    EXPECT_EQ(mismatches, 0);
    ++compared;
  }
  EXPECT_GT(compared, 20);
}

}  // namespace
}  // namespace tintavo::test
