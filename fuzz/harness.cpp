#include "fuzz/harness.h"

#include <cstdio>
#include <cstdlib>
#include <span>

#include "image/settings.h"
#include "image/limits.h"
#include "io/errors.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "io/truncation.h"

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

void FuzzLoad(const std::uint8_t* data, std::size_t size, int fileType, int imageIndex) {
  // Pixels stay in memory: no temporary files while fuzzing.
  image::GlobalSettings().AllowTempFiles = false;
  image::GlobalSettings().DefaultTempFileThreshold = INT64_MAX;
  io::TImageIO loader;
  // A load builds at most this much, well inside libFuzzer's malloc limit:
  // codec libraries that size their planes from a header (OpenJPEG) are
  // stopped by the limits rather than by the fuzzer.
  loader.Params().Limits.MaxBufferBytes = kMaxLoadBytes;
  if (imageIndex != 0) loader.Params().SetImageIndex(imageIndex);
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
  const auto& params = loader.Params();
  // The reason travels with the flag: a failed load says why, a good one has none.
  if (loader.Aborting()) {
    Check(params.Failure.Kind != image::TIEFailureKind::None, "a failed load records a failure reason");
  } else {
    // A cut file still loads, and says so; nothing else rides on a good load.
    Check(params.Failure.Kind == image::TIEFailureKind::None || io::LoadedTruncated(params.Failure),
          "a good load records no failure reason but truncated");
    // The record describes the buffer handed back.
    if (!buffer.IsEmpty()) {
      Check(params.Width == buffer.Width() && params.Height == buffer.Height(),
            "the record's Width/Height equal the buffer's");
    }
  }
  if (buffer.HasAlphaPlane()) {
    Check(buffer.AlphaPlane()->Width() == buffer.Width() && buffer.AlphaPlane()->Height() == buffer.Height(),
          "alpha plane matches the image size");
  }
  Check(params.DpiX >= 2 && params.DpiY >= 2, "resolution at least 2 after a load");
  // Touch every row so a wrong row table shows up under the sanitizers.
  volatile std::uint8_t sink = 0;
  for (int y = 0; y < buffer.Height(); ++y) sink = sink ^ buffer.Scanline(y)[buffer.RowBytes() - 1];
}

}  // namespace tintavo::fuzz
