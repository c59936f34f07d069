// The content test stays in the core, apart from the reader module, so that
// detection never needs FFmpeg.
#include "formats/video/avi.h"

#include <cstdint>
#include <cstring>

#include "io/stream.h"

namespace tintavo::formats {

bool IsAVIStream(io::TIEStream& stream) {
  std::uint8_t head[12];
  if (!io::PeekBytes(stream, head, sizeof head)) return false;
  return std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0;
}

}  // namespace tintavo::formats
