#pragma once

// The HD Photo container and the code stream headers it points to, read by
// our own bounded parser before any byte reaches jxrlib: jxrlib trusts the
// sizes it finds there, so a forged header could make it allocate or index
// far beyond the file.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "image/limits.h"

namespace tintavo::formats {

// The size and layout a JPEG XR code stream's image header announces.
struct THdpCodeStream {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  // Tiles across and down (1 when the picture is not tiled).
  std::uint32_t TileColumns = 1;
  std::uint32_t TileRows = 1;
  // The alpha samples travel inside this code stream.
  bool InterleavedAlpha = false;
};

// What the first directory of an HD Photo file says.
struct THdpContainer {
  // The pixel format identifier as stored (16 bytes), all zero when absent.
  std::array<std::uint8_t, 16> PixelFormat{};
  // Resolution in pixels per inch; 0 when the file gives none.
  double ResolutionX = 0;
  double ResolutionY = 0;
  std::uint32_t ImageOffset = 0;
  std::uint32_t ImageBytes = 0;
  // A separate alpha code stream; AlphaBytes is 0 without one.
  std::uint32_t AlphaOffset = 0;
  std::uint32_t AlphaBytes = 0;
  THdpCodeStream Image;
  THdpCodeStream Alpha;
  // Where the code streams end as the directory gives them, before their
  // counts are cut to the file: past the file's end when it was cut short.
  std::uint64_t DeclaredEnd = 0;
};

struct THdpParseResult {
  bool Ok = false;
  image::TIEFailureKind Kind = image::TIEFailureKind::InvalidData;
  std::string Text;
};

// Reads the container at the start of `file` and the image headers of its
// code streams. Fails when a directory entry, the image data or the alpha
// data lies outside the file, when a code stream lacks its signature, or
// when its tiles or alpha plane do not fit the picture.
THdpParseResult ParseHdpContainer(std::span<const std::uint8_t> file, THdpContainer& out);

// The image header of the code stream that starts at `bytes`.
THdpParseResult ParseJxrCodeStreamHeader(std::span<const std::uint8_t> bytes, THdpCodeStream& out);

}  // namespace tintavo::formats
