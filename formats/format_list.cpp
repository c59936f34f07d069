// The format list as a table: each line of format_list.inc declares its
// descriptor and takes its place in the list.
#include "io/format_descriptor.h"

namespace tintavo::formats {

#define TINTAVO_FORMAT(descriptor) extern const io::TIEFormatDescriptor descriptor;
#include "formats/format_list.inc"
#undef TINTAVO_FORMAT

namespace {

#define TINTAVO_FORMAT(descriptor) &descriptor,
constexpr const io::TIEFormatDescriptor* kFormats[] = {
#include "formats/format_list.inc"
};
#undef TINTAVO_FORMAT

}  // namespace
}  // namespace tintavo::formats

namespace tintavo::io {

std::span<const TIEFormatDescriptor* const> FormatDescriptors() { return formats::kFormats; }

}  // namespace tintavo::io
