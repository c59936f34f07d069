// A 6000 × 4000 24-bit BMP, and P6 and P5 pixmaps of the same size (8 bits,
// and 16 bits with maximum 65535) loaded from disk through the loading front,
// each beside its floor: read the whole file into memory and copy its pixel
// rows once (for 16-bit samples, the buffer's bytes from the file's). Heap use is tracked so that each run also reports its peak
// beyond the image buffer.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/pixel_block.h"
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

enum class Kind { Bmp, Ppm, Ppm16, Pgm16, Rle8 };

// Writes the test files once into a private temporary folder.
struct Files {
  std::string dir, bmp, ppm, ppm16, pgm16, rle8;
  std::int64_t bmpPixelOffset = 0, ppmPixelOffset = 0, ppm16PixelOffset = 0, pgm16PixelOffset = 0;

  // An 8-bit run-length BMP: each row alternates runs of 1 to 40 pixels with
  // literal stretches of 3 to 60, over a 256-entry gray table.
  static void WriteRle8(const std::string& path) {
    std::vector<std::uint8_t> data;
    unsigned seed = 12345;
    auto next = [&seed](unsigned n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth;) {
        const int left = kWidth - x;
        const int run = std::min<int>(left, 1 + int(next(40)));
        data.push_back(static_cast<std::uint8_t>(run));
        data.push_back(static_cast<std::uint8_t>(next(256)));
        x += run;
        const int literal = std::min<int>(kWidth - x, 3 + int(next(58)));
        if (literal >= 3) {
          data.push_back(0);
          data.push_back(static_cast<std::uint8_t>(literal));
          for (int i = 0; i < literal; ++i) data.push_back(static_cast<std::uint8_t>(next(256)));
          if (literal & 1) data.push_back(0);
          x += literal;
        }
      }
      data.push_back(0);
      data.push_back(0);
    }
    data.push_back(0);
    data.push_back(1);
    std::vector<std::uint8_t> head;
    head.push_back('B');
    head.push_back('M');
    const std::uint32_t offset = 54 + 1024;
    PutLE(head, static_cast<std::uint32_t>(offset + data.size()), 4);
    PutLE(head, 0, 4);
    PutLE(head, offset, 4);
    for (std::uint32_t v : {40u, std::uint32_t(kWidth), std::uint32_t(kHeight)}) PutLE(head, v, 4);
    PutLE(head, 1, 2);
    PutLE(head, 8, 2);
    PutLE(head, 1, 4);  // run-length, 8 bits
    PutLE(head, static_cast<std::uint32_t>(data.size()), 4);
    for (int i = 0; i < 4; ++i) PutLE(head, i < 2 ? 3780 : 0, 4);
    for (int i = 0; i < 256; ++i) PutLE(head, 0x010101u * std::uint32_t(i), 4);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(head.data(), 1, head.size(), f);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }

  // A binary pixmap of `samples` samples a pixel, 2 bytes a sample.
  static std::int64_t WriteWide(const std::string& path, const char* magic, int samples) {
    const std::string header =
        std::string(magic) + "\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n65535\n";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(header.data(), 1, header.size(), f);
    std::vector<std::uint8_t> row(std::size_t(kWidth) * samples * 2);
    for (int y = 0; y < kHeight; ++y) {
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 13 + y);
      std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
    return static_cast<std::int64_t>(header.size());
  }

  Files() {
    char pattern[] = "/tmp/tintavo-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    bmp = dir + "/big.bmp";
    ppm = dir + "/big.ppm";
    ppm16 = dir + "/big16.ppm";
    pgm16 = dir + "/big16.pgm";
    ppm16PixelOffset = WriteWide(ppm16, "P6", 3);
    pgm16PixelOffset = WriteWide(pgm16, "P5", 1);
    rle8 = dir + "/big_rle8.bmp";
    WriteRle8(rle8);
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
    std::remove(ppm16.c_str());
    std::remove(pgm16.c_str());
    std::remove(rle8.c_str());
    ::rmdir(dir.c_str());
  }
};

Files& TheFiles() {
  static Files files;
  return files;
}

// Floors (`heapBuffer` false) keep their blocks off the heap and report no peak.
void ReportHeap(benchmark::State& state, std::int64_t startPeak, bool heapBuffer = true) {
  const std::int64_t buffer = image::RowBytesFor(kWidth, 24) * kHeight;
  state.counters["buffer_MiB"] = double(buffer) / 1048576.0;
  if (heapBuffer) state.counters["peak_over_buffer_KiB"] = double(gHeapPeak.load() - startPeak - buffer) / 1024.0;
  state.SetBytesProcessed(state.iterations() * buffer);
}

