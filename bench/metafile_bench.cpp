// A placeable Windows metafile of 3000 drawing records (rectangles,
// ellipses, polylines, polygons, pens and brushes) on a 2000 × 2000 picture,
// loaded through TImageIO::LoadFile (both renderings: picture and alpha),
// beside libwmf's whole-process rendering of the same file to PNG
// (`wmf2gd`, Debian libwmf-bin; ImageMagick hands WMF to the same library)
// measured in the same run. Wall time: the peer runs as its own process.
// The same load into a device-bitmap buffer, as the window and the
// command-line tool load.
//
// Memory: tests/fixtures/metafile/big_frame.emf, 376 bytes declaring an
// 8000 × 5656 picture (136 MB as 24-bit RGB), loaded into a device-bitmap
// buffer and into an ordinary one; each reports the load's peak of resident
// memory over the process's memory before it, divided by the picture's
// 24-bit size (target <= 1.5, the buffer and its alpha plane alone take
// 1.33), and `tintavo-cli info` on the file reports its whole process's
// peak (what `/usr/bin/time -v` shows) divided by the same size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "io/image_io.h"
#include "bench/process_memory.h"

extern char** environ;

namespace {

constexpr int kSide = 2000;
constexpr int kShapes = 600;  // five records each

void Put16(std::vector<std::uint8_t>& out, int v) {
  out.push_back(std::uint8_t(v & 0xFF));
  out.push_back(std::uint8_t((v >> 8) & 0xFF));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, int(v & 0xFFFF));
  Put16(out, int(v >> 16));
}

void Record(std::vector<std::uint8_t>& out, int function, std::initializer_list<int> words) {
  Put32(out, std::uint32_t(3 + words.size()));
  Put16(out, function);
  for (int w : words) Put16(out, w);
}

std::uint32_t Hash(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7FEB352Du;
  v ^= v >> 15;
  v *= 0x846CA68Bu;
  return v ^ (v >> 16);
}

std::vector<std::uint8_t> MakeWmf() {
  std::vector<std::uint8_t> records;
  int longest = 3;
  auto track = [&](std::size_t before) {
    longest = std::max(longest, int(records.size() - before) / 2);
  };
  for (int i = 0; i < kShapes; ++i) {
    const std::uint32_t h = Hash(std::uint32_t(i));
    const int x = int(h % (kSide - 200)), y = int((h >> 11) % (kSide - 200));
    const int w = 20 + int((h >> 5) % 180), hgt = 20 + int((h >> 13) % 180);
    const std::uint32_t color = Hash(h) & 0xFFFFFF;
    std::size_t before = records.size();
    // Brush and pen into slots 0 and 1, then delete them after the shape.
    Record(records, 0x02FC, {0, int(color & 0xFFFF), int(color >> 16), 0});
    Record(records, 0x02FA, {0, int(h % 5), 0, int(~color & 0xFFFF), int((~color >> 16) & 0xFF)});
    Record(records, 0x012D, {0});
    Record(records, 0x012D, {1});
    switch (i % 4) {
      case 0: Record(records, 0x041B, {y + hgt, x + w, y, x}); break;
      case 1: Record(records, 0x0418, {y + hgt, x + w, y, x}); break;
      case 2: Record(records, 0x0324, {4, x, y, x + w, y + hgt / 3, x + w / 2, y + hgt, x, y + hgt / 2}); break;
      default: Record(records, 0x0325, {4, x, y, x + w, y + hgt, x + w / 3, y, x + w, y + hgt / 2}); break;
    }
    Record(records, 0x01F0, {0});
    Record(records, 0x01F0, {1});
    track(before);
  }
  std::vector<std::uint8_t> out;
  Put32(out, 0x9AC6CDD7);
  Put16(out, 0);
  for (int v : {0, 0, kSide, kSide, 96}) Put16(out, v);
  Put32(out, 0);
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum ^= std::uint16_t(out[i] | (out[i + 1] << 8));
  Put16(out, sum);
  for (int v : {1, 9, 0x300}) Put16(out, v);
  Put32(out, std::uint32_t(9 + records.size() / 2 + 3));
  Put16(out, 2);
  Put32(out, std::uint32_t(longest));
  Put16(out, 0);
  out.insert(out.end(), records.begin(), records.end());
  Put32(out, 3);
  Put16(out, 0);
  return out;
}

