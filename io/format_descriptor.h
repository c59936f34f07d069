#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "io/reader.h"

namespace tintavo::io {

// Where a content test runs in content detection: lower ranks first, and
// descriptors of one rank in the order of the format list. The ranks below
// name the slots readers of other programs registered at run time and the
// formats this program adds take.
struct TIEDetectStep {
  int Rank = 0;
  // The test; null runs the format's own probe (TIEFormatDescriptor::Probe,
  // and the module's test where it has one).
  TIETryFunction Test = nullptr;
  // Instead of a test: the pack's stream header with this signature, with
  // data after it.
  const char* StreamHeader = nullptr;
};
// Readers registered at run time with a content test are asked here, after
// every built-in test of the original order except the camera raw one.
inline constexpr int kDetectRegisteredRank = 300;
// Formats this program adds come after every test of the original order, so
// that no file it recognised changes type.
inline constexpr int kDetectAfterOriginalRank = 1000;

// Everything the program knows of one file type, written once in its
// reader's folder: the registry entry and open-dialog row, the place in
// content detection, how the loading front reads it and what it does around
// the read, and the desktop's MIME types. The front's format table, the
// registry, detection, the open dialog's filter and the codec module
// dispatch are all built from these; formats/format_list.inc lists them.
struct TIEFormatDescriptor {
  int FileType = 0;
  // Calls the reader. Null while the format has no reader in the core: a
  // format of a codec module (Module) reads through the module; any other
  // load fails with Aborting and a missing-codec reason.
  void (*Read)(TIEReadContext& context) = nullptr;
  // The content probe. For a codec module's format it is the core's own test
  // of the signature, which runs before the module is asked (ModuleProbe).
  TIETryFunction Probe = nullptr;
  // The page counter, or null (one image, unless ModuleImageCount).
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

  // The codec module (io/codec_module.h) that reads the format ("heif" is
  // codecs/heif.so), or null for a reader in the core. Its library loads on
  // the first read, never at start-up.
  const char* Module = nullptr;
  // Only the module's library can tell the content: the probe asks the
  // module once the core's Probe (if any) has passed.
  bool ModuleProbe = false;
  // The module counts the images.
  bool ModuleImageCount = false;

  // Content detection: up to three tests, each at its rank.
  std::array<TIEDetectStep, 3> Detection{};
  // Its content test also accepts other formats' files, so a file name's
  // extension outweighs it when a caller asks to verify a name.
  bool WeakProbe = false;
  // Its probe tests a signature no other format's file carries: a file it
  // accepts is of this format whatever its name and first bytes say (DICOM
  // files whose preamble holds a TIFF header; HD Photo files, which start
  // "II" as TIFF files do).
  bool DecisiveProbe = false;
  // Files of this format are built as files of that type (camera raws as
  // TIFF): a name of this format on content of that type stays here, unless
  // the other type's probe claims a file load outright.
  int StructureOf = 0;

  // The registry entry: none while FullName is null. Extensions are upper
  // case, separated by ";", the first the main one.
  const char* FullName = nullptr;
  const char* Extensions = "";
  bool Writable = false;
  std::uint16_t DialogPage = 0;
  // The entry is left out of the registry while the format has no reader.
  bool RegisterOnlyWithReader = false;
  // Without the pack's LZW hooks the entry has no read or write placeholder.
  bool PlaceholdersNeedLzwHooks = false;

  // Run once at the module's start-up, before the registry is built (the
  // pack's LZW hook slots are filled this way).
  void (*Startup)() = nullptr;

  // The desktop's MIME types for the format, separated by ";".
  const char* MimeTypes = "";
};

// True when the format can be read: by its own reader or through its module.
inline bool HasReader(const TIEFormatDescriptor& format) {
  return format.Read != nullptr || format.Module != nullptr;
}

// Every format, in the order of the registry's entries (formats/format_list.inc).
std::span<const TIEFormatDescriptor* const> FormatDescriptors();

}  // namespace tintavo::io
