#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "io/reader.h"

namespace tintavo::io {

// One row per built-in type code: how the loading front reads it, tests its
// content and counts its images, and what the front does around the read.
// A reader is registered by adding its row to the table in format_table.cpp,
// and nowhere else.
struct TIEFormatHandlers {
  int FileType = 0;
  // Calls the reader. Null while the format has no reader (the load then
  // fails with Aborting and a missing-codec reason).
  void (*Read)(TIEReadContext& context) = nullptr;
  // The content probe of its detection slot, or null.
  TIETryFunction Probe = nullptr;
  // The page counter, or null (one image).
  TIEImageCountFunction ImageCount = nullptr;

  // Steps around the read.
  // Read-ahead size of the buffered stream the reader gets, or 0 for the
  // stream as it comes.
  int ReadAhead = 0;
  // With the front's StreamHeaders on, the pack's 12-byte stream header with
  // this signature must come first, and the stream ends up after the data
  // it announces; null for formats written without one.
  const char* StreamHeader = nullptr;
  // Little-endian first words that send LoadFile to this format whatever the
  // name's extension says (0 = unused).
  std::array<std::uint16_t, 2> Signatures{};
  // An extension (lower case, with its dot) that LoadFile hands to this
  // format before the registry is asked and without a sniff ("" = none).
  const char* OwnExtension = "";
  // The file form leaves Aborting set until the file is open.
  bool FailsUntilOpen = false;
  // A successful read keeps the FileType the reader found in the content
  // instead of the loader's code (metafiles: one loader for two types).
  bool FileTypeFromContent = false;
};

// The row for a type code, or null.
const TIEFormatHandlers* FindFormatHandlers(int fileType);
// The row whose Signatures hold this first word, or null.
const TIEFormatHandlers* FindFormatBySignature(std::uint16_t firstWord);
// The row that claims this extension (lower case, with its dot), or null.
const TIEFormatHandlers* FindFormatByOwnExtension(const std::string& extension);

// Reads a picture of another format embedded in a document (a layer stored
// as a file of its own) with that format's reader and the steps its row
// asks for around the read. False, with nothing read, when the format has
// no reader.
bool ReadEmbedded(int fileType, TIEReadContext& context);

// Puts another row in place of a built-in one (tests substitute readers this
// way) and returns the row it replaced; ReplaceFormatHandlers(old) restores it.
TIEFormatHandlers ReplaceFormatHandlers(const TIEFormatHandlers& row);
// Replaces only the read step of a row, keeping its other properties;
// returns the whole row as it was.
TIEFormatHandlers ReplaceFormatReader(int fileType, void (*read)(TIEReadContext& context));

}  // namespace tintavo::io
