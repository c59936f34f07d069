/*
 * Reads a TIFF or BigTIFF header, walks the chain of image directories to load the entries of one
 * of them, and turns those entries into integers, reals, arrays, byte blocks and text.
 * LoadFirstDirectory reads the header at the stream's current position, takes that position as
 * Base and loads directory 0. ShareContext lets another directory reuse the byte order, format,
 * stream and base before reading its own chain. Each accessor finds an entry by tag and takes its
 * bytes from the value field when they fit there, otherwise from the stream at the field's offset
 * from Base. Reads move the stream position.
 */
#include "formats/tiff_structure/tiff_directory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "image/utf8.h"

namespace tintavo::formats::tiff_detail {
namespace {

// BigTIFF's header is 16 bytes with the first offset at byte 8; the classic header is 8 bytes with
// the first offset at byte 4.
constexpr int kClassicHeaderSize = 8;
constexpr int kBigHeaderSize = 16;
// A classic entry holds a tag, a type, a 32-bit count and a 4-byte value field; a BigTIFF entry
// widens both the count and the value field to 8 bytes.
constexpr int kClassicEntrySize = 12;
constexpr int kBigEntrySize = 20;
constexpr std::uint16_t kBigTiffVersion = 43;

// An unsigned offset above the int64 range stays huge instead of wrapping to a negative position.
std::int64_t ClampToInt64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

}  // namespace

// Bytes per value of a field type. Unknown types give 0, which the readers below treat as
// unreadable, while ValueBytes counts them as one byte each.
int TypeSize(std::uint16_t type) {
  switch (type) {
    case kTypeByte:
    case kTypeAscii:
    case kTypeSByte:
    case kTypeUndefined:
      return 1;
    case kTypeShort:
    case kTypeSShort:
      return 2;
    case kTypeLong:
    case kTypeSLong:
    case kTypeFloat:
    case kTypeIfd:
      return 4;
    case kTypeRational:
    case kTypeSRational:
    case kTypeDouble:
    case kTypeLong8:
    case kTypeSLong8:
    case kTypeIfd8:
      return 8;
    default:
      return 0;
  }
}

TIFFHeader ReadTIFFHeader(io::TIEStream& stream) {
  TIFFHeader header;
  std::uint8_t b[kBigHeaderSize] = {};
  // Up to 16 bytes are read and the rest is zero-filled, so an 8-byte classic header at the very
  // end of a stream still parses.
  const std::int64_t got = io::ReadZeroFilled(stream, b, kBigHeaderSize);
  if (got < kClassicHeaderSize) return header;
  if (b[0] == 'I' && b[1] == 'I')
    header.LittleEndian = true;
  else if (b[0] == 'M' && b[1] == 'M')
    header.LittleEndian = false;
  else
    return header;
  // Valid only means a byte-order mark was found; the first offset is checked later, when the
  // chain is walked.
  header.Valid = true;
  // A scratch directory supplies the byte-order readers.
  TIFFDirectory d;
  d.LittleEndian = header.LittleEndian;
  const std::uint16_t version = d.U16(b + 2);
  // Any version but 43 reads as classic TIFF: writers have put other numbers
  // there, and readers never examined it.
  if (version == kBigTiffVersion && d.U16(b + 4) == 8 && got >= kBigHeaderSize) {
    // BigTIFF also needs the value 8 at bytes 4–5 and all 16 bytes present; without them the same
    // bytes are read as a classic header.
    header.Big = true;
    header.FirstOffset = d.U64(b + 8);
  } else {
    header.FirstOffset = d.U32(b + 4);
  }
  return header;
}

std::uint16_t TIFFDirectory::U16(const std::uint8_t* p) const {
  return LittleEndian ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                      : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t TIFFDirectory::U32(const std::uint8_t* p) const {
  return LittleEndian ? (std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                         (std::uint32_t{p[3]} << 24))
                      : ((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
                         std::uint32_t{p[3]});
}

std::uint64_t TIFFDirectory::U64(const std::uint8_t* p) const {
  // Joins two 32-bit halves in file order: the little-endian bytes 01 00 00 00 02 00 00 00 give
  // 0x0000000200000001.
  const std::uint64_t a = U32(p), b = U32(p + 4);
  return LittleEndian ? (a | (b << 32)) : ((a << 32) | b);
}

// Takes another directory's file context and drops its own entries, so a later ReadDirectoryChain
// reads from the same file.
void TIFFDirectory::ShareContext(const TIFFDirectory& other) {
  LittleEndian = other.LittleEndian;
  Big = other.Big;
  Stream = other.Stream;
  Base = other.Base;
  Entries.clear();
}

// Gives 0 when there is no stream, so ReadAt and the chain walk then read nothing.
std::int64_t TIFFDirectory::StreamSize() const { return Stream != nullptr ? Stream->Size() : 0; }

std::vector<std::uint8_t> TIFFDirectory::ReadAt(std::int64_t at, std::uint64_t count) const {
  std::vector<std::uint8_t> out;
  const std::int64_t size = StreamSize();
  if (Stream == nullptr || at < 0 || at >= size || count == 0) return out;
  // The read is clipped to the bytes between `at` and the end: 100 bytes asked for at 950 in a
  // 1000-byte stream give at most 50.
  const std::uint64_t available = static_cast<std::uint64_t>(size - at);
  out.resize(static_cast<std::size_t>(std::min(count, available)));
  Stream->SetPosition(at);
  const std::int64_t got = Stream->Read(out.data(), static_cast<std::int64_t>(out.size()));
  // A short or failed read shrinks the result instead of leaving zero bytes in it.
  out.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
  return out;
}

// Walks the directories from `firstOffset`, numbering them from 0, and loads the entries of number
// `target` only; every other directory is skipped using its entry count. `count` ends as the
// number of directories whose next-offset field was read. The result tells whether the target was
// reached, even when only part of its entries could be read.
bool TIFFDirectory::ReadDirectoryChain(int target, std::uint64_t firstOffset, int& count) {
  Entries.clear();
  count = 0;
  if (Stream == nullptr) return false;
  const std::int64_t size = StreamSize();
  // The count, entry and next-offset fields take 2, 12 and 4 bytes in classic TIFF and 8, 20 and 8
  // in BigTIFF. A classic directory at 8 with 3 entries has them at 10 … 45 and its next offset at
  // 46.
  const int countBytes = Big ? 8 : 2;
  const int entryBytes = Big ? kBigEntrySize : kClassicEntrySize;
  const int offsetBytes = Big ? 8 : 4;
  const std::uint64_t headerSize = Big ? kBigHeaderSize : kClassicHeaderSize;
  bool loaded = false;
  // Every directory is visited once: a chain that comes back to an earlier
  // directory, after one step or many, ends there.
  std::unordered_set<std::uint64_t> visited;
  std::uint64_t offset = firstOffset;
  while (offset != 0) {
    if (!visited.insert(offset).second) break;
    const std::int64_t at = PositionOf(Base, ClampToInt64(offset));
    if (at < 0 || at >= size) break;
    std::uint8_t nb[8] = {};
    Stream->SetPosition(at);
    if (Stream->Read(nb, countBytes) != countBytes) break;
    const std::uint64_t n = Big ? U64(nb) : U16(nb);
    // An empty directory ends the chain without being counted or loaded.
    if (n == 0) break;
    const std::int64_t entriesAt = at + countBytes;
    // Entries the stream cannot hold are never read or allocated.
    const std::uint64_t room = entriesAt < size ? static_cast<std::uint64_t>(size - entriesAt) : 0;
    // Counts the whole entries that fit before the end; the entries read and allocated are capped
    // at this number.
    const std::uint64_t whole = room / entryBytes;
    if (count == target) {
      const std::uint64_t take = std::min(n, whole);
      std::vector<std::uint8_t> raw(static_cast<std::size_t>(take * entryBytes));
      Stream->SetPosition(entriesAt);
      const std::int64_t got = Stream->Read(raw.data(), static_cast<std::int64_t>(raw.size()));
      // Only entries read in full are kept, so a short read trims the list.
      const std::uint64_t complete = static_cast<std::uint64_t>(std::max<std::int64_t>(got, 0)) / entryBytes;
      Entries.resize(static_cast<std::size_t>(complete));
      for (std::uint64_t i = 0; i < complete; ++i) {
        const std::uint8_t* p = raw.data() + i * entryBytes;
        TIFFEntry& e = Entries[static_cast<std::size_t>(i)];
        e.Tag = U16(p);
        e.Type = U16(p + 2);
        if (Big) {
          e.Count = U64(p + 4);
          // The raw value field is kept in file order for inline values; Value is the same field
          // as one integer, which is an offset when the data lies elsewhere.
          std::memcpy(e.ValueBytes, p + 12, 8);
          e.Value = U64(p + 12);
        } else {
          e.Count = U32(p + 4);
          std::memcpy(e.ValueBytes, p + 8, 4);
          e.Value = U32(p + 8);
        }
      }
      loaded = true;
    }
    if (n > whole) break;  // the next-offset field lies past the end
    // Here n ≤ whole, so n × entryBytes lies within the stream and cannot overflow.
    const std::int64_t nextAt = entriesAt + static_cast<std::int64_t>(n * entryBytes);
    if (nextAt >= size) break;
    std::uint8_t ob[8] = {};
    Stream->SetPosition(nextAt);
    if (Stream->Read(ob, offsetBytes) != offsetBytes) break;
    std::uint64_t next = Big ? U64(ob) : U32(ob);
    // A next offset that points to itself, into the header or past the end ends the chain after
    // this directory; longer loops are caught by `visited`.
    if (next == offset || next < headerSize || PositionOf(Base, ClampToInt64(next)) >= size) next = 0;
    ++count;
    offset = next;
  }
  return loaded;
}

// When a directory repeats a tag, the first entry with that tag wins.
const TIFFEntry* TIFFDirectory::Find(std::uint16_t tag) const {
  for (const TIFFEntry& e : Entries)
    if (e.Tag == tag) return &e;
  return nullptr;
}

// An entry is inline when count × type size fits the 4- or 8-byte value field. In classic TIFF 2
// SHORTs are inline and 3 are not; an unknown type never is.
bool TIFFDirectory::IsInline(const TIFFEntry& e) const {
  const int size = TypeSize(e.Type);
  const std::uint64_t room = Big ? 8 : 4;
  return size > 0 && e.Count <= room / static_cast<std::uint64_t>(size);
}

// Returns −1 for inline values; otherwise the value field is taken as an offset from Base.
std::int64_t TIFFDirectory::DataPosition(const TIFFEntry& e) const {
  if (IsInline(e)) return -1;
  return PositionOf(Base, ClampToInt64(e.Value));
}

// Reads one element as an integer. Signed types are sign-extended, LONG8 values above the int64
// range are clamped, an ASCII or UNDEFINED element gives its byte, and RATIONAL, SRATIONAL, FLOAT
// and DOUBLE return false.
bool TIFFDirectory::ValueAt(const TIFFEntry& e, std::uint64_t i, std::int64_t& out) const {
  const int size = TypeSize(e.Type);
  if (size == 0 || i >= e.Count) return false;
  std::uint8_t b[8] = {};
  if (IsInline(e)) {
    std::memcpy(b, e.ValueBytes + i * size, static_cast<std::size_t>(size));
  } else {
    const std::int64_t at = DataPosition(e);
    // Keeps i × size, which is at most 8 × i, inside the int64 range.
    if (i > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 16)) return false;
    const std::vector<std::uint8_t> v = ReadAt(PositionOf(at, static_cast<std::int64_t>(i) * size), size);
    if (v.size() != static_cast<std::size_t>(size)) return false;
    std::memcpy(b, v.data(), v.size());
  }
  switch (e.Type) {
    case kTypeByte:
    case kTypeUndefined:
    case kTypeAscii:
      out = b[0];
      return true;
    case kTypeSByte:
      out = static_cast<std::int8_t>(b[0]);
      return true;
    case kTypeShort:
      out = U16(b);
      return true;
    case kTypeSShort:
      out = static_cast<std::int16_t>(U16(b));
      return true;
    case kTypeLong:
    case kTypeIfd:
      out = U32(b);
      return true;
    case kTypeSLong:
      out = static_cast<std::int32_t>(U32(b));
      return true;
    case kTypeLong8:
    case kTypeIfd8:
      out = ClampToInt64(U64(b));
      return true;
    case kTypeSLong8:
      out = static_cast<std::int64_t>(U64(b));
      return true;
    default:
      return false;
  }
}

std::int64_t TIFFDirectory::GetInt(std::uint16_t tag, std::int64_t def) const {
  const TIFFEntry* e = Find(tag);
  if (e == nullptr) return def;
  // An inline value of a type ValueAt can decode gives its first element.
  if (e->Count >= 1 && IsInline(*e)) {
    std::int64_t v = 0;
    if (ValueAt(*e, 0, v)) return v;
  }
  // Other types give the raw value field (for several LONG values, their offset).
  return Big ? ClampToInt64(e->Value) : static_cast<std::int64_t>(e->Value & 0xFFFFFFFFu);
}

// Returns element i, or `def` when the tag is missing, i is out of range, the bytes cannot be read
// or the type is a real one.
std::int64_t TIFFDirectory::GetIntAt(std::uint16_t tag, std::uint64_t i, std::int64_t def) const {
  const TIFFEntry* e = Find(tag);
  if (e == nullptr) return def;
  std::int64_t v = 0;
  return ValueAt(*e, i, v) ? v : def;
}

// Returns element i as a real. Rationals divide, with a zero denominator read as 1, so 72/0 gives
// 72. FLOAT and DOUBLE take their bits in file order, and a NaN or an infinity gives `def`.
// Integer types convert through ValueAt.
double TIFFDirectory::GetRationalAt(std::uint16_t tag, std::uint64_t i, double def) const {
  const TIFFEntry* e = Find(tag);
  if (e == nullptr || i >= e->Count) return def;
  if (e->Type == kTypeRational || e->Type == kTypeSRational || e->Type == kTypeDouble || e->Type == kTypeFloat) {
    const int size = TypeSize(e->Type);
    std::uint8_t b[8] = {};
    if (IsInline(*e)) {
      std::memcpy(b, e->ValueBytes + i * size, static_cast<std::size_t>(size));
    } else {
      if (i > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 16)) return def;
      const auto v = ReadAt(PositionOf(DataPosition(*e), static_cast<std::int64_t>(i) * size), size);
      if (v.size() != static_cast<std::size_t>(size)) return def;
      std::memcpy(b, v.data(), v.size());
    }
    double result = def;
    if (e->Type == kTypeRational) {
      const std::uint32_t num = U32(b), den = U32(b + 4);
      result = static_cast<double>(num) / (den == 0 ? 1.0 : static_cast<double>(den));
    } else if (e->Type == kTypeSRational) {
      const auto num = static_cast<std::int32_t>(U32(b)), den = static_cast<std::int32_t>(U32(b + 4));
      result = static_cast<double>(num) / (den == 0 ? 1.0 : static_cast<double>(den));
    } else if (e->Type == kTypeDouble) {
      const std::uint64_t bits = U64(b);
      std::memcpy(&result, &bits, sizeof result);
    } else {
      const std::uint32_t bits = U32(b);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      result = f;
    }
    return std::isfinite(result) ? result : def;
  }
  std::int64_t v = 0;
  return ValueAt(*e, i, v) ? static_cast<double>(v) : def;
}

// Returns every element as an integer. Unknown types and RATIONAL, SRATIONAL and DOUBLE entries
// give an empty vector.
std::vector<std::int64_t> TIFFDirectory::GetArray(std::uint16_t tag) const {
  std::vector<std::int64_t> out;
  const TIFFEntry* e = Find(tag);
  if (e == nullptr) return out;
  const int size = TypeSize(e->Type);
  if (size == 0 || (size == 8 && e->Type != kTypeLong8 && e->Type != kTypeIfd8 && e->Type != kTypeSLong8)) return out;
  // A count above the stream's size in bytes cannot be backed by data, so nothing is allocated for
  // it.
  if (e->Count == 0 || e->Count > static_cast<std::uint64_t>(StreamSize())) return out;
  if (IsInline(*e)) {
    for (std::uint64_t i = 0; i < e->Count; ++i) {
      std::int64_t v = 0;
      if (ValueAt(*e, i, v)) out.push_back(v);
    }
    return out;
  }
  // One read for the whole array; values the stream does not hold are left off.
  const std::vector<std::uint8_t> raw = ReadAt(DataPosition(*e), e->Count * size);
  // For example, 10 LONGs with only 30 bytes left in the stream give 7 values.
  const std::size_t n = raw.size() / size;
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = raw.data() + i * size;
    switch (e->Type) {
      case kTypeShort:
        out[i] = U16(p);
        break;
      case kTypeSShort:
        out[i] = static_cast<std::int16_t>(U16(p));
        break;
      case kTypeLong:
      case kTypeIfd:
        out[i] = U32(p);
        break;
      case kTypeSLong:
        out[i] = static_cast<std::int32_t>(U32(p));
        break;
      case kTypeLong8:
      case kTypeIfd8:
      case kTypeSLong8:
        out[i] = ClampToInt64(U64(p));
        break;
      case kTypeSByte:
        out[i] = static_cast<std::int8_t>(p[0]);
        break;
      default:
        out[i] = p[0];
        break;
    }
  }
  return out;
}

