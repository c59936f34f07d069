// liblzma, opened on the first LZMA-compressed TIFF strip or tile
// (image/lazy_library.h). A new call of the reader needs one line here.

#include <lzma.h>

#include "image/lazy_library.h"

#define TINTAVO_LZMA_FUNCTIONS(X, L)                                                                       \
  X(L, lzma_stream_decoder, lzma_ret, (lzma_stream * strm, uint64_t memlimit, uint32_t flags),            \
    (strm, memlimit, flags))                                                                               \
  X(L, lzma_code, lzma_ret, (lzma_stream * strm, lzma_action action), (strm, action))                      \
  X(L, lzma_end, void, (lzma_stream * strm), (strm))

namespace tintavo::formats {
TINTAVO_LAZY_LIBRARY(LzmaLibrary, TINTAVO_SONAME_lzma, "liblzma", TINTAVO_LZMA_FUNCTIONS)
}  // namespace tintavo::formats
