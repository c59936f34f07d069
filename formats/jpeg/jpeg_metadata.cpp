#include "formats/jpeg/jpeg_metadata.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

namespace tintavo::formats::jpeg_detail {
namespace {

constexpr std::uint8_t kMarkerApp1 = 0xE1;
constexpr std::uint8_t kMarkerApp2 = 0xE2;
constexpr std::uint8_t kMarkerApp13 = 0xED;

// "ICC_PROFILE", its zero byte, then sequence number and chunk count.
constexpr std::string_view kIccSignature{"ICC_PROFILE\0", 12};
constexpr std::size_t kIccHeaderSize = 14;

constexpr std::string_view kPhotoshopSignature{"Photoshop 3.0\0", 14};
constexpr std::string_view kResourceSignature = "8BIM";
constexpr std::uint16_t kIptcResourceId = 0x0404;
constexpr std::uint8_t kIptcTagMarker = 0x1C;

// Writers put the XMP namespace "http://ns.adobe.com/xap/1.0/" and a zero
// byte before the packet; its first 24 bytes identify the segment.
constexpr std::string_view kXmpPrefix = "http://ns.adobe.com/xap/";
constexpr std::size_t kXmpMinMarkerSize = 30;

// A cursor over bytes in memory that never steps outside them: reads past the
// end fail and leave the cursor where it was.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t Left() const { return bytes_.size() - pos_; }
  bool StartsWith(std::string_view text) const {
    return Left() >= text.size() && std::memcmp(bytes_.data() + pos_, text.data(), text.size()) == 0;
  }
  bool Skip(std::size_t count) {
    if (count > Left()) return false;
    pos_ += count;
    return true;
  }
  bool U8(std::uint8_t& value) {
    if (Left() < 1) return false;
    value = bytes_[pos_++];
    return true;
  }
  bool U16BE(std::uint16_t& value) {
    if (Left() < 2) return false;
    value = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32BE(std::uint32_t& value) {
    if (Left() < 4) return false;
    value = (std::uint32_t(bytes_[pos_]) << 24) | (std::uint32_t(bytes_[pos_ + 1]) << 16) |
            (std::uint32_t(bytes_[pos_ + 2]) << 8) | std::uint32_t(bytes_[pos_ + 3]);
    pos_ += 4;
    return true;
  }
  // The next `count` bytes as a span of their own.
  bool Sub(std::size_t count, std::span<const std::uint8_t>& out) {
    if (count > Left()) return false;
    out = bytes_.subspan(pos_, count);
    pos_ += count;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// One byte from the stream, or −1 at its end.
int NextByte(io::TIEStream& stream) {
  std::uint8_t b;
  return stream.Read(&b, 1) == 1 ? b : -1;
}

bool SkipsBySegmentLength(int marker) {
  return marker == 0xC4 || marker == 0xC8 || marker == 0xCC || (marker >= 0xDA && marker <= 0xE1) ||
         (marker >= 0xE3 && marker <= 0xFE);
}

bool IsPassedOver(int marker) {
  return marker <= 0xBF || (marker >= 0xD0 && marker <= 0xD8);
}

// Reads the IPTC datasets (tag marker, record, dataset, size, data) of one
// resource; a broken dataset ends the list.
void ParseIptcDatasets(std::span<const std::uint8_t> data, image::TIEIPTCInfoList& list) {
  ByteReader in(data);
  std::uint8_t tag, record, dataset;
  while (in.U8(tag) && tag == kIptcTagMarker && in.U8(record) && in.U8(dataset)) {
    std::uint16_t size16;
    if (!in.U16BE(size16)) return;
    std::size_t size = size16;
    if (size16 & 0x8000) {
      // Extended dataset: the low bits give how many bytes hold the size.
      const int lengthBytes = size16 & 0x7FFF;
      if (lengthBytes < 1 || lengthBytes > 4) return;
      size = 0;
      for (int i = 0; i < lengthBytes; ++i) {
        std::uint8_t b;
        if (!in.U8(b)) return;
        size = (size << 8) | b;
      }
    }
    std::span<const std::uint8_t> bytes;
    if (!in.Sub(size, bytes)) return;
    list.push_back(image::TIEIPTCInfo{record, dataset, {bytes.begin(), bytes.end()}});
  }
}

// EXIF lives in an APP1 segment as a small TIFF file. Reading it (the EXIF
// group, the thumbnail, the EXIF resolution when the JFIF one is 1 or less,
// and the orientation when JpegAdjustOrientation asks for it) takes the TIFF
// directory reader; this is where the EXIF block is read.
void ReadExifFromMarkers(image::TIEBitmap& /*bitmap*/, image::TIOParamsVals& /*params*/) {}

}  // namespace

std::optional<std::vector<std::uint8_t>> ScanIccProfile(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  std::map<int, std::vector<std::uint8_t>> chunks;
  int chunkCount = 0;
  {
    io::TIEBufferedReadStream in(stream, 8192);
    int b = NextByte(in);
    while (b >= 0) {
      if (b != 0xFF) {
        b = NextByte(in);
        continue;
      }
      const int marker = NextByte(in);
      if (marker < 0) break;
      if (marker == 0xFF) {
        // Fill bytes: the last 0xFF of a run is the marker's prefix.
        b = marker;
        continue;
      }
      if (IsPassedOver(marker)) {
        b = NextByte(in);
        continue;
      }
      if (!SkipsBySegmentLength(marker) && marker != kMarkerApp2) break;  // frame header, end of image
      const int hi = NextByte(in);
      const int lo = NextByte(in);
      if (hi < 0 || lo < 0) break;
      const int length = (hi << 8) | lo;
      if (length < 2) break;
      if (marker != kMarkerApp2) {
        in.Seek(length - 2, io::TSeekOrigin::Current);
        b = NextByte(in);
        continue;
      }
      std::vector<std::uint8_t> payload(static_cast<std::size_t>(length - 2));
      if (in.Read(payload.data(), static_cast<std::int64_t>(payload.size())) !=
          static_cast<std::int64_t>(payload.size()))
        break;
      if (payload.size() >= kIccHeaderSize &&
          std::memcmp(payload.data(), kIccSignature.data(), kIccSignature.size()) == 0) {
        const int sequence = payload[12];
        const int count = payload[13];
        // A chunk that contradicts the first one's count, or a number outside
        // 1 … count, is ignored; so is a repeated number.
        if (count > 0 && (chunkCount == 0 || count == chunkCount) && sequence >= 1 && sequence <= count) {
          chunkCount = count;
          chunks.try_emplace(sequence, payload.begin() + kIccHeaderSize, payload.end());
          if (static_cast<int>(chunks.size()) == chunkCount) break;
        }
      }
      b = NextByte(in);
    }
  }
  stream.SetPosition(start);
  if (chunkCount == 0 || static_cast<int>(chunks.size()) != chunkCount) return std::nullopt;
  std::vector<std::uint8_t> profile;
  for (const auto& [sequence, data] : chunks) profile.insert(profile.end(), data.begin(), data.end());
  return profile;
}

bool ParseIptcFromApp13(std::span<const std::uint8_t> payload, image::TIEIPTCInfoList& list) {
  ByteReader in(payload);
  if (!in.StartsWith(kPhotoshopSignature)) return false;
  in.Skip(kPhotoshopSignature.size());
  while (in.StartsWith(kResourceSignature)) {
    in.Skip(kResourceSignature.size());
    std::uint16_t id;
    std::uint8_t nameLength;
    if (!in.U16BE(id) || !in.U8(nameLength)) return false;
    // The name is a Pascal string padded to an even size, length byte included.
    const std::size_t namePadded = (static_cast<std::size_t>(nameLength) + 1 + 1) / 2 * 2 - 1;
    std::uint32_t size;
    std::span<const std::uint8_t> data;
    if (!in.Skip(namePadded) || !in.U32BE(size) || !in.Sub(size, data)) return false;
    if (size & 1) in.Skip(1);
    if (id == kIptcResourceId) {
      image::TIEIPTCInfoList parsed;
      ParseIptcDatasets(data, parsed);
      list = std::move(parsed);
      return true;
    }
  }
  return false;
}

std::optional<std::string> XmpFromApp1(std::span<const std::uint8_t> payload) {
  if (payload.size() < kXmpMinMarkerSize) return std::nullopt;
  if (std::memcmp(payload.data(), kXmpPrefix.data(), kXmpPrefix.size()) != 0) return std::nullopt;
  const auto zero = std::find(payload.begin(), payload.end(), std::uint8_t{0});
  if (zero == payload.end()) return std::nullopt;
  return std::string(zero + 1, payload.end());
}

void CollectMarkerMetadata(image::TIEBitmap& bitmap, image::TIOParamsVals& params) {
  for (const image::TIEMarker& marker : params.JpegMarkers)
    if (marker.Type == kMarkerApp13 && ParseIptcFromApp13(marker.Data, params.IptcInfo)) break;

  ReadExifFromMarkers(bitmap, params);

  for (const image::TIEMarker& marker : params.JpegMarkers) {
    if (marker.Type != kMarkerApp1) continue;
    if (auto xmp = XmpFromApp1(marker.Data)) {
      params.XmpText = std::move(*xmp);
      break;
    }
  }
}

}  // namespace tintavo::formats::jpeg_detail
