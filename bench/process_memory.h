#pragma once
// Resident memory of the benchmark's own process, for the peak ÷ picture
// figures.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tintavo::bench {

// Resident memory in KiB from /proc/self/status ("VmRSS:", "VmHWM:").
inline std::int64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0) return std::strtoll(line.c_str() + length, nullptr, 10);
  return 0;
}

}  // namespace tintavo::bench
