#pragma once

#include <cstdint>

namespace tintavo::test {

// The process's peak resident memory so far, in bytes. A load that reserves
// and touches gigabytes raises it by that much, so comparing it before and
// after a load shows what the load used at most (it never goes down, so a
// higher peak from earlier in the process hides nothing the load did above
// it).
std::int64_t PeakResidentBytes();

}  // namespace tintavo::test
