#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tintavo::io {

enum class TSeekOrigin { Begin, Current, End };

// A byte stream. Read returns the number of bytes delivered (0 at the end);
// the checked reads raise EReadError "Stream read error" when short. Seeking
// past the end is allowed; reads there deliver nothing.
class TIEStream {
 public:
  virtual ~TIEStream() = default;

  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  // Writes are refused (0) by read-only streams.
  virtual std::int64_t Write(const void* buffer, std::int64_t count);
  // Returns the new position; negative results are clamped to 0.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  virtual std::int64_t Size();

  std::int64_t Position() { return Seek(0, TSeekOrigin::Current); }
  void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::Begin); }
  std::int64_t Remaining();

  void ReadBuffer(void* buffer, std::int64_t count);
  std::uint8_t ReadU8();
  std::uint16_t ReadU16LE();
  std::uint16_t ReadU16BE();
  std::uint32_t ReadU32LE();
  std::uint32_t ReadU32BE();
  // Reads up to `count` bytes (fewer at the end of the stream).
  std::vector<std::uint8_t> ReadBytes(std::int64_t count);
};

// Reads up to `count` bytes into `bytes`; whatever the stream does not deliver
// reads as 0, so a truncated header parses as zeros. Returns the bytes read.
std::int64_t ReadZeroFilled(TIEStream& stream, std::uint8_t* bytes, std::int64_t count);

// A stream over bytes in memory, owned or borrowed. Writable when owned.
class TIEMemoryStream final : public TIEStream {
 public:
  TIEMemoryStream() = default;
  explicit TIEMemoryStream(std::vector<std::uint8_t> bytes);
  // Borrows the bytes; the caller keeps them alive.
  explicit TIEMemoryStream(std::span<const std::uint8_t> bytes);

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(view_.size()); }

  std::span<const std::uint8_t> Bytes() const { return view_; }

 private:
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> view_;
  bool borrowed_ = false;
  std::int64_t position_ = 0;
};

// A read-only file stream opened by its (UTF-8) name. Raises EFOpenError
// "Cannot open file "%s". %s" when the file cannot be opened.
class TIEWideFileStream final : public TIEStream {
 public:
  explicit TIEWideFileStream(const std::string& fileName);
  ~TIEWideFileStream() override;
  TIEWideFileStream(const TIEWideFileStream&) = delete;
  TIEWideFileStream& operator=(const TIEWideFileStream&) = delete;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override;

 private:
  int fd_ = -1;
  std::int64_t position_ = 0;
};

// Read-ahead over another stream (8192 bytes by default). Seeks inside the
// buffered window cost nothing.
class TIEBufferedReadStream final : public TIEStream {
 public:
  explicit TIEBufferedReadStream(TIEStream& source, int bufferSize = 8192);
  ~TIEBufferedReadStream() override;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override;

 private:
  TIEStream& source_;
  std::vector<std::uint8_t> buffer_;
  std::int64_t bufferStart_ = 0;  // source position of buffer_[0]
  std::int64_t bufferFill_ = 0;   // valid bytes in buffer_
  std::int64_t position_ = 0;     // our logical position
  std::int64_t size_ = -1;
};

// Reads `count` bytes from the current position and puts the position back;
// false when the stream holds fewer. Content detection and the loading
// front's sniff both look at a stream's first bytes this way.
bool PeekBytes(TIEStream& stream, void* bytes, std::int64_t count);

}  // namespace tintavo::io
