#pragma once

#include <cstdint>

namespace tintavo::formats {

// How much of an announced image a file must hold before a reader allocates
// for it. Headers are cheap to forge: a few bytes can announce a picture of
// many gigabytes, so every reader of this family checks what it is about to
// allocate against what the file can still deliver.

// Plain (uncompressed) samples: the file must hold at least one full row and
// at least 1/kMinDataShare of all the rows' bytes. A truncated file keeps
// loading; a file that holds next to nothing of its picture does not.
inline constexpr std::int64_t kMinDataShare = 64;
bool PlainDataCoversImage(std::int64_t rowBytes, std::int64_t height, std::int64_t available);

// Coded samples (run-length and unknown codings): at most kMaxPixelsPerByte
// pixels for every byte of coded data.
inline constexpr std::int64_t kMaxPixelsPerByte = 65536;
bool CodedDataCoversImage(std::int64_t width, std::int64_t height, std::int64_t available);

// The buffer (rows of `rowBytes`, plus `extraRowBytes` per row for an alpha
// plane) must fit in the machine's physical memory, the limit the view's own
// buffer storage applies.
bool BufferFitsMemory(std::int64_t rowBytes, std::int64_t height, std::int64_t extraRowBytes = 0);

}  // namespace tintavo::formats
