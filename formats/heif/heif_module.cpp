// The entry table of the heif reader module (heif.so), which the loading front
// opens on the first read of its format.
#include "formats/heif/heif.h"

#include <iterator>

#include "io/codec_module.h"
#include "io/file_types.h"

namespace {

constexpr tintavo::io::TIECodecModuleFormat kFormats[] = {
    {.FileType = tintavo::io::ftHEIF,
     .Read = tintavo::io::ReadStepOf<tintavo::formats::HEIFReadStream>,
     .Probe = tintavo::formats::IsHEIFStream,
     .ImageCount = tintavo::formats::HEIFImageCount},
};
constexpr tintavo::io::TIECodecModule kModule{
    .Abi = tintavo::io::kCodecModuleAbi, .FormatCount = std::size(kFormats), .Formats = kFormats};

}  // namespace

TINTAVO_CODEC_MODULE(heif) { return &kModule; }
