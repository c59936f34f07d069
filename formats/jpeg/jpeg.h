#pragma once

// The JPEG reader: the probe and the read step of JPEG files. The decoder
// (JPEGReadStream and its switches) lives in formats/jpeg_codec.

#include "formats/jpeg_codec/jpeg_decode.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// Content probe: FF D8 FF within the first 150 bytes. Restores the position.
bool IsJPEGStream(io::TIEStream& stream);

// The loading front's read step for type 3: the reader with the switches of a
// file load and the record's NativePixelFormat; the header alone when the
// context asks for a preview.
void JPEGReadStep(io::TIEReadContext& context);

}  // namespace tintavo::formats
