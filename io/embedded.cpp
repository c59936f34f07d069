#include "io/embedded.h"

#include <optional>

#include "io/format_table.h"

namespace tintavo::io {

bool LoadEmbedded(int fileType, TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool preview) {
  const TIEFormatHandlers* row = FindFormatHandlers(fileType);
  if (row == nullptr || row->Read == nullptr) return false;
  bool aborting = false;
  TIEProgressRec progress;
  progress.Aborting = &aborting;
  progress.Failure = &params.Failure;
  std::optional<TIEBufferedReadStream> buffered;
  if (row->ReadAhead > 0) buffered.emplace(stream, row->ReadAhead);
  TIEReadContext context{buffered ? *buffered : stream, bitmap, params, progress, 0, std::nullopt, nullptr};
  context.Preview = preview;
  row->Read(context);
  return !aborting;
}

}  // namespace tintavo::io
