#include "formats/pcx/dcx.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "formats/pcx/pcx.h"
#include "io/byte_reader.h"

namespace tintavo::formats {
namespace {

constexpr std::uint32_t kDcxMagic = 987654321;
constexpr int kDcxMaxPages = 1024;

// Reads the offset table that follows the magic at the stream's position: up
// to 1024 entries, ended by a zero entry or by the end of the stream.
std::vector<std::uint32_t> ReadOffsetTable(io::TIEStream& stream) {
  std::vector<std::uint32_t> offsets;
  std::uint8_t entry[4];
  while (offsets.size() < kDcxMaxPages && stream.Read(entry, 4) == 4) {
    const std::uint32_t offset = io::U32LEAt(entry, 0);
    if (offset == 0) break;
    offsets.push_back(offset);
  }
  return offsets;
}

}  // namespace

bool IsDCXStream(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  std::uint8_t magic[4];
  bool ok = stream.Read(magic, 4) == 4 && io::U32LEAt(magic, 0) == kDcxMagic;
  if (ok) {
    const std::int64_t size = stream.Size();
    for (const std::uint32_t offset : ReadOffsetTable(stream))
      if (std::int64_t(offset) >= size) ok = false;
  }
  stream.SetPosition(start);
  return ok;
}

int DCXImageCount(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  stream.Seek(4, io::TSeekOrigin::Current);
  const int count = static_cast<int>(ReadOffsetTable(stream).size());
  stream.SetPosition(start);
  return count;
}

void DCXReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview) {
  if (!IsDCXStream(stream)) {
    progress.Fail(image::TIEFailureKind::InvalidData, "not a DCX page table");
    return;
  }
  stream.Seek(4, io::TSeekOrigin::Current);
  const std::vector<std::uint32_t> offsets = ReadOffsetTable(stream);
  const int pages = static_cast<int>(offsets.size());
  const int index = std::max(0, std::min(params.DcxImageIndex, pages - 1));
  params.SetImageIndex(index);

  // An empty table leaves offset 0: the magic then fails the PCX header test.
  const std::int64_t offset = pages > 0 ? offsets[index] : 0;
  // Pages need not be stored in table order: a page ends at the nearest
  // offset after its own, else at the end of the stream.
  std::int64_t size = stream.Size() - offset;
  for (const std::uint32_t other : offsets)
    if (std::int64_t(other) > offset) size = std::min(size, std::int64_t(other) - offset);
  stream.SetPosition(offset);
  PCXReadStream(stream, bitmap, params, progress, preview, size);
}

}  // namespace tintavo::formats
