// A 6000 × 4000 24-bit BMP and a P6 pixmap of the same size loaded from disk
// through the loading front, each beside its floor: read the whole file into memory and copy its pixel
// rows once. Heap use is tracked so that each run also reports its peak
// beyond the image buffer.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "io/image_io.h"
#include "io/stream.h"

// The counting operators below pair malloc with free on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<std::int64_t> gHeapNow{0};
std::atomic<std::int64_t> gHeapPeak{0};

void* TrackedAlloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  const std::int64_t now = gHeapNow += static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = gHeapPeak.load();
  while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void TrackedFree(void* p) {
  if (p == nullptr) return;
  gHeapNow -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = TrackedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = TrackedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return TrackedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return TrackedAlloc(n); }
void operator delete(void* p) noexcept { TrackedFree(p); }
void operator delete[](void* p) noexcept { TrackedFree(p); }
void operator delete(void* p, std::size_t) noexcept { TrackedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { TrackedFree(p); }

namespace {

using namespace tintavo;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

void PutLE(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes both test files once into a private temporary folder.
struct Files {
  std::string dir, bmp, ppm;
  std::int64_t bmpPixelOffset = 0, ppmPixelOffset = 0;

  Files() {
    char pattern[] = "/tmp/tintavo-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    bmp = dir + "/big.bmp";
    ppm = dir + "/big.ppm";
    const std::int64_t stride = image::RowBytesFor(kWidth, 24);
    std::vector<std::uint8_t> head;
    head.push_back('B');
    head.push_back('M');
    PutLE(head, static_cast<std::uint32_t>(54 + stride * kHeight), 4);
    PutLE(head, 0, 4);
    PutLE(head, 54, 4);
    for (std::uint32_t v : {40u, std::uint32_t(kWidth), std::uint32_t(kHeight)}) PutLE(head, v, 4);
    PutLE(head, 1, 2);
    PutLE(head, 24, 2);
    for (int i = 0; i < 6; ++i) PutLE(head, i == 2 || i == 3 ? 3780 : 0, 4);
    bmpPixelOffset = static_cast<std::int64_t>(head.size());
    std::vector<std::uint8_t> row(static_cast<std::size_t>(stride));
    std::FILE* f = std::fopen(bmp.c_str(), "wb");
    std::fwrite(head.data(), 1, head.size(), f);
    for (int y = 0; y < kHeight; ++y) {
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 7 + y);
      std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);

    const std::string header = "P6\n# bench\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
    ppmPixelOffset = static_cast<std::int64_t>(header.size());
    f = std::fopen(ppm.c_str(), "wb");
    std::fwrite(header.data(), 1, header.size(), f);
    row.resize(std::size_t(kWidth) * 3);
    for (int y = 0; y < kHeight; ++y) {
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 5 + y);
      std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
  }
  ~Files() {
    std::remove(bmp.c_str());
    std::remove(ppm.c_str());
    ::rmdir(dir.c_str());
  }
};

Files& TheFiles() {
  static Files files;
  return files;
}

void ReportHeap(benchmark::State& state, std::int64_t startPeak) {
  const std::int64_t buffer = image::RowBytesFor(kWidth, 24) * kHeight;
  state.counters["buffer_MiB"] = double(buffer) / 1048576.0;
  state.counters["peak_over_buffer_KiB"] = double(gHeapPeak.load() - startPeak - buffer) / 1024.0;
  state.SetBytesProcessed(state.iterations() * buffer);
}

template <bool kBmp>
void Ours(benchmark::State& state) {
  const std::string& name = kBmp ? TheFiles().bmp : TheFiles().ppm;
  gHeapPeak = gHeapNow.load();
  const std::int64_t startPeak = gHeapPeak.load();
  for (auto _ : state) {
    // A fresh front each time, so the buffer is allocated as on a first load.
    io::TImageIO loader;
    loader.LoadFile(name);
    if (loader.Aborting() || loader.Buffer()->Width() != kWidth) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loader.Buffer()->Scanline(0));
  }
  ReportHeap(state, startPeak);
}

template <bool kBmp>
void Floor(benchmark::State& state) {
  const std::string& name = kBmp ? TheFiles().bmp : TheFiles().ppm;
  const std::int64_t offset = kBmp ? TheFiles().bmpPixelOffset : TheFiles().ppmPixelOffset;
  const std::int64_t srcStride = kBmp ? image::RowBytesFor(kWidth, 24) : std::int64_t(kWidth) * 3;
  const std::int64_t dstStride = image::RowBytesFor(kWidth, 24);
  gHeapPeak = gHeapNow.load();
  const std::int64_t startPeak = gHeapPeak.load();
  for (auto _ : state) {
    io::TIEWideFileStream stream(name);
    const std::int64_t size = stream.Size();
    std::unique_ptr<std::uint8_t[]> file(new std::uint8_t[static_cast<std::size_t>(size)]);
    stream.Read(file.get(), size);
    std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[static_cast<std::size_t>(dstStride * kHeight)]);
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(pixels.get() + y * dstStride, file.get() + offset + y * srcStride, std::size_t(kWidth) * 3);
    benchmark::DoNotOptimize(pixels.get());
  }
  ReportHeap(state, startPeak);
}

BENCHMARK(Ours<true>)->Name("Bmp24_6000x4000/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Floor<true>)->Name("Bmp24_6000x4000/floor")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Ours<false>)->Name("PpmP6_6000x4000/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Floor<false>)->Name("PpmP6_6000x4000/floor")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
