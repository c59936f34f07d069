// The entry table of the metafile reader module (metafile.so), which the
// loading front opens on the first read of a metafile.
#include "formats/metafile/metafile.h"

#include <iterator>

#include "io/codec_module.h"
#include "io/file_types.h"

namespace {

// One loader for both types: it tells them apart by content.
constexpr tintavo::io::TIECodecModuleFormat kFormats[] = {
    {.FileType = tintavo::io::ftWMF,
     .Read = tintavo::formats::MetafileReadStep,
     .Probe = tintavo::formats::IsWMFStream,
     .ImageCount = nullptr},
    {.FileType = tintavo::io::ftEMF,
     .Read = tintavo::formats::MetafileReadStep,
     .Probe = tintavo::formats::IsEMFStream,
     .ImageCount = nullptr},
};
constexpr tintavo::io::TIECodecModule kModule{
    .Abi = tintavo::io::kCodecModuleAbi, .FormatCount = std::size(kFormats), .Formats = kFormats};

}  // namespace

TINTAVO_CODEC_MODULE(metafile) { return &kModule; }
