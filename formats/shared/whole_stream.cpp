/*
 * Reads the rest of a stream into memory after checking its size against the codec memory budget.
 */
#include "formats/shared/whole_stream.h"

#include <algorithm>

namespace tintavo::formats {

bool ReadRestOfStream(io::TIEStream& stream, const image::TIELimits& limits, std::vector<std::uint8_t>& data,
                      io::TIEProgressRec* progress) {
  const std::int64_t fileBytes = std::max<std::int64_t>(0, stream.Size() - stream.Position());
  if (!limits.AllowsCodecMemory(fileBytes)) {
    if (progress != nullptr) progress->Fail(image::TIELimitBreach::CodecMemory);
    return false;
  }
  data.resize(static_cast<std::size_t>(fileBytes));
  // Sized in full first, then cut to the count ReadZeroFilled returns.
  data.resize(static_cast<std::size_t>(io::ReadZeroFilled(stream, data.data(), fileBytes)));
  return true;
}

}  // namespace tintavo::formats
