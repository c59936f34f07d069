// The GIF format.
#include <cstring>

#include "formats/gif/gif.h"
#include "formats/gif/gif_lzw.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"
#include "io/stream.h"

namespace tintavo::formats {
namespace {

// Detection takes "GIF" with room for the screen descriptor after it.
bool HasGIFSignature(io::TIEStream& s) {
  // Only the three signature bytes are peeked; the version bytes after them are not compared.
  char head[3];
  // More than 13 bytes must remain from the current position, as for IsGIFStream. The size test
  // comes first, so a short stream is turned down before any bytes are peeked.
  return s.Size() - s.Position() > 13 && io::PeekBytes(s, head, sizeof head) && std::memcmp(head, "GIF", 3) == 0;
}

}  // namespace

// GIFReadStep gets a stream read ahead by kGifReadAhead because each image re-reads the file from
// its start. InstallGifLzwHooks runs at start-up to make GIFLZWDecode the default GIF decoder.
extern const io::TIEFormatDescriptor kGIFFormat{.FileType = io::ftGIF,
                                                .Read = GIFReadStep,
                                                .Probe = IsGIFStream,
                                                .ImageCount = GIFImageCount,
                                                .ReadAhead = kGifReadAhead,
                                                .Detection = {{{.Rank = 20, .Test = HasGIFSignature}}},
                                                .FullName = "CompuServe Bitmap",
                                                .Extensions = "GIF",
                                                .Writable = true,
                                                .DialogPage = 16,
                                                .PlaceholdersNeedLzwHooks = true,
                                                .Startup = InstallGifLzwHooks,
                                                .MimeTypes = "image/gif"};

}  // namespace tintavo::formats
