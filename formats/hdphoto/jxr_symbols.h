#pragma once

#include <string>

namespace tintavo::formats {

// Opens jxrlib (libjxrglue and libjpegxr) and resolves every function the
// decoder calls; false with the reason in `why` when it cannot. The HD Photo
// reader calls this before it forks its decoding child: the child then never
// enters the dynamic loader, whose locks another thread of the parent may
// have held at the fork.
bool JxrLibraryReady(std::string& why);

// The file the build linked as libjxrglue (tests compare our copies of its
// pixel-format constants with its own).
const char* JxrGlueSoname();

}  // namespace tintavo::formats
