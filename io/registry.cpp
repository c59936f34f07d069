#include "io/registry.h"

#include <algorithm>
#include <cctype>
#include <list>
#include <mutex>
#include <vector>

#include "image/settings.h"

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

void AddBuiltIn(int code, const char* name, const char* extensions, bool loader, bool writable,
                std::uint16_t page) {
  TIEFileFormatInfo e;
  e.FileType = code;
  e.FullName = name;
  e.Extensions = extensions;
  e.InternalFormat = loader;
  e.DialogPage = page;
  e.ReadFunction = loader ? &ReadPlaceholder : nullptr;
  e.WriteFunction = writable ? &WritePlaceholder : nullptr;
  e.TryFunction = &TryPlaceholder;
  Entries().push_back(e);
}

void BuildRegistry() {
  const bool gifHooks = image::GlobalSettings().GifLzwDecoder != nullptr;
  AddBuiltIn(ftTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", true, true, 8);
  AddBuiltIn(ftGIF, "CompuServe Bitmap", "GIF", true, true, 16);
  if (!gifHooks) {
    // Without the LZW hooks the GIF entry has no read or write placeholder.
    Entries().back().ReadFunction = nullptr;
    Entries().back().WriteFunction = nullptr;
  }
  AddBuiltIn(ftJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", true, true, 4);
  AddBuiltIn(ftPCX, "PaintBrush", "PCX", true, true, 64);
  AddBuiltIn(ftBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true, 32);
  AddBuiltIn(ftRawBitmap, "Raw Bitmap", "", false, true, 0);
  AddBuiltIn(ftICO, "Windows Icon", "ICO", true, true, 0);
  AddBuiltIn(ftCUR, "Windows Cursor", "CUR", true, false, 0);
  AddBuiltIn(ftPNG, "Portable Network Graphics", "PNG", true, true, 128);
  AddBuiltIn(ftDICOM, "DICOM Bitmap", "DCM;DIC;DICOM;V2", true, false, 0);
  AddBuiltIn(ftWMF, "Windows Metafile", "WMF", true, false, 0);
  AddBuiltIn(ftEMF, "Enhanced Windows Metafile", "EMF", true, false, 0);
  AddBuiltIn(ftTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", true, true, 256);
  AddBuiltIn(ftPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", true, true, 0);
  AddBuiltIn(ftWBMP, "Wireless Bitmap", "WBMP", true, true, 0);
  AddBuiltIn(ftJP2, "JPEG2000", "JP2", true, true, 512);
  AddBuiltIn(ftJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true, 512);
  AddBuiltIn(ftPS, "PostScript Level 2", "PS;EPS", false, true, 0);
  AddBuiltIn(ftPDF, "Adobe PDF", "PDF", false, true, 0);
  AddBuiltIn(ftDCX, "Multipage PCX", "DCX", true, true, 0);
  AddBuiltIn(ftRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", true, false, 0);
  AddBuiltIn(ftPSD, "Photoshop PSD", "PSD", true, true, 0);
  AddBuiltIn(ftIEV, "Vectorial objects", "IEV", true, true, 0);
  AddBuiltIn(ftLYR, "Layers", "LYR", true, true, 0);
  AddBuiltIn(ftALL, "Layers and objects", "ALL", true, true, 0);
  if (HdPhotoDecoderAvailable()) AddBuiltIn(ftHDP, "Microsoft HD Photo", "WDP;HDP", true, true, 0);
  // Formats this program adds, after every entry of the original registry.
  AddBuiltIn(ftWEBP, "WebP", "WEBP", true, false, 0);
  AddBuiltIn(ftJXL, "JPEG XL", "JXL", true, false, 0);
  AddBuiltIn(ftHEIF, "HEIF Image (HEIC, AVIF)", "HEIC;HEIF;HIF;AVIF", true, false, 0);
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

bool HdPhotoDecoderAvailable() {
  // No HD Photo decoder is built in yet; its entry stays unregistered.
  return false;
}

}  // namespace tintavo::io
