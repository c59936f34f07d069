/*
 * Looks up a tag's value representation by binary search over a table that must stay sorted by the
 * combined tag, group << 16 | element. The table's size and its tags by index are also exposed, so
 * that its order can be checked.
 */
#include "formats/dicom/dicom_dictionary.h"

#include <algorithm>

namespace tintavo::formats::dicom_detail {
namespace {

struct TDictEntry {
  std::uint16_t Group;
  std::uint16_t Element;
  std::array<char, 2> VR;
};

// Sorted by group, then element (the build sorts dictionary.tsv).
constexpr TDictEntry kDictionary[] = {
#include "dicom_dictionary.inc"
};

constexpr std::uint32_t TagOf(const TDictEntry& e) { return (std::uint32_t(e.Group) << 16) | e.Element; }

}  // namespace

std::array<char, 2> DictionaryVR(std::uint16_t group, std::uint16_t element) {
  const std::uint32_t tag = (std::uint32_t(group) << 16) | element;
  const auto* end = std::end(kDictionary);
  const auto* it = std::lower_bound(std::begin(kDictionary), end, tag,
                                    [](const TDictEntry& e, std::uint32_t t) { return TagOf(e) < t; });
  // A tag absent from the table gets "xs", the same answer as a data-dependent VR.
  if (it == end || TagOf(*it) != tag) return {'x', 's'};
  return it->VR;
}

std::size_t DictionarySize() { return std::size(kDictionary); }

std::uint32_t DictionaryTagAt(std::size_t i) { return i < std::size(kDictionary) ? TagOf(kDictionary[i]) : 0; }

}  // namespace tintavo::formats::dicom_detail
