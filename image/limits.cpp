/*
 * Implements the load limits and the checks on whether a file can back its picture. Each product
 * of two 64-bit values is formed in 128 bits, so even extreme values from a forged header compare
 * correctly instead of wrapping. It also maps failure kinds and limit breaches to their fixed user
 * texts.
 */
#include "image/limits.h"

#include <limits>

#include "image/settings.h"

namespace tintavo::image {
namespace {

using Wide = unsigned __int128;

}  // namespace

std::int64_t TIELimits::BufferBudget() const {
  // A positive MaxBufferBytes wins. Otherwise physical memory is used, and if that query gives 0
  // or less there is no byte limit.
  if (MaxBufferBytes > 0) return MaxBufferBytes;
  const std::int64_t physical = TotalPhysicalMemory();
  return physical > 0 ? physical : std::numeric_limits<std::int64_t>::max();
}

bool TIELimits::Allows(std::int64_t width, std::int64_t height, std::int64_t bufferBytes) const {
  if (width < 0 || height < 0 || bufferBytes < 0) return false;
  if (width > MaxWidth || height > MaxHeight) return false;
  // With the default 2^30 pixels, 40000 × 30000 = 1.2e9 is refused even though each side is
  // allowed.
  if (Wide(width) * Wide(height) > Wide(MaxPixels)) return false;
  return bufferBytes <= BufferBudget();
}

bool FileCanBack(std::int64_t pixels, std::int64_t fileBytes, std::int64_t pixelsPerByte) {
  // A picture with no pixels needs no data.
  if (pixels <= 0) return true;
  if (fileBytes <= 0 || pixelsPerByte <= 0) return false;
  // For example, 1,000,000 pixels at 100 pixels per byte need at least 10,000 bytes.
  return Wide(pixels) <= Wide(fileBytes) * Wide(pixelsPerByte);
}

bool SparseFileCanBack(std::int64_t pixels, std::int64_t fileBytes) {
  if (pixels <= kFreeSparsePixels) return true;
  if (fileBytes <= 0) return false;
  // For example, 2^26 + 10240 pixels need at least 10 bytes of file.
  return Wide(pixels - kFreeSparsePixels) <= Wide(fileBytes) * Wide(kSparsePixelsPerByte);
}

bool PlainFileCanBack(std::int64_t rowBytes, std::int64_t height, std::int64_t fileBytes) {
  if (rowBytes <= 0 || height <= 0) return true;
  if (fileBytes < rowBytes) return false;
  // For example, rowBytes 3000 and height 4000 give 12,000,000 bytes, so the file needs at least
  // 187,500 bytes.
  return Wide(rowBytes) * Wide(height) <= Wide(fileBytes) * Wide(kMinPlainShare);
}

std::int64_t BytesOf(std::int64_t rows, std::int64_t rowBytes) {
  if (rows <= 0 || rowBytes <= 0) return 0;
  const Wide bytes = Wide(rows) * Wide(rowBytes);
  // Saturates rather than wraps, so a later comparison with a budget still refuses.
  return bytes > Wide(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                  : static_cast<std::int64_t>(bytes);
}

const char* FailureKindName(TIEFailureKind kind) {
  switch (kind) {
    case TIEFailureKind::None:
      return "";
    case TIEFailureKind::Truncated:
      return "truncated";
    case TIEFailureKind::InvalidData:
      return "invalid data";
    case TIEFailureKind::Unsupported:
      return "unsupported variant";
    case TIEFailureKind::OverLimit:
      return "over a limit";
    case TIEFailureKind::MissingCodec:
      return "missing codec";
  }
  // A value cast into the enum outside its enumerators gives "".
  return "";
}

const char* LimitBreachText(TIELimitBreach breach) {
  switch (breach) {
    case TIELimitBreach::Picture:
      return "picture exceeds the load's limits";
    case TIELimitBreach::CodecMemory:
      return "the file needs more memory than a load may hold";
    case TIELimitBreach::FileTooSmall:
      return "the file is too small for the picture it announces";
    case TIELimitBreach::BufferSide:
      return "the picture is larger than a buffer can be";
  }
  return "";
}

}  // namespace tintavo::image
