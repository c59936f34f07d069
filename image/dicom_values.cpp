/*
 * Reads DICOM element values out of the parameter record's tag list: decimals, trimmed text and
 * little-endian unsigned shorts. DicomRescaleOf combines two decimals and one unsigned value into
 * the modality rescale.
 */
#include "image/dicom_values.h"

#include <algorithm>
#include <cstdlib>

namespace tintavo::image {
namespace {

// Linear search; when a group and element appear twice, the first one wins.
const TIEDICOMTag* FindTag(const TIOParamsVals& params, std::uint16_t group, std::uint16_t element) {
  for (const TIEDICOMTag& tag : params.DicomTags)
    if (tag.Group == group && tag.Element == element) return &tag;
  return nullptr;
}

}  // namespace

std::optional<double> DicomDecimal(const TIOParamsVals& params, std::uint16_t group, std::uint16_t element,
                                   int index) {
  const TIEDICOMTag* tag = FindTag(params, group, element);
  if (tag == nullptr || index < 0) return std::nullopt;
  std::string text(tag->Data.begin(), tag->Data.end());
  // Text ends at the first NUL, if any.
  text.resize(std::min(text.find('\0'), text.size()));
  // Each pass drops one value and its backslash. Example: "1.5\2.0" with index 1 leaves "2.0". Too
  // few backslashes gives nothing.
  for (int i = 0; i < index; ++i) {
    const std::size_t slash = text.find('\\');
    if (slash == std::string::npos) return std::nullopt;
    text.erase(0, slash + 1);
  }
  text.resize(std::min(text.find('\\'), text.size()));
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  const char* begin = text.c_str() + first;
  char* end = nullptr;
  // strtod stops at the first unparsable character, so trailing padding is ignored; a value with
  // no number at all gives nothing.
  const double v = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  return v;
}

std::string DicomText(const TIOParamsVals& params, std::uint16_t group, std::uint16_t element) {
  const TIEDICOMTag* tag = FindTag(params, group, element);
  if (tag == nullptr) return {};
  std::string text(tag->Data.begin(), tag->Data.end());
  text.resize(std::min(text.find('\0'), text.size()));
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  // A value made only of spaces has already returned empty, so last is valid here.
  return text.substr(first, last - first + 1);
}

std::optional<unsigned> DicomUnsigned(const TIOParamsVals& params, std::uint16_t group, std::uint16_t element) {
  const TIEDICOMTag* tag = FindTag(params, group, element);
  // Fewer than two bytes is treated as absent.
  if (tag == nullptr || tag->Data.size() < 2) return std::nullopt;
  return unsigned(tag->Data[0]) | (unsigned(tag->Data[1]) << 8);
}

std::optional<TDicomRescale> DicomRescaleOf(const TIOParamsVals& params) {
  constexpr std::uint16_t kImageGroup = 0x0028;
  const std::optional<double> slope = DicomDecimal(params, kImageGroup, 0x1053);
  const std::optional<double> intercept = DicomDecimal(params, kImageGroup, 0x1052);
  if (!slope && !intercept) return std::nullopt;
  // A missing slope counts as 1 and a missing intercept as 0. Samples are marked signed only when
  // Pixel Representation is exactly 1.
  return TDicomRescale{slope.value_or(1.0), intercept.value_or(0.0),
                       DicomUnsigned(params, kImageGroup, 0x0103).value_or(0) == 1};
}

}  // namespace tintavo::image
