// Content detection over every fixture of the project, from memory: the time
// per file, and how far into a file detection reads (each step should read
// only the bytes it needs, not the whole file).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/detect.h"
#include "io/stream.h"

namespace {

// A memory stream that counts the bytes its reads deliver.
class TCountingStream final : public tintavo::io::TIEStream {
 public:
  explicit TCountingStream(const std::vector<std::uint8_t>& bytes) : inner_(std::span<const std::uint8_t>(bytes)) {}
  std::int64_t Read(void* buffer, std::int64_t count) override {
    // Adds the count that Read returns, not the count asked for, so a request that runs past the
    // end adds only the bytes actually given.
    const std::int64_t got = inner_.Read(buffer, count);
    delivered_ += got;
    return got;
  }
  // Seeks are passed through uncounted: skipping ahead adds nothing to Delivered, and only bytes
  // that are read do.
  std::int64_t Seek(std::int64_t offset, tintavo::io::TSeekOrigin origin) override {
    return inner_.Seek(offset, origin);
  }
  std::int64_t Size() override { return inner_.Size(); }
  std::int64_t Delivered() const { return delivered_; }

 private:
  tintavo::io::TIEMemoryStream inner_;
  std::int64_t delivered_ = 0;
};

struct Fixture {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::vector<Fixture> LoadFixtures() {
  std::vector<Fixture> all;
  // Every regular file under tests/fixtures in the source tree is loaded whole, except .md, .rgb
  // and .alpha files.
  const std::filesystem::path root = std::filesystem::path(TINTAVO_SOURCE_DIR) / "tests" / "fixtures";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md" || entry.path().extension() == ".rgb" ||
        entry.path().extension() == ".alpha")
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The name is the path relative to the fixtures root and is shown in the label.
    all.push_back({entry.path().lexically_relative(root).string(),
                   std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})});
  }
  return all;
}

void BM_DetectEveryFixture(benchmark::State& state) {
  // Fixtures are read from disk once, before the timed loop, so file I/O stays out of the timings.
  const std::vector<Fixture> fixtures = LoadFixtures();
  std::int64_t largestRead = 0;
  std::string largestReader;
  for (auto _ : state) {
    for (const auto& f : fixtures) {
      // A fresh stream for each file starts its count at zero.
      TCountingStream stream(f.bytes);
      benchmark::DoNotOptimize(tintavo::io::DetectStreamFormat(stream));
      // Strictly greater, so on a tie the first fixture to reach the largest count keeps the
      // label.
      if (stream.Delivered() > largestRead) {
        largestRead = stream.Delivered();
        largestReader = f.name;
      }
    }
  }
  state.counters["files"] = static_cast<double>(fixtures.size());
  // An inverted rate of files times iterations gives seconds per file; for example, 50 files over
  // 100 iterations in 0.5 s is 5000 files/s, or 200 µs per file.
  state.counters["us_per_file"] = benchmark::Counter(static_cast<double>(fixtures.size()) * state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                     benchmark::Counter::kIs1000);
  state.counters["largest_read_bytes"] = static_cast<double>(largestRead);
  state.SetLabel("most bytes read: " + largestReader);
}
BENCHMARK(BM_DetectEveryFixture)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
