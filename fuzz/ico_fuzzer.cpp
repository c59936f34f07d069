// Arbitrary bytes through the icon loader, or the cursor loader when the
// first byte is odd (that byte is not part of the file).
#include "fuzz/harness.h"
#include "io/file_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tintavo::fuzz::FuzzLoad(data + 1, size - 1, (data[0] & 1) ? tintavo::io::ftCUR : tintavo::io::ftICO);
  return 0;
}
