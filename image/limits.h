#pragma once

#include <cstdint>
#include <string>

#include "image/params/fields.h"

namespace tintavo::image {

// How large a picture a load may build, and whether a file can back the
// picture it announces. Headers are cheap to forge: a few bytes can announce
// a picture of many gigabytes, so every reader, and every step that grows a
// buffer after the header (a canvas, a codec library's chunk), asks here
// before it allocates.

// What a caller lets one load build. The default keeps a picture within 2^30
// pixels and its buffer within the machine's physical memory.
struct TIELimits {
  static constexpr std::int64_t kDefaultMaxPixels = std::int64_t(1) << 30;
  std::int64_t MaxWidth = 0x7FFFFFFF;
  std::int64_t MaxHeight = 0x7FFFFFFF;
  std::int64_t MaxPixels = kDefaultMaxPixels;
  // 0: the machine's physical memory.
  std::int64_t MaxBufferBytes = 0;

  // The byte budget in force: MaxBufferBytes, or physical memory.
  std::int64_t BufferBudget() const;
  // A picture of width × height whose buffer takes `bufferBytes` (rows,
  // alpha plane and any second copy a reader keeps) fits every limit.
  bool Allows(std::int64_t width, std::int64_t height, std::int64_t bufferBytes) const;
  // A codec library may hold `bytes` of its own (chunks, tables, tiles).
  bool AllowsCodecMemory(std::int64_t bytes) const { return bytes >= 0 && bytes <= BufferBudget(); }

  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"MaxWidth", &TIELimits::MaxWidth},
        TIOField{"MaxHeight", &TIELimits::MaxHeight},
        TIOField{"MaxPixels", &TIELimits::MaxPixels},
        TIOField{"MaxBufferBytes", &TIELimits::MaxBufferBytes},
    };
  }
};

// Can `fileBytes` of coded data encode `pixels` pixels at the codec's best
// ratio of pixels per byte? A truncated file that can still back its
// picture loads the rows it has; one that holds next to nothing does not.
bool FileCanBack(std::int64_t pixels, std::int64_t fileBytes, std::int64_t pixelsPerByte);

// Codecs that can legitimately leave most of a picture unwritten (run-length
// coding with end-of-picture and delta codes, GIF frames on a large screen):
// any picture up to kFreeSparsePixels, and one byte of file for every
// kSparsePixelsPerByte pixels above that.
inline constexpr std::int64_t kFreeSparsePixels = std::int64_t(1) << 26;
inline constexpr std::int64_t kSparsePixelsPerByte = 1024;
bool SparseFileCanBack(std::int64_t pixels, std::int64_t fileBytes);

// Plain (uncompressed) samples: the file must hold at least one full row
// and 1/kMinPlainShare of all the rows' bytes.
inline constexpr std::int64_t kMinPlainShare = 64;
bool PlainFileCanBack(std::int64_t rowBytes, std::int64_t height, std::int64_t fileBytes);

// A picture whose buffer stays within this many bytes costs too little to
// refuse on the file's word: a small file cut short still loads, black where
// its data ends. Readers whose format's rule is to keep whatever rows are
// there (PCX, TGA) allow such pictures whatever the backing check says.
inline constexpr std::int64_t kFreeBufferBytes = std::int64_t(16) << 20;

// rows × rowBytes without overflow, saturating at INT64_MAX.
std::int64_t BytesOf(std::int64_t rows, std::int64_t rowBytes);

// Why a load failed, beside the Aborting flag.
enum class TIEFailureKind : std::uint8_t {
  None,
  Truncated,     // the file ends before the picture does
  InvalidData,   // a field or the coded data makes no sense
  Unsupported,   // a variant of the format this program has no path for
  OverLimit,     // the picture exceeds the caller's limits or the file cannot back it
  MissingCodec,  // no reader or codec library for the format
};

struct TIEFailure {
  TIEFailureKind Kind = TIEFailureKind::None;
  // A short text for the user, such as "file ends at row 1200 of 4000".
  std::string Text;

  static constexpr auto Fields() {
    return std::tuple{TIOField{"Kind", &TIEFailure::Kind}, TIOField{"Text", &TIEFailure::Text}};
  }
};

// "truncated", "invalid data", …; "" for None.
const char* FailureKindName(TIEFailureKind kind);

// Which check a picture failed before anything was allocated for it. Each
// has one text for the user, so that every reader words the same failure the
// same way; a reader fails the load with it as OverLimit.
enum class TIELimitBreach : std::uint8_t {
  Picture,       // TIELimits::Allows: its sides, pixels or buffers exceed the load's limits
  CodecMemory,   // TIELimits::AllowsCodecMemory: a codec's copy of the file or its tables
  FileTooSmall,  // FileCanBack and its kin: the file cannot hold the picture it announces
  BufferSide,    // a side longer than a buffer's rows can be counted with (2^31 - 1)
};

// "picture exceeds the load's limits", "the file is too small for the
// picture it announces", …
const char* LimitBreachText(TIELimitBreach breach);

}  // namespace tintavo::image
