#include "io/detect.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "io/format_table.h"
#include "io/registry.h"
#include "io/stream.h"

namespace tintavo::io {
namespace {

// Bytes read at once while testing a file's content.
constexpr int kDetectReadAhead = 8192;

// A test at its rank in content detection.
struct TDetectSlot {
  int Rank = 0;
  int FileType = 0;
  TIEDetectStep Step;
};

// Every descriptor's tests, by rank and then list order; made once.
const std::vector<TDetectSlot>& DetectOrder() {
  static const std::vector<TDetectSlot> order = [] {
    std::vector<TDetectSlot> slots;
    for (const TIEFormatDescriptor* format : FormatDescriptors())
      for (const TIEDetectStep& step : format->Detection)
        if (step.Rank != 0) slots.push_back({step.Rank, format->FileType, step});
    std::stable_sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.Rank < b.Rank; });
    return slots;
  }();
  return order;
}

bool Passes(const TDetectSlot& slot, TIEStream& stream) {
  const std::int64_t here = stream.Position();
  bool found = false;
  if (slot.Step.StreamHeader != nullptr) {
    found = stream.Size() - here > kStreamHeaderSize && HasStreamHeader(stream, slot.Step.StreamHeader);
  } else if (slot.Step.Test != nullptr) {
    found = slot.Step.Test(stream);
  } else {
    // The format's own probe, as its row in the table has it now.
    const TIEFormatHandlers* row = FindFormatHandlers(slot.FileType);
    found = row != nullptr && ProbeFormat(*row, stream);
  }
  stream.SetPosition(here);
  return found;
}

// Readers registered at run time, in registration order.
int DetectRegistered(TIEStream& stream) {
  for (int i = 0; i < FileFormatCount(); ++i) {
    const TIEFileFormatInfo* e = FileFormatAt(i);
    if (e == nullptr || e->InternalFormat || e->TryFunction == nullptr) continue;
    const std::int64_t here = stream.Position();
    const bool found = e->TryFunction(stream);
    stream.SetPosition(here);
    if (found) return e->FileType;
  }
  return 0;
}

int Detect(TIEStream& stream) {
  bool registeredAsked = false;
  for (const TDetectSlot& slot : DetectOrder()) {
    if (!registeredAsked && slot.Rank > kDetectRegisteredRank) {
      registeredAsked = true;
      if (const int found = DetectRegistered(stream)) return found;
    }
    if (Passes(slot, stream)) return slot.FileType;
  }
  return registeredAsked ? 0 : DetectRegistered(stream);
}

}  // namespace

bool HasStreamHeader(TIEStream& stream, const char* signature) {
  char header[12];
  if (!PeekBytes(stream, header, sizeof header)) return false;
  // The signature is the text before its first zero byte, at most 5 bytes.
  return strnlen(header, 5) == std::strlen(signature) && std::strncmp(header, signature, 5) == 0;
}

int DetectStreamFormat(TIEStream& stream) {
  const std::int64_t start = stream.Position();
  int found = 0;
  try {
    found = Detect(stream);
  } catch (...) {
    found = 0;
  }
  try {
    stream.SetPosition(start);
  } catch (...) {
  }
  return found;
}

int DetectFileFormat(const std::string& fileName, bool verify) {
  if (fileName.empty()) return 0;
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  int content = 0;
  try {
    TIEWideFileStream file(fileName);
    // The content tests read a few bytes each, most of them near the start:
    // one read ahead serves them instead of a system call per test.
    TIEBufferedReadStream buffered(file, kDetectReadAhead);
    content = DetectStreamFormat(buffered);
  } catch (...) {
    content = 0;
  }
  const std::size_t slash = fileName.find_last_of('/');
  const std::size_t dot = fileName.find_last_of('.');
  const TIEFileFormatInfo* entry = nullptr;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    entry = FindByExtension(fileName.substr(dot));

  // A name whose format is built as the content's type keeps its format
  // (a camera raw name on a TIFF structure).
  const TIEFormatHandlers* named = entry != nullptr ? FindFormatHandlers(entry->FileType) : nullptr;
  if (named != nullptr && named->StructureOf != 0 && named->StructureOf == content) return entry->FileType;
  if (entry != nullptr && !entry->InternalFormat) return entry->FileType;
  if (verify && content != 0) {
    const TIEFormatHandlers* found = FindFormatHandlers(content);
    if (entry == nullptr || (found != nullptr && found->WeakProbe)) return entry != nullptr ? entry->FileType : 0;
    if (entry->FileType != content) return 0;
  }
  return content;
}

int FileImageCount(const std::string& fileName) {
  const int fileType = DetectFileFormat(fileName, false);
  const TIEFormatHandlers* row = FindFormatHandlers(fileType);
  if (row == nullptr) return 0;
  if (!CountsImages(*row)) return 1;
  try {
    TIEWideFileStream file(fileName);
    return std::max(CountImages(*row, file), 0);
  } catch (...) {
    return 0;
  }
}

}  // namespace tintavo::io
