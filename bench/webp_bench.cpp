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

#include "io/image_io.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// Smooth gradients with a little noise, coded by libwebp's encoder at
// quality 80 once per run; removed at exit.
struct BenchFile {
  std::string Path;
  BenchFile() {
    std::vector<std::uint8_t> bgr(static_cast<std::size_t>(kWidth) * kHeight * 3);
    unsigned seed = 1;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        seed = seed * 1103515245u + 12345u;
        const int noise = static_cast<int>((seed >> 16) & 15);
        std::uint8_t* p = &bgr[(static_cast<std::size_t>(y) * kWidth + x) * 3];
        p[0] = static_cast<std::uint8_t>(x * 255 / kWidth + noise);
        p[1] = static_cast<std::uint8_t>(y * 255 / kHeight + noise);
        p[2] = static_cast<std::uint8_t>(((x + y) >> 4) + noise);
      }
    std::uint8_t* coded = nullptr;
    const std::size_t size = WebPEncodeBGR(bgr.data(), kWidth, kHeight, kWidth * 3, 80.0f, &coded);
    if (size == 0) return;
    const std::string path = (std::filesystem::temp_directory_path() / "tintavo_webp_bench.webp").string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(coded), static_cast<std::streamsize>(size));
    WebPFree(coded);
    if (out) Path = path;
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

void BM_WebpLoadFile(benchmark::State& state) {
  if (File().empty()) {
    state.SkipWithError("libwebp could not code the picture");
    return;
  }
  tintavo::io::TImageIO io;
  for (auto _ : state) {
    io.LoadFile(File());
    if (io.Aborting()) {
      state.SkipWithError(io.Failure().Text.c_str());
      return;
    }
    benchmark::DoNotOptimize(io.Buffer()->Scanline(0));
  }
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
