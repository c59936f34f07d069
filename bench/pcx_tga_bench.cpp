// A 6000 × 4000 24-bit run-length TGA and an 8 bits × 3 planes run-length
// PCX of the same size, each loaded through TImageIO::LoadFile, beside the
// floor measured in the same run: the file read into memory plus one memcpy
// of the decoded pixel bytes. Each load and fresh floor also reports its
// peak of resident memory beyond the picture's buffer (the floor's is the
// whole file).
//
// Two pairs. A load into a new front must take fresh memory for the pixels;
// its floor takes fresh memory the same way for the file and the pixels. A
// load into the front already holding a picture of that size (the window's
// case, opening one photo after another) reuses the pixel buffer; its floor
// keeps both buffers across iterations.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/read_copy_floor.h"
#include "io/image_io.h"
#include "bench/process_memory.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// A photo-like picture: a smooth sky over textured ground. The sky's slow
// gradient gives long runs, the ground's noise gives literal stretches broken
// by short runs where neighbouring pixels happen to agree, and bright values
// make the PCX coder escape single bytes.
std::uint32_t Noise(int x, int y) {
  std::uint32_t h = std::uint32_t(x) * 0x9E3779B1u ^ std::uint32_t(y) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

std::uint8_t Channel(int x, int y, int c) {
  const int sky = kHeight * 2 / 5;
  if (y < sky) return std::uint8_t(140 + c * 20 + x * 30 / kWidth + y * 20 / sky);
  const int base = 30 + c * 25 + x * 80 / kWidth + (y - sky) * 50 / (kHeight - sky);
  // Coarse grain over half the ground (short runs), fine grain elsewhere.
  if ((x / 500 + y / 400) % 2 == 0) return std::uint8_t((base + int(Noise(x / 3, y) % 4) * 8) & 0xFF);
  return std::uint8_t((base + int((Noise(x, y) >> (c * 8)) % 24)) & 0xFF);
}

void Put16(std::vector<std::uint8_t>& out, int v) {
  out.push_back(std::uint8_t(v & 0xFF));
  out.push_back(std::uint8_t((v >> 8) & 0xFF));
}

std::vector<std::uint8_t> MakeTga() {
  std::vector<std::uint8_t> out = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Put16(out, kWidth);
  Put16(out, kHeight);
  out.push_back(24);
  out.push_back(0x20);  // top row first
  std::vector<std::uint8_t> row(std::size_t(kWidth) * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c) row[std::size_t(x) * 3 + c] = Channel(x, y, c);
    for (int x = 0; x < kWidth;) {
      auto same = [&](int a, int b) { return std::memcmp(&row[std::size_t(a) * 3], &row[std::size_t(b) * 3], 3) == 0; };
      int run = 1;
      while (x + run < kWidth && run < 128 && same(x, x + run)) ++run;
      if (run > 1) {
        out.push_back(std::uint8_t(0x80 | (run - 1)));
        out.insert(out.end(), &row[std::size_t(x) * 3], &row[std::size_t(x) * 3] + 3);
        x += run;
        continue;
      }
      int raw = 1;
      while (x + raw < kWidth && raw < 128 && !(x + raw + 1 < kWidth && same(x + raw, x + raw + 1))) ++raw;
      out.push_back(std::uint8_t(raw - 1));
      out.insert(out.end(), &row[std::size_t(x) * 3], &row[std::size_t(x + raw) * 3]);
      x += raw;
    }
  }
  return out;
}

std::vector<std::uint8_t> MakePcx() {
  std::vector<std::uint8_t> out(128, 0);
  out[0] = 0x0A;
  out[1] = 5;
  out[2] = 1;
  out[3] = 8;
  out[8] = std::uint8_t((kWidth - 1) & 0xFF);
  out[9] = std::uint8_t((kWidth - 1) >> 8);
  out[10] = std::uint8_t((kHeight - 1) & 0xFF);
  out[11] = std::uint8_t((kHeight - 1) >> 8);
  out[12] = out[14] = 72;
  out[65] = 3;
  out[66] = std::uint8_t(kWidth & 0xFF);
  out[67] = std::uint8_t(kWidth >> 8);
  std::vector<std::uint8_t> line(kWidth);
  for (int y = 0; y < kHeight; ++y) {
    for (int plane = 0; plane < 3; ++plane) {
      for (int x = 0; x < kWidth; ++x) line[std::size_t(x)] = Channel(x, y, 2 - plane);
      for (int x = 0; x < kWidth;) {
        int run = 1;
        while (x + run < kWidth && run < 63 && line[std::size_t(x + run)] == line[std::size_t(x)]) ++run;
        if (run > 1 || line[std::size_t(x)] >= 0xC0) out.push_back(std::uint8_t(0xC0 | run));
        out.push_back(line[std::size_t(x)]);
        x += run;
      }
    }
  }
  return out;
}

