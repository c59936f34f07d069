// The layer and object documents: IEV, LYR and ALL.
#include "formats/documents/documents.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"

namespace tintavo::formats {

// Found by IsIEVStream ("IEV" plus a version character from "1" to "R"), but read by IEVReadStep,
// which fails because vector objects cannot be drawn here; kALLFormat shares that read step. Its
// detection rank, 230, is the lowest of the three document formats, below LYR's 240 and ALL's 250.
extern const io::TIEFormatDescriptor kIEVFormat{.FileType = io::ftIEV,
                                                .Read = IEVReadStep,
                                                .Probe = IsIEVStream,
                                                .Detection = {{{.Rank = 230}}},
                                                .FullName = "Vectorial objects",
                                                .Extensions = "IEV",
                                                .Writable = true,
                                                .MimeTypes = "application/x-tintavo-iev"};

// Of the three document descriptors, only this one reads with LYRReadStep, so it is the only
// document format that actually loads: each layer goes into the context's layers and is drawn into
// the buffer. IsLYRStream recognises it by the 13-byte signature and a version of at least 1.
// Unlike kALLFormat, it declares a MIME type.
extern const io::TIEFormatDescriptor kLYRFormat{.FileType = io::ftLYR,
                                                .Read = LYRReadStep,
                                                .Probe = IsLYRStream,
                                                .Detection = {{{.Rank = 240}}},
                                                .FullName = "Layers",
                                                .Extensions = "LYR",
                                                .Writable = true,
                                                .MimeTypes = "application/x-tintavo-lyr"};

// Layers and objects in one file read as the objects file does.
extern const io::TIEFormatDescriptor kALLFormat{.FileType = io::ftALL,
                                                .Read = IEVReadStep,
                                                .Probe = IsALLStream,
                                                .Detection = {{{.Rank = 250}}},
                                                .FullName = "Layers and objects",
                                                .Extensions = "ALL",
                                                .Writable = true};

}  // namespace tintavo::formats
