#pragma once

#include "io/reader.h"

namespace tintavo::io {

// One row per built-in type code: how the loading front reads it, tests its
// content and counts its images. A reader is registered by adding its row to
// the table in format_table.cpp, and nowhere else.
struct TIEFormatHandlers {
  int FileType = 0;
  // Step 7 of the per-format loader: calls the reader. Null while the format
  // has no reader yet (the load then fails with Aborting).
  void (*Read)(TIEReadContext& context) = nullptr;
  // The content probe of its detection slot, or null.
  TIETryFunction Probe = nullptr;
  // The page counter, or null (one image).
  TIEImageCountFunction ImageCount = nullptr;
  // Stream-form loaders that replace the standard steps (GIF composition).
  // When set, the front calls it instead of the standard pattern; it must run
  // FinishWork on every path.
  void (*LoadStream)(TImageIO& io, TIEStream& stream) = nullptr;
};

// The row for a type code, or null.
const TIEFormatHandlers* FindFormatHandlers(int fileType);

// Puts another row in place of a built-in one (tests substitute readers this
// way) and returns the row it replaced; ReplaceFormatHandlers(old) restores it.
TIEFormatHandlers ReplaceFormatHandlers(const TIEFormatHandlers& row);

}  // namespace tintavo::io
