/*
 * Keeps one process-wide list of file format entries, built once from the format descriptors and
 * then extended or trimmed by plug-in registration. Every public function first calls
 * InitializeImageModule, so the module hooks are installed and the built-in entries are listed
 * before any lookup runs. Built-in entries carry placeholder functions and defer the real reading
 * to the loading front's own loaders. Lookups walk the list in order under one lock and return
 * pointers into it.
 */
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
  // Entries live in a std::list so that pointers handed out by FindByCode and FileFormatAt stay
  // valid when other entries are added or erased.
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

// Empty parts are dropped: "jpg;;jpeg;" gives {"jpg", "jpeg"}.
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

// The registry's entries as the descriptors give them, in list order.
std::vector<TIEBuiltInFormat> MakeBuiltInFormats() {
  std::vector<TIEBuiltInFormat> formats;
  for (const TIEFormatDescriptor* format : FormatDescriptors()) {
    // A descriptor without a FullName never becomes a registry entry.
    if (format->FullName == nullptr) continue;
    formats.push_back({format->FileType, format->FullName, format->Extensions, HasReader(*format), format->Writable,
                       format->DialogPage});
  }
  return formats;
}

void AddBuiltIn(const TIEBuiltInFormat& format) {
  TIEFileFormatInfo e;
  e.FileType = format.FileType;
  e.FullName = format.FullName;
  e.Extensions = format.Extensions;
  // InternalFormat is true only for built-ins whose descriptor has a reader, and the front then
  // runs its own loader for them.
  e.InternalFormat = format.Loader;
  e.DialogPage = format.DialogPage;
  // Without a loader, ReadFunction stays null, and BeginRegistered in the front fails such a load
  // with a missing-codec reason.
  e.ReadFunction = format.Loader ? &ReadPlaceholder : nullptr;
  e.WriteFunction = format.Writable ? &WritePlaceholder : nullptr;
  // The placeholder test always answers false, so a built-in entry's TryFunction never claims a
  // stream.
  e.TryFunction = &TryPlaceholder;
  Entries().push_back(e);
}

void BuildRegistry() {
  const bool lzwHooks = image::GlobalSettings().GifLzwDecoder != nullptr;
  for (const TIEBuiltInFormat& format : BuiltInFormats()) {
    const TIEFormatHandlers* row = FindFormatHandlers(format.FileType);
    // A row marked RegisterOnlyWithReader stays out of the registry entirely when no reader is
    // built in.
    if (row != nullptr && row->RegisterOnlyWithReader && !HasReader(*row)) continue;
    AddBuiltIn(format);
    // Without a GIF LZW decoder in the global settings, the entry is listed but can be neither
    // read nor written.
    if (row != nullptr && row->PlaceholdersNeedLzwHooks && !lzwHooks) {
      Entries().back().ReadFunction = nullptr;
      Entries().back().WriteFunction = nullptr;
    }
  }
}

std::once_flag gStartup;

}  // namespace

void InstallModuleHooks();  // startup.cpp

void InitializeImageModule() {
  // Hooks are installed before the registry is built.
  std::call_once(gStartup, [] {
    InstallModuleHooks();
    std::lock_guard guard(RegistryLock());
    BuildRegistry();
  });
}

void RegisterFileFormat(const TIEFileFormatInfo& entry) {
  InitializeImageModule();
  std::lock_guard guard(RegistryLock());
  // Duplicates are not checked, and lookups return the first match, so a plug-in entry whose code
  // or extension a built-in already has is shadowed.
  Entries().push_back(entry);
}

void UnregisterFileFormat(int fileType) {
  InitializeImageModule();
  std::lock_guard guard(RegistryLock());
  auto& entries = Entries();
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.FileType == fileType; });
  // Removes only the first entry with this code.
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
  // Both ".JPG" and "jpg" become "jpg" before they are compared.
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
  // An index out of range gives an empty string.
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

std::span<const TIEBuiltInFormat> BuiltInFormats() {
  // Built once on first call and kept for the life of the process.
  static const std::vector<TIEBuiltInFormat> formats = MakeBuiltInFormats();
  return formats;
}

}  // namespace tintavo::io
