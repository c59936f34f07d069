#pragma once

#include "formats/metafile/metafile.h"
#include "formats/metafile/metafile_canvas.h"

namespace tintavo::formats::metafile_detail {

// Play the records onto a prepared canvas. Every record is read within its
// own size and the file; a record the player does not know is skipped, and
// a record size that cannot be (0, or past the end) ends playback.
void PlayWmf(const TMetafile& metafile, TCanvas& canvas);
void PlayEmf(const TMetafile& metafile, TCanvas& canvas);

}  // namespace tintavo::formats::metafile_detail
