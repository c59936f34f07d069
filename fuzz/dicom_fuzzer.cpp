// Arbitrary bytes as DICOM files through the DICOM loader, first frame and a
// later one.
#include "fuzz/harness.h"
#include "io/file_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftDICOM);
  tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftDICOM, 1);
  return 0;
}
