#pragma once
// What the codec benchmarks share: their input file in the temporary folder,
// made once per run and removed at exit, and the loading front's side of the
// comparison, one file loaded again and again into one front.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/image_io.h"

namespace tintavo::bench {

class TBenchFile {
 public:
  TBenchFile() = default;
  TBenchFile(const TBenchFile&) = delete;
  TBenchFile& operator=(const TBenchFile&) = delete;
  ~TBenchFile() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
  }

  static std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / name).string();
  }

  // Writes `bytes` as `name` in the temporary folder; Path() stays empty
  // when there are none or the write fails.
  void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return;
    const std::string path = TempPath(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (out) path_ = path;
  }
  // Takes over a file something else wrote there, to remove it at exit.
  void Adopt(const std::string& path) { path_ = path; }

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The bytes `make` returns, written once per run (on first use) as `name`;
// empty when there were none. Each call site's own `make` keeps its own file.
template <typename Make>
const std::string& FileMadeOnce(const std::string& name, Make make) {
  static TBenchFile file;
  static const bool made = (file.Write(name, make()), true);
  static_cast<void>(made);
  return file.Path();
}

// Loads `path` into `io` for every iteration; stops at the first failure, or
// at once when the file could not be made (`whyMissing`).
inline void LoadFileLoop(benchmark::State& state, io::TImageIO& io, const std::string& path, const char* whyMissing) {
  if (path.empty()) {
    state.SkipWithError(whyMissing);
    return;
  }
  for (auto _ : state) {
    io.LoadFile(path);
    if (io.Aborting()) {
      state.SkipWithError(io.Failure().Text.c_str());
      return;
    }
    benchmark::DoNotOptimize(io.Buffer()->Scanline(0));
  }
}

}  // namespace tintavo::bench
