// The entry table of the raw reader module (raw.so), which the loading front
// opens on the first read of its format.
#include "formats/raw/raw.h"

#include <iterator>

#include "io/codec_module.h"
#include "io/file_types.h"

namespace {

constexpr tintavo::io::TIECodecModuleFormat kFormats[] = {
    {.FileType = tintavo::io::ftRAW,
     .Read = tintavo::io::ReadStepOf<tintavo::formats::RAWReadStream>,
     .Probe = tintavo::formats::IsRAWStream,
     .ImageCount = nullptr},
};
constexpr tintavo::io::TIECodecModule kModule{
    .Abi = tintavo::io::kCodecModuleAbi, .FormatCount = std::size(kFormats), .Formats = kFormats};

}  // namespace

TINTAVO_CODEC_MODULE(raw) { return &kModule; }
