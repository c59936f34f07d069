// CharLS, opened on the first JPEG-LS frame (image/lazy_library.h). A new
// charls_* call of the reader needs one line here; CharLS declares its C
// functions noexcept, and so must the line.

#include <charls/charls.h>

#include "image/lazy_library.h"

// Each entry gives the library slot L, the function's name, its return type, its full parameter
// list and the bare argument list that forwards those parameters. The macro is handed whole to the
// lazy-library definition below, so an entry is both the declaration and the call. A parameter
// list that differs from CharLS's own declaration no longer names the same function.
#define TINTAVO_CHARLS_FUNCTIONS(X, L)                                                                     \
  X(L, charls_jpegls_decoder_create, charls_jpegls_decoder*, (void) noexcept, ())                         \
  X(L, charls_jpegls_decoder_decode_to_buffer, charls_jpegls_errc,                                         \
    (charls_jpegls_decoder * decoder, void* destination, size_t bytes, uint32_t stride) noexcept,          \
    (decoder, destination, bytes, stride))                                                                 \
  X(L, charls_jpegls_decoder_destroy, void, (const charls_jpegls_decoder* decoder) noexcept, (decoder))    \
  X(L, charls_jpegls_decoder_get_destination_size, charls_jpegls_errc,                                     \
    (const charls_jpegls_decoder* decoder, uint32_t stride, size_t* bytes) noexcept, (decoder, stride, bytes)) \
  X(L, charls_jpegls_decoder_get_frame_info, charls_jpegls_errc,                                           \
    (const charls_jpegls_decoder* decoder, charls_frame_info* info) noexcept, (decoder, info))             \
  X(L, charls_jpegls_decoder_get_interleave_mode, charls_jpegls_errc,                                      \
    (const charls_jpegls_decoder* decoder, charls_interleave_mode* mode) noexcept, (decoder, mode))        \
  X(L, charls_jpegls_decoder_read_header, charls_jpegls_errc, (charls_jpegls_decoder * decoder) noexcept, (decoder)) \
  X(L, charls_jpegls_decoder_set_source_buffer, charls_jpegls_errc,                                        \
    (charls_jpegls_decoder * decoder, const void* source, size_t bytes) noexcept, (decoder, source, bytes))

namespace tintavo::formats {
// Binds the table above to one library object, CharlsLibrary, found under the shared-object name
// from TINTAVO_SONAME_charls. "CharLS" is the name used when that library is reported.
TINTAVO_LAZY_LIBRARY(CharlsLibrary, TINTAVO_SONAME_charls, "CharLS", TINTAVO_CHARLS_FUNCTIONS)
}  // namespace tintavo::formats
