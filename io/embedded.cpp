/*
 * Runs one format's reader outside a load of the front, with a private abort flag and
 * params.Failure as the failure record, and succeeds only if the read did not abort.
 */
#include "io/embedded.h"

#include <optional>

#include "io/format_table.h"

namespace tintavo::io {

bool LoadEmbedded(int fileType, TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool preview) {
  bool aborting = false;
  TIEProgressRec progress;
  progress.Aborting = &aborting;
  progress.Failure = &params.Failure;
  TIEReadContext context{stream, bitmap, params, progress, 0, std::nullopt, nullptr};
  context.Preview = preview;
  return ReadEmbedded(fileType, context) && !aborting;
}

}  // namespace tintavo::io
