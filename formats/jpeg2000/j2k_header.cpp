/*
 * Reads the header of a JPEG 2000 image, either a raw code stream or a JP2 box file, without
 * decoding any pixels. ReadJ2000Header notes the stream's position as the origin and picks the
 * layout by its signature. For JP2 it walks the top-level boxes through FindCodeStream, which
 * reads palette, channel and colour details from the header box through ReadJp2Header, until it
 * finds the code stream box. ReadSiz then takes the image grid, tile count and per-component sizes
 * from the SIZ marker. Every offset is relative to the origin, and the position is put back on
 * every exit; Truncated marks a cut file, Invalid an impossible value, each with a reason in
 * `why`.
 */
#include "formats/jpeg2000/j2k_header.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "io/byte_reader.h"

namespace tintavo::formats {
namespace {

constexpr std::array<std::uint8_t, 12> kJp2Signature = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                                        0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
constexpr std::array<std::uint8_t, 4> kJ2kSignature = {0xFF, 0x4F, 0xFF, 0x51};  // SOC, SIZ

constexpr std::uint32_t kBoxJp2Header = io::BoxType("jp2h");
constexpr std::uint32_t kBoxCodeStream = io::BoxType("jp2c");
constexpr std::uint32_t kBoxPalette = io::BoxType("pclr");
constexpr std::uint32_t kBoxColour = io::BoxType("colr");
constexpr std::uint32_t kEnumeratedCIELab = 14;
constexpr std::uint32_t kBoxChannelDefinition = io::BoxType("cdef");
constexpr std::uint16_t kChannelColour = 0;
constexpr std::uint16_t kChannelOpacity = 1;
constexpr std::uint16_t kChannelPremultipliedOpacity = 2;
// 16384 components of 6 bytes each and the count.
constexpr std::int64_t kMaxChannelDefinitionBytes = 2 + 6 * 16384;
// Seven 4-byte fields: three range and offset pairs, then the illuminant.
constexpr int kLabParameterBytes = 28;
// Colour box method 1: an enumerated colour space follows.
constexpr std::uint8_t kColourEnumerated = 1;

// SIZ: Lsiz, Rsiz, eight 32-bit grid values and Csiz take 38 bytes; every
// component adds three.
constexpr int kSizFixedBytes = 38;
// Example: an Lsiz of 47 leaves (47 − 38) / 3 = 3 components.
constexpr int kSizComponentBytes = 3;
// The standard's ceiling on Csiz.
constexpr int kMaxComponents = 16384;

// Puts the stream back where it was, whatever path leaves the parser.
class PositionGuard {
 public:
  // The start is taken here, so the guard must exist before the first seek.
  explicit PositionGuard(io::TIEStream& stream) : stream_(stream), start_(stream.Position()) {}
  // A destructor must not throw, least of all while unwinding from a stream error, so a failed
  // restore is dropped.
  ~PositionGuard() {
    try {
      stream_.SetPosition(start_);
    } catch (...) {
    }
  }
  // A copy would restore the position a second time.
  PositionGuard(const PositionGuard&) = delete;
  PositionGuard& operator=(const PositionGuard&) = delete;
  std::int64_t Start() const { return start_; }

