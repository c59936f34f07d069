// The entry table of the video reader module (video.so), which the loading front
// opens on the first read of its format.
#include "formats/video/avi.h"

#include <iterator>

#include "io/codec_module.h"
#include "io/file_types.h"

namespace {

constexpr tintavo::io::TIECodecModuleFormat kFormats[] = {
    {.FileType = tintavo::io::ftAVI,
     .Read = tintavo::io::ReadStepOf<tintavo::formats::AVIReadStream>,
     .Probe = nullptr,
     .ImageCount = tintavo::formats::AVIImageCount},
};
constexpr tintavo::io::TIECodecModule kModule{
    .Abi = tintavo::io::kCodecModuleAbi, .FormatCount = std::size(kFormats), .Formats = kFormats};

}  // namespace

TINTAVO_CODEC_MODULE(video) { return &kModule; }
