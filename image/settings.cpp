/*
 * Holds the process-wide settings object, created on first use, and reads physical memory through
 * sysconf.
 */
#include "image/settings.h"

#include <unistd.h>

namespace tintavo::image {

TIEGlobalSettings& GlobalSettings() {
  static TIEGlobalSettings settings;
  return settings;
}

std::int64_t TotalPhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // A failed query gives 0.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::int64_t>(pages) * pageSize;
}

}  // namespace tintavo::image
