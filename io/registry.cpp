#include "io/registry.h"

#include <algorithm>
#include <cctype>
#include <list>
#include <mutex>
#include <vector>

#include "image/settings.h"
#include "io/format_table.h"

namespace tintavo::io {
namespace {

// Built-in entries carry placeholders: the front has its own loaders for them.
void ReadPlaceholder(TIEStream&, TIEBitmap&, TIOParamsVals&, TIEProgressRec&, bool) {}
void WritePlaceholder(TIEStream&, TIEBitmap&, TIOParamsVals&, TIEProgressRec&) {}
bool TryPlaceholder(TIEStream&) { return false; }

// std::list keeps entries where they are, so returned pointers stay valid.
std::list<TIEFileFormatInfo>& Entries() {
  static std::list<TIEFileFormatInfo> entries;
  return entries;
}

std::recursive_mutex& RegistryLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::vector<std::string> SplitExtensions(const std::string& list) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : list) {
    if (c == ';') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

constexpr TIEBuiltInFormat kBuiltInFormats[] = {
    {ftTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", true, true, 8},
    {ftGIF, "CompuServe Bitmap", "GIF", true, true, 16},
    {ftJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", true, true, 4},
    {ftPCX, "PaintBrush", "PCX", true, true, 64},
    {ftBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true, 32},
    {ftRawBitmap, "Raw Bitmap", "", false, true, 0},
    {ftICO, "Windows Icon", "ICO", true, true, 0},
    {ftCUR, "Windows Cursor", "CUR", true, false, 0},
    {ftPNG, "Portable Network Graphics", "PNG", true, true, 128},
    {ftDICOM, "DICOM Bitmap", "DCM;DIC;DICOM;V2", true, false, 0},
    {ftWMF, "Windows Metafile", "WMF", true, false, 0},
    {ftEMF, "Enhanced Windows Metafile", "EMF", true, false, 0},
    {ftTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", true, true, 256},
    {ftPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM;PNM", true, true, 0},
    {ftWBMP, "Wireless Bitmap", "WBMP", true, true, 0},
    {ftJP2, "JPEG2000", "JP2", true, true, 512},
    {ftJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true, 512},
    {ftPS, "PostScript Level 2", "PS;EPS", false, true, 0},
    {ftPDF, "Adobe PDF", "PDF", false, true, 0},
    {ftDCX, "Multipage PCX", "DCX", true, true, 0},
    {ftRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", true, false, 0},
    {ftPSD, "Photoshop PSD", "PSD", true, true, 0},
    {ftIEV, "Vectorial objects", "IEV", true, true, 0},
    {ftLYR, "Layers", "LYR", true, true, 0},
    {ftALL, "Layers and objects", "ALL", true, true, 0},
    {ftHDP, "Microsoft HD Photo", "WDP;HDP;JXR", true, true, 0},
    // Formats this program adds, after every entry of the original registry.
    {ftWEBP, "WebP", "WEBP", true, false, 0},
    {ftJXL, "JPEG XL", "JXL", true, false, 0},
    {ftHEIF, "HEIF Image (HEIC, AVIF)", "HEIC;HEIF;HIF;AVIF", true, false, 0},
};

void AddBuiltIn(const TIEBuiltInFormat& format) {
  TIEFileFormatInfo e;
  e.FileType = format.FileType;
  e.FullName = format.FullName;
  e.Extensions = format.Extensions;
  e.InternalFormat = format.Loader;
  e.DialogPage = format.DialogPage;
  e.ReadFunction = format.Loader ? &ReadPlaceholder : nullptr;
  e.WriteFunction = format.Writable ? &WritePlaceholder : nullptr;
  e.TryFunction = &TryPlaceholder;
  Entries().push_back(e);
}

void BuildRegistry() {
  const bool gifHooks = image::GlobalSettings().GifLzwDecoder != nullptr;
  for (const TIEBuiltInFormat& format : kBuiltInFormats) {
    if (format.FileType == ftHDP && !HdPhotoDecoderAvailable()) continue;
    AddBuiltIn(format);
    if (format.FileType == ftGIF && !gifHooks) {
      // Without the LZW hooks the GIF entry has no read or write placeholder.
      Entries().back().ReadFunction = nullptr;
      Entries().back().WriteFunction = nullptr;
    }
  }
}

std::once_flag gStartup;

}  // namespace

void InstallModuleHooks();  // startup.cpp

void InitializeImageModule() {
  std::call_once(gStartup, [] {
    InstallModuleHooks();
    std::lock_guard guard(RegistryLock());
    BuildRegistry();
  });
}

void RegisterFileFormat(const TIEFileFormatInfo& entry) {
  InitializeImageModule();
  std::lock_guard guard(RegistryLock());
  Entries().push_back(entry);
}

void UnregisterFileFormat(int fileType) {
  InitializeImageModule();
  std::lock_guard guard(RegistryLock());
  auto& entries = Entries();
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.FileType == fileType; });
  if (it != entries.end()) entries.erase(it);
}

const TIEFileFormatInfo* FindByCode(int fileType) {
  InitializeImageModule();
  std::lock_guard guard(RegistryLock());
  for (const auto& e : Entries())
    if (e.FileType == fileType) return &e;
  return nullptr;
}

const TIEFileFormatInfo* FindByExtension(const std::string& extension) {
  InitializeImageModule();
  std::string wanted = Lower(extension);
  if (!wanted.empty() && wanted[0] == '.') wanted.erase(0, 1);
  std::lock_guard guard(RegistryLock());
  for (const auto& e : Entries())
    for (const auto& part : SplitExtensions(e.Extensions))
      if (Lower(part) == wanted) return &e;
  return nullptr;
}

int ExtensionCount(int fileType) {
  const TIEFileFormatInfo* e = FindByCode(fileType);
  return e ? static_cast<int>(SplitExtensions(e->Extensions).size()) : 0;
}

std::string ExtensionAt(int fileType, int index) {
  const TIEFileFormatInfo* e = FindByCode(fileType);
  if (e == nullptr) return {};
  const auto parts = SplitExtensions(e->Extensions);
  return index >= 0 && index < static_cast<int>(parts.size()) ? parts[static_cast<std::size_t>(index)] : std::string();
}

int FileFormatCount() {
  InitializeImageModule();
  std::lock_guard guard(RegistryLock());
  return static_cast<int>(Entries().size());
}

const TIEFileFormatInfo* FileFormatAt(int index) {
  InitializeImageModule();
  std::lock_guard guard(RegistryLock());
  if (index < 0) return nullptr;
  for (const auto& e : Entries())
    if (index-- == 0) return &e;
  return nullptr;
}

std::span<const TIEBuiltInFormat> BuiltInFormats() { return kBuiltInFormats; }

bool HdPhotoDecoderAvailable() {
  // The HD Photo decoder is available when jxrlib is linked, which is when
  // the format table has a reader for the type; asked once, kept.
  static const bool available = [] {
    const TIEFormatHandlers* row = FindFormatHandlers(ftHDP);
    return row != nullptr && row->Read != nullptr;
  }();
  return available;
}

}  // namespace tintavo::io
