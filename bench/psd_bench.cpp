// A 6000 × 4000 RGB PSD whose merged image is PackBits-coded, loaded through
// TImageIO::LoadFile, beside the floor measured in the same run: the file
// read into memory plus one memcpy of the decoded pixel bytes.
//
// Two pairs, as for the other run-length readers. A load into a new front
// takes fresh memory for the pixels; its floor takes fresh memory the same
// way for the file and the pixels. A load into the front already holding a
// picture of that size reuses the pixel buffer; its floor keeps both buffers
// across iterations.
#include <benchmark/benchmark.h>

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

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// A photo-like picture: a smooth sky over textured ground. The sky's slow
// gradient gives long runs, the ground's noise gives literal stretches broken
// by short runs where neighbouring pixels happen to agree.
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

void Put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v & 0xFF));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xFFFF);
}

// PackBits as Photoshop writes it: runs of 3 or more as repeat codes, the
// rest as literals of up to 128 bytes.
void PackRow(const std::vector<std::uint8_t>& row, std::vector<std::uint8_t>& out) {
  std::size_t i = 0;
  while (i < row.size()) {
    std::size_t run = 1;
    while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 3) {
      out.push_back(std::uint8_t(1 - int(run)));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    const std::size_t start = i;
    while (i < row.size() && i - start < 128 && !(i + 2 < row.size() && row[i] == row[i + 1] && row[i] == row[i + 2])) ++i;
    out.push_back(std::uint8_t(i - start - 1));
    out.insert(out.end(), row.begin() + std::ptrdiff_t(start), row.begin() + std::ptrdiff_t(i));
  }
}

std::vector<std::uint8_t> MakePsd() {
  std::vector<std::uint8_t> out = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
  Put16(out, 3);  // channels
  Put32(out, kHeight);
  Put32(out, kWidth);
  Put16(out, 8);  // depth
  Put16(out, 3);  // RGB
  Put32(out, 0);  // colour mode data
  Put32(out, 0);  // resources
  Put32(out, 0);  // layers
  Put16(out, 1);  // PackBits
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> counts;
  std::vector<std::uint8_t> row(kWidth);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) row[std::size_t(x)] = Channel(x, y, c);
      const std::size_t before = data.size();
      PackRow(row, data);
      Put16(counts, unsigned(data.size() - before));
    }
  out.insert(out.end(), counts.begin(), counts.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The file is written once per process into the temporary directory.
const std::string& FixtureFile(const char*) {
  static std::string path;
  if (path.empty()) {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir && *dir ? dir : "/tmp") + "/tintavo_bench_" + std::to_string(::getpid()) + ".psd";
    const auto bytes = MakePsd();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::atexit([] { std::remove(path.c_str()); });
  }
  return path;
}

void LoadThroughFront(benchmark::State& state, const char* extension) {
  const std::string& path = FixtureFile(extension);
  for (auto _ : state) {
    tintavo::io::TImageIO io;
    io.LoadFile(path);
    auto& buffer = *io.Buffer();
    const int x = kWidth - 7, y = kHeight - 3;
    if (io.Aborting() || buffer.Width() != kWidth || buffer.Height() != kHeight ||
        buffer.GetPixelColor(x, y) != tintavo::image::MakeColor(Channel(x, y, 0), Channel(x, y, 1), Channel(x, y, 2)))
      state.SkipWithError("load failed or decoded wrong");
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(kWidth) * kHeight * 3);
}

const std::size_t kPixelBytes = std::size_t(kWidth) * kHeight * 3;

void Floor(benchmark::State& state, const char* extension) {
  tintavo::bench::ReadAndCopyFloor(state, FixtureFile(extension), kPixelBytes);
}

void ReloadIntoTheSameFront(benchmark::State& state, const char* extension) {
  tintavo::bench::ReloadIntoTheSameFront(state, FixtureFile(extension), kPixelBytes);
}

void FloorFreshBlocks(benchmark::State& state, const char* extension) {
  tintavo::bench::ReadAndCopyFreshFloor(state, FixtureFile(extension), kPixelBytes);
}

BENCHMARK_CAPTURE(LoadThroughFront, psd_rgb_packbits_6000x4000, "psd")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FloorFreshBlocks, psd_rgb_packbits_6000x4000, "psd")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReloadIntoTheSameFront, psd_rgb_packbits_6000x4000, "psd")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Floor, psd_rgb_packbits_6000x4000, "psd")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
