#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "image/bitmap.h"
#include "image/limits.h"
#include "io/progress.h"

namespace tintavo::io {

// A file that ends before its picture does still loads: the rows it holds
// stay, the rest shows the background, and the record says "truncated" with
// the reason, so the window's status bar and tintavo-cli show it. Aborting
// stays false; the first reason of a load stands.
inline void ReportTruncated(const TIEProgressRec& progress, std::string text) {
  if (progress.Failure != nullptr && progress.Failure->Kind == image::TIEFailureKind::None) {
    progress.Failure->Kind = image::TIEFailureKind::Truncated;
    progress.Failure->Text = std::move(text);
  }
}

// The reason a cut picture gives: "file ends at row 1200 of 4000", or with
// `what` naming the data that ended ("JPEG data ends at row …").
inline std::string EndsAtRowText(std::int64_t row, std::int64_t height, const char* what = "file") {
  return std::string(what) + " ends at row " + std::to_string(row) + " of " + std::to_string(height);
}

// True when a load that did not abort still carries a reason: the picture
// is there, but cut short.
inline bool LoadedTruncated(const image::TIEFailure& failure) {
  return failure.Kind == image::TIEFailureKind::Truncated;
}

// Fills rows [firstRow, bitmap height) with `background`: the part of a cut
// picture its file never reached.
void FillMissingRows(image::TIEBitmap& bitmap, int firstRow, image::TColor background);

}  // namespace tintavo::io
