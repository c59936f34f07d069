#pragma once

// The part of the HD Photo reader that calls jxrlib. It runs only inside the
// isolated child process (formats/shared/isolated_run.h): jxrlib asserts,
// prints and reads out of bounds on damaged code streams, and none of that
// may reach the loading front's process.

#include <cstddef>
#include <cstdint>

#include "image/pixel_format.h"

namespace tintavo::formats {

// Sample layouts the child hands back, after at most one jxrlib conversion
// (fixed-point and half-float samples become 32-bit floats).
enum class TJxrLayout : std::uint8_t {
  None,
  BlackWhite,  // 1 bit, rows padded to bytes, 1 = white
  Gray8,
  Gray16,
  GrayFloat,   // 32-bit float, linear light
  BGR24,
  RGB24,
  BGR32,       // blue, green, red, unused or alpha
  RGB32,       // red, green, blue, unused or alpha
  RGB555,
  RGB565,
  RGB101010,
  RGB48,       // 16-bit words
  RGBA64,      // 16-bit words
  RGBFloat96,  // 32-bit floats, linear light
  RGBAFloat128,
  CMYK32,      // ink amounts, 0 = no ink
  CMYK64,
  CMYKA40,
  CMYKA80,
};

// Bits per pixel of a layout (0 for None).
int JxrLayoutBits(TJxrLayout layout);
// Bytes of one row of `width` pixels as the child stores it.
std::int64_t JxrLayoutRowBytes(TJxrLayout layout, std::int64_t width);

// The buffer format a frame is read into: black-and-white always stays 1
// bit, 8- and 16-bit gray, 48-bit colour and CMYK keep their own formats
// when `native` asks for them, everything else becomes 24-bit.
image::TIEPixelKind JxrTargetKind(TJxrLayout layout, bool native);

// What the child writes back through shared memory.
struct TJxrReport {
  // 0 before the child has filled the report.
  std::uint32_t Magic = 0;
  // 0: decoded (or, for a header read, described); otherwise a
  // TIEFailureKind value, with Text saying why.
  std::int32_t FailureKind = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  float ResolutionX = 0;
  float ResolutionY = 0;
  std::uint32_t FrameCount = 0;
  TJxrLayout Layout = TJxrLayout::None;
  // Bytes from one row to the next in the pixel file, which holds the rows
  // of JxrTargetKind(Layout, native) as the buffer keeps them.
  std::int64_t Stride = 0;
  // Rows from the top that the file's bytes decide: Height for a whole
  // file, fewer for a cut one.
  std::int32_t WholeRows = 0;
  // The frame's pixel format as jxrlib names it ("24bppBGR").
  char FormatName[32] = {};
  char Text[200] = {};
};
inline constexpr std::uint32_t kJxrReportMagic = 0x4A585252;  // "JXRR"

// What the child is asked to do.
struct TJxrJob {
  const std::uint8_t* Data = nullptr;
  std::size_t Size = 0;
  int FrameIndex = 0;
  // Only describe the frame.
  bool HeaderOnly = false;
  // The buffer's choice of format (JxrTargetKind) and its row alignment in
  // bits.
  bool Native = false;
  int RowAlign = 32;
  // Largest pixel memory (the buffer's rows, plus what jxrlib decodes into
  // when those cannot take its samples as they are) the child may build.
  std::int64_t MaxPixelBytes = 0;
  // The size the file's directory says its code streams reach; above Size
  // for a cut file, whose missing rows the child then finds.
  std::size_t PaddedSize = 0;
};

// Decodes the job's frame with jxrlib into the memory file `pixelFile` as
// the buffer's rows (JxrTargetKind, top row first, report.Stride bytes
// apart), so that the parent maps the file as its buffer and touches no
// pixel; fills `report`. A cut file (PaddedSize above Size) is decoded
// twice with different bytes in place of the missing ones, and the rows
// both decodes agree on are reported as whole. Runs in the child; returns its exit status.
int JxrDecodeInChild(const TJxrJob& job, TJxrReport& report, int pixelFile);

}  // namespace tintavo::formats
