// Whole-process cost of a small file: `tintavo-cli info` on a 1.5-megapixel
// JPEG beside `djpeg` (libjpeg-turbo-progs) decoding the same file, and on a
// 1 × 1 JPEG, where both are almost all start-up. Each run of ours is paired
// with a run of djpeg right after it (the machine is shared); the fastest of
// each series is compared, wall time and the child's CPU time.
// Targets: 1.5 megapixels within 1.2 × djpeg; start-up (1 × 1) within 1 ms
// of djpeg. A third program, the least a C++ program does to decode a JPEG
// (bench/programs/cxx_jpeg_floor.cpp), runs in the same rounds: its
// distance from djpeg is what the C++ runtime alone adds to a start-up.
// With TINTAVO_CLI_PREVIOUS naming another build's tintavo-cli, that program
// runs in the same rounds too, so that a change is measured beside the build
// before it.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/jpeg_file.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDjpeg = "/usr/bin/djpeg";

void WriteJpeg(const std::string& path, int width, int height) {
  tintavo::bench::WriteJpeg(path, width, height, 3, JCS_RGB, false, tintavo::bench::TPhotoRows(width, height));
}

struct BenchFiles {
  std::string Small;
  std::string Tiny;
  BenchFiles() {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string stem = "tintavo_cli_start_" + std::to_string(::getpid());
    Small = (dir / (stem + "_1500x1000.jpg")).string();
    Tiny = (dir / (stem + "_1x1.jpg")).string();
    WriteJpeg(Small, 1500, 1000);
    WriteJpeg(Tiny, 1, 1);
  }
  ~BenchFiles() {
    std::error_code ec;
    std::filesystem::remove(Small, ec);
    std::filesystem::remove(Tiny, ec);
  }
};

const BenchFiles& Files() {
  static const BenchFiles files;
  return files;
}

struct RunTimes {
  double Wall = 0;
  double Cpu = 0;
};

// Runs `argv` with standard output to /dev/null; wall time from spawn to
// reaping, CPU time of the child (user + system).
RunTimes Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return {wall, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

struct Series {
  std::vector<double> Wall;
  std::vector<double> Cpu;
  void Add(const RunTimes& t) {
    Wall.push_back(t.Wall);
    Cpu.push_back(t.Cpu);
  }
  double MinWall() const { return *std::min_element(Wall.begin(), Wall.end()); }
  double MinCpu() const { return *std::min_element(Cpu.begin(), Cpu.end()); }
};

// Ours, djpeg's and the minimal C++ decoder's fastest runs for one file,
// in seconds.
struct Pair {
  Series Ours;
  Series Djpeg;
  Series CxxFloor;
  Series Previous;
};

// Another build's tintavo-cli to compare with, or null.
const char* PreviousCli() {
  const char* previous = std::getenv("TINTAVO_CLI_PREVIOUS");
  return previous != nullptr && previous[0] != '\0' ? previous : nullptr;
}

void ReportPrevious(const char* what, const Pair& p) {
  if (p.Previous.Wall.empty()) return;
  std::printf("%s: previous build's tintavo-cli info %.2f ms wall / %.2f ms CPU -> this build wall %+.2f ms, "
              "CPU %+.2f ms\n",
              what, p.Previous.MinWall() * 1e3, p.Previous.MinCpu() * 1e3,
              (p.Ours.MinWall() - p.Previous.MinWall()) * 1e3, (p.Ours.MinCpu() - p.Previous.MinCpu()) * 1e3);
}

Pair Measure(benchmark::State& state, const std::string& file) {
  Pair pair;
  for (auto _ : state) {
    const RunTimes ours = Run({TINTAVO_CLI, "info", file});
    pair.Ours.Add(ours);
    state.SetIterationTime(ours.Wall);
    pair.Djpeg.Add(Run({kDjpeg, file}));
    pair.CxxFloor.Add(Run({TINTAVO_CXX_FLOOR, file}));
    if (const char* previous = PreviousCli()) pair.Previous.Add(Run({previous, "info", file}));
  }
  state.counters["ours_ms"] = pair.Ours.MinWall() * 1e3;
  state.counters["djpeg_ms"] = pair.Djpeg.MinWall() * 1e3;
  state.counters["ours_cpu_ms"] = pair.Ours.MinCpu() * 1e3;
  state.counters["djpeg_cpu_ms"] = pair.Djpeg.MinCpu() * 1e3;
  state.counters["cxx_floor_ms"] = pair.CxxFloor.MinWall() * 1e3;
  return pair;
}

void BM_SmallJpeg(benchmark::State& state) {
  const Pair p = Measure(state, Files().Small);
  std::printf(
      "1.5 MP: tintavo-cli info %.2f ms wall / %.2f ms CPU, djpeg %.2f / %.2f -> wall %.3f, CPU %.3f "
      "(target <= 1.20)\n",
      p.Ours.MinWall() * 1e3, p.Ours.MinCpu() * 1e3, p.Djpeg.MinWall() * 1e3, p.Djpeg.MinCpu() * 1e3,
      p.Ours.MinWall() / p.Djpeg.MinWall(), p.Ours.MinCpu() / p.Djpeg.MinCpu());
  ReportPrevious("1.5 MP", p);
}

void BM_StartUp(benchmark::State& state) {
  const Pair p = Measure(state, Files().Tiny);
  std::printf(
      "1 x 1 (start-up): tintavo-cli info %.2f ms wall / %.2f ms CPU, djpeg %.2f / %.2f -> wall +%.2f ms, "
      "CPU +%.2f ms (target <= +1 ms)\n",
      p.Ours.MinWall() * 1e3, p.Ours.MinCpu() * 1e3, p.Djpeg.MinWall() * 1e3, p.Djpeg.MinCpu() * 1e3,
      (p.Ours.MinWall() - p.Djpeg.MinWall()) * 1e3, (p.Ours.MinCpu() - p.Djpeg.MinCpu()) * 1e3);
  std::printf(
      "1 x 1 (start-up): minimal C++ libjpeg decoder %.2f ms wall / %.2f ms CPU -> over djpeg wall +%.2f ms, "
      "CPU +%.2f ms (the C++ runtime's share)\n",
      p.CxxFloor.MinWall() * 1e3, p.CxxFloor.MinCpu() * 1e3, (p.CxxFloor.MinWall() - p.Djpeg.MinWall()) * 1e3,
      (p.CxxFloor.MinCpu() - p.Djpeg.MinCpu()) * 1e3);
  ReportPrevious("1 x 1 (start-up)", p);
}

}  // namespace

BENCHMARK(BM_SmallJpeg)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(BM_StartUp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (::access(kDjpeg, X_OK) != 0) {
    std::fprintf(stderr, "djpeg not found (package libjpeg-turbo-progs)\n");
    return 1;
  }
  Files();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
