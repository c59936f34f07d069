/*
 * Opens codec modules on demand and passes a format's read, probe and image count on to them.
 * FindCodecModuleFormat keeps one process-wide list of load outcomes under a mutex. The first
 * request for a name runs Load, which tries the program's own symbols and then each folder from
 * CodecModuleFolders. The outcome is stored even when the load failed, so a name is looked up only
 * once. The three Through functions resolve the format's step and call it, turning a missing
 * module or step into a failed read, zero images or a rejected probe.
 */
#include "io/codec_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace tintavo::io {
namespace {

// The folder of the running program, from the kernel's link to it.
std::string ProgramFolder() {
  std::array<char, 4096> path{};
  // readlink writes no terminating zero, so the text is built from the returned length; an error
  // (-1) or an empty result gives an empty folder, which CodecModuleFolders then leaves out.
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return {};
  std::string text(path.data(), static_cast<std::size_t>(length));
  // For /opt/x/bin/tintavo the result is /opt/x/bin; link text without a slash gives an empty
  // string.
  const std::size_t slash = text.find_last_of('/');
  return slash == std::string::npos ? std::string{} : text.substr(0, slash);
}

// The outcome of one load attempt, kept for the life of the process: Table is set on success,
// otherwise Error holds the message later handed to callers.
struct TLoadedModule {
  std::string Name;
  const TIECodecModule* Table = nullptr;
  std::string Error;
};

using TEntry = const TIECodecModule* (*)();

// Accepts the table only when Abi equals kCodecModuleAbi and a non-zero FormatCount comes with a
// Formats array, so the lookup loop in FindCodecModuleFormat can index Formats safely.
const TIECodecModule* Checked(const TIECodecModule* table, const std::string& where, std::string& error) {
  if (table == nullptr || table->Abi != kCodecModuleAbi || (table->FormatCount > 0 && table->Formats == nullptr)) {
    error = where + " was built for another version of this program";
    return nullptr;
  }
  return table;
}

// Looks the module up once: in the program, then as a file in each folder.
TLoadedModule Load(const std::string& name) {
  TLoadedModule loaded{name, nullptr, {}};
  const std::string symbol = "tintavo_codec_module_" + name;
  // RTLD_DEFAULT searches the program and the libraries already loaded, so a module linked in
  // directly wins and no folder is looked at.
  if (void* entry = ::dlsym(RTLD_DEFAULT, symbol.c_str())) {
    loaded.Table = Checked(reinterpret_cast<TEntry>(entry)(), "the " + name + " reader", loaded.Error);
    return loaded;
  }
  // Collects, comma separated, the paths that had no readable file, for the not-installed message.
  std::string tried;
  for (const std::string& folder : CodecModuleFolders()) {
    const std::string file = folder + "/" + name + ".so";
    if (::access(file.c_str(), R_OK) != 0) {
      tried += tried.empty() ? file : ", " + file;
      continue;
    }
    // Local binding: the module's own symbols stay out of later look-ups;
    // it is never closed, as its libraries may keep threads and handlers.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A file that is present but will not open stops the search: later folders are not tried.
    if (handle == nullptr) {
      const char* why = ::dlerror();
      loaded.Error = "cannot open " + file + ": " + (why != nullptr ? why : "unknown error");
      return loaded;
    }
    void* entry = ::dlsym(handle, symbol.c_str());
    if (entry == nullptr) {
      loaded.Error = file + " is not a reader module of this program";
      return loaded;
    }
    loaded.Table = Checked(reinterpret_cast<TEntry>(entry)(), file, loaded.Error);
    return loaded;
  }
  // Reached only when no folder had a readable file.
  loaded.Error = "the " + name + " reader module is not installed (looked for " + tried + ")";
  return loaded;
}

}  // namespace

// A non-empty TINTAVO_CODEC_DIR replaces the whole list; otherwise the list is the folder beside
// the program (when one was found), then the install folder, then the build folder.
std::vector<std::string> CodecModuleFolders() {
  if (const char* folder = std::getenv("TINTAVO_CODEC_DIR"); folder != nullptr && folder[0] != '\0')
    return {folder};
  std::vector<std::string> folders;
  const std::string program = ProgramFolder();
  if (!program.empty()) folders.push_back(program + "/" TINTAVO_CODEC_RELATIVE_DIR);
  folders.emplace_back(TINTAVO_CODEC_INSTALL_DIR);
  folders.emplace_back(TINTAVO_CODEC_BUILD_DIR);
  return folders;
}

const TIECodecModuleFormat* FindCodecModuleFormat(const char* name, int fileType, std::string& error) {
  // Few modules: a short list, searched under one lock, each kept for good.
  static std::mutex lock;
  // Allocated and never freed, so the list is never destroyed at exit; entries are only ever
  // appended.
  static std::vector<TLoadedModule>* modules = new std::vector<TLoadedModule>;
  const std::lock_guard guard(lock);
  const TLoadedModule* found = nullptr;
  for (const TLoadedModule& m : *modules)
    if (m.Name == name) found = &m;
  if (found == nullptr) {
    // A failed load is stored too, so a missing module is not searched for again on later calls.
    modules->push_back(Load(name));
    found = &modules->back();
  }
  if (found->Table == nullptr) {
    error = found->Error;
    return nullptr;
  }
  for (std::uint32_t i = 0; i < found->Table->FormatCount; ++i)
    if (found->Table->Formats[i].FileType == fileType) return &found->Table->Formats[i];
  error = std::string("the ") + name + " reader module does not read this type";
  return nullptr;
}

void ReadThroughModule(const char* name, int fileType, TIEReadContext& context) {
  std::string error;
  const TIECodecModuleFormat* format = FindCodecModuleFormat(name, fileType, error);
  // A format found without a Read step also lands here with an empty error, hence the "no reader"
  // fallback.
  if (format == nullptr || format->Read == nullptr) {
    context.Progress.Fail(image::TIEFailureKind::MissingCodec, error.empty() ? "no reader" : error);
    return;
  }
  format->Read(context);
}

int ImageCountThroughModule(const char* name, int fileType, TIEStream& stream) {
  std::string error;
  const TIECodecModuleFormat* format = FindCodecModuleFormat(name, fileType, error);
  // A missing module or step counts 0; otherwise the module's count is returned unchanged.
  if (format == nullptr || format->ImageCount == nullptr) return 0;
  return format->ImageCount(stream);
}

bool ProbeThroughModule(const char* name, int fileType, TIEStream& stream) {
  std::string error;
  const TIECodecModuleFormat* format = FindCodecModuleFormat(name, fileType, error);
  return format != nullptr && format->Probe != nullptr && format->Probe(stream);
}

}  // namespace tintavo::io
