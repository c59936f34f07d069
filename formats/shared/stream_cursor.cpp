/*
 * Holds the slow paths of the windowed cursor: refilling the window, reads and skips that run past
 * it, and the limited fetch from the stream. windowStart_ follows the stream position of the
 * window's first byte, so Position() stays right across refills and direct reads.
 */
#include "formats/shared/stream_cursor.h"

#include <algorithm>

namespace tintavo::formats {

TStreamCursor::TStreamCursor(io::TIEStream& stream, std::size_t windowBytes, std::int64_t limit)
    : stream_(stream), left_(std::max<std::int64_t>(0, limit)), windowStart_(stream.Position()) {
  // A 10-byte stream with 65536 window bytes asked gets a 10-byte window; an empty one gets 1
  // byte.
  const std::int64_t toRead = std::min(left_, stream.Remaining());
  const auto widest = static_cast<std::int64_t>(std::max<std::size_t>(windowBytes, 1));
  capacity_ = static_cast<std::size_t>(std::clamp<std::int64_t>(toRead, 1, widest));
  window_.reset(new std::uint8_t[capacity_]);
}

std::int64_t TStreamCursor::Remaining() {
  const std::int64_t inStream = std::max<std::int64_t>(0, stream_.Size() - stream_.Position());
  // The stream's remainder, clamped at 0 and capped by the limit, plus what the window still
  // holds.
  return std::min(inStream, left_) + static_cast<std::int64_t>(fill_ - pos_);
}

std::size_t TStreamCursor::Fetch(std::uint8_t* out, std::size_t count) {
  const auto want = static_cast<std::int64_t>(std::min<std::uint64_t>(count, static_cast<std::uint64_t>(left_)));
  if (want == 0) return 0;
  const std::int64_t got = std::clamp<std::int64_t>(stream_.Read(out, want), 0, want);
  // A short read sets left_ to 0, so the cursor never reads the stream again.
  left_ = got < want ? 0 : left_ - got;
  return static_cast<std::size_t>(got);
}

std::size_t TStreamCursor::More(std::size_t n) {
  if (fill_ - pos_ < n && left_ > 0) {
    // Keeping the unread tail lets Want(n) see n bytes together; an n larger than the window
    // returns at most what fits.
    std::memmove(window_.get(), window_.get() + pos_, fill_ - pos_);
    windowStart_ += static_cast<std::int64_t>(pos_);
    fill_ -= pos_;
    pos_ = 0;
    fill_ += Fetch(window_.get() + fill_, capacity_ - fill_);
  }
  return std::min(n, fill_ - pos_);
}

std::size_t TStreamCursor::ReadOn(std::uint8_t* out, std::size_t count) {
  const std::size_t buffered = fill_ - pos_;
  // Only called when the window holds fewer than count bytes, so all of them are copied.
  std::memcpy(out, window_.get() + pos_, buffered);
  // The window is spent: the rest goes straight from the stream.
  windowStart_ += static_cast<std::int64_t>(fill_);
  pos_ = fill_ = 0;
  const std::size_t got = Fetch(out + buffered, count - buffered);
  windowStart_ += static_cast<std::int64_t>(got);
  return buffered + got;
}

void TStreamCursor::SkipOn(std::size_t count) {
  // Each turn passes what the window holds and refills it, stopping once the data ends.
  while (count > 0 && (pos_ < fill_ || More(1) > 0)) {
    const std::size_t n = std::min(count, fill_ - pos_);
    pos_ += n;
    count -= n;
  }
}

}  // namespace tintavo::formats
