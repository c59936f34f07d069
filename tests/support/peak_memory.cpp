/*
 * Reads peak resident memory through getrusage.
 */
#include "tests/support/peak_memory.h"

#include <sys/resource.h>

namespace tintavo::test {

std::int64_t PeakResidentBytes() {
  rusage usage{};
  // If the call fails, it returns 0.
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return std::int64_t(usage.ru_maxrss) * 1024;  // Linux counts kilobytes
}

}  // namespace tintavo::test
