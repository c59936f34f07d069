/*
 * Implements the stream family. The base class builds checked, little- and big-endian reads on
 * each subclass's Read and Seek. There is a memory stream over owned or borrowed bytes, a
 * read-only file stream that keeps its own position and reads with pread, and a read-ahead wrapper
 * over any other stream. Checked reads throw EReadError when short, while ReadBytes and
 * ReadZeroFilled accept short input and PeekBytes puts the position back.
 */
#include "io/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "io/errors.h"

namespace tintavo::io {

EFOpenError::EFOpenError(const std::string& fullPath, const std::string& systemText)
    : EIEError("Cannot open file \"" + fullPath + "\". " + systemText) {}

std::int64_t TIEStream::Write(const void*, std::int64_t) { return 0; }

// The default measures by seeking to the end and back to where it was. The memory and file streams
// override this with a direct size.
std::int64_t TIEStream::Size() {
  const std::int64_t here = Position();
  const std::int64_t end = Seek(0, TSeekOrigin::End);
  Seek(here, TSeekOrigin::Begin);
  return end;
}

// Clamped because a seek past the end is allowed, which would otherwise give a negative count.
std::int64_t TIEStream::Remaining() { return std::max<std::int64_t>(0, Size() - Position()); }

void TIEStream::ReadBuffer(void* buffer, std::int64_t count) {
  if (count <= 0) return;
  // A zero or negative count reads nothing and never throws.
  if (Read(buffer, count) != count) throw EReadError();
}

std::uint8_t TIEStream::ReadU8() {
  std::uint8_t b;
  ReadBuffer(&b, 1);
  return b;
}

std::uint16_t TIEStream::ReadU16LE() {
  std::uint8_t b[2];
  ReadBuffer(b, 2);
  // The first byte is the low one: bytes 0x34 0x12 give 0x1234.
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint16_t TIEStream::ReadU16BE() {
  std::uint8_t b[2];
  ReadBuffer(b, 2);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t TIEStream::ReadU32LE() {
  std::uint8_t b[4];
  ReadBuffer(b, 4);
  return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
         (std::uint32_t(b[3]) << 24);
}

std::uint32_t TIEStream::ReadU32BE() {
  std::uint8_t b[4];
  ReadBuffer(b, 4);
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
         std::uint32_t(b[3]);
}

std::vector<std::uint8_t> TIEStream::ReadBytes(std::int64_t count) {
  // Never trust a count from a file: allocate no more than the stream holds.
  count = std::min(count, Remaining());
  if (count <= 0) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  // Shrinks to what Read actually delivered, which may be less than Remaining promised.
  bytes.resize(static_cast<std::size_t>(Read(bytes.data(), count)));
  return bytes;
}

std::int64_t ReadZeroFilled(TIEStream& stream, std::uint8_t* bytes, std::int64_t count) {
  if (count <= 0) return 0;
  // The clamp keeps memset in range even if a Read returns a negative or oversized count. For
  // count 10 and got 6, bytes 6 to 9 are zeroed.
  const std::int64_t got = std::clamp<std::int64_t>(stream.Read(bytes, count), 0, count);
  std::memset(bytes + got, 0, static_cast<std::size_t>(count - got));
  return got;
}

// ---- memory stream ----

TIEMemoryStream::TIEMemoryStream(std::vector<std::uint8_t> bytes) : owned_(std::move(bytes)) {
  // view_ points into owned_, so every change to owned_ must refresh it, as Write does.
  view_ = owned_;
}

TIEMemoryStream::TIEMemoryStream(std::span<const std::uint8_t> bytes) : view_(bytes), borrowed_(true) {}

std::int64_t TIEMemoryStream::Read(void* buffer, std::int64_t count) {
  const auto size = static_cast<std::int64_t>(view_.size());
  if (count <= 0 || position_ >= size) return 0;
  const std::int64_t n = std::min(count, size - position_);
  std::memcpy(buffer, view_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

std::int64_t TIEMemoryStream::Write(const void* buffer, std::int64_t count) {
  // Borrowed bytes are never written. Writing after a seek past the end grows owned_ and
  // zero-fills the gap.
  if (borrowed_ || count <= 0) return 0;
  const auto end = static_cast<std::size_t>(position_ + count);
  if (end > owned_.size()) owned_.resize(end);
  std::memcpy(owned_.data() + position_, buffer, static_cast<std::size_t>(count));
  view_ = owned_;
  position_ += count;
  return count;
}

std::int64_t TIEMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == TSeekOrigin::Current) base = position_;
  if (origin == TSeekOrigin::End) base = static_cast<std::int64_t>(view_.size());
  // Seek(-5, Current) at position 3 lands at 0, not -2.
  position_ = std::max<std::int64_t>(0, base + offset);
  return position_;
}

// ---- file stream ----

TIEWideFileStream::TIEWideFileStream(const std::string& fileName) {
  fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  // Saved at once, because fstat and close below may overwrite errno.
  int err = errno;
  if (fd_ >= 0) {
    struct stat st {};
    // A directory can be opened read-only, so it is turned into an EISDIR open failure here.
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      err = EISDIR;
    }
  }
  if (fd_ < 0) {
    std::error_code ec;
    // The message names the absolute path, or the name as given if that cannot be formed.
    std::string full = std::filesystem::absolute(fileName, ec).string();
    if (ec) full = fileName;
    throw EFOpenError(full, std::strerror(err));
  }
}

TIEWideFileStream::~TIEWideFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t TIEWideFileStream::Read(void* buffer, std::int64_t count) {
  std::int64_t total = 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (total < count) {
    // pread at position_ + total never moves the descriptor's offset. EINTR is retried, and end of
    // file or an error stops the loop with the bytes gathered so far.
    const ssize_t n = ::pread(fd_, out + total, static_cast<std::size_t>(count - total), position_ + total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += n;
  }
  position_ += total;
  return total;
}

// The position lives here rather than in the descriptor: readers and content
// detection seek back and forth many times per file, and none of it needs a
// system call.
std::int64_t TIEWideFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == TSeekOrigin::Current) base = position_;
  if (origin == TSeekOrigin::End) base = Size();
  // A position past the largest file offset goes back to the start, as a
  // refused lseek did.
  const bool overflows = offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset;
  // With base 100 and an offset of the largest int64, the sum would overflow, so the position
  // becomes 0.
  position_ = overflows ? 0 : std::max<std::int64_t>(0, base + offset);
  return position_;
}

std::int64_t TIEWideFileStream::Size() {
  struct stat st {};
  // A failed fstat reports size 0.
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// ---- buffered read stream ----

TIEBufferedReadStream::TIEBufferedReadStream(TIEStream& source, int bufferSize)
    : source_(source), buffer_(static_cast<std::size_t>(std::max(bufferSize, 16))) {
  position_ = source_.Position();
  bufferStart_ = position_;
}

TIEBufferedReadStream::~TIEBufferedReadStream() {
  // Leave the source where our reader stopped, not where read-ahead stopped.
  source_.SetPosition(position_);
}

std::int64_t TIEBufferedReadStream::Read(void* buffer, std::int64_t count) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::int64_t total = 0;
  while (total < count) {
    // A request inside the window is served from the buffer with no call on the source.
    if (position_ >= bufferStart_ && position_ < bufferStart_ + bufferFill_) {
      const std::int64_t offset = position_ - bufferStart_;
      const std::int64_t n = std::min(count - total, bufferFill_ - offset);
      std::memcpy(out + total, buffer_.data() + offset, static_cast<std::size_t>(n));
      total += n;
      position_ += n;
      continue;
    }
    const std::int64_t want = count - total;
    // The source is positioned on every miss, since our logical position may have moved by seeks
    // since the last fill.
    source_.SetPosition(position_);
    // With an 8192-byte buffer, a 10000-byte request reads straight into the caller's memory and
    // returns even if short. The old window is kept, as it still describes the source bytes at
    // bufferStart_.
    if (want >= static_cast<std::int64_t>(buffer_.size())) {
      // Large reads bypass the buffer.
      const std::int64_t n = source_.Read(out + total, want);
      total += n;
      position_ += n;
      break;
    }
    bufferStart_ = position_;
    bufferFill_ = source_.Read(buffer_.data(), static_cast<std::int64_t>(buffer_.size()));
    // An empty refill means the source ended, so the loop returns what it has.
    if (bufferFill_ <= 0) {
      bufferFill_ = 0;
      break;
    }
  }
  return total;
}

std::int64_t TIEBufferedReadStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == TSeekOrigin::Current) base = position_;
  if (origin == TSeekOrigin::End) base = Size();
  position_ = std::max<std::int64_t>(0, base + offset);
  return position_;
}

std::int64_t TIEBufferedReadStream::Size() {
  // Queried from the source once, then kept for later calls.
  if (size_ < 0) size_ = source_.Size();
  return size_;
}

bool PeekBytes(TIEStream& stream, void* bytes, std::int64_t count) {
  const std::int64_t here = stream.Position();
  // A short read gives false, but the position is restored either way.
  const bool ok = stream.Read(bytes, count) == count;
  stream.SetPosition(here);
  return ok;
}

}  // namespace tintavo::io
