#include "io/format_table.h"

#include <array>

#include "formats/bitmap/bmp.h"
#include "formats/bitmap/ico.h"
#include "formats/bitmap/pxm.h"
#include "formats/bitmap/wbmp.h"
#include "formats/gif/gif.h"
#include "formats/jpeg/jpeg.h"
#include "formats/pcx/dcx.h"
#include "formats/pcx/pcx.h"
#include "formats/png/png.h"
#include "formats/tga/tga.h"

namespace tintavo::io {
namespace {

// The BMP loader passes the alpha setting and takes the mask back.
void ReadBmp(TIEReadContext& c) {
  formats::BMPReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, 0, false, false, c.Mask, !c.Params.BmpUseAlpha);
}
void ReadPxm(TIEReadContext& c) { formats::PXMReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, false); }
void ReadWbmp(TIEReadContext& c) { formats::WBMPReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, false); }
// The GIF loader composes animation frames in place of the standard steps.
void LoadGif(TImageIO& io, TIEStream& stream) { formats::GIFLoadComposed(io, stream); }
// Icons and cursors return their masks; the front passes no switches.
void ReadIcon(TIEReadContext& c) {
  formats::ICOReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, false, c.Mask, false);
}
void ReadCursor(TIEReadContext& c) {
  formats::CURReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, false, c.Mask, false);
}
// A PCX picture runs from the stream's position to its end.
void ReadPcx(TIEReadContext& c) {
  formats::PCXReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, false, c.Stream.Size() - c.Stream.Position());
}
void ReadDcx(TIEReadContext& c) { formats::DCXReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, false); }
// The TGA loader takes the mask back.
void ReadTga(TIEReadContext& c) { formats::TGAReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, false, c.Mask, false); }

// Every built-in type code, in code order. Add a reader by filling its row.
std::array kFormatTable = {
    TIEFormatHandlers{.FileType = 1},   // TIFF
    TIEFormatHandlers{.FileType = 2,
                      .Probe = formats::IsGIFStream,
                      .ImageCount = formats::GIFImageCountStream,
                      .LoadStream = LoadGif},  // GIF
    TIEFormatHandlers{.FileType = 3, .Read = formats::JPEGReadStep, .Probe = formats::IsJPEGStream},  // JPEG
    TIEFormatHandlers{.FileType = 4, .Read = ReadPcx, .Probe = formats::IsPCXStream},  // PCX
    TIEFormatHandlers{.FileType = 5, .Read = ReadBmp, .Probe = formats::IsBMPStream},  // BMP
    TIEFormatHandlers{.FileType = 6, .Read = ReadIcon, .Probe = formats::IsICOStream,
                      .ImageCount = formats::ICOImageCount},  // ICO
    TIEFormatHandlers{.FileType = 7, .Read = ReadCursor, .Probe = formats::IsCURStream},  // CUR
    TIEFormatHandlers{.FileType = 8, .Read = formats::PNGLoadStep, .Probe = formats::IsPNGStream},  // PNG
    TIEFormatHandlers{.FileType = 9},   // WMF
    TIEFormatHandlers{.FileType = 10},  // EMF
    TIEFormatHandlers{.FileType = 11, .Read = ReadTga, .Probe = formats::IsTGAStream},  // TGA
    TIEFormatHandlers{.FileType = 12, .Read = ReadPxm, .Probe = formats::IsPXMStream},  // PBM/PGM/PPM
    TIEFormatHandlers{.FileType = 13},  // JPEG 2000 file
    TIEFormatHandlers{.FileType = 14},  // JPEG 2000 code stream
    TIEFormatHandlers{.FileType = 15},  // AVI
    TIEFormatHandlers{.FileType = 16, .Read = ReadWbmp},  // WBMP
    TIEFormatHandlers{.FileType = 19, .Read = ReadDcx, .Probe = formats::IsDCXStream, .ImageCount = formats::DCXImageCount},  // DCX
    TIEFormatHandlers{.FileType = 20},  // Camera RAW
    TIEFormatHandlers{.FileType = 24},  // PSD
    TIEFormatHandlers{.FileType = 25},  // IEV
    TIEFormatHandlers{.FileType = 26},  // LYR
    TIEFormatHandlers{.FileType = 27},  // ALL
    TIEFormatHandlers{.FileType = 28},  // DICOM
    TIEFormatHandlers{.FileType = 29},  // HD Photo
};

}  // namespace

TIEFormatHandlers ReplaceFormatHandlers(const TIEFormatHandlers& row) {
  for (auto& existing : kFormatTable) {
    if (existing.FileType != row.FileType) continue;
    const TIEFormatHandlers old = existing;
    existing = row;
    return old;
  }
  return TIEFormatHandlers{.FileType = row.FileType};
}

const TIEFormatHandlers* FindFormatHandlers(int fileType) {
  for (const auto& row : kFormatTable)
    if (row.FileType == fileType) return &row;
  return nullptr;
}

}  // namespace tintavo::io
