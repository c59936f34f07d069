#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/stream.h"

namespace tintavo::formats {

// What a JPEG 2000 file announces before any of it is decoded: the image and
// tile size marker (SIZ) of its code stream and, in a JP2 file, the number of
// palette columns. OpenJPEG allocates its tile tables while it reads these
// headers and its component planes when it decodes, so the reader sizes both
// from here before the library sees a byte.
struct TJ2000Component {
  int Precision = 0;  // 1 to 38 bits as stored
  bool Signed = false;
  int Dx = 1;  // sample step on the reference grid
  int Dy = 1;
  std::int64_t Width = 0;  // in component samples
  std::int64_t Height = 0;
};

struct TJ2000Header {
  // A bare code stream (SOC first) rather than a JP2 file.
  bool CodeStream = false;
  // Where SOC sits, counted from the start of the file.
  std::int64_t CodeStreamOffset = 0;
  // Image area on the reference grid.
  std::uint32_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  std::int64_t TileCount = 0;
  std::vector<TJ2000Component> Components;
  // Output columns of a JP2 palette box (pclr), 0 without one.
  int PaletteColumns = 0;
  // The enumerated colour space of the JP2 colour box (16 sRGB, 17 gray,
  // 18 sYCC, …), 0 when the file names none.
  std::uint32_t EnumeratedColourSpace = 0;
  // The JP2 channel definition box: the components it marks as opacity
  // (plain or premultiplied), and the colour channel (1, 2, 3, …) each
  // colour component is associated with, 0 for none.
  bool DefinesOpacity = false;
  std::vector<std::uint32_t> ColourAssociations;
  // A CIELab colour box (enumerated 14) may give its ranges and offsets
  // (L, a, b) and illuminant after the enumeration; without them the
  // defaults hold.
  bool LabRangesGiven = false;
  std::uint32_t LabRange[3] = {0, 0, 0};
  std::uint32_t LabOffset[3] = {0, 0, 0};
  std::uint32_t LabIlluminant = 0;

  std::int64_t Width() const { return std::int64_t(X1) - X0; }
  std::int64_t Height() const { return std::int64_t(Y1) - Y0; }
  // Samples of all components together.
  std::int64_t Samples() const;
  // Samples of the largest component.
  std::int64_t LargestComponentSamples() const;
};

enum class TJ2000HeaderStatus { Ok, Truncated, Invalid };

// The 12-byte JP2 signature box, and SOC followed by SIZ.
bool HasJP2Signature(io::TIEStream& stream);
bool HasJ2KSignature(io::TIEStream& stream);

// Reads the headers of the JP2 file or code stream that starts at the
// stream's current position; the position is restored. On failure `why`
// says what is wrong.
TJ2000HeaderStatus ReadJ2000Header(io::TIEStream& stream, TJ2000Header& header, std::string& why);

}  // namespace tintavo::formats
