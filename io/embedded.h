#pragma once

// One picture read with its format's reader outside a load of the front: a
// picture another file carries, or a first look at a file's header.

#include "io/reader.h"

namespace tintavo::io {

// Reads the picture of type `fileType` at the stream's position into
// `bitmap` and `params` with that format's reader, through the read-ahead
// its row asks for. With `preview` only the header is read (the record
// filled, no pixels) by the readers that can stop there. False when the
// format has no reader or the read failed (the reason in params.Failure).
bool LoadEmbedded(int fileType, TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool preview = false);

}  // namespace tintavo::io
