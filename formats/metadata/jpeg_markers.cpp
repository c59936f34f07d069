#include "formats/metadata/jpeg_markers.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include "formats/metadata/exif.h"
#include "formats/metadata/iptc.h"
#include "formats/metadata/orientation.h"

namespace tintavo::formats {
namespace {

constexpr std::uint8_t kMarkerApp1 = 0xE1;
constexpr std::uint8_t kMarkerApp2 = 0xE2;
constexpr std::uint8_t kMarkerApp13 = 0xED;

// "ICC_PROFILE", its zero byte, then sequence number and chunk count.
constexpr std::string_view kIccSignature{"ICC_PROFILE\0", 12};
constexpr std::size_t kIccHeaderSize = 14;


// Writers put the XMP namespace "http://ns.adobe.com/xap/1.0/" and a zero
// byte before the packet; its first 24 bytes identify the segment.
constexpr std::string_view kXmpPrefix = "http://ns.adobe.com/xap/";
constexpr std::size_t kXmpMinMarkerSize = 30;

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

// EXIF lives in an APP1 segment as a small TIFF file, read by the TIFF
// directory reader: the EXIF group, the thumbnail, and the EXIF resolution
// where the JFIF one is 1 or less. The first block that reads stands; with
// JpegAdjustOrientation the picture is then turned upright.
void ReadExifFromMarkers(image::TIEBitmap& bitmap, image::TIOParamsVals& params) {
  for (const image::TIEMarker& marker : params.JpegMarkers) {
    if (marker.Type != kMarkerApp1) continue;
    if (!ReadExifBlock(marker.Data.data(), marker.Data.size(), params)) continue;
    if (params.JpegAdjustOrientation) {
      ApplyOrientation(bitmap, params.ExifOrientation);
      if (!bitmap.IsEmpty()) {
        params.Width = bitmap.Width();
        params.Height = bitmap.Height();
      }
      params.SetOrientation(1);
    }
    break;
  }
}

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

}  // namespace tintavo::formats
