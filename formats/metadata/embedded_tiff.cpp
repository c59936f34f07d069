/*
 * Looks for a TIFF header near the stream position, reads an embedded TIFF's parameters, and picks
 * a thumbnail among its first two pages. Every function puts the stream back where it found it,
 * and the readers run ReadEmbeddedTIFF with a local progress record so that a failure stays inside
 * them.
 */
#include "formats/metadata/embedded_tiff.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "formats/metadata/exif.h"
#include "formats/tiff_structure/tiff_directory.h"

namespace tintavo::formats {
namespace {

using image::TIEBitmap;
using image::TIOParamsVals;
using io::TIEProgressRec;
using io::TIEStream;
using tiff_detail::TIFFDirectory;

constexpr std::int64_t kFindHeaderWindow = 128 * 1024;

}  // namespace

std::int64_t FindTIFFHeader(TIEStream& stream) {
  const std::int64_t start = stream.Position();
  const std::int64_t size = stream.Size();
  // The scan window is what is left of the stream, capped at 128 KiB; a position at or past the
  // end gives an empty window.
  std::vector<std::uint8_t> window(static_cast<std::size_t>(std::clamp<std::int64_t>(size - start, 0, kFindHeaderWindow)));
  const std::int64_t got = window.empty() ? 0 : stream.Read(window.data(), static_cast<std::int64_t>(window.size()));
  stream.SetPosition(start);
  TIFFDirectory d;
  // Returns the offset from the starting position, not from the stream's beginning.
  for (std::int64_t i = 0; i + 8 <= got; ++i) {
    const std::uint8_t* p = window.data() + i;
    if (p[0] == 'I' && p[1] == 'I')
      d.LittleEndian = true;
    else if (p[0] == 'M' && p[1] == 'M')
      d.LittleEndian = false;
    else
      continue;
    const std::uint16_t magic = d.U16(p + 2);
    // Only three magic values are accepted.
    if (magic != 42 && magic != 0x4F52 && magic != 0x5352) continue;
    // The first directory offset must lie below the stream size.
    if (d.U32(p + 4) < static_cast<std::uint64_t>(size)) return i;
  }
  return -1;
}

bool ReadTIFFParams(TIEStream& stream, TIOParamsVals& params) {
  const std::int64_t start = stream.Position();
  bool aborting = false;
  TIEProgressRec progress;
  progress.Aborting = &aborting;
  TIEBitmap scratch;
  try {
    ReadEmbeddedTIFF(scratch, stream, params, progress, false);
  } catch (...) {
    aborting = true;
  }
  stream.SetPosition(start);
  return !aborting;
}

bool ReadTIFFThumbnail(TIEStream& stream, TIOParamsVals& params) {
  const std::int64_t start = stream.Position();
  bool stored = false;
  try {
    ReadTIFFMetadataOnly(stream, params);
    TIEBitmap pages[2];
    for (int i = 0; i < 2; ++i) {
      stream.SetPosition(start);
      bool aborting = false;
      TIEProgressRec progress;
      progress.Aborting = &aborting;
      // Each page gets fresh parameters with the caller's limits, so reading pages leaves the
      // caller's record alone.
      TIOParamsVals temp;
      temp.Limits = params.Limits;
      temp.TiffImageIndex = i;
      pages[i].SetLocation(image::ieInMemory);
      ReadEmbeddedTIFF(pages[i], stream, temp, progress, true);
      // A failed page is emptied so that its width counts as 0 below.
      if (aborting) pages[i].Allocate(0, 0, image::ieEmpty);
    }
    const auto allZero = [](TIEBitmap& b) {
      for (int y = 0; y < b.Height(); ++y) {
        const std::uint8_t* row = b.Scanline(y);
        const int bytes = (b.Width() * b.BitCount() + 7) / 8;
        for (int x = 0; x < bytes; ++x)
          if (row[x] != 0) return false;
      }
      return true;
    };
    TIEBitmap* pick = nullptr;
    const int w0 = pages[0].IsEmpty() ? 0 : pages[0].Width();
    const int w1 = pages[1].IsEmpty() ? 0 : pages[1].Width();
    // A page is picked only when the widths differ; the narrower one wins. For example, widths 160
    // and 3000 pick page 0, and equal widths pick none.
    if (w0 == 0 && w1 > 0)
      pick = &pages[1];
    else if (w1 == 0 && w0 > 0)
      pick = &pages[0];
    else if (w0 > 0 && w1 > 0 && w0 != w1)
      pick = w0 < w1 ? &pages[0] : &pages[1];
    // A page whose pixel bytes are all zero is not stored.
    if (pick != nullptr && !allZero(*pick)) {
      params.ExifThumbnail = std::make_unique<TIEBitmap>();
      params.ExifThumbnail->Assign(*pick);
      stored = true;
    }
  } catch (...) {
    stored = false;
  }
  stream.SetPosition(start);
  return stored;
}

}  // namespace tintavo::formats
