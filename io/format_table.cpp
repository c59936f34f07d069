#include "io/format_table.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "formats/bitmap/bmp.h"
#include "formats/bitmap/ico.h"
#include "formats/bitmap/pxm.h"
#include "formats/bitmap/wbmp.h"
#include "formats/dicom/dicom.h"
#include "formats/documents/documents.h"
#include "formats/gif/gif.h"
#include "formats/hdphoto/hdphoto.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg2000/jpeg2000.h"
#include "formats/jxl/jxl.h"
#include "formats/pcx/dcx.h"
#include "formats/pcx/pcx.h"
#include "formats/png/png.h"
#include "formats/psd/psd.h"
#include "formats/tga/tga.h"
#include "formats/tiff/tiff.h"
#include "formats/video/avi.h"
#include "formats/webp/webp.h"
#include "io/byte_reader.h"
#include "io/codec_module.h"
#include "io/file_types.h"

namespace tintavo::io {
namespace {

// The BMP loader passes the alpha setting and takes the mask back.
void ReadBmp(TIEReadContext& c) {
  formats::BMPReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, 0, false, false, c.Mask, !c.Params.BmpUseAlpha);
}
void ReadPxm(TIEReadContext& c) { formats::PXMReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, false); }
void ReadWbmp(TIEReadContext& c) { formats::WBMPReadStream(c.Stream, c.Bitmap, c.Params, c.Progress, false); }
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

// Readers in codec modules (io/codec_module.h): their libraries load on the
// first read of their format, never at start-up; detection opens a module
// only where the core's own test of the content cannot decide.
void ReadAvi(TIEReadContext& c) { ReadThroughModule("video", ftAVI, c); }
int AviImageCount(TIEStream& s) { return ImageCountThroughModule("video", ftAVI, s); }
void ReadRaw(TIEReadContext& c) { ReadThroughModule("raw", ftRAW, c); }
// Only LibRaw tells a camera file; detection asks it after every older test
// (so a file that no earlier test claims opens the module).
bool IsRawStream(TIEStream& s) { return ProbeThroughModule("raw", ftRAW, s); }
void ReadJxl(TIEReadContext& c) { ReadThroughModule("jxl", ftJXL, c); }
int JxlImageCount(TIEStream& s) { return ImageCountThroughModule("jxl", ftJXL, s); }
void ReadHeif(TIEReadContext& c) { ReadThroughModule("heif", ftHEIF, c); }
int HeifImageCount(TIEStream& s) { return ImageCountThroughModule("heif", ftHEIF, s); }
// Metafiles: the module's test runs only on a placeable header's key, or an
// enhanced header's record type 1 with " EMF" at byte 40.
void ReadMetafile(TIEReadContext& c) { ReadThroughModule("metafile", ftWMF, c); }
bool IsWmfStream(TIEStream& s) {
  std::uint8_t head[4];
  return PeekBytes(s, head, sizeof head) && U32LEAt(head, 0) == 0x9AC6CDD7 &&
         ProbeThroughModule("metafile", ftWMF, s);
}
bool IsEmfStream(TIEStream& s) {
  std::uint8_t head[44];
  return PeekBytes(s, head, sizeof head) && U32LEAt(head, 0) == 1 && std::memcmp(head + 40, " EMF", 4) == 0 &&
         ProbeThroughModule("metafile", ftEMF, s);
}
// libheif tells its brands apart; the module is asked only about files with
// an ISO box "ftyp" first.
bool IsHeifStream(TIEStream& s) {
  std::uint8_t head[12];
  return PeekBytes(s, head, sizeof head) && std::memcmp(head + 4, "ftyp", 4) == 0 &&
         ProbeThroughModule("heif", ftHEIF, s);
}

constexpr int kBufferedReadSize = 8192;

