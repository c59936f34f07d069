#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/reader.h"

// Codec modules: the readers that need a large codec library stack (FFmpeg,
// libheif, libjxl, LibRaw, Cairo) are shared objects that the loading front
// opens on the first read of their format, so that a program which never
// reads such a file never maps those libraries. Their descriptors stay in
// the core (io/format_descriptor.h names the module), and so do the content
// tests: where only the library can tell (camera raw, HEIF brands, metafile
// headers), the core's own test of the signature runs first and the module
// is asked only when it passes. The front calls the steps below for them.

namespace tintavo::io {

// Bumped whenever the entry table or anything a reader shares with the core
// changes shape; a module built for another version is not used.
inline constexpr std::uint32_t kCodecModuleAbi = 1;

// One format a module reads. Null members: the module has no such step.
struct TIECodecModuleFormat {
  int FileType = 0;
  void (*Read)(TIEReadContext& context) = nullptr;
  // A content test that needs the module's library (the core's own test,
  // if any, has already passed).
  TIETryFunction Probe = nullptr;
  TIEImageCountFunction ImageCount = nullptr;
};

// What a module's entry point returns.
struct TIECodecModule {
  std::uint32_t Abi = 0;
  std::uint32_t FormatCount = 0;
  const TIECodecModuleFormat* Formats = nullptr;
};

// The step of `fileType` in module `name` ("heif" names heif.so), or null
// with the reason in `error`. The module is found, in order: linked into the
// program itself (fuzzers and reader tests link readers directly); in the
// folder TINTAVO_CODEC_DIR names, when set (and then only there); beside the
// program's installed layout (<bin>/../lib/tintavo/codecs); in the install
// folder; in the build tree. A module is opened once per process and kept.
const TIECodecModuleFormat* FindCodecModuleFormat(const char* name, int fileType, std::string& error);

// The folders searched, in order, for a module file.
std::vector<std::string> CodecModuleFolders();

// Row steps for a format read by a module. A missing module fails the read
// with a missing-codec reason, counts no images and recognises no content
// (for Probe: only the module's library can tell).
void ReadThroughModule(const char* name, int fileType, TIEReadContext& context);
int ImageCountThroughModule(const char* name, int fileType, TIEStream& stream);
bool ProbeThroughModule(const char* name, int fileType, TIEStream& stream);

}  // namespace tintavo::io

// A module's entry point: TINTAVO_CODEC_MODULE(heif) { return &table; }
#define TINTAVO_CODEC_MODULE(name) \
  extern "C" __attribute__((visibility("default"))) const ::tintavo::io::TIECodecModule* tintavo_codec_module_##name()
