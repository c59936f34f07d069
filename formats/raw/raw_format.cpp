// The camera raw formats, read by the raw codec module.
#include "io/file_types.h"
#include "io/format_descriptor.h"

namespace tintavo::formats {

// Only LibRaw tells a camera file: detection asks it after every older test
// (so a file that no earlier test claims opens the module). Many raws are
// built as TIFF files; a raw name on one stays with this reader.
extern const io::TIEFormatDescriptor kRAWFormat{
    .FileType = io::ftRAW,
    .ReadAhead = 8192,
    .Module = "raw",
    .ModuleProbe = true,
    .Detection = {{{.Rank = 400}}},
    .StructureOf = io::ftTIFF,
    .FullName = "Camera RAW",
    // The original list, then the names today's cameras and converters
    // write, all of which LibRaw reads.
    .Extensions = "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2;"
                  "DNG;ARW;SRW;RW2;NRW;3FR;ERF;KDC;MEF;MOS;IIQ;RWL;CR3",
    .MimeTypes = "image/x-canon-crw;image/x-canon-cr2;image/x-nikon-nef;image/x-pentax-pef;image/x-fuji-raf;"
                 "image/x-sigma-x3f;image/x-olympus-orf;image/x-sony-srf;image/x-sony-sr2;image/x-minolta-mrw;"
                 "image/x-kodak-dcr;image/x-adobe-dng;image/x-sony-arw;image/x-samsung-srw;image/x-panasonic-rw2;"
                 "image/x-nikon-nrw;image/x-epson-erf;image/x-kodak-kdc;image/x-canon-cr3"};

}  // namespace tintavo::formats