std::vector<std::uint8_t> TIFFDirectory::ValueBytes(const TIFFEntry& e, std::uint64_t maxBytes) const {
  // Elements of an unknown type count as one byte each.
  const int size = std::max(TypeSize(e.Type), 1);
  // With the count at most max/8, count × size (size ≤ 8) cannot overflow.
  if (e.Count > std::numeric_limits<std::uint64_t>::max() / 8) return {};
  const std::uint64_t total = std::min(e.Count * size, maxBytes);
  // When the value is inline, count × size fits the value field, so the copy stays inside it.
  if (IsInline(e)) return std::vector<std::uint8_t>(e.ValueBytes, e.ValueBytes + total);
  return ReadAt(DataPosition(e), total);
}

std::vector<std::uint8_t> TIFFDirectory::GetBlob(std::uint16_t tag) const {
  const TIFFEntry* e = Find(tag);
  if (e == nullptr) return {};
  // No cap applies other than what the stream holds.
  return ValueBytes(*e, std::numeric_limits<std::uint64_t>::max());
}

std::string TIFFDirectory::GetText(std::uint16_t tag, bool trim) const {
  const TIFFEntry* e = Find(tag);
  if (e == nullptr) return {};
  // Counts up to 4 are handled by GetShortText.
  if (e->Count <= 4) return GetShortText(tag);
  // A count above kMaxTextCount gives an empty string rather than a large read.
  if (e->Count > kMaxTextCount) return {};
  const std::vector<std::uint8_t> raw = ValueBytes(*e, e->Count);
  std::string text(raw.begin(), raw.end());
  // With `trim` the text stops at the first NUL; without it, embedded and trailing NULs stay.
  if (trim) {
    const std::size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
  }
  return text;
}

