#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tintavo::io {
class TIEStream;
}

namespace tintavo::image {

// Decodes the LZW data of one GIF image (minimum code size byte and sub-blocks)
// into width × height indices; failure leaves the stream position unchanged.
using TGifLzwDecodeProc = void (*)(io::TIEStream& stream, int height, int width,
                                   std::uint8_t* buffer, bool interlaced);

// Rows of one TIFF strip or tile of LZW data. Created at the chunk's start,
// destroyed at its end (also when decoding stops early); nothing survives
// into the next chunk.
class TTiffLzwRows {
 public:
  enum class TStatus {
    Ok,           // every row so far was delivered
    Truncated,    // the codes ran out (or ended) before the row was complete
    InvalidData,  // an invalid code after Clear, or more than 4096 entries
  };
  virtual ~TTiffLzwRows() = default;
  // The next row: exactly the row length given at creation. An empty span
  // means the row could not be decoded; Status() says why, and every later
  // call fails the same way.
  virtual std::span<const std::uint8_t> NextRow() = 0;
  virtual TStatus Status() const = 0;
};

// Starts decoding one chunk of TIFF LZW data delivering rows of `rowLength`
// bytes (at least 1). `fillOrder` is the file's FillOrder (2 = bits of each
// byte stored least significant first). The decoder reads only `chunk`,
// which must outlive it.
using TTiffLzwDecodeProc = std::unique_ptr<TTiffLzwRows> (*)(std::span<const std::uint8_t> chunk,
                                                              std::size_t rowLength, int fillOrder);

// Process-wide settings shared by the buffer, the parameters record, the
// loading front and the readers. Filled by the loading front at start-up.
struct TIEGlobalSettings {
  int DefaultDpiX = 96;
  int DefaultDpiY = 96;

  // Gray from colour: (R × GrayWeightR + G × GrayWeightG + B × GrayWeightB) div 100.
  int GrayWeightR = 21;
  int GrayWeightG = 71;
  int GrayWeightB = 8;

  // Buffer storage: a threshold below 0 means "derive from physical memory".
  std::int64_t DefaultTempFileThreshold = -1;
  bool AllowMemoryChunks = true;
  bool AllowTempFiles = true;
  // Largest single block of pixel memory asked for; 0 means no cap. A small
  // cap makes one-block allocations fail so the chunked fallback runs.
  std::int64_t MaxMemoryBlock = 0;
  // Where temporary pixel files are created; empty means $TMPDIR, else /tmp.
  const char* TempDirectory = nullptr;

  // CMYK through the colour-management transforms when they can be built.
  bool ColorManagementCMYK = true;
  // Apply embedded input profiles in ConvertRow (never switched on by the program).
  bool ApplyEmbeddedProfiles = false;

  // Largest side of a rendered metafile.
  int MetafileMaxSide = 8000;

  // LZW hook slots; the loading front installs the decoders at start-up.
  TGifLzwDecodeProc GifLzwDecoder = nullptr;
  TTiffLzwDecodeProc TiffLzwDecoder = nullptr;
};

TIEGlobalSettings& GlobalSettings();

// Total physical memory in bytes, or 0 when it cannot be read.
std::int64_t TotalPhysicalMemory();

}  // namespace tintavo::image
