// Region statistics (count, mean, median, minimum, maximum, standard
// deviation and histogram per channel) of a whole 10000 × 10000 RGB picture,
// beside a plain loop that sums the same pixels' three channels, measured in
// the same run. Target: on one thread within 1.5× of the plain loop; the
// window's count (on every core) answers within 0.1 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "image/bitmap.h"
#include "image/params.h"
#include "image/region_stats.h"

namespace {

using namespace tintavo::image;

constexpr int kSide = 10000;

TIEBitmap& Picture() {
  static TIEBitmap* picture = [] {
    auto* b = new TIEBitmap;
    b->SetLocation(ieInMemory);
    b->SetTempFileThreshold(std::numeric_limits<std::int64_t>::max());
    b->Allocate(kSide, kSide, ie24RGB);
    std::uint32_t x = 12345;
    for (int y = 0; y < kSide; ++y) {
      std::uint8_t* row = b->Scanline(y);
      for (int i = 0; i < 3 * kSide; ++i) {
        x = x * 1103515245u + 12345u;
        row[i] = static_cast<std::uint8_t>(x >> 16);
      }
    }
    return b;
  }();
  return *picture;
}

double gBest[3] = {1e30, 1e30, 1e30};  // plain loop, one thread, every core

void Note(int which, const benchmark::State& state, double seconds) {
  (void)state;
  gBest[which] = std::min(gBest[which], seconds);
}

template <class Body>
void Time(benchmark::State& state, int which, Body body) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    Note(which, state, seconds);
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kSide) * kSide);
}

void BM_PlainSum(benchmark::State& state) {
  TIEBitmap& b = Picture();
  Time(state, 0, [&] {
    std::uint64_t sum[3] = {};
    for (int y = 0; y < kSide; ++y) {
      const std::uint8_t* row = b.Scanline(y);
      for (int x = 0; x < kSide; ++x) {
        sum[0] += row[3 * x];
        sum[1] += row[3 * x + 1];
        sum[2] += row[3 * x + 2];
      }
    }
    benchmark::DoNotOptimize(sum);
  });
}

void BM_RegionStats(benchmark::State& state) {
  TIEBitmap& b = Picture();
  TIOParamsVals params;
  const unsigned threads = unsigned(state.range(0));
  Time(state, threads == 1 ? 1 : 2, [&] {
    auto stats = ComputeRegionStats(b, params, {0, 0, kSide, kSide}, nullptr, threads);
    benchmark::DoNotOptimize(stats);
  });
}

BENCHMARK(BM_PlainSum)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegionStats)->Arg(1)->Arg(0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("fastest: plain sum %.1f ms, region statistics on one thread %.1f ms (%.2f x, target <= 1.50), "
              "on every core %.1f ms (target <= 100 ms)\n",
              gBest[0] * 1e3, gBest[1] * 1e3, gBest[1] / gBest[0], gBest[2] * 1e3);
  return 0;
}