// Every built-in type code, in code order. Add a reader by filling its row.
std::array kFormatTable = {
    TIEFormatHandlers{.FileType = ftTIFF,
                      .Read = formats::TIFFReadStep,
                      // Camera raw files with a TIFF structure are not TIFF pictures.
                      .Probe = formats::IsPlainTIFFStream,
                      .ImageCount = formats::TIFFImageCount,
                      .ReadAhead = kBufferedReadSize,
                      .StreamHeader = "TIFF",
                      .Signatures = {0x4949, 0x4D4D}},  // "II", "MM"
    TIEFormatHandlers{.FileType = ftGIF,
                      .Read = formats::GIFReadComposed,
                      .Probe = formats::IsGIFStream,
                      .ImageCount = formats::GIFImageCountStream,
                      .ReadAhead = formats::kGifReadAhead},
    TIEFormatHandlers{.FileType = ftJPEG,
                      .Read = formats::JPEGReadStep,
                      .Probe = formats::IsJPEGStream,
                      .ReadAhead = kBufferedReadSize,
                      .Signatures = {0xD8FF},  // FF D8
                      .FailsUntilOpen = true},
    TIEFormatHandlers{.FileType = ftPCX, .Read = ReadPcx, .Probe = formats::IsPCXStream},
    TIEFormatHandlers{.FileType = ftBMP,
                      .Read = ReadBmp,
                      .Probe = formats::IsBMPStream,
                      .Signatures = {0x4D42}},  // "BM"
    TIEFormatHandlers{.FileType = ftICO, .Read = ReadIcon, .Probe = formats::IsICOStream,
                      .ImageCount = formats::ICOImageCount},
    TIEFormatHandlers{.FileType = ftCUR, .Read = ReadCursor, .Probe = formats::IsCURStream},
    TIEFormatHandlers{.FileType = ftPNG,
                      .Read = formats::PNGLoadStep,
                      .Probe = formats::IsPNGStream,
                      .Signatures = {0x5089},  // 89 50
                      .FailsUntilOpen = true},
    // Both metafile types share one loader, which tells them apart by content.
    TIEFormatHandlers{.FileType = ftWMF, .Read = ReadMetafile, .Probe = IsWmfStream,
                      .FileTypeFromContent = true},
    TIEFormatHandlers{.FileType = ftEMF, .Read = ReadMetafile, .Probe = IsEmfStream,
                      .FileTypeFromContent = true},
    TIEFormatHandlers{.FileType = ftTGA, .Read = ReadTga, .Probe = formats::IsTGAStream},
    TIEFormatHandlers{.FileType = ftPXM, .Read = ReadPxm, .Probe = formats::IsPXMStream},
    // Both JPEG 2000 types read either kind of content.
    TIEFormatHandlers{.FileType = ftJP2, .Read = formats::J2000ReadStep, .Probe = formats::IsJP2Stream},
    TIEFormatHandlers{.FileType = ftJ2K, .Read = formats::J2000ReadStep, .Probe = formats::IsJ2KStream},
    // No registry entry: LoadFile gives ".avi" names to the video path before
    // the registry is asked, and content detection finds RIFF AVI streams.
    TIEFormatHandlers{.FileType = ftAVI,
                      .Read = ReadAvi,
                      .Probe = formats::IsAVIStream,
                      .ImageCount = AviImageCount,
                      .OwnExtension = ".avi"},
    TIEFormatHandlers{.FileType = ftWBMP, .Read = ReadWbmp},
    TIEFormatHandlers{.FileType = ftDCX, .Read = ReadDcx, .Probe = formats::IsDCXStream,
                      .ImageCount = formats::DCXImageCount},
    TIEFormatHandlers{.FileType = ftRAW,
                      .Read = ReadRaw,
                      .Probe = IsRawStream,
                      .ReadAhead = kBufferedReadSize},
    // The PSD load puts the layers into the view when asked for, else takes
    // a single layer's transparency as the alpha plane.
    TIEFormatHandlers{.FileType = ftPSD, .Read = formats::PSDLoadToView, .Probe = formats::IsPSDStream},
    TIEFormatHandlers{.FileType = ftIEV, .Read = formats::IEVReadStep, .Probe = formats::IsIEVStream},
    TIEFormatHandlers{.FileType = ftLYR, .Read = formats::LYRReadStep, .Probe = formats::IsLYRStream},
    TIEFormatHandlers{.FileType = ftALL, .Read = formats::IEVReadStep, .Probe = formats::IsALLStream},
    TIEFormatHandlers{.FileType = ftDICOM,
                      .Read = formats::DICOMReadStep,
                      .Probe = formats::IsDICOMStream,
                      .ImageCount = formats::DICOMFrameCount,
                      .ReadAhead = kBufferedReadSize},
    TIEFormatHandlers{.FileType = ftHDP,
                      .Read = formats::HDPReadStep,
                      .Probe = formats::IsHDPhotoStream,
                      .ImageCount = formats::HDPImageCount},
    // Formats this program adds.
    TIEFormatHandlers{.FileType = ftWEBP,
                      .Read = formats::WEBPReadStep,
                      .Probe = formats::IsWEBPStream,
                      .ImageCount = formats::WEBPImageCountStream},
    TIEFormatHandlers{.FileType = ftJXL,
                      .Read = ReadJxl,
                      .Probe = formats::IsJXLStream,
                      .ImageCount = JxlImageCount},
    TIEFormatHandlers{.FileType = ftHEIF,
                      .Read = ReadHeif,
                      .Probe = IsHeifStream,
                      .ImageCount = HeifImageCount},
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

TIEFormatHandlers ReplaceFormatReader(int fileType, void (*read)(TIEReadContext& context)) {
  for (auto& existing : kFormatTable) {
    if (existing.FileType != fileType) continue;
    const TIEFormatHandlers old = existing;
    existing.Read = read;
    return old;
  }
  return TIEFormatHandlers{.FileType = fileType};
}

const TIEFormatHandlers* FindFormatHandlers(int fileType) {
  for (const auto& row : kFormatTable)
    if (row.FileType == fileType) return &row;
  return nullptr;
}

bool ReadEmbedded(int fileType, TIEReadContext& context) {
  const TIEFormatHandlers* row = FindFormatHandlers(fileType);
  if (row == nullptr || row->Read == nullptr) return false;
  if (row->ReadAhead <= 0) {
    row->Read(context);
    return true;
  }
  TIEBufferedReadStream buffered(context.Stream, row->ReadAhead);
  TIEReadContext inner{buffered, context.Bitmap, context.Params, context.Progress, context.Background,
                       std::nullopt, nullptr, context.Layers};
  row->Read(inner);
  context.NewBackground = inner.NewBackground;
  context.Mask = std::move(inner.Mask);
  return true;
}

const TIEFormatHandlers* FindFormatBySignature(std::uint16_t firstWord) {
  if (firstWord == 0) return nullptr;
  for (const auto& row : kFormatTable)
    for (std::uint16_t signature : row.Signatures)
      if (signature == firstWord) return &row;
  return nullptr;
}

const TIEFormatHandlers* FindFormatByOwnExtension(const std::string& extension) {
  if (extension.empty()) return nullptr;
  for (const auto& row : kFormatTable)
    if (extension == row.OwnExtension) return &row;
  return nullptr;
}

}  // namespace tintavo::io