std::string TIFFDirectory::GetWideText(std::uint16_t tag) const {
  const TIFFEntry* e = Find(tag);
  if (e == nullptr) return {};
  std::string out;
  // Only the first UTF-16 unit in the value field is used, and a 0 unit gives an empty string.
  if (e->Count <= 4) {
    const std::uint32_t c = static_cast<std::uint32_t>(e->ValueBytes[0] | (e->ValueBytes[1] << 8));
    if (c != 0) image::AppendUtf8(out, c);
    return out;
  }
  if (e->Count > kMaxTextCount) return {};
  // The last two bytes, taken as the terminator, and any odd final byte are left off: a count of
  // 11 reads 4 units, which is 8 bytes.
  const std::uint64_t chars = (e->Count - 2) / 2;
  const std::vector<std::uint8_t> raw = ValueBytes(*e, chars * 2);
  // The XP tags hold UTF-16 in little-endian order whatever the file's order.
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::uint32_t c = static_cast<std::uint32_t>(raw[i] | (raw[i + 1] << 8));
    if (c == 0) break;
    // A high surrogate followed by a low one joins into a single code point, so D83D DE00 gives
    // 0x1F600; an unpaired surrogate is passed on unchanged.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < raw.size()) {
      const std::uint32_t low = static_cast<std::uint32_t>(raw[i + 2] | (raw[i + 3] << 8));
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    image::AppendUtf8(out, c);
  }
  return out;
}

