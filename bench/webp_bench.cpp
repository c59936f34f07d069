// A 6000 × 4000 lossy WebP through the loading front's LoadFile, beside a
// bare libwebp decode of the same file (read whole, then WebPDecodeBGR) in
// the same run. Both are single-threaded.
#include <benchmark/benchmark.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_file.h"
#include "bench/noisy_picture.h"
#include "io/image_io.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// Smooth gradients with a little noise, coded by libwebp's encoder at
// quality 80 once per run; removed at exit.
std::vector<std::uint8_t> Coded() {
  const std::vector<std::uint8_t> bgr = tintavo::bench::NoisyGradient(kWidth, kHeight);
  std::uint8_t* coded = nullptr;
  const std::size_t size = WebPEncodeBGR(bgr.data(), kWidth, kHeight, kWidth * 3, 80.0f, &coded);
  std::vector<std::uint8_t> bytes(coded, coded + size);
  WebPFree(coded);
  return bytes;
}

const std::string& File() { return tintavo::bench::FileMadeOnce("tintavo_webp_bench.webp", Coded); }

void BM_WebpLoadFile(benchmark::State& state) {
  tintavo::io::TImageIO io;
  tintavo::bench::LoadFileLoop(state, io, File(), "libwebp could not code the picture");
}

void BM_WebpBareDecode(benchmark::State& state) {
  if (File().empty()) {
    state.SkipWithError("libwebp could not code the picture");
    return;
  }
  for (auto _ : state) {
    std::ifstream in(File(), std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int width = 0, height = 0;
    std::uint8_t* pixels = WebPDecodeBGR(data.data(), data.size(), &width, &height);
    if (pixels == nullptr) {
      state.SkipWithError("libwebp could not decode the picture");
      return;
    }
    benchmark::DoNotOptimize(pixels);
    WebPFree(pixels);
  }
}

BENCHMARK(BM_WebpBareDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WebpLoadFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