// Files are written once per process into the temporary directory.
const std::string& FixtureFile(const char* extension) {
  static std::string tga, pcx;
  std::string& path = extension[0] == 't' ? tga : pcx;
  if (path.empty()) {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir && *dir ? dir : "/tmp") + "/tintavo_bench_" + std::to_string(::getpid()) + "." + extension;
    const auto bytes = extension[0] == 't' ? MakeTga() : MakePcx();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::atexit([] {
      if (!tga.empty()) std::remove(tga.c_str());
      if (!pcx.empty()) std::remove(pcx.c_str());
    });
  }
  return path;
}

using tintavo::bench::StatusKiB;

const std::size_t kPixelBytes = std::size_t(kWidth) * kHeight * 3;

// The peak of resident memory is reset before a run's loop (Linux's
// clear_refs) and read after it: what a load takes beyond the picture's
// buffer, whatever way it takes it (heap, mapped blocks, thread stacks).
struct PeakOverBuffer {
  std::int64_t startKiB;
  PeakOverBuffer() {
    // Freed heap the fixture writer left resident would be reused unseen.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    startKiB = StatusKiB("VmRSS:");
  }
  void Report(benchmark::State& state) const {
    const double peak = double(StatusKiB("VmHWM:") - startKiB) * 1024.0;
    state.counters["peak_over_buffer_MiB"] = (peak - double(kPixelBytes)) / 1048576.0;
  }
};

void LoadThroughFront(benchmark::State& state, const char* extension) {
  const std::string& path = FixtureFile(extension);
  const PeakOverBuffer peak;
  for (auto _ : state) {
    tintavo::io::TImageIO io;
    io.LoadFile(path);
    auto& buffer = *io.Buffer();
    const int x = kWidth - 7, y = kHeight - 3;
    if (io.Aborting() || buffer.Width() != kWidth || buffer.Height() != kHeight ||
        buffer.GetPixelColor(x, y) != tintavo::image::MakeColor(Channel(x, y, 2), Channel(x, y, 1), Channel(x, y, 0)))
      state.SkipWithError("load failed or decoded wrong");
  }
  peak.Report(state);
  state.SetBytesProcessed(state.iterations() * std::int64_t(kWidth) * kHeight * 3);
}

void Floor(benchmark::State& state, const char* extension) {
  tintavo::bench::ReadAndCopyFloor(state, FixtureFile(extension), kPixelBytes);
}

void ReloadIntoTheSameFront(benchmark::State& state, const char* extension) {
  tintavo::bench::ReloadIntoTheSameFront(state, FixtureFile(extension), kPixelBytes);
}

void FloorFreshBlocks(benchmark::State& state, const char* extension) {
  const std::string& path = FixtureFile(extension);
  const PeakOverBuffer peak;
  tintavo::bench::ReadAndCopyFreshFloor(state, path, kPixelBytes);
  peak.Report(state);
}

BENCHMARK_CAPTURE(LoadThroughFront, tga_rle_24bit_6000x4000, "tga")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FloorFreshBlocks, tga_rle_24bit_6000x4000, "tga")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReloadIntoTheSameFront, tga_rle_24bit_6000x4000, "tga")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Floor, tga_rle_24bit_6000x4000, "tga")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadThroughFront, pcx_rle_8x3_6000x4000, "pcx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FloorFreshBlocks, pcx_rle_8x3_6000x4000, "pcx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReloadIntoTheSameFront, pcx_rle_8x3_6000x4000, "pcx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Floor, pcx_rle_8x3_6000x4000, "pcx")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
