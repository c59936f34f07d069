#include "io/detect.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "io/format_table.h"
#include "io/registry.h"
#include "io/stream.h"

namespace tintavo::io {
namespace {

// Bytes read at once while testing a file's content.
constexpr int kDetectReadAhead = 8192;

bool ProbeOf(int fileType, TIEStream& stream) {
  const TIEFormatHandlers* h = FindFormatHandlers(fileType);
  if (h == nullptr || h->Probe == nullptr) return false;
  const std::int64_t here = stream.Position();
  const bool found = h->Probe(stream);
  stream.SetPosition(here);
  return found;
}

int Detect(TIEStream& stream) {
  const std::int64_t remaining = stream.Size() - stream.Position();
  std::uint8_t head[16] = {};
  PeekBytes(stream, head, std::min<std::int64_t>(remaining, sizeof head));

  if (remaining > 12 && HasStreamHeader(stream, "JFIF")) return ftJPEG;
  if (remaining > 13 && std::memcmp(head, "GIF", 3) == 0) return ftGIF;
  if (remaining > 12 && HasStreamHeader(stream, "PCX2")) return ftPCX;
  if (remaining > 4 && std::strncmp(reinterpret_cast<const char*>(head), "PCX", 4) == 0) return ftPCX;
  if (remaining > 14 && head[0] == 'B' && head[1] == 'M') return ftBMP;
  if (remaining > 128 && head[0] == 0x0A && head[1] <= 5) return ftPCX;
  if (remaining > 12 && HasStreamHeader(stream, "TIFF")) return ftTIFF;

  if (ProbeOf(ftHDP, stream)) return ftHDP;
  // The TIFF probe also rules out camera raw files with a TIFF structure.
  if (ProbeOf(ftTIFF, stream)) return ftTIFF;
  if (remaining > 8 && ProbeOf(ftPNG, stream)) return ftPNG;
  for (int fileType : {ftDICOM, ftICO, ftCUR, ftTGA, ftPXM, ftJP2, ftJ2K})
    if (ProbeOf(fileType, stream)) return fileType;
  if (remaining >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0) return ftAVI;
  for (int fileType : {ftDCX, ftWMF, ftEMF, ftPSD, ftIEV, ftLYR, ftALL, ftJPEG})
    if (ProbeOf(fileType, stream)) return fileType;

  for (int i = 0; i < FileFormatCount(); ++i) {
    const TIEFileFormatInfo* e = FileFormatAt(i);
    if (e == nullptr || e->InternalFormat || e->TryFunction == nullptr) continue;
    const std::int64_t here = stream.Position();
    const bool found = e->TryFunction(stream);
    stream.SetPosition(here);
    if (found) return e->FileType;
  }
  if (ProbeOf(ftRAW, stream)) return ftRAW;
  // Formats this program adds come after every test of the original order,
  // so no file it recognised changes type; each has an exact signature that
  // no earlier test claims.
  for (int fileType : {ftWEBP, ftJXL, ftHEIF})
    if (ProbeOf(fileType, stream)) return fileType;
  return 0;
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

  if (entry != nullptr && entry->FileType == ftRAW && content == ftTIFF) return ftRAW;
  if (entry != nullptr && !entry->InternalFormat) return entry->FileType;
  if (verify && content != 0) {
    if (entry == nullptr || content == ftICO || content == ftCUR) return entry != nullptr ? entry->FileType : 0;
    if (entry->FileType != content) return 0;
  }
  return content;
}

int FileImageCount(const std::string& fileName) {
  const int fileType = DetectFileFormat(fileName, false);
  const TIEFormatHandlers* row = FindFormatHandlers(fileType);
  if (row == nullptr) return 0;
  if (row->ImageCount == nullptr) return 1;
  try {
    TIEWideFileStream file(fileName);
    return std::max(row->ImageCount(file), 0);
  } catch (...) {
    return 0;
  }
}

}  // namespace tintavo::io
