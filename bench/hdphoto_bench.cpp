// A 6000 × 4000 lossy HD Photo file through the loading front's LoadFile,
// beside a bare jxrlib decode of the same file (read whole, then the
// decoder's Copy into 24-bit BGR rows) in the same run.
//
// The reader decodes in a child process, which the CPU column of LoadFile
// does not count; both benchmarks therefore also report "cpu_all_ms", the
// CPU time of this process and of its waited-for children together, and
// the run ends with that ratio beside the usual ones.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/bench_file.h"
#include "io/image_io.h"

// jxrlib's headers define max and min as macros.
#include <JXRGlue.h>
#undef max
#undef min

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// Smooth gradients with a little noise, written as a BMP and coded by
// jxrlib's JxrEncApp (libjxr-tools) at quality 0.8 once per run; removed at
// exit.
struct BenchFile {
  std::string Path;
  BenchFile() {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string bmp = (dir / "tintavo_hdphoto_bench.bmp").string();
    const std::string wdp = (dir / "tintavo_hdphoto_bench.wdp").string();
    const int rowBytes = kWidth * 3;  // 18000, a multiple of 4
    std::vector<std::uint8_t> file(54 + static_cast<std::size_t>(rowBytes) * kHeight);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    file[0] = 'B', file[1] = 'M';
    put32(2, static_cast<std::uint32_t>(file.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, kWidth);
    put32(22, kHeight);
    file[26] = 1, file[28] = 24;
    unsigned seed = 1;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        seed = seed * 1103515245u + 12345u;
        const int noise = static_cast<int>((seed >> 16) & 15);
        std::uint8_t* p = &file[54 + static_cast<std::size_t>(y) * rowBytes + static_cast<std::size_t>(x) * 3];
        p[0] = static_cast<std::uint8_t>(x * 255 / kWidth + noise);
        p[1] = static_cast<std::uint8_t>(y * 255 / kHeight + noise);
        p[2] = static_cast<std::uint8_t>(((x + y) >> 4) + noise);
      }
    {
      std::ofstream out(bmp, std::ios::binary);
      out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    const std::string command = "JxrEncApp -i '" + bmp + "' -o '" + wdp + "' -c 0 -q 0.8 >/dev/null 2>&1";
    const bool coded = std::system(command.c_str()) == 0;
    std::error_code ignored;
    std::filesystem::remove(bmp, ignored);
    if (coded && std::filesystem::file_size(wdp, ignored) > 0) Path = wdp;
  }
  ~BenchFile() {
    std::error_code ignored;
    if (!Path.empty()) std::filesystem::remove(Path, ignored);
  }
};

const std::string& File() {
  static const BenchFile file;
  return file.Path;
}

// CPU milliseconds of this process and of its children that have ended and
// been waited for.
double CpuAllMs() {
  double ms = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    ms += (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  }
  return ms;
}

// Reports the CPU time of the benchmark's iterations, children included.
struct CpuAllCounter {
  benchmark::State& State;
  double Start = CpuAllMs();
  ~CpuAllCounter() {
    State.counters["cpu_all_ms"] =
        benchmark::Counter((CpuAllMs() - Start) / std::max<double>(1, static_cast<double>(State.iterations())));
  }
};

void BM_LoadFile(benchmark::State& state) {
  tintavo::io::TImageIO io;
  const CpuAllCounter cpu{state};
  tintavo::bench::LoadFileLoop(state, io, File(), "JxrEncApp (libjxr-tools) could not code the picture");
}

void BM_BareJxrlib(benchmark::State& state) {
  if (File().empty()) {
    state.SkipWithError("JxrEncApp (libjxr-tools) could not code the picture");
    return;
  }
  const CpuAllCounter cpu{state};
  for (auto _ : state) {
    std::ifstream in(File(), std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WMPStream* stream = nullptr;
    PKImageDecode* decoder = nullptr;
    bool ok = !Failed(CreateWS_Memory(&stream, data.data(), data.size())) &&
              !Failed(PKImageDecode_Create_WMP(&decoder)) && !Failed(decoder->Initialize(decoder, stream));
    I32 width = 0, height = 0;
    if (ok) ok = !Failed(decoder->GetSize(decoder, &width, &height)) && width > 0 && height > 0;
    std::vector<std::uint8_t> pixels;
    if (ok) {
      const U32 stride = static_cast<U32>(width) * 3;
      pixels.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
      const PKRect rect{0, 0, width, height};
      ok = !Failed(decoder->Copy(decoder, &rect, pixels.data(), stride));
    }
    if (decoder != nullptr) decoder->Release(&decoder);
    if (stream != nullptr) stream->Close(&stream);
    if (!ok) {
      state.SkipWithError("jxrlib could not decode the picture");
      return;
    }
    benchmark::DoNotOptimize(pixels.data());
  }
}

// Repeated: on a shared machine other work only ever adds time, so the
// fastest of several runs is the figure compared.
double Fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_BareJxrlib)
    ->Name("BM_BareJxrlib/lossy")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_LoadFile)
    ->Name("BM_LoadFile/lossy")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ComputeStatistics("min", Fastest);

}  // namespace

// The shared ratio reporter, plus the ratio of the fastest "cpu_all_ms"
// figures (the child's decode counted on our side).
class CpuAllReporter : public tintavo::bench::RatioReporter {
 public:
  CpuAllReporter() : RatioReporter({"lossy"}, "bare jxrlib", 1.05) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    RatioReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "min") continue;
      const auto found = run.counters.find("cpu_all_ms");
      if (found == run.counters.end()) continue;
      (run.benchmark_name().find("BM_LoadFile") != std::string::npos ? ours_ : peer_) = found->second.value;
    }
  }
  void Finalize() override {
    RatioReporter::Finalize();
    if (ours_ > 0 && peer_ > 0)
      std::printf("ratio lossy (fastest runs), CPU with the decoding child: LoadFile %.2f ms, bare jxrlib %.2f ms -> %.3f (target <= 1.05)\n",
                  ours_, peer_, ours_ / peer_);
  }

 private:
  double ours_ = 0;
  double peer_ = 0;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  File();
  CpuAllReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
