// Colour management speed. ConvertRow kind 2 (inverted CMYK) over a
// 4096 × 4096 picture through the embedded profile's transform, beside the
// plain formula in the same run (bytes_per_second counts the blue, green, red
// output; the transform's target is 100 MB/s on one core). Then a 6000 × 4000
// CMYK JPEG loaded through the front with colour management on, beside the
// same file with it off (target: within 1.5×, see the "ratio" line). Loads
// count the CPU time of every thread of the process: the reader converts ink
// rows on a helper thread while it decodes the next ones.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/jpeg_file.h"
#include "bench/ratio_reporter.h"
#include "image/convert.h"
#include "image/settings.h"
#include "io/image_io.h"

namespace {

using tintavo::image::GlobalSettings;

// Photo-like ink: smooth gradients of all four inks with fine noise, so
// neighbouring pixels differ as they do in a scanned or rendered picture.
std::vector<std::uint8_t> MakeInk(int width, int height) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(width) * height * 4);
  std::uint32_t noise = 12345;
  std::size_t i = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int n = static_cast<int>(noise >> 28);
      p[i++] = static_cast<std::uint8_t>((x * 255 / width + n) & 0xFF);
      p[i++] = static_cast<std::uint8_t>((y * 255 / height + n) & 0xFF);
      p[i++] = static_cast<std::uint8_t>(((x + y) / 40 * 9 + n) & 0xFF);
      p[i++] = static_cast<std::uint8_t>(255 - (((x ^ y) >> 4) & 0x7F) - n);
    }
  return p;
}

// ---- ConvertRow kind 2 ----

constexpr int kSide = 4096;

const std::vector<std::uint8_t>& Ink() {
  static const std::vector<std::uint8_t> ink = MakeInk(kSide, kSide);
  return ink;
}

void BM_ConvertRowCmyk(benchmark::State& state, bool colourManaged) {
  const auto saved = GlobalSettings().ColorManagementCMYK;
  GlobalSettings().ColorManagementCMYK = colourManaged;
  const std::vector<std::uint8_t>& ink = Ink();
  std::vector<std::uint8_t> out(std::size_t(kSide) * kSide * 3);
  // Builds the transform before timing starts.
  tintavo::image::ConvertRow(tintavo::image::kConvertCMYKInv, ink.data(), out.data(), 1);
  for (auto _ : state) {
    for (int y = 0; y < kSide; ++y)
      tintavo::image::ConvertRow(tintavo::image::kConvertCMYKInv, ink.data() + std::size_t(y) * kSide * 4,
                                 out.data() + std::size_t(y) * kSide * 3, kSide);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(out.size()));
  GlobalSettings().ColorManagementCMYK = saved;
}

// ---- a 6000 × 4000 CMYK JPEG ----

constexpr int kJpegWidth = 6000;
constexpr int kJpegHeight = 4000;

// libjpeg writes CMYK input with an Adobe marker, so readers take it as
// inverted ink, as Photoshop stores it.
void WriteCmykJpeg(const std::string& path) {
  const std::vector<std::uint8_t> ink = MakeInk(kJpegWidth, kJpegHeight);
  tintavo::bench::WriteJpeg(path, kJpegWidth, kJpegHeight, 4, JCS_CMYK, false, [&](int y, std::uint8_t* row) {
    std::memcpy(row, &ink[static_cast<std::size_t>(y) * kJpegWidth * 4], static_cast<std::size_t>(kJpegWidth) * 4);
  });
}

struct BenchFile {
  std::string Path;
  BenchFile() {
    Path = (std::filesystem::temp_directory_path() / ("tintavo_cms_bench_" + std::to_string(::getpid()) + ".jpg"))
               .string();
    WriteCmykJpeg(Path);
  }
  ~BenchFile() {
    std::error_code ec;
    std::filesystem::remove(Path, ec);
  }
};

const std::string& JpegPath() {
  static const BenchFile file;
  return file.Path;
}

void LoadLoop(benchmark::State& state, bool colourManaged) {
  const auto saved = GlobalSettings().ColorManagementCMYK;
  GlobalSettings().ColorManagementCMYK = colourManaged;
  tintavo::io::TImageIO imageIO;
  // One load first: the front keeps its buffer when the size stays.
  imageIO.LoadFile(JpegPath());
  for (auto _ : state) {
    imageIO.LoadFile(JpegPath());
    if (imageIO.Aborting() || imageIO.Buffer()->Width() != kJpegWidth) state.SkipWithError("load failed");
  }
  GlobalSettings().ColorManagementCMYK = saved;
}

void BM_LoadFile(benchmark::State& state) { LoadLoop(state, true); }
void BM_LoadColourManagementOff(benchmark::State& state) { LoadLoop(state, false); }

// On a shared machine other work only ever adds time: the fastest of several
// runs is the figure compared.
double Fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

BENCHMARK_CAPTURE(BM_ConvertRowCmyk, plain_formula, false)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(BM_ConvertRowCmyk, transform, true)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_LoadColourManagementOff)
    ->Name("BM_LoadColourManagementOff/cmyk_6000x4000")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_LoadFile)
    ->Name("BM_LoadFile/cmyk_6000x4000")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", Fastest);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tintavo::bench::RatioReporter reporter({"cmyk_6000x4000"}, "colour management off", 1.5);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
