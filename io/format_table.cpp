#include "io/format_table.h"

#include <array>

#include "formats/pcx/dcx.h"
#include "formats/pcx/pcx.h"
#include "formats/tga/tga.h"

namespace tintavo::io {
namespace {

// Every built-in type code, in code order. Add a reader by filling its row.
std::array kFormatTable = {
    TIEFormatHandlers{.FileType = 1},   // TIFF
    TIEFormatHandlers{.FileType = 2},   // GIF
    TIEFormatHandlers{.FileType = 3},   // JPEG
    TIEFormatHandlers{.FileType = 4,  // PCX: the picture runs from the position to the stream's end
                      .Read = [](TIEReadContext& c) {
                        formats::PCXReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, false,
                                               c.Stream.Size() - c.Stream.Position());
                      },
                      .Probe = formats::IsPCXStream},
    TIEFormatHandlers{.FileType = 5},   // BMP
    TIEFormatHandlers{.FileType = 6},   // ICO
    TIEFormatHandlers{.FileType = 7},   // CUR
    TIEFormatHandlers{.FileType = 8},   // PNG
    TIEFormatHandlers{.FileType = 9},   // WMF
    TIEFormatHandlers{.FileType = 10},  // EMF
    TIEFormatHandlers{.FileType = 11,  // TGA
                      .Read = [](TIEReadContext& c) {
                        formats::TGAReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, false, c.Mask, false);
                      },
                      .Probe = formats::IsTGAStream},
    TIEFormatHandlers{.FileType = 12},  // PBM/PGM/PPM
    TIEFormatHandlers{.FileType = 13},  // JPEG 2000 file
    TIEFormatHandlers{.FileType = 14},  // JPEG 2000 code stream
    TIEFormatHandlers{.FileType = 15},  // AVI
    TIEFormatHandlers{.FileType = 16},  // WBMP
    TIEFormatHandlers{.FileType = 19,  // DCX
                      .Read = [](TIEReadContext& c) {
                        formats::DCXReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, false);
                      },
                      .Probe = formats::IsDCXStream,
                      .ImageCount = formats::DCXImageCount},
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
