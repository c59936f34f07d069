#pragma once

// The structure of a TIFF file: header, the chain of image file directories
// and bounded access to the values of one loaded directory. Classic TIFF
// (32-bit offsets, 12-byte entries) and BigTIFF (version 43: 64-bit offsets
// and counts, 20-byte entries) are both read.

#include <cstdint>
#include <string>
#include <vector>

#include "io/stream.h"

namespace tintavo::formats::tiff_detail {

// Field types.
constexpr std::uint16_t kTypeByte = 1;
constexpr std::uint16_t kTypeAscii = 2;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeRational = 5;
constexpr std::uint16_t kTypeSByte = 6;
constexpr std::uint16_t kTypeUndefined = 7;
constexpr std::uint16_t kTypeSShort = 8;
constexpr std::uint16_t kTypeSLong = 9;
constexpr std::uint16_t kTypeSRational = 10;
constexpr std::uint16_t kTypeFloat = 11;
constexpr std::uint16_t kTypeDouble = 12;
constexpr std::uint16_t kTypeIfd = 13;
constexpr std::uint16_t kTypeLong8 = 16;
constexpr std::uint16_t kTypeSLong8 = 17;
constexpr std::uint16_t kTypeIfd8 = 18;

// Stream position of `offset` from `base`: −1 for a negative offset, and
// saturating instead of overflowing for offsets near the top of the range.
inline std::int64_t PositionOf(std::int64_t base, std::int64_t offset) {
  if (offset < 0) return -1;
  return offset > INT64_MAX - base ? INT64_MAX : base + offset;
}

// Bytes of one value of a field type (0 for unknown types).
int TypeSize(std::uint16_t type);

// Texts longer than this are ignored.
constexpr std::uint64_t kMaxTextCount = 0xFFFFF;

// One directory entry. Count and Value are converted to host order; the
// value field is also kept as stored, so inline values are read from their
// bytes in file order whatever the byte order.
struct TIFFEntry {
  std::uint16_t Tag = 0;
  std::uint16_t Type = 0;
  std::uint64_t Count = 0;
  // The value field as a number: the value itself when it fits, else the
  // offset of the values (relative to Base).
  std::uint64_t Value = 0;
  std::uint8_t ValueBytes[8] = {};
};

// The header of a TIFF file at Base.
struct TIFFHeader {
  bool Valid = false;  // "II" or "MM"
  bool LittleEndian = true;
  bool Big = false;  // BigTIFF
  std::uint64_t FirstOffset = 0;
};

// Reads the header at the stream's position (which becomes Base).
TIFFHeader ReadTIFFHeader(io::TIEStream& stream);

// One loaded directory with the context needed to read its values.
class TIFFDirectory {
 public:
  bool LittleEndian = true;
  bool Big = false;
  io::TIEStream* Stream = nullptr;
  std::int64_t Base = 0;
  std::vector<TIFFEntry> Entries;

  // Copies byte order, stream and Base from another directory; no entries.
  void ShareContext(const TIFFDirectory& other);

  // Walks the chain from `firstOffset` and loads directory number `target`
  // (none for −1). `count` gets the number of directories in the chain.
  // True when the target was loaded. Cycles of any length end the walk, and
  // no more entries are read than the stream holds.
  bool ReadDirectoryChain(int target, std::uint64_t firstOffset, int& count);

  // The first entry with `tag`, or null.
  const TIFFEntry* Find(std::uint16_t tag) const;
  bool Has(std::uint16_t tag) const { return Find(tag) != nullptr; }

  // The inline value (BYTE, SHORT, LONG …) or, for other types, the raw
  // value field.
  std::int64_t GetInt(std::uint16_t tag, std::int64_t def) const;
  // Value number i of an integer tag; the default when i ≥ count.
  std::int64_t GetIntAt(std::uint16_t tag, std::uint64_t i, std::int64_t def) const;
  double GetRational(std::uint16_t tag, double def) const { return GetRationalAt(tag, 0, def); }
  // RATIONAL number i (numerator ÷ denominator, 0 counting as 1); integer
  // and floating types give their value.
  double GetRationalAt(std::uint16_t tag, std::uint64_t i, double def) const;
  // All values of an integer tag; empty when the count exceeds the stream.
  std::vector<std::int64_t> GetArray(std::uint16_t tag) const;
  // The bytes of the values (as many as the stream holds).
  std::vector<std::uint8_t> GetBlob(std::uint16_t tag) const;
  // ASCII text; with `trim` cut before the first zero byte.
  std::string GetText(std::uint16_t tag, bool trim) const;
  // UTF-16 text of the Windows "XP" tags, as UTF-8.
  std::string GetWideText(std::uint16_t tag) const;
  // The bytes of an inline value (counts 1 to 4) in file order.
  std::string GetShortText(std::uint16_t tag) const;

  // True when the entry's values sit in its value field.
  bool IsInline(const TIFFEntry& e) const;
  // Stream position of the entry's values (inline ones have none: −1).
  std::int64_t DataPosition(const TIFFEntry& e) const;
  // Reads up to `count` bytes at absolute position `at`; fewer at the end.
  std::vector<std::uint8_t> ReadAt(std::int64_t at, std::uint64_t count) const;
  std::int64_t StreamSize() const;

  std::uint16_t U16(const std::uint8_t* p) const;
  std::uint32_t U32(const std::uint8_t* p) const;
  std::uint64_t U64(const std::uint8_t* p) const;

 private:
  // Value i of an entry as a 64-bit integer, from its bytes.
  bool ValueAt(const TIFFEntry& e, std::uint64_t i, std::int64_t& out) const;
  std::vector<std::uint8_t> ValueBytes(const TIFFEntry& e, std::uint64_t maxBytes) const;
};

// Loads directory 0 of the TIFF structure at the stream's position (which
// becomes Base) into `d`, as the probes do; with `littleEndianOnly` a
// big-endian header is refused. Leaves the stream anywhere.
bool LoadFirstDirectory(io::TIEStream& stream, TIFFDirectory& d, bool littleEndianOnly);

}  // namespace tintavo::formats::tiff_detail
