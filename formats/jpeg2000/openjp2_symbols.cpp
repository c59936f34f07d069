// OpenJPEG, opened on the first JPEG 2000 read (image/lazy_library.h). A new
// opj_* call of the reader needs one line here.

#include <openjpeg.h>

#include "image/lazy_library.h"

// Each entry gives, in order, the function's name, its return type, its parameter list with types,
// and the bare argument names to pass on. The last two must name the same parameters in the same
// order. Each function is listed once, in alphabetical order. X and L are left open here: the
// macro that takes this list supplies both when it expands the entries.
#define TINTAVO_OPENJP2_FUNCTIONS(X, L)                                                                       \
  X(L, opj_codec_set_threads, OPJ_BOOL, (opj_codec_t * codec, int threads), (codec, threads))               \
  X(L, opj_create_decompress, opj_codec_t*, (OPJ_CODEC_FORMAT format), (format))                            \
  X(L, opj_decode, OPJ_BOOL, (opj_codec_t * codec, opj_stream_t * stream, opj_image_t * image),             \
    (codec, stream, image))                                                                                 \
  X(L, opj_decoder_set_strict_mode, OPJ_BOOL, (opj_codec_t * codec, OPJ_BOOL strict), (codec, strict))      \
  X(L, opj_destroy_codec, void, (opj_codec_t * codec), (codec))                                             \
  X(L, opj_end_decompress, OPJ_BOOL, (opj_codec_t * codec, opj_stream_t * stream), (codec, stream))         \
  X(L, opj_get_num_cpus, int, (void), ())                                                                   \
  X(L, opj_has_thread_support, OPJ_BOOL, (void), ())                                                        \
  X(L, opj_image_destroy, void, (opj_image_t * image), (image))                                             \
  X(L, opj_read_header, OPJ_BOOL, (opj_stream_t * stream, opj_codec_t * codec, opj_image_t * *image),       \
    (stream, codec, image))                                                                                 \
  X(L, opj_set_default_decoder_parameters, void, (opj_dparameters_t * parameters), (parameters))            \
  X(L, opj_set_error_handler, OPJ_BOOL, (opj_codec_t * codec, opj_msg_callback callback, void* user),       \
    (codec, callback, user))                                                                                \
  X(L, opj_set_info_handler, OPJ_BOOL, (opj_codec_t * codec, opj_msg_callback callback, void* user),        \
    (codec, callback, user))                                                                                \
  X(L, opj_set_warning_handler, OPJ_BOOL, (opj_codec_t * codec, opj_msg_callback callback, void* user),     \
    (codec, callback, user))                                                                                \
  X(L, opj_setup_decoder, OPJ_BOOL, (opj_codec_t * codec, opj_dparameters_t * parameters), (codec, parameters)) \
  X(L, opj_stream_create, opj_stream_t*, (OPJ_SIZE_T bytes, OPJ_BOOL input), (bytes, input))                \
  X(L, opj_stream_destroy, void, (opj_stream_t * stream), (stream))                                         \
  X(L, opj_stream_set_read_function, void, (opj_stream_t * stream, opj_stream_read_fn fn), (stream, fn))    \
  X(L, opj_stream_set_seek_function, void, (opj_stream_t * stream, opj_stream_seek_fn fn), (stream, fn))    \
  X(L, opj_stream_set_skip_function, void, (opj_stream_t * stream, opj_stream_skip_fn fn), (stream, fn))    \
  X(L, opj_stream_set_user_data, void, (opj_stream_t * stream, void* data, opj_stream_free_user_data_fn fn), \
    (stream, data, fn))                                                                                     \
  X(L, opj_stream_set_user_data_length, void, (opj_stream_t * stream, OPJ_UINT64 length), (stream, length))

namespace tintavo::formats {
// This is the one place the function list is expanded. The list is passed by name, without being
// called, so TINTAVO_LAZY_LIBRARY applies its own X to every entry under the name OpenJpegLibrary.
// That gives the reader one entry point per listed opj_* function.
TINTAVO_LAZY_LIBRARY(OpenJpegLibrary, TINTAVO_SONAME_openjp2, "OpenJPEG", TINTAVO_OPENJP2_FUNCTIONS)
}  // namespace tintavo::formats
