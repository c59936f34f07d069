#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tintavo::formats::dicom_detail {

// The data dictionary's VR of a tag: two upper-case letters, "xs" when the
// VR depends on the data (or the tag is not in the dictionary: the file's
// explicit VR then decides), "!!" for the item and delimitation tags of
// group 0xFFFE.
std::array<char, 2> DictionaryVR(std::uint16_t group, std::uint16_t element);

// Entries in the table (for tests: the table is sorted and complete).
std::size_t DictionarySize();
// The tag (group << 16 | element) of entry `i`.
std::uint32_t DictionaryTagAt(std::size_t i);

}  // namespace tintavo::formats::dicom_detail
