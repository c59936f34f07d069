#pragma once

#include <cstdint>
#include <string>

#include "io/format_descriptor.h"
#include "io/reader.h"

namespace tintavo::io {

// The loading front's table: one row per built-in type code, a copy of the
// format's descriptor (io/format_descriptor.h), made from the format list at
// first use. Nothing here names a format: a reader is registered by listing
// its descriptor in formats/format_list.inc.
using TIEFormatHandlers = TIEFormatDescriptor;

// The row for a type code, or null.
const TIEFormatHandlers* FindFormatHandlers(int fileType);
// The row whose Signatures hold this first word, or null.
const TIEFormatHandlers* FindFormatBySignature(std::uint16_t firstWord);
// The row with a decisive probe that accepts the stream's content, or null.
const TIEFormatHandlers* FindFormatByDecisiveProbe(TIEStream& stream);
// The row that claims this extension (lower case, with its dot), or null.
const TIEFormatHandlers* FindFormatByOwnExtension(const std::string& extension);

// A row's steps, wherever its reader lives (the core or a codec module).
// Reads the picture; a row without a reader fails with a missing-codec reason.
void ReadFormat(const TIEFormatHandlers& row, TIEReadContext& context);
// The row's content probe, the module's test included; false without one.
bool ProbeFormat(const TIEFormatHandlers& row, TIEStream& stream);
// True when the row counts images (else a file holds one).
bool CountsImages(const TIEFormatHandlers& row);
// The number of images, or 0 when the row's counter cannot tell.
int CountImages(const TIEFormatHandlers& row, TIEStream& stream);

// Reads a picture of another format embedded in a document (a layer stored
// as a file of its own) with that format's reader and the steps its row
// asks for around the read. False, with nothing read, when the format has
// no reader.
bool ReadEmbedded(int fileType, TIEReadContext& context);

// Puts another row in place of a built-in one (tests substitute readers this
// way) and returns the row it replaced; ReplaceFormatHandlers(old) restores it.
TIEFormatHandlers ReplaceFormatHandlers(const TIEFormatHandlers& row);
// Replaces only the read step of a row (for a module's format, the module
// read), keeping its other properties; returns the whole row as it was.
TIEFormatHandlers ReplaceFormatReader(int fileType, void (*read)(TIEReadContext& context));

}  // namespace tintavo::io
