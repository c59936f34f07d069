// Arbitrary bytes through content detection alone: it never raises, never
// moves the stream, and gives a code the registry knows (or 0).
#include <cstdlib>
#include <span>

#include "io/detect.h"
#include "io/registry.h"
#include "io/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tintavo::io;
  TIEMemoryStream stream(std::span<const std::uint8_t>(data, size));
  const std::int64_t start = size > 0 ? data[0] % 4 : 0;
  stream.SetPosition(start);
  const int code = DetectStreamFormat(stream);
  if (stream.Position() != start) std::abort();
  if (code != 0 && FindByCode(code) == nullptr) std::abort();
  return 0;
}