const std::string& PathOf(Kind kind) {
  switch (kind) {
    case Kind::Bmp:
      return TheFiles().bmp;
    case Kind::Ppm:
      return TheFiles().ppm;
    case Kind::Ppm16:
      return TheFiles().ppm16;
    case Kind::Rle8:
      return TheFiles().rle8;
    default:
      return TheFiles().pgm16;
  }
}

template <Kind kKind>
void Ours(benchmark::State& state) {
  const std::string& name = PathOf(kKind);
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

// A floor's blocks are taken fresh each time the way a load takes its pixel
// buffer (image::TPixelBlock), so that both pay the same for new pages; on a
// busy virtual machine, plain heap blocks paged in 4 KiB at a time made the
// floor many times slower than a load. These blocks are not heap, so a
// floor's heap peak shows only its bookkeeping.
class FreshBlock {
 public:
  explicit FreshBlock(std::int64_t bytes) {
    if (!block_.Allocate(bytes, image::TPixelBlock::TFillOrder::FrontToBack)) throw std::bad_alloc();
  }
  std::uint8_t* get() const { return block_.Data(); }

 private:
  image::TPixelBlock block_;
};

// Run-length data has no rows to copy: its floor reads the file and writes
// every byte of the buffer once from it.
void RleFloor(benchmark::State& state) {
  const std::int64_t bufferBytes = image::RowBytesFor(kWidth, 24) * kHeight;
  gHeapPeak = gHeapNow.load();
  const std::int64_t startPeak = gHeapPeak.load();
  for (auto _ : state) {
    io::TIEWideFileStream stream(TheFiles().rle8);
    const std::int64_t size = stream.Size();
    FreshBlock file(size), pixels(bufferBytes);
    stream.Read(file.get(), size);
    for (std::int64_t done = 0; done < bufferBytes;) {
      const std::int64_t n = std::min(size, bufferBytes - done);
      std::memcpy(pixels.get() + done, file.get(), static_cast<std::size_t>(n));
      done += n;
    }
    benchmark::DoNotOptimize(pixels.get());
  }
  ReportHeap(state, startPeak, false);
}

template <Kind kKind>
void Floor(benchmark::State& state) {
  const std::string& name = PathOf(kKind);
  const std::int64_t offset = kKind == Kind::Bmp     ? TheFiles().bmpPixelOffset
                              : kKind == Kind::Ppm   ? TheFiles().ppmPixelOffset
                              : kKind == Kind::Ppm16 ? TheFiles().ppm16PixelOffset
                                                     : TheFiles().pgm16PixelOffset;
  const std::int64_t srcStride = kKind == Kind::Bmp     ? image::RowBytesFor(kWidth, 24)
                                 : kKind == Kind::Ppm16 ? std::int64_t(kWidth) * 6
                                 : kKind == Kind::Pgm16 ? std::int64_t(kWidth) * 2
                                                        : std::int64_t(kWidth) * 3;
  const std::int64_t dstStride = image::RowBytesFor(kWidth, 24);
  gHeapPeak = gHeapNow.load();
  const std::int64_t startPeak = gHeapPeak.load();
  for (auto _ : state) {
    io::TIEWideFileStream stream(name);
    const std::int64_t size = stream.Size();
    FreshBlock file(size), pixels(dstStride * kHeight);
    stream.Read(file.get(), size);
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(pixels.get() + y * dstStride, file.get() + offset + y * srcStride,
                  std::size_t(std::min<std::int64_t>(srcStride, std::int64_t(kWidth) * 3)));
    benchmark::DoNotOptimize(pixels.get());
  }
  ReportHeap(state, startPeak, false);
}

BENCHMARK(Ours<Kind::Bmp>)->Name("Bmp24_6000x4000/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Floor<Kind::Bmp>)->Name("Bmp24_6000x4000/floor")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Ours<Kind::Ppm>)->Name("PpmP6_6000x4000/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Floor<Kind::Ppm>)->Name("PpmP6_6000x4000/floor")->Unit(benchmark::kMillisecond)->UseRealTime();
// 16-bit samples: the target is within 1.5 times the floor.
BENCHMARK(Ours<Kind::Ppm16>)->Name("PpmP6_16bit_6000x4000/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Floor<Kind::Ppm16>)->Name("PpmP6_16bit_6000x4000/floor")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Ours<Kind::Pgm16>)->Name("PgmP5_16bit_6000x4000/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Floor<Kind::Pgm16>)->Name("PgmP5_16bit_6000x4000/floor")->Unit(benchmark::kMillisecond)->UseRealTime();
// Run-length 8-bit: the target is within 3 times the floor, memory the buffer and a few MiB.
BENCHMARK(Ours<Kind::Rle8>)->Name("BmpRle8_6000x4000/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RleFloor)->Name("BmpRle8_6000x4000/floor")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
