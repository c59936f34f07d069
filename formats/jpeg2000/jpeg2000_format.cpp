// The JPEG 2000 formats: JP2 files and bare code streams. Both read either
// kind of content.
#include "formats/jpeg2000/jpeg2000.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"

namespace tintavo::formats {

extern const io::TIEFormatDescriptor kJP2Format{.FileType = io::ftJP2,
                                                .Read = io::ReadStepOf<J2000ReadStream>,
                                                .Probe = IsJP2Stream,
                                                .Detection = {{{.Rank = 160}}},
                                                // The 12-byte signature box names the format
                                                // whatever the file is called.
                                                .DecisiveProbe = true,
                                                .FullName = "JPEG2000",
                                                // JPX files (.jpf, .jpx) that carry a JP2-compatible code
                                                // stream read as JP2 files.
                                                .Extensions = "JP2;JPF;JPX",
                                                .Writable = true,
                                                .DialogPage = 512,
                                                .MimeTypes = "image/jp2;image/jpx"};

extern const io::TIEFormatDescriptor kJ2KFormat{.FileType = io::ftJ2K,
                                                .Read = io::ReadStepOf<J2000ReadStream>,
                                                .Probe = IsJ2KStream,
                                                .Detection = {{{.Rank = 170}}},
                                                .FullName = "JPEG2000 Code Stream",
                                                .Extensions = "J2K;JPC;J2C",
                                                .Writable = true,
                                                .DialogPage = 512,
                                                .MimeTypes = "image/x-jp2-codestream"};

}  // namespace tintavo::formats
