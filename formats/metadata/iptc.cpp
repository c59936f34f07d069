#include "formats/metadata/iptc.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "io/byte_reader.h"

namespace tintavo::formats {
namespace {

constexpr std::string_view kPhotoshopSignature{"Photoshop 3.0\0", 14};
constexpr std::string_view kResourceSignature = "8BIM";
constexpr std::uint16_t kIptcResourceId = 0x0404;
constexpr std::uint8_t kIptcTagMarker = 0x1C;

bool StartsWith(const io::TByteReader& in, std::string_view text) {
  const std::span<const std::uint8_t> rest = in.Rest();
  return rest.size() >= text.size() && std::memcmp(rest.data(), text.data(), text.size()) == 0;
}

}  // namespace

void ParseIptcDatasets(std::span<const std::uint8_t> data, image::TIEIPTCInfoList& list) {
  io::TByteReader in(data);
  while (in.Remaining() > 0 && in.U8() == kIptcTagMarker) {
    const std::uint8_t record = in.U8();
    const std::uint8_t dataset = in.U8();
    const std::uint16_t size16 = in.U16BE();
    std::size_t size = size16;
    if (size16 & 0x8000) {
      // Extended dataset: the low bits give how many bytes hold the size.
      const int lengthBytes = size16 & 0x7FFF;
      if (lengthBytes < 1 || lengthBytes > 4) return;
      size = 0;
      for (int i = 0; i < lengthBytes; ++i) size = (size << 8) | in.U8();
    }
    const std::span<const std::uint8_t> bytes = in.Sub(size).Rest();
    // A dataset cut off by the end of the resource is not kept.
    if (in.Overrun()) return;
    list.push_back(image::TIEIPTCInfo{record, dataset, {bytes.begin(), bytes.end()}});
  }
}

bool ParseIptcFromApp13(std::span<const std::uint8_t> payload, image::TIEIPTCInfoList& list) {
  io::TByteReader in(payload);
  if (!StartsWith(in, kPhotoshopSignature)) return false;
  in.Skip(kPhotoshopSignature.size());
  while (StartsWith(in, kResourceSignature)) {
    in.Skip(kResourceSignature.size());
    const std::uint16_t id = in.U16BE();
    const std::uint8_t nameLength = in.U8();
    // The name is a Pascal string padded to an even size, length byte included.
    const std::size_t namePadded = (static_cast<std::size_t>(nameLength) + 1 + 1) / 2 * 2 - 1;
    in.Skip(namePadded);
    const std::uint32_t size = in.U32BE();
    const std::span<const std::uint8_t> data = in.Sub(size).Rest();
    if (in.Overrun()) return false;
    // The pad byte after an odd-sized resource may be missing at the very end.
    if ((size & 1) && in.Remaining() > 0) in.Skip(1);
    if (id == kIptcResourceId) {
      image::TIEIPTCInfoList parsed;
      ParseIptcDatasets(data, parsed);
      list = std::move(parsed);
      return true;
    }
  }
  return false;
}

}  // namespace tintavo::formats
