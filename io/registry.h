#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "io/file_types.h"
#include "io/reader.h"

namespace tintavo::io {

// Writers are not part of this program; a writable entry holds this placeholder.
using TIEWriteFunction = void (*)(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params,
                                  TIEProgressRec& progress);

// One registry entry.
struct TIEFileFormatInfo {
  int FileType = 0;
  std::string FullName;
  // Extensions without dots, upper case, separated by ";".
  std::string Extensions;
  // The front has a built-in loader for it.
  bool InternalFormat = false;
  std::uint16_t DialogPage = 0;
  TIEReadFunction ReadFunction = nullptr;
  TIEWriteFunction WriteFunction = nullptr;
  TIETryFunction TryFunction = nullptr;
};

// One built-in file type as the registry is built from it at start-up.
struct TIEBuiltInFormat {
  int FileType = 0;
  const char* FullName = "";
  // Upper case, separated by ";"; the first is the type's main extension.
  const char* Extensions = "";
  // The front has a loader for it (the open dialog offers these types).
  bool Loader = false;
  bool Writable = false;
  std::uint16_t DialogPage = 0;
};
// Every built-in type in registration order, made from the format
// descriptors (io/format_descriptor.h), entries left unregistered for want
// of a reader included. The registry and the open dialog's filter both come
// from it.
std::span<const TIEBuiltInFormat> BuiltInFormats();

// Runs the module start-up once: pack-wide defaults, the LZW hooks, colour
// management and the registry. Every registry call runs it first.
void InitializeImageModule();

// Appends an entry; the registry keeps its own copy.
void RegisterFileFormat(const TIEFileFormatInfo& entry);
// Removes the first entry with the code.
void UnregisterFileFormat(int fileType);
// First entry with the code, or null. Pointers stay valid until the entry is
// unregistered.
const TIEFileFormatInfo* FindByCode(int fileType);
// Case-insensitive, with or without one leading dot; the first match wins.
const TIEFileFormatInfo* FindByExtension(const std::string& extension);
int ExtensionCount(int fileType);
std::string ExtensionAt(int fileType, int index);
// Number of entries and the entry at a position, in registration order.
int FileFormatCount();
const TIEFileFormatInfo* FileFormatAt(int index);

}  // namespace tintavo::io
