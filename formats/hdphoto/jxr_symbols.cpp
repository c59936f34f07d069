// jxrlib, opened on the first HD Photo read (image/lazy_library.h). A new jxrlib
// call of the decoder needs one line in the list of the library that defines
// it (nm -D).

#include "formats/hdphoto/jxr_symbols.h"

#include "image/lazy_library.h"

// jxrlib's headers define macros that break the standard headers, and max
// and min: they come last and those two go at once.
#include <JXRGlue.h>
#undef max
#undef min

// The pixel-format constants are data of libjxrglue, which no wrapper can
// stand in for: our copies take their values from the same header, whose
// DEFINE_GUID lines the build collects (jxr_pixel_formats.inc). The header
// has already declared them extern "C", so these definitions are those.
#undef DEFINE_GUID
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#include "jxr_pixel_formats.inc"
#undef DEFINE_GUID

#define TINTAVO_JXRGLUE_FUNCTIONS(X, L)                                                                \
  X(L, PKCodecFactory_CreateFormatConverter, ERR, (PKFormatConverter * *converter), (converter))     \
  X(L, PKImageDecode_Create_WMP, ERR, (PKImageDecode * *decoder), (decoder))                         \
  X(L, PixelFormatLookup, ERR, (PKPixelInfo * info, U8 lookupType), (info, lookupType))

#define TINTAVO_JPEGXR_FUNCTIONS(X, L) \
  X(L, CreateWS_Memory, ERR, (struct WMPStream * *stream, void* bytes, size_t size), (stream, bytes, size))

namespace tintavo::formats {

TINTAVO_LAZY_LIBRARY(JxrGlueLibrary, TINTAVO_SONAME_jxrglue, "jxrlib", TINTAVO_JXRGLUE_FUNCTIONS)
TINTAVO_LAZY_LIBRARY(JpegXrLibrary, TINTAVO_SONAME_jpegxr, "jxrlib", TINTAVO_JPEGXR_FUNCTIONS)

bool JxrLibraryReady(std::string& why) {
  for (image::TLazyLibrary* library : {&JpegXrLibrary, &JxrGlueLibrary}) {
    if (!library->Load()) {
      why = library->Error();
      return false;
    }
  }
  return true;
}

const char* JxrGlueSoname() { return JxrGlueLibrary.Soname(); }

std::vector<TJxrConstant> JxrPixelFormatConstants() {
  std::vector<TJxrConstant> constants;
#define DEFINE_GUID(name, ...) constants.push_back({#name, &name})
#include "jxr_pixel_formats.inc"
#undef DEFINE_GUID
  return constants;
}

}  // namespace tintavo::formats
