// JPEG loading speed: a 6000 × 4000 baseline and a progressive file loaded
// through the loading front, each beside a bare libjpeg-turbo decode of the
// same file into blue-green-red rows with the same DCT method. The bare decode
// is the floor; the load should stay within 5 % of it (see "ratio" lines).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/jpeg_file.h"
#include "bench/ratio_reporter.h"
#include "io/image_io.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// The photo-like picture, whole, coded twice.
std::vector<std::uint8_t> MakePixels() {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(kWidth) * kHeight * 3);
  tintavo::bench::TPhotoRows rows(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) rows(y, &p[static_cast<std::size_t>(y) * kWidth * 3]);
  return p;
}

void WriteJpeg(const std::string& path, const std::vector<std::uint8_t>& pixels, bool progressive) {
  tintavo::bench::WriteJpeg(path, kWidth, kHeight, 3, JCS_RGB, progressive, [&](int y, std::uint8_t* row) {
    std::memcpy(row, &pixels[static_cast<std::size_t>(y) * kWidth * 3], static_cast<std::size_t>(kWidth) * 3);
  });
}

// The two files, written once into the temporary folder and removed at exit.
struct BenchFiles {
  std::string Baseline;
  std::string Progressive;
  BenchFiles() {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string stem = "tintavo_jpeg_bench_" + std::to_string(::getpid());
    Baseline = (dir / (stem + "_baseline.jpg")).string();
    Progressive = (dir / (stem + "_progressive.jpg")).string();
    const auto pixels = MakePixels();
    WriteJpeg(Baseline, pixels, false);
    WriteJpeg(Progressive, pixels, true);
  }
  ~BenchFiles() {
    std::error_code ec;
    std::filesystem::remove(Baseline, ec);
    std::filesystem::remove(Progressive, ec);
  }
};

const BenchFiles& Files() {
  static const BenchFiles files;
  return files;
}

const std::string& PathOf(bool progressive) { return progressive ? Files().Progressive : Files().Baseline; }

void BM_LoadFile(benchmark::State& state, bool progressive) {
  const std::string& path = PathOf(progressive);
  tintavo::io::TImageIO imageIO;
  // One load first, like the floor's buffer touched before timing: the front
  // keeps its buffer when the next image has the same size.
  imageIO.LoadFile(path);
  for (auto _ : state) {
    imageIO.LoadFile(path);
    if (imageIO.Aborting() || imageIO.Buffer()->Width() != kWidth) state.SkipWithError("load failed");
  }
}

// The floor: libjpeg-turbo alone, reading the file through stdio and writing
// blue-green-red rows into one buffer kept across iterations (as the loading
// front keeps its buffer when the size does not change).
void BM_BareLibjpeg(benchmark::State& state, bool progressive) {
  const std::string& path = PathOf(progressive);
  const std::size_t stride = static_cast<std::size_t>(kWidth) * 3;
  std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[stride * kHeight]);
  std::fill_n(pixels.get(), stride * kHeight, 0);
  for (auto _ : state) {
    tintavo::bench::BareLibjpegDecode(path, 1, [&pixels, stride](int y, int) {
      return pixels.get() + static_cast<std::size_t>(y) * stride;
    });
    benchmark::DoNotOptimize(pixels.get());
  }
}

// Repeated: on a shared machine other work only ever adds time, so the
// fastest of several short runs is the figure compared, CPU time beside wall.
double Fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

#define JPEG_BENCH(fn, name, progressive)                                                         \
  BENCHMARK_CAPTURE(fn, name, progressive)                                                        \
      ->Unit(benchmark::kMillisecond)                                                             \
      ->MinTime(0.5)                                                                              \
      ->Repetitions(7)                                                                            \
      ->ComputeStatistics("min", Fastest)

JPEG_BENCH(BM_BareLibjpeg, baseline, false);
JPEG_BENCH(BM_LoadFile, baseline, false);
JPEG_BENCH(BM_BareLibjpeg, progressive, true);
JPEG_BENCH(BM_LoadFile, progressive, true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Files();
  tintavo::bench::RatioReporter reporter({"baseline", "progressive"}, "bare libjpeg-turbo", 1.05);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
