#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include "io/stream.h"

namespace tintavo::formats {

// A read-ahead cursor over a stream, for readers that take their data a byte
// or a few bytes at a time: the stream is read in windows, so a byte costs a
// compare and a load, and a read of a row goes through in one piece. The
// cursor reads from the stream's position on, at most `limit` bytes; past
// them, or past the stream's end, it delivers nothing. The stream belongs to
// the cursor while it reads: Sync() hands it back at the cursor's position.
class TStreamCursor {
 public:
  static constexpr std::int64_t kWholeStream = std::numeric_limits<std::int64_t>::max();

  // Windows of `windowBytes` bytes, or of the bytes there are to read when
  // that is less (never none).
  TStreamCursor(io::TIEStream& stream, std::size_t windowBytes, std::int64_t limit = kWholeStream);

  // The next byte, or −1 at the end.
  int Get() {
    if (pos_ == fill_ && More(1) == 0) return -1;
    return window_[pos_++];
  }
  // The next byte, or 0 at the end.
  std::uint8_t Byte() {
    if (pos_ == fill_ && More(1) == 0) return 0;
    return window_[pos_++];
  }
  // Reads up to `count` bytes into `out`; returns how many there were. What
  // the window does not hold comes straight from the stream.
  std::size_t Read(std::uint8_t* out, std::size_t count) {
    if (fill_ - pos_ >= count) {
      std::memcpy(out, window_.get() + pos_, count);
      pos_ += count;
      return count;
    }
    return ReadOn(out, count);
  }
  // Reads `count` bytes into `out`, zeros for those past the end.
  void ReadZeroFilled(std::uint8_t* out, std::size_t count) {
    const std::size_t got = Read(out, count);
    if (got < count) std::memset(out + got, 0, count - got);
  }
  // Passes over `count` bytes, or what there is of them.
  void Skip(std::size_t count) {
    if (fill_ - pos_ >= count) {
      pos_ += count;
      return;
    }
    SkipOn(count);
  }

  // Makes `n` bytes (at most a window) lie together at Data() if the data
  // holds them; returns how many of them it does.
  std::size_t Want(std::size_t n) { return fill_ - pos_ >= n ? n : More(n); }
  // The next unread byte in the window; Want() says how many follow it.
  const std::uint8_t* Data() const { return window_.get() + pos_; }
  // The bytes read ahead and not yet passed, after a read if there were none.
  std::span<const std::uint8_t> Buffered() {
    if (pos_ == fill_) More(1);
    return {window_.get() + pos_, fill_ - pos_};
  }

  // The stream position of the next byte.
  std::int64_t Position() const { return windowStart_ + static_cast<std::int64_t>(pos_); }
  // The bytes left to read: those read ahead and those the stream still
  // holds within the limit.
  std::int64_t Remaining();
  // Puts the stream at the cursor's position.
  void Sync() { stream_.SetPosition(Position()); }

 private:
  // Moves the unread bytes to the window's start and reads on after them;
  // returns how many of `n` bytes the window then holds.
  std::size_t More(std::size_t n);
  std::size_t ReadOn(std::uint8_t* out, std::size_t count);
  void SkipOn(std::size_t count);
  // Reads up to `count` bytes from the stream within the limit; a short read
  // ends the data.
  std::size_t Fetch(std::uint8_t* out, std::size_t count);

  io::TIEStream& stream_;
  std::int64_t left_;  // bytes the limit still allows; 0 once the data has ended
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> window_;
  std::int64_t windowStart_;  // stream position of the window's first byte
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
};

}  // namespace tintavo::formats
