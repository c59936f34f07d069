/*
 * Reports whether the processor offers SSSE3 and AVX2. Each answer is computed by CPUID once, the
 * first time it is asked for, and cached. On other targets both answers are false, so callers fall
 * back to their portable loops.
 */
#include "image/cpu_features.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace tintavo::image {

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)

bool HasSsse3() {
  // The static local is initialised once, on first call, and later calls only read it.
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_SSSE3) != 0;
  }();
  return has;
}

bool HasAvx2() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
    unsigned xcr0Low = 0, xcr0High = 0;
    // xgetbv is executed only after OSXSAVE has been seen, because the instruction is unavailable
    // without it.
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    // The SSE and AVX register states.
    if ((xcr0Low & 0x6) != 0x6) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX2) != 0;
  }();
  return has;
}

#else

bool HasSsse3() { return false; }
bool HasAvx2() { return false; }

#endif

}  // namespace tintavo::image
