// Row colour conversion and whole-image format changes on a 4096 × 4096
// image, each beside a memcpy of the same output size measured in the same
// run. Rates count output bytes (ie24RGB: width × height × 3). The counter
// "of_memcpy" is the conversion's rate divided by memcpy's, both taken on
// this thread's CPU time: on a shared machine wall time mostly measures the
// scheduler.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "image/bitmap.h"
#include "image/convert.h"

namespace {

using namespace tintavo::image;

constexpr int kSide = 4096;
constexpr std::int64_t kOutputBytes = std::int64_t(kSide) * kSide * 3;

double gMemcpyRate = 0;  // bytes per second, set by the memcpy benchmark

std::vector<std::uint8_t> Pattern(std::size_t bytes) {
  std::vector<std::uint8_t> v(bytes);
  std::uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

double ThreadSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Times `body` per iteration (after an untimed `prepare`) and reports the
// rate of `bytes` per iteration.
template <class Prepare, class Body>
double Run(benchmark::State& state, std::int64_t bytes, Prepare prepare, Body body) {
  double seconds = 0;
  for (auto _ : state) {
    if constexpr (!std::is_same_v<Prepare, std::nullptr_t>) {
      state.PauseTiming();
      prepare();
      state.ResumeTiming();
    }
    const double start = ThreadSeconds();
    body();
    seconds += ThreadSeconds() - start;
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  const double rate = seconds > 0 ? double(state.iterations()) * double(bytes) / seconds : 0;
  if (gMemcpyRate > 0) state.counters["of_memcpy"] = rate / gMemcpyRate;
  return rate;
}

void BM_Memcpy(benchmark::State& state) {
  const auto source = Pattern(static_cast<std::size_t>(kOutputBytes));
  std::vector<std::uint8_t> target(source.size());
  gMemcpyRate = 0;
  const double rate = Run(state, kOutputBytes, nullptr, [&] {
    std::memcpy(target.data(), source.data(), target.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  });
  gMemcpyRate = rate;
}

void BM_ConvertRow(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int sourceBytes = kind == kConvertGray8 ? 1 : 3;
  const auto source = Pattern(std::size_t(kSide) * kSide * sourceBytes);
  std::vector<std::uint8_t> target(static_cast<std::size_t>(kOutputBytes));
  Run(state, kOutputBytes, nullptr, [&] {
    for (int y = 0; y < kSide; ++y)
      ConvertRow(kind, source.data() + std::size_t(y) * kSide * sourceBytes,
                 target.data() + std::size_t(y) * kSide * 3, kSide);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  });
}

void BM_ChangePixelFormat(benchmark::State& state) {
  const auto from = static_cast<TIEPixelKind>(state.range(0));
  TIEBitmap bitmap;
  bitmap.SetLocation(ieInMemory);
  bitmap.SetTempFileThreshold(INT64_MAX);
  const auto pixels = Pattern(std::size_t(kSide) * 4);  // two rows of either format
  auto refill = [&] {
    bitmap.ReallocNeeded = true;
    bitmap.Allocate(kSide, kSide, from);
    const std::size_t rowBytes = std::size_t(kSide) * (from == ie16gray ? 2 : 1);
    for (int y = 0; y < kSide; ++y) std::memcpy(bitmap.Scanline(y), pixels.data() + (y & 1) * kSide, rowBytes);
    for (int i = 0; i < bitmap.PaletteCount(); ++i)
      bitmap.SetPaletteEntry(i, MakeColor(std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 7)));
  };
  // Setting up each source image is not part of the figure.
  Run(state, kOutputBytes, refill, [&] {
    bitmap.ChangePixelFormat(ie24RGB);
    benchmark::DoNotOptimize(bitmap.Scanline(0));
  });
}

// The floor first, so that every later figure can be set beside it.
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertRow)
    ->ArgName("kind")
    ->Arg(kConvertRGB)
    ->Arg(kConvertBGR)
    ->Arg(kConvertGray8)
    ->Arg(kConvertYCbCr)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangePixelFormat)
    ->ArgName("from")
    ->Arg(ie8p)
    ->Arg(ie16gray)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
