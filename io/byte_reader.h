#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tintavo::io {

// Fixed-order fields of bytes held in memory. Every byte past the end of the
// span reads as 0, so a field cut off by the end keeps the bytes it has and
// nothing outside the span is ever touched.

inline std::uint8_t ByteAt(std::span<const std::uint8_t> bytes, std::size_t at) {
  return at < bytes.size() ? bytes[at] : std::uint8_t{0};
}

// `at + i` would wrap for offsets near the top of size_t; this never does.
inline std::uint8_t ByteAt(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t i) {
  return at < bytes.size() && i < bytes.size() - at ? bytes[at + i] : std::uint8_t{0};
}

inline std::uint16_t U16LEAt(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(ByteAt(bytes, at, 0) | (ByteAt(bytes, at, 1) << 8));
}

inline std::uint16_t U16BEAt(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((ByteAt(bytes, at, 0) << 8) | ByteAt(bytes, at, 1));
}

inline std::uint32_t U32LEAt(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{ByteAt(bytes, at, 0)} | (std::uint32_t{ByteAt(bytes, at, 1)} << 8) |
         (std::uint32_t{ByteAt(bytes, at, 2)} << 16) | (std::uint32_t{ByteAt(bytes, at, 3)} << 24);
}

inline std::uint32_t U32BEAt(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{ByteAt(bytes, at, 0)} << 24) | (std::uint32_t{ByteAt(bytes, at, 1)} << 16) |
         (std::uint32_t{ByteAt(bytes, at, 2)} << 8) | std::uint32_t{ByteAt(bytes, at, 3)};
}

// The type of an ISO or JP2 box ("jp2h", "meta") as the big-endian number
// its header holds.
constexpr std::uint32_t BoxType(const char (&name)[5]) {
  return (std::uint32_t(std::uint8_t(name[0])) << 24) | (std::uint32_t(std::uint8_t(name[1])) << 16) |
         (std::uint32_t(std::uint8_t(name[2])) << 8) | std::uint32_t(std::uint8_t(name[3]));
}

// Two's complement, as every format we read stores its signed fields.
inline std::int32_t I32LEAt(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::int32_t>(U32LEAt(bytes, at));
}

inline std::int32_t I32BEAt(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::int32_t>(U32BEAt(bytes, at));
}

// A cursor over bytes in memory that never steps outside them. A read or skip
// that runs past the end gives 0 for the missing bytes, stops the cursor at
// the end and sets Overrun(), which stays set; a parser can read a whole
// record and check once.
class TByteReader {
 public:
  TByteReader() = default;
  explicit TByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t U8() { return Take(1, ByteAt(bytes_, pos_)); }
  std::uint16_t U16LE() { return Take(2, U16LEAt(bytes_, pos_)); }
  std::uint16_t U16BE() { return Take(2, U16BEAt(bytes_, pos_)); }
  std::uint32_t U32LE() { return Take(4, U32LEAt(bytes_, pos_)); }
  std::uint32_t U32BE() { return Take(4, U32BEAt(bytes_, pos_)); }
  std::int32_t I32LE() { return Take(4, I32LEAt(bytes_, pos_)); }
  std::int32_t I32BE() { return Take(4, I32BEAt(bytes_, pos_)); }

  void Skip(std::size_t count) { Advance(count); }

  // The next `count` bytes (as many as there are) as a reader of their own;
  // this cursor moves past them.
  TByteReader Sub(std::size_t count) {
    const TByteReader part(bytes_.subspan(pos_, std::min(count, Remaining())));
    Advance(count);
    return part;
  }

  std::size_t Remaining() const { return bytes_.size() - pos_; }
  std::size_t Position() const { return pos_; }
  bool Overrun() const { return overrun_; }
  // The bytes not read yet.
  std::span<const std::uint8_t> Rest() const { return bytes_.subspan(pos_); }

 private:
  template <typename T>
  T Take(std::size_t size, T value) {
    Advance(size);
    return value;
  }

  void Advance(std::size_t count) {
    if (count > Remaining()) {
      overrun_ = true;
      pos_ = bytes_.size();
    } else {
      pos_ += count;
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool overrun_ = false;
};

}  // namespace tintavo::io
