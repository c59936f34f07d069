// The bitmap family's formats: BMP, icons, cursors, PNM and WBMP.
#include <cstring>

#include "formats/bitmap/bmp.h"
#include "formats/bitmap/ico.h"
#include "formats/bitmap/pxm.h"
#include "formats/bitmap/wbmp.h"
#include "io/byte_reader.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"

namespace tintavo::formats {
namespace {

// The BMP loader passes the alpha setting and takes the mask back.
void BMPReadStep(io::TIEReadContext& c) {
  // Size 0 leaves the bitmap's byte count to the file header's own size field, and headerless
  // false means a 14-byte file header must come first; BmpUseAlpha is negated because
  // BMPReadStream takes an ignore flag instead.
  BMPReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, 0, c.Preview, false, c.Mask, !c.Params.BmpUseAlpha);
}
// Icons and cursors return their masks; the front passes no switches.
void ICOReadStep(io::TIEReadContext& c) {
  ICOReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, c.Preview, c.Mask, false);
}
// Same shape as the icon step, with the cursor reader filling the mask.
void CURReadStep(io::TIEReadContext& c) {
  CURReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, c.Preview, c.Mask, false);
}

// Detection takes "BM" with room for a file header after it.
bool HasBMPSignature(io::TIEStream& s) {
  std::uint8_t head[2];
  // The size test runs first, so streams with 14 bytes or fewer left fail without a peek. For
  // example, 20 bytes left starting "BM" passes, while exactly 14 bytes left fails even with "BM".
  // This matches IsBMPStream's rule, without moving the stream.
  return s.Size() - s.Position() > 14 && io::PeekBytes(s, head, sizeof head) && head[0] == 'B' && head[1] == 'M';
}

}  // namespace

// 0x4D42 is "BM" read as a little-endian 16-bit value ('B' = 0x42, 'M' = 0x4D). Both the detection
// test and the probe demand more than 14 bytes and that signature.
extern const io::TIEFormatDescriptor kBMPFormat{.FileType = io::ftBMP,
                                                .Read = BMPReadStep,
                                                .Probe = IsBMPStream,
                                                .Signatures = {0x4D42},  // "BM"
                                                .Detection = {{{.Rank = 50, .Test = HasBMPSignature}}},
                                                .FullName = "Windows Bitmap",
                                                .Extensions = "BMP;DIB;RLE",
                                                .Writable = true,
                                                .DialogPage = 32,
                                                .MimeTypes = "image/bmp;image/x-bmp;image/x-ms-bmp"};

// Of these descriptors, only the icon format reports an image count. Its detection entry has a
// rank but no test, so it relies on IsICOStream marked as a weak probe.
extern const io::TIEFormatDescriptor kICOFormat{.FileType = io::ftICO,
                                                .Read = ICOReadStep,
                                                .Probe = IsICOStream,
                                                .ImageCount = ICOImageCount,
                                                .Detection = {{{.Rank = 120}}},
                                                .WeakProbe = true,
                                                .FullName = "Windows Icon",
                                                .Extensions = "ICO",
                                                .Writable = true,
                                                .MimeTypes = "image/x-icon;image/vnd.microsoft.icon"};

// Unlike the other bitmap formats here, cursors are not marked writable and have no image count,
// so only reading is described.
extern const io::TIEFormatDescriptor kCURFormat{.FileType = io::ftCUR,
                                                .Read = CURReadStep,
                                                .Probe = IsCURStream,
                                                .Detection = {{{.Rank = 130}}},
                                                .WeakProbe = true,
                                                .FullName = "Windows Cursor",
                                                .Extensions = "CUR",
                                                .MimeTypes = "image/x-win-bitmap"};

// No hand-written step is needed here; ReadStepOf adapts PXMReadStream to the read-context
// signature. One descriptor covers the whole PBM, PGM and PPM family under five extensions.
extern const io::TIEFormatDescriptor kPXMFormat{
    .FileType = io::ftPXM,
    .Read = io::ReadStepOf<PXMReadStream>,
    .Probe = IsPXMStream,
    .Detection = {{{.Rank = 150}}},
    .FullName = "Portable Pixmap, GrayMap, BitMap",
    .Extensions = "PXM;PPM;PGM;PBM;PNM",
    .Writable = true,
    .MimeTypes = "image/x-portable-anymap;image/x-portable-pixmap;image/x-portable-graymap;image/x-portable-bitmap"};

// WBMP has no signature to detect by: only its name leads to it.
extern const io::TIEFormatDescriptor kWBMPFormat{.FileType = io::ftWBMP,
                                                 .Read = io::ReadStepOf<WBMPReadStream>,
                                                 .FullName = "Wireless Bitmap",
                                                 .Extensions = "WBMP",
                                                 .Writable = true,
                                                 .MimeTypes = "image/vnd.wap.wbmp"};

}  // namespace tintavo::formats
