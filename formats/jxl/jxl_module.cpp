// The entry table of the jxl reader module (jxl.so), which the loading front
// opens on the first read of its format.
#include "formats/jxl/jxl.h"

#include <iterator>

#include "io/codec_module.h"
#include "io/file_types.h"

namespace {

constexpr tintavo::io::TIECodecModuleFormat kFormats[] = {
    {.FileType = tintavo::io::ftJXL,
     .Read = tintavo::io::ReadStepOf<tintavo::formats::JXLReadStream>,
     .Probe = nullptr,
     .ImageCount = tintavo::formats::JXLImageCount},
};
constexpr tintavo::io::TIECodecModule kModule{
    .Abi = tintavo::io::kCodecModuleAbi, .FormatCount = std::size(kFormats), .Formats = kFormats};

}  // namespace

TINTAVO_CODEC_MODULE(jxl) { return &kModule; }
