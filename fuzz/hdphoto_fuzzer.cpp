// Arbitrary bytes through the HD Photo loader (our container checks, then
// jxrlib in its child process), and through content detection.
#include "fuzz/harness.h"
#include "io/file_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftHDP);
  return 0;
}