std::string TIFFDirectory::GetShortText(std::uint16_t tag) const {
  const TIFFEntry* e = Find(tag);
  if (e == nullptr || e->Count < 1) return {};
  // One to four bytes come straight from the value field, NULs included.
  if (e->Count <= 4) return std::string(reinterpret_cast<const char*>(e->ValueBytes), static_cast<std::size_t>(e->Count));
  // Longer values are not inline: their bytes are read where they lie.
  if (e->Count > kMaxTextCount) return {};
  const std::vector<std::uint8_t> raw = ValueBytes(*e, e->Count);
  return std::string(raw.begin(), raw.end());
}

bool LoadFirstDirectory(io::TIEStream& stream, TIFFDirectory& d, bool littleEndianOnly) {
  // Offsets in the file count from where the header starts, so the stream must stand at the TIFF
  // data on entry.
  const std::int64_t start = stream.Position();
  const TIFFHeader header = ReadTIFFHeader(stream);
  // With `littleEndianOnly`, big-endian (MM) files are rejected.
  if (!header.Valid || (littleEndianOnly && !header.LittleEndian)) return false;
  d.LittleEndian = header.LittleEndian;
  d.Big = header.Big;
  d.Stream = &stream;
  d.Base = start;
  int count = 0;
  return d.ReadDirectoryChain(0, header.FirstOffset, count);
}

}  // namespace tintavo::formats::tiff_detail
