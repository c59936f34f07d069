// libzstd, opened on the first Zstandard-compressed TIFF strip or tile
// (image/lazy_library.h). A new call of the reader needs one line here.

#include <zstd.h>

#include "image/lazy_library.h"

#define TINTAVO_ZSTD_FUNCTIONS(X, L)                                                                       \
  X(L, ZSTD_createDCtx, ZSTD_DCtx*, (void), ())                                                            \
  X(L, ZSTD_freeDCtx, size_t, (ZSTD_DCtx * dctx), (dctx))                                                  \
  X(L, ZSTD_decompressStream, size_t, (ZSTD_DCtx * zds, ZSTD_outBuffer * output, ZSTD_inBuffer * input),   \
    (zds, output, input))                                                                                  \
  X(L, ZSTD_isError, unsigned, (size_t code), (code))

namespace tintavo::formats {
TINTAVO_LAZY_LIBRARY(ZstdLibrary, TINTAVO_SONAME_zstd, "libzstd", TINTAVO_ZSTD_FUNCTIONS)
}  // namespace tintavo::formats
