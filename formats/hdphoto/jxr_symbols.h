#pragma once

#include <string>
#include <vector>

namespace tintavo::formats {

// Opens jxrlib (libjxrglue and libjpegxr) and resolves every function the
// decoder calls; false with the reason in `why` when it cannot. The HD Photo
// reader calls this before it forks its decoding child: the child then never
// enters the dynamic loader, whose locks another thread of the parent may
// have held at the fork.
bool JxrLibraryReady(std::string& why);

// The file the build found as libjxrglue, and our copies of its 16-byte
// pixel-format constants by name (tests compare them with the library's).
const char* JxrGlueSoname();
struct TJxrConstant {
  const char* Name;
  const void* Ours;
};
std::vector<TJxrConstant> JxrPixelFormatConstants();

}  // namespace tintavo::formats
