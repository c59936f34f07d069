// The Targa format.
#include "formats/tga/tga.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"

namespace tintavo::formats {
namespace {

// The TGA loader takes the mask back.
void TGAReadStep(io::TIEReadContext& c) { TGAReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, c.Preview, c.Mask, false); }

}  // namespace

// External linkage lets other code reach this descriptor. Its read step, TGAReadStep, passes the
// context's stream, bitmap, record, progress, preview flag and mask straight through with
// ignoreAlpha always false, so alpha from 32-bit pixels or colour-map entries reaches c.Mask.
// IsTGAStream serves as the content probe.
extern const io::TIEFormatDescriptor kTGAFormat{.FileType = io::ftTGA,
                                                .Read = TGAReadStep,
                                                .Probe = IsTGAStream,
                                                .Detection = {{{.Rank = 140}}},
                                                .FullName = "Targa Bitmap",
                                                .Extensions = "TGA;TARGA;VDA;ICB;VST;PIX",
                                                .Writable = true,
                                                .DialogPage = 256,
                                                .MimeTypes = "image/x-tga"};

}  // namespace tintavo::formats