 private:
  io::TIEStream& stream_;
  std::int64_t start_;
};

bool PeekEquals(io::TIEStream& stream, const std::uint8_t* expected, std::size_t count) {
  // A count above the buffer's 16 bytes fails instead of overrunning it.
  std::uint8_t bytes[16] = {};
  if (count > sizeof bytes || !io::PeekBytes(stream, bytes, static_cast<std::int64_t>(count))) return false;
  return std::memcmp(bytes, expected, count) == 0;
}

// For positive b only; for example CeilDiv(10, 4) is 3 and CeilDiv(0, 4) is 0.
std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

struct Box {
  std::uint32_t Type = 0;
  std::int64_t ContentStart = 0;  // relative to the file's start
  std::int64_t End = 0;
};

// The box header at `at` (relative to `origin`) inside a parent ending at
// `limit`. Returns Invalid for a length that cannot be, Truncated when the
// header itself is cut off.
TJ2000HeaderStatus ReadBox(io::TIEStream& stream, std::int64_t origin, std::int64_t at, std::int64_t limit,
                           Box& box) {
  // The fixed 8-byte header must fit inside the parent.
  if (limit - at < 8) return TJ2000HeaderStatus::Truncated;
  stream.SetPosition(origin + at);
  std::uint8_t head[16] = {};
  if (stream.Read(head, 8) != 8) return TJ2000HeaderStatus::Truncated;
  const std::span<const std::uint8_t> bytes(head);
  const std::uint32_t length = io::U32BEAt(bytes, 0);
  box.Type = io::U32BEAt(bytes, 4);
  // A length of 1 means a 64-bit length follows. For example, xl = 20 at offset 100 gives content
  // from 116 to 120.
  if (length == 1) {
    if (limit - at < 16 || stream.Read(head + 8, 8) != 8) return TJ2000HeaderStatus::Truncated;
    const std::uint64_t xl = (std::uint64_t(io::U32BEAt(bytes, 8)) << 32) | io::U32BEAt(bytes, 12);
    // Fewer than 16 bytes cannot hold the header itself; the upper bound keeps at + xl inside
    // int64.
    if (xl < 16 || xl > std::uint64_t(INT64_MAX - at)) return TJ2000HeaderStatus::Invalid;
    box.ContentStart = at + 16;
    box.End = at + static_cast<std::int64_t>(xl);
  } else if (length == 0) {
    box.ContentStart = at + 8;
    box.End = limit;
  } else {
    // The End of a box can still lie past `limit`; each caller checks that itself.
    if (length < 8) return TJ2000HeaderStatus::Invalid;
    box.ContentStart = at + 8;
    box.End = at + length;
  }
  return TJ2000HeaderStatus::Ok;
}

// Looks through the JP2 header box for a palette, of which only the column
// count matters here, and for the first colour box's enumerated space.
TJ2000HeaderStatus ReadJp2Header(io::TIEStream& stream, std::int64_t origin, const Box& jp2h,
                                      TJ2000Header& header, std::string& why) {
  std::int64_t at = jp2h.ContentStart;
  // Fewer than 8 trailing bytes end the walk without an error.
  while (jp2h.End - at >= 8) {
    Box box;
    const TJ2000HeaderStatus status = ReadBox(stream, origin, at, jp2h.End, box);
    if (status != TJ2000HeaderStatus::Ok || box.End > jp2h.End) {
      why = "a box inside the JP2 header runs past it";
      // A cut header keeps its Truncated status; a box that parses but overruns jp2h counts as
      // Invalid.
      return status == TJ2000HeaderStatus::Ok ? TJ2000HeaderStatus::Invalid : status;
    }
    if (box.Type == kBoxPalette) {
      std::uint8_t fields[3] = {};
      stream.SetPosition(origin + box.ContentStart);
      if (box.End - box.ContentStart < 3 || stream.Read(fields, 3) != 3) {
        why = "the palette box is cut short";
        return TJ2000HeaderStatus::Invalid;
      }
      // The third byte, after a 16-bit field, is the column count.
      header.PaletteColumns = fields[2];
    }
    if (box.Type == kBoxChannelDefinition && box.End - box.ContentStart >= 2) {
      // A count, then per channel its component, type and association.
      const std::int64_t bytes = std::min<std::int64_t>(box.End - box.ContentStart, kMaxChannelDefinitionBytes);
      std::vector<std::uint8_t> cdef(static_cast<std::size_t>(bytes));
      stream.SetPosition(origin + box.ContentStart);
      if (stream.Read(cdef.data(), bytes) == bytes) {
        const std::span<const std::uint8_t> fields(cdef);
        // Takes the claimed count or as many whole 6-byte entries as were read, whichever is
        // smaller. For example, 14 bytes that claim 5 entries give (14 − 2) / 6 = 2.
        const std::size_t count = std::min<std::size_t>(io::U16BEAt(fields, 0), (cdef.size() - 2) / 6);
        for (std::size_t i = 0; i < count; ++i) {
          // Entry i starts at 2 + 6i: its component, then its type at +2 and its association at
          // +4.
          const std::uint16_t type = io::U16BEAt(fields, 2 + 6 * i + 2);
          const std::uint16_t association = io::U16BEAt(fields, 2 + 6 * i + 4);
          // Any opacity entry sets the flag. Colour associations are appended in entry order, and
          // so are those of a repeated cdef box.
          if (type == kChannelOpacity || type == kChannelPremultipliedOpacity) header.DefinesOpacity = true;
          if (type == kChannelColour) header.ColourAssociations.push_back(association);
        }
      }
    }
    // A colour box that names no enumerated space leaves the value 0, so a later colour box can
    // still set it.
    if (box.Type == kBoxColour && header.EnumeratedColourSpace == 0 && box.End - box.ContentStart >= 7) {
      std::uint8_t fields[7] = {};
      stream.SetPosition(origin + box.ContentStart);
      if (stream.Read(fields, 7) == 7 && fields[0] == kColourEnumerated)
        header.EnumeratedColourSpace = io::U32BEAt(std::span<const std::uint8_t>(fields), 3);
      std::uint8_t lab[kLabParameterBytes] = {};
      // The Lab parameters follow the 7 bytes just read, so the stream is already in place.
      if (header.EnumeratedColourSpace == kEnumeratedCIELab && box.End - box.ContentStart >= 7 + kLabParameterBytes &&
          stream.Read(lab, kLabParameterBytes) == kLabParameterBytes) {
        // Range and offset of L, then of a, then of b, then the illuminant.
        const std::span<const std::uint8_t> ep(lab);
        header.LabRangesGiven = true;
        for (int i = 0; i < 3; ++i) {
          header.LabRange[i] = io::U32BEAt(ep, std::size_t(8 * i));
          header.LabOffset[i] = io::U32BEAt(ep, std::size_t(8 * i + 4));
        }
        header.LabIlluminant = io::U32BEAt(ep, 24);
      }
    }
    // End always lies past `at`, because a box is at least 8 bytes long or runs to jp2h's end,
    // which ends the loop.
    at = box.End;
  }
  return TJ2000HeaderStatus::Ok;
}

// Walks the top-level boxes of a JP2 file up to the code stream box. Every
// box before it must lie inside the file: OpenJPEG reads the JP2 header box
// whole, at the length the box claims.
TJ2000HeaderStatus FindCodeStream(io::TIEStream& stream, std::int64_t origin, std::int64_t fileBytes,
                                  TJ2000Header& header, std::string& why) {
  // The walk starts with the signature box itself.
  std::int64_t at = 0;
  while (true) {
    Box box;
    const TJ2000HeaderStatus status = ReadBox(stream, origin, at, fileBytes, box);
    if (status != TJ2000HeaderStatus::Ok) {
      why = status == TJ2000HeaderStatus::Truncated ? "the file ends before its code stream"
                                                    : "a JP2 box has an impossible length";
      return status;
    }
    // The code stream box is accepted before its End is checked against the file; a cut SIZ shows
    // up later in ReadSiz.
    if (box.Type == kBoxCodeStream) {
      header.CodeStreamOffset = box.ContentStart;
      return TJ2000HeaderStatus::Ok;
    }
    // Every box before the code stream box must lie wholly inside the file.
    if (box.End > fileBytes) {
      why = "a JP2 box runs past the end of the file";
      return TJ2000HeaderStatus::Truncated;
    }
    if (box.Type == kBoxJp2Header) {
      const TJ2000HeaderStatus inner = ReadJp2Header(stream, origin, box, header, why);
      if (inner != TJ2000HeaderStatus::Ok) return inner;
    }
    at = box.End;
  }
}

TJ2000HeaderStatus ReadSiz(io::TIEStream& stream, std::int64_t origin, TJ2000Header& header, std::string& why) {
  // A raw code stream keeps offset 0 from the reset in ReadJ2000Header.
  stream.SetPosition(origin + header.CodeStreamOffset);
  std::uint8_t head[6] = {};
  if (stream.Read(head, sizeof head) != sizeof head) {
    why = "the code stream ends inside its first marker";
    return TJ2000HeaderStatus::Truncated;
  }
  if (std::memcmp(head, kJ2kSignature.data(), kJ2kSignature.size()) != 0) {
    why = "the code stream does not start with SOC and SIZ";
    return TJ2000HeaderStatus::Invalid;
  }
  // Lsiz counts itself but not the marker, so the body is the next length − 2 bytes.
  const int length = (head[4] << 8) | head[5];
  if (length < kSizFixedBytes + kSizComponentBytes || (length - kSizFixedBytes) % kSizComponentBytes != 0) {
    why = "the SIZ marker has an impossible length";
    return TJ2000HeaderStatus::Invalid;
  }
  const std::vector<std::uint8_t> body = stream.ReadBytes(length - 2);
  if (static_cast<int>(body.size()) != length - 2) {
    why = "the file ends inside the SIZ marker";
    return TJ2000HeaderStatus::Truncated;
  }
  io::TByteReader r(body);
  r.U16BE();  // Rsiz: capabilities
  header.X1 = r.U32BE();
  header.Y1 = r.U32BE();
  header.X0 = r.U32BE();
  header.Y0 = r.U32BE();
  const std::int64_t tileWidth = r.U32BE();
  const std::int64_t tileHeight = r.U32BE();
  const std::int64_t tileX0 = r.U32BE();
  const std::int64_t tileY0 = r.U32BE();
  const int count = r.U16BE();
  // Because the count must match the length, the body holds exactly three bytes per component and
  // the reads below stay inside it.
  if (count < 1 || count > kMaxComponents || count != (length - kSizFixedBytes) / kSizComponentBytes) {
    why = "the SIZ marker's component count does not match its length";
    return TJ2000HeaderStatus::Invalid;
  }
  // The image area must not be empty, and the first tile must start at or before the image origin
  // and reach past it.
  if (header.X1 <= header.X0 || header.Y1 <= header.Y0 || tileWidth == 0 || tileHeight == 0 ||
      tileX0 > header.X0 || tileY0 > header.Y0 || tileX0 + tileWidth <= header.X0 ||
      tileY0 + tileHeight <= header.Y0) {
    why = "the SIZ marker describes an empty image or misplaced tiles";
    return TJ2000HeaderStatus::Invalid;
  }
  // Example: X1 = 1000, tile origin 0 and width 256 give 4 columns; Y1 = 500 and height 256 give 2
  // rows, so 8 tiles.
  header.TileCount = CeilDiv(header.X1 - tileX0, tileWidth) * CeilDiv(header.Y1 - tileY0, tileHeight);
  header.Components.resize(static_cast<std::size_t>(count));
  for (TJ2000Component& c : header.Components) {
    const std::uint8_t depth = r.U8();
    // The low 7 bits hold the precision minus one and the top bit the sign: 0x07 is 8-bit
    // unsigned, 0x8F is 16-bit signed.
    c.Precision = (depth & 0x7F) + 1;
    c.Signed = (depth & 0x80) != 0;
    c.Dx = r.U8();
    c.Dy = r.U8();
    if (c.Dx == 0 || c.Dy == 0) {
      why = "a component has a zero sample step";
      return TJ2000HeaderStatus::Invalid;
    }
    // Example: X0 = 1, X1 = 10 and Dx = 2 give 5 − 1 = 4 samples across.
    c.Width = CeilDiv(header.X1, c.Dx) - CeilDiv(header.X0, c.Dx);
    c.Height = CeilDiv(header.Y1, c.Dy) - CeilDiv(header.Y0, c.Dy);
  }
  return TJ2000HeaderStatus::Ok;
}

}  // namespace

std::int64_t TJ2000Header::Samples() const {
  std::int64_t total = 0;
  // Up to 16384 components of up to 2^64 samples each: saturate.
  for (const TJ2000Component& c : Components) {
    // The product and the sum are taken in 128 bits and clamped to INT64_MAX before they are
    // stored.
    const unsigned __int128 sum = static_cast<unsigned __int128>(total) + static_cast<unsigned __int128>(c.Width) *
                                                                             static_cast<unsigned __int128>(c.Height);
    total = sum > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(sum);
  }
  return total;
}

std::int64_t TJ2000Header::LargestComponentSamples() const {
  std::int64_t largest = 0;
  // With no components the result is 0.
  for (const TJ2000Component& c : Components) largest = std::max(largest, c.Width * c.Height);
  return largest;
}

bool HasJP2Signature(io::TIEStream& stream) { return PeekEquals(stream, kJp2Signature.data(), kJp2Signature.size()); }

bool HasJ2KSignature(io::TIEStream& stream) { return PeekEquals(stream, kJ2kSignature.data(), kJ2kSignature.size()); }

TJ2000HeaderStatus ReadJ2000Header(io::TIEStream& stream, TJ2000Header& header, std::string& why) {
  // The guard comes first, so every return below, the error returns included, puts the position
  // back.
  PositionGuard guard(stream);
  const std::int64_t origin = guard.Start();
  // A stream shorter than the origin counts as 0 bytes.
  const std::int64_t fileBytes = std::max<std::int64_t>(0, stream.Size() - origin);
  // The reset clears every field a previous call may have filled.
  header = TJ2000Header{};
  if (HasJ2KSignature(stream)) {
    header.CodeStream = true;
  } else if (HasJP2Signature(stream)) {
    const TJ2000HeaderStatus status = FindCodeStream(stream, origin, fileBytes, header, why);
    if (status != TJ2000HeaderStatus::Ok) return status;
  } else {
    why = "no JP2 or code-stream signature";
    return TJ2000HeaderStatus::Invalid;
  }
  return ReadSiz(stream, origin, header, why);
}

}  // namespace tintavo::formats