const std::string& FilePath() {
  static const std::string path = [] {
    const std::string p = "/tmp/tintavo_metafile_bench_" + std::to_string(getpid()) + ".wmf";
    const auto bytes = MakeWmf();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }();
  return path;
}

void BM_LoadFile(benchmark::State& state) {
  for (auto _ : state) {
    tintavo::io::TImageIO io;
    io.LoadFile(FilePath());
    if (io.Aborting() || io.Buffer()->Width() != kSide) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(io.Buffer()->Scanline(0));
  }
}

void BM_Wmf2gd(benchmark::State& state) {
  const std::string out = FilePath() + ".png";
  const std::string command = "wmf2gd -t png --maxwidth=2000 --maxheight=2000 --maxsize -o " + out + " " +
                              FilePath() + " >/dev/null 2>&1";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("wmf2gd failed (libwmf-bin installed?)");
  std::remove(out.c_str());
}

void BM_LoadFileIntoDeviceBitmap(benchmark::State& state) {
  for (auto _ : state) {
    tintavo::io::TImageIO io;
    io.Buffer()->SetLocation(tintavo::image::ieTBitmap);
    io.LoadFile(FilePath());
    if (io.Aborting() || io.Buffer()->Width() != kSide) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(io.Buffer()->Scanline(0));
  }
}

const std::string kBigFrame = std::string(TINTAVO_SOURCE_DIR) + "/tests/fixtures/metafile/big_frame.emf";
constexpr int kBigWidth = 8000, kBigHeight = 5656;
constexpr double kBigPictureBytes = double(kBigWidth) * kBigHeight * 3;

using tintavo::bench::StatusKiB;

// One load per run: the peak of resident memory is reset before it (Linux's
// clear_refs) and read after it, whatever way the load took the memory.
void PeakOfLoad(benchmark::State& state, tintavo::image::TIELocation location) {
  double ratio = 0;
  for (auto _ : state) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t startKiB = StatusKiB("VmRSS:");
    {
      tintavo::io::TImageIO io;
      io.Buffer()->SetLocation(location);
      io.LoadFile(kBigFrame);
      if (io.Aborting() || io.Buffer()->Width() != kBigWidth || io.Buffer()->Height() != kBigHeight) {
        state.SkipWithError("big_frame.emf did not load");
        return;
      }
      ratio = double(StatusKiB("VmHWM:") - startKiB) * 1024.0 / kBigPictureBytes;
    }
  }
  state.counters["peak_over_picture"] = ratio;
  std::printf("peak %s load / picture: %.3f (target <= 1.5)\n",
              location == tintavo::image::ieTBitmap ? "device-bitmap" : "memory-buffer", ratio);
}

void BM_PeakDeviceBitmap(benchmark::State& state) { PeakOfLoad(state, tintavo::image::ieTBitmap); }
void BM_PeakMemoryBuffer(benchmark::State& state) { PeakOfLoad(state, tintavo::image::ieInMemory); }

#ifdef TINTAVO_CLI
// The whole command-line process, as `/usr/bin/time -v` measures it.
void BM_PeakCliInfo(benchmark::State& state) {
  double ratio = 0;
  for (auto _ : state) {
    std::vector<char*> argv = {const_cast<char*>(TINTAVO_CLI), const_cast<char*>("info"),
                               const_cast<char*>(kBigFrame.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (!spawned || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("tintavo-cli info failed");
      return;
    }
    ratio = double(usage.ru_maxrss) * 1024.0 / kBigPictureBytes;
  }
  state.counters["peak_over_picture"] = ratio;
  std::printf("peak tintavo-cli info process / picture: %.3f (target <= 1.5)\n", ratio);
}
BENCHMARK(BM_PeakCliInfo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
#endif

double Fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_LoadFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_LoadFileIntoDeviceBitmap)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_PeakDeviceBitmap)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakMemoryBuffer)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Wmf2gd)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", Fastest);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FilePath();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(FilePath().c_str());
  return 0;
}
