/*
 * Holds the changeable handler rows that detection, embedded reads and the loader consult, copied
 * once from the format descriptors. Lookups scan the rows in list order, and the first match wins.
 * ReadFormat, ProbeFormat and CountImages choose between a row's own step and its codec module.
 * The Replace functions swap handlers in place and return the old row.
 */
#include "io/format_table.h"

#include <utility>
#include <vector>

#include "io/codec_module.h"

namespace tintavo::io {
namespace {

// The rows, copied from the descriptors on first use, in list order. The
// vector never grows, so row pointers stay valid.
std::vector<TIEFormatHandlers>& Table() {
  static std::vector<TIEFormatHandlers> table = [] {
    std::vector<TIEFormatHandlers> rows;
    // Rows are copies, so replacing a handler changes the row and never the descriptor.
    for (const TIEFormatDescriptor* format : FormatDescriptors()) rows.push_back(*format);
    return rows;
  }();
  return table;
}

TIEFormatHandlers* FindRow(int fileType) {
  for (auto& row : Table())
    if (row.FileType == fileType) return &row;
  return nullptr;
}

}  // namespace

const TIEFormatHandlers* FindFormatHandlers(int fileType) { return FindRow(fileType); }

const TIEFormatHandlers* FindFormatBySignature(std::uint16_t firstWord) {
  // Zero marks an unused signature slot, so it must match nothing.
  if (firstWord == 0) return nullptr;
  for (const auto& row : Table())
    for (std::uint16_t signature : row.Signatures)
      if (signature == firstWord) return &row;
  return nullptr;
}

const TIEFormatHandlers* FindFormatByDecisiveProbe(TIEStream& stream) {
  for (const auto& row : Table())
    if (row.DecisiveProbe && HasReader(row) && ProbeFormat(row, stream)) return &row;
  return nullptr;
}

const TIEFormatHandlers* FindFormatByOwnExtension(const std::string& extension) {
  // An empty OwnExtension would otherwise match an empty extension.
  if (extension.empty()) return nullptr;
  for (const auto& row : Table())
    if (extension == row.OwnExtension) return &row;
  return nullptr;
}

void ReadFormat(const TIEFormatHandlers& row, TIEReadContext& context) {
  if (row.Read != nullptr) {
    row.Read(context);
  } else if (row.Module != nullptr) {
    ReadThroughModule(row.Module, row.FileType, context);
  } else {
    context.Progress.Fail(image::TIEFailureKind::MissingCodec, "no decoder for this format is built in");
  }
}

bool ProbeFormat(const TIEFormatHandlers& row, TIEStream& stream) {
  // The core's test of the signature decides alone, or gates the module's.
  if (row.Probe != nullptr && !row.Probe(stream)) return false;
  // With Probe set and ModuleProbe on, a failing core test returns false before the module is
  // loaded; a passing one leaves the verdict to the module. Without ModuleProbe the result is just
  // whether Probe exists and passed, so a row with neither gives false.
  if (row.Module != nullptr && row.ModuleProbe) return ProbeThroughModule(row.Module, row.FileType, stream);
  return row.Probe != nullptr;
}

bool CountsImages(const TIEFormatHandlers& row) {
  return row.ImageCount != nullptr || (row.Module != nullptr && row.ModuleImageCount);
}

int CountImages(const TIEFormatHandlers& row, TIEStream& stream) {
  if (row.ImageCount != nullptr) return row.ImageCount(stream);
  if (row.Module != nullptr && row.ModuleImageCount) return ImageCountThroughModule(row.Module, row.FileType, stream);
  return 0;
}

bool ReadEmbedded(int fileType, TIEReadContext& context) {
  const TIEFormatHandlers* row = FindFormatHandlers(fileType);
  if (row == nullptr || !HasReader(*row)) return false;
  if (row->ReadAhead <= 0) {
    ReadFormat(*row, context);
    // True means a reader ran, not that it succeeded; the read's failure is in the progress
    // record.
    return true;
  }
  TIEBufferedReadStream buffered(context.Stream, row->ReadAhead);
  // The inner context shares bitmap, params, progress and layers with the caller's; the
  // NewBackground and Mask the reader leaves are carried back to the caller's context afterwards.
  TIEReadContext inner{buffered, context.Bitmap, context.Params, context.Progress, context.Background,
                       std::nullopt, nullptr, context.Layers};
  inner.Preview = context.Preview;
  ReadFormat(*row, inner);
  context.NewBackground = inner.NewBackground;
  context.Mask = std::move(inner.Mask);
  return true;
}

TIEFormatHandlers ReplaceFormatHandlers(const TIEFormatHandlers& row) {
  TIEFormatHandlers* existing = FindRow(row.FileType);
  // An unknown type changes nothing and returns an empty row carrying only the FileType.
  if (existing == nullptr) return TIEFormatHandlers{.FileType = row.FileType};
  return std::exchange(*existing, row);
}

TIEFormatHandlers ReplaceFormatReader(int fileType, void (*read)(TIEReadContext& context)) {
  TIEFormatHandlers* existing = FindRow(fileType);
  if (existing == nullptr) return TIEFormatHandlers{.FileType = fileType};
  // The whole previous row is returned, so a caller can put it back with ReplaceFormatHandlers.
  const TIEFormatHandlers old = *existing;
  existing->Read = read;
  // Without a read step the format has no reader, its module's included.
  if (read == nullptr) existing->Module = nullptr;
  return old;
}

}  // namespace tintavo::io
