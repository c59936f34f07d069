#include "fuzz/harness.h"

#include <cstdio>
#include <cstdlib>
#include <span>

#include "image/settings.h"
#include "io/errors.h"
#include "io/image_io.h"
#include "io/stream.h"

namespace tintavo::fuzz {
namespace {

constexpr std::int64_t kMaxLoadBytes = std::int64_t(384) << 20;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

void FuzzLoad(const std::uint8_t* data, std::size_t size, int fileType) {
  // Pixels stay in memory: no temporary files while fuzzing.
  image::GlobalSettings().AllowTempFiles = false;
  image::GlobalSettings().DefaultTempFileThreshold = INT64_MAX;
  io::TImageIO loader;
  // A load builds at most this much, well inside libFuzzer's malloc limit:
  // codec libraries that size their planes from a header (OpenJPEG) are
  // stopped by the limits rather than by the fuzzer.
  loader.Params().Limits.MaxBufferBytes = kMaxLoadBytes;
  io::TIEMemoryStream stream(std::span<const std::uint8_t>(data, size));
  try {
    if (fileType == 0)
      loader.LoadStream(stream);
    else
      loader.LoadStreamAs(stream, fileType);
  } catch (const io::EIEError&) {
    return;  // the named exceptions are a legal outcome
  }
  auto& buffer = *loader.Buffer();
  if (buffer.HasAlphaPlane()) {
    Check(buffer.AlphaPlane()->Width() == buffer.Width() && buffer.AlphaPlane()->Height() == buffer.Height(),
          "alpha plane matches the image size");
  }
  Check(loader.Params().DpiX >= 2 && loader.Params().DpiY >= 2, "resolution at least 2 after a load");
  // Touch every row so a wrong row table shows up under the sanitizers.
  volatile std::uint8_t sink = 0;
  for (int y = 0; y < buffer.Height(); ++y) sink = sink ^ buffer.Scanline(y)[buffer.RowBytes() - 1];
}

}  // namespace tintavo::fuzz
