// libwebp and libwebpdemux, opened on the first WebP read
// (image/lazy_library.h). A new WebP call of the reader needs one line here;
// the headers' inline functions (WebPInitDecoderConfig, WebPDemux,
// WebPAnimDecoderNew ...) call the *Internal entries listed.

#include <webp/decode.h>
#include <webp/demux.h>

#include "image/lazy_library.h"

// Each X entry gives the library tag L, the exported symbol, its return type, its parameter list
// as the header declares it, and the argument list passed on unchanged. The name and signature
// must match libwebp's export exactly. The abi argument of WebPGetFeaturesInternal and
// WebPInitDecoderConfigInternal is supplied by the header's inline wrappers, so reader code keeps
// calling WebPGetFeatures and WebPInitDecoderConfig as usual.
#define TINTAVO_WEBP_FUNCTIONS(X, L)                                                                        \
  X(L, WebPFreeDecBuffer, void, (WebPDecBuffer * buffer), (buffer))                                         \
  X(L, WebPGetFeaturesInternal, VP8StatusCode,                                                              \
    (const uint8_t* data, size_t size, WebPBitstreamFeatures* features, int abi), (data, size, features, abi)) \
  X(L, WebPIDecGetRGB, uint8_t*, (const WebPIDecoder* decoder, int* lastY, int* width, int* height, int* stride), \
    (decoder, lastY, width, height, stride))                                                                \
  X(L, WebPIDecode, WebPIDecoder*, (const uint8_t* data, size_t size, WebPDecoderConfig* config),          \
    (data, size, config))                                                                                   \
  X(L, WebPIDelete, void, (WebPIDecoder * decoder), (decoder))                                              \
  X(L, WebPIUpdate, VP8StatusCode, (WebPIDecoder * decoder, const uint8_t* data, size_t size),             \
    (decoder, data, size))                                                                                  \
  X(L, WebPInitDecoderConfigInternal, int, (WebPDecoderConfig * config, int abi), (config, abi))

// The demuxer and animation decoder entries, which libwebpdemux exports rather than libwebp, in
// the same five-part form. Iterators filled by WebPDemuxGetFrame and WebPDemuxGetChunk must be
// freed with the matching Release entries of this list. The fourcc parameter decays to a pointer,
// so the caller's four bytes are forwarded as they are.
#define TINTAVO_WEBPDEMUX_FUNCTIONS(X, L)                                                                   \
  X(L, WebPAnimDecoderDelete, void, (WebPAnimDecoder * decoder), (decoder))                                 \
  X(L, WebPAnimDecoderGetInfo, int, (const WebPAnimDecoder* decoder, WebPAnimInfo* info), (decoder, info))  \
  X(L, WebPAnimDecoderGetNext, int, (WebPAnimDecoder * decoder, uint8_t** buffer, int* timestamp),         \
    (decoder, buffer, timestamp))                                                                           \
  X(L, WebPAnimDecoderNewInternal, WebPAnimDecoder*,                                                        \
    (const WebPData* data, const WebPAnimDecoderOptions* options, int abi), (data, options, abi))           \
  X(L, WebPAnimDecoderOptionsInitInternal, int, (WebPAnimDecoderOptions * options, int abi), (options, abi)) \
  X(L, WebPDemuxDelete, void, (WebPDemuxer * demuxer), (demuxer))                                           \
  X(L, WebPDemuxGetChunk, int,                                                                              \
    (const WebPDemuxer* demuxer, const char fourcc[4], int number, WebPChunkIterator* iterator),            \
    (demuxer, fourcc, number, iterator))                                                                    \
  X(L, WebPDemuxGetFrame, int, (const WebPDemuxer* demuxer, int number, WebPIterator* iterator),           \
    (demuxer, number, iterator))                                                                            \
  X(L, WebPDemuxGetI, uint32_t, (const WebPDemuxer* demuxer, WebPFormatFeature feature), (demuxer, feature)) \
  X(L, WebPDemuxInternal, WebPDemuxer*, (const WebPData* data, int partial, WebPDemuxState* state, int abi), \
    (data, partial, state, abi))                                                                            \
  X(L, WebPDemuxReleaseChunkIterator, void, (WebPChunkIterator * iterator), (iterator))                     \
  X(L, WebPDemuxReleaseIterator, void, (WebPIterator * iterator), (iterator))

namespace tintavo::formats {
// One lazily opened library per list. Each list must stay with the library that exports its
// symbols, so a demux or animation call added to the first list would be sought in libwebp. The
// arguments are the generated type, the soname macro and the name given for the library.
TINTAVO_LAZY_LIBRARY(WebpLibrary, TINTAVO_SONAME_webp, "libwebp", TINTAVO_WEBP_FUNCTIONS)
TINTAVO_LAZY_LIBRARY(WebpDemuxLibrary, TINTAVO_SONAME_webpdemux, "libwebpdemux", TINTAVO_WEBPDEMUX_FUNCTIONS)
}  // namespace tintavo::formats
