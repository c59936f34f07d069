// The content test stays in the core, apart from the reader module, so that
// detection never needs libjxl.
#include "formats/jxl/jxl.h"

#include <cstdint>
#include <cstring>

namespace tintavo::formats {
namespace {

constexpr std::uint8_t kCodeStreamSignature[] = {0xFF, 0x0A};
constexpr std::uint8_t kContainerSignature[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};

}  // namespace

bool IsJXLStream(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  std::uint8_t head[sizeof kContainerSignature] = {};
  const std::int64_t got = stream.Read(head, sizeof head);
  stream.SetPosition(start);
  if (got >= 2 && std::memcmp(head, kCodeStreamSignature, 2) == 0) return true;
  return got >= 12 && std::memcmp(head, kContainerSignature, sizeof kContainerSignature) == 0;
}

}  // namespace tintavo::formats
