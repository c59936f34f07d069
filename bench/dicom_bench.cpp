// DICOM loading speed, as CPU time of the whole work (the process's own,
// worker threads included, or a child process's): the machine is shared, and
// wall time there measures the neighbours.
// Native: one frame of a 512 × 512 × 200-frame signed 16-bit CT series in one
// multi-frame file, the first and the last frame, beside the floor of reading
// that frame's bytes and copying them into a buffer kept across runs. Target:
// within 1.5 × the floor.
// Lossless JPEG: a 2048 × 2048 16-bit picture (dcmcjpeg, predictor 1)
// through LoadFile beside dcmtk's dcmdjpeg decoding the same file; and, both
// as whole processes, tintavo-cli info beside dcmdjpeg. Target: no slower
// than dcmtk.
// 12-bit JPEG: the same picture's 12 bits stored, coded by dcmcjpeg as
// extended sequential (lossy, 12-bit DCT), through LoadFile and as a whole
// process beside dcmdjpeg. Target: no slower than dcmtk.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "io/image_io.h"

namespace {

constexpr int kCtSide = 512;
constexpr int kCtFrames = 200;
constexpr int kBigSide = 2048;

std::filesystem::path Dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("tintavo_dicom_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void Put16(std::string& out, std::uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, std::uint16_t(v & 0xFFFF));
  Put16(out, std::uint16_t(v >> 16));
}
void Element(std::string& out, std::uint16_t g, std::uint16_t e, const char* vr, const std::string& value) {
  Put16(out, g);
  Put16(out, e);
  out.append(vr, 2);
  Put16(out, std::uint16_t(value.size()));
  out += value;
}
std::string U16(std::uint16_t v) {
  std::string s;
  Put16(s, v);
  return s;
}

// An explicit VR little-endian file with a meta group, the picture's
// description and native pixel data of `frames` frames.
std::string Header(int side, int frames, bool signedCt, int bitsStored = 16) {
  std::string out(128, '\0');
  out += "DICM";
  Element(out, 0x0002, 0x0010, "UI", std::string("1.2.840.10008.1.2.1") + '\0');
  Element(out, 0x0008, 0x0016, "UI", std::string("1.2.840.10008.5.1.4.1.1.7") + '\0');
  Element(out, 0x0008, 0x0018, "UI", std::string("1.2.3.4.5.6.7.8") + '\0');
  Element(out, 0x0008, 0x0060, "CS", "CT");
  Element(out, 0x0028, 0x0002, "US", U16(1));
  Element(out, 0x0028, 0x0004, "CS", "MONOCHROME2 ");
  Element(out, 0x0028, 0x0008, "IS", frames >= 100 ? std::to_string(frames) + " " : std::to_string(frames) + "  ");
  Element(out, 0x0028, 0x0010, "US", U16(std::uint16_t(side)));
  Element(out, 0x0028, 0x0011, "US", U16(std::uint16_t(side)));
  Element(out, 0x0028, 0x0100, "US", U16(16));
  Element(out, 0x0028, 0x0101, "US", U16(std::uint16_t(bitsStored)));
  Element(out, 0x0028, 0x0102, "US", U16(std::uint16_t(bitsStored - 1)));
  Element(out, 0x0028, 0x0103, "US", U16(signedCt ? 1 : 0));
  if (signedCt) {
    Element(out, 0x0028, 0x1050, "DS", "40");
    Element(out, 0x0028, 0x1051, "DS", "400 ");
    Element(out, 0x0028, 0x1052, "DS", "-1024 ");
    Element(out, 0x0028, 0x1053, "DS", "1 ");
  }
  const std::uint64_t bytes = std::uint64_t(side) * side * 2 * frames;
  Put16(out, 0x7FE0);
  Put16(out, 0x0010);
  out += "OW";
  Put16(out, 0);
  Put32(out, std::uint32_t(bytes));
  return out;
}

// A CT-like slice: a disc of soft tissue with bone ring and noise in air.
void Slice(std::vector<std::uint16_t>& px, int side, int frame, std::uint32_t& noise) {
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int n = int(noise >> 27) - 16;
      const double dx = x - side / 2.0, dy = y - side / 2.0;
      const double r = std::sqrt(dx * dx + dy * dy) / (side / 2.0);
      int hu = r > 0.9 ? -1000 : (r > 0.8 ? 800 : 40 + (x * 3 + y * 2 + frame) % 60);
      px[std::size_t(y) * side + x] = std::uint16_t(std::int16_t(hu + 1024 + n));
    }
}

std::string WriteNative(const std::string& name, int side, int frames, bool signedCt, int bitsStored = 16) {
  const std::string path = (Dir() / name).string();
  std::ofstream out(path, std::ios::binary);
  const std::string header = Header(side, frames, signedCt, bitsStored);
  out.write(header.data(), std::streamsize(header.size()));
  std::vector<std::uint16_t> px(std::size_t(side) * side);
  std::uint32_t noise = 12345;
  for (int f = 0; f < frames; ++f) {
    Slice(px, side, f, noise);
    // The slice's values stay below 4096: 12 bits hold them.
    if (bitsStored < 16)
      for (std::uint16_t& v : px) v &= std::uint16_t((1u << bitsStored) - 1);
    out.write(reinterpret_cast<const char*>(px.data()), std::streamsize(px.size() * 2));
  }
  return path;
}

struct Files {
  std::string Series;
  std::int64_t SeriesPixelStart = 0;
  std::string Lossless;
  std::string Jpeg12;
  std::string Cli;
};

const Files& TheFiles() {
  static const Files files = [] {
    Files f;
    f.Series = WriteNative("series.dcm", kCtSide, kCtFrames, true);
    f.SeriesPixelStart = std::int64_t(Header(kCtSide, kCtFrames, true).size());
    const std::string big = WriteNative("big_native.dcm", kBigSide, 1, false);
    f.Lossless = (Dir() / "big_lossless.dcm").string();
    const std::string cmd = "dcmcjpeg +el +sv 1 '" + big + "' '" + f.Lossless + "'";
    const std::string big12 = WriteNative("big_native12.dcm", kBigSide, 1, false, 12);
    f.Jpeg12 = (Dir() / "big_jpeg12.dcm").string();
    const std::string cmd12 = "dcmcjpeg +ee '" + big12 + "' '" + f.Jpeg12 + "'";
    if (std::system(cmd.c_str()) != 0 || std::system(cmd12.c_str()) != 0) {
      std::fprintf(stderr, "dcmcjpeg (Debian dcmtk) is needed to make the JPEG files\n");
      std::exit(1);
    }
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    f.Cli = (std::filesystem::path(std::string(self, n > 0 ? std::size_t(n) : 0)).parent_path().parent_path() /
             "tools" / "tintavo-cli")
                .string();
    return f;
  }();
  return files;
}

// CPU seconds used so far by this process (all threads) or by its finished
// children.
double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void BM_LoadFile(benchmark::State& state, int which) {
  const Files& f = TheFiles();
  const std::string& path = which == 2 ? f.Lossless : which == 3 ? f.Jpeg12 : f.Series;
  const int index = which == 1 ? kCtFrames - 1 : 0;
  const int side = which >= 2 ? kBigSide : kCtSide;
  tintavo::io::TImageIO imageIO;
  imageIO.Params().ImageIndex = index;
  imageIO.LoadFile(path);
  for (auto _ : state) {
    const double start = CpuSeconds(RUSAGE_SELF);
    imageIO.Params().ImageIndex = index;
    imageIO.LoadFile(path);
    if (imageIO.Aborting() || imageIO.Buffer()->Width() != side) state.SkipWithError("load failed");
    state.SetIterationTime(CpuSeconds(RUSAGE_SELF) - start);
  }
}

// The floor of a native frame: its bytes read from the file and copied into
// a buffer kept across runs.
void BM_ReadCopyFrame(benchmark::State& state, int which) {
  const Files& f = TheFiles();
  const std::size_t frameBytes = std::size_t(kCtSide) * kCtSide * 2;
  const std::int64_t at = f.SeriesPixelStart + std::int64_t(which == 1 ? kCtFrames - 1 : 0) * std::int64_t(frameBytes);
  std::vector<char> file(frameBytes);
  std::vector<std::uint8_t> pixels(frameBytes);
  for (auto _ : state) {
    const double start = CpuSeconds(RUSAGE_SELF);
    std::ifstream in(f.Series, std::ios::binary);
    in.seekg(at);
    in.read(file.data(), std::streamsize(frameBytes));
    std::memcpy(pixels.data(), file.data(), frameBytes);
    benchmark::DoNotOptimize(pixels[frameBytes - 1]);
    state.SetIterationTime(CpuSeconds(RUSAGE_SELF) - start);
  }
}

// A second floor for the same frame: its bytes read and every sample mapped
// through a 16-bit table into a kept buffer, the least any rescale, window
// and stretch pass can cost (one lookup per sample, no arithmetic).
void BM_ReadLookupFrame(benchmark::State& state, int which) {
  const Files& f = TheFiles();
  const std::size_t samples = std::size_t(kCtSide) * kCtSide;
  const std::int64_t at =
      f.SeriesPixelStart + std::int64_t(which == 1 ? kCtFrames - 1 : 0) * std::int64_t(samples * 2);
  std::vector<std::uint16_t> file(samples), pixels(samples), table(65536);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = std::uint16_t(65535 - i);
  for (auto _ : state) {
    const double start = CpuSeconds(RUSAGE_SELF);
    std::ifstream in(f.Series, std::ios::binary);
    in.seekg(at);
    in.read(reinterpret_cast<char*>(file.data()), std::streamsize(samples * 2));
    for (std::size_t i = 0; i < samples; ++i) pixels[i] = table[file[i]];
    benchmark::DoNotOptimize(pixels[samples - 1]);
    state.SetIterationTime(CpuSeconds(RUSAGE_SELF) - start);
  }
}

void RunProcess(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    const double start = CpuSeconds(RUSAGE_CHILDREN);
    if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
    state.SetIterationTime(CpuSeconds(RUSAGE_CHILDREN) - start);
  }
}

// `which`: 2 the lossless file, 3 the 12-bit JPEG one.
const std::string& CodedFile(int which) { return which == 3 ? TheFiles().Jpeg12 : TheFiles().Lossless; }

void BM_Dcmdjpeg(benchmark::State& state, int which) {
  RunProcess(state, "dcmdjpeg '" + CodedFile(which) + "' '" + (Dir() / "out.dcm").string() + "'");
}

void BM_LoadFileProcess(benchmark::State& state, int which) {
  RunProcess(state, "'" + TheFiles().Cli + "' info '" + CodedFile(which) + "' > /dev/null");
}

// Other work only ever adds time: the fastest of several runs is the
// figure compared (the "wall" column of the ratio lines holds these CPU
// times; getrusage counts in steps of a few microseconds, so the native
// frame's figures are coarse).
double Fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

#define DICOM_BENCH(fn, name, ...)                                                                 \
  BENCHMARK_CAPTURE(fn, name, __VA_ARGS__)                                                         \
      ->Unit(benchmark::kMillisecond)                                                              \
      ->UseManualTime()                                                                              \
      ->MinTime(0.3)                                                                               \
      ->Repetitions(5)                                                                             \
      ->ComputeStatistics("min", Fastest)

DICOM_BENCH(BM_ReadCopyFrame, native_first, 0);
DICOM_BENCH(BM_LoadFile, native_first, 0);
DICOM_BENCH(BM_ReadCopyFrame, native_last, 1);
DICOM_BENCH(BM_LoadFile, native_last, 1);
DICOM_BENCH(BM_ReadLookupFrame, lookupfloor_first, 0);
DICOM_BENCH(BM_LoadFile, lookupfloor_first, 0);
// dcmdjpeg is one process either way: its figure stands beside both the
// in-process load and the whole-process one.
#define PROCESS_BENCH(fn, name, which)                                                             \
  BENCHMARK_CAPTURE(fn, name, which)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5) \
      ->ComputeStatistics("min", Fastest)
PROCESS_BENCH(BM_Dcmdjpeg, lossless, 2);
DICOM_BENCH(BM_LoadFile, lossless, 2);
PROCESS_BENCH(BM_Dcmdjpeg, lossless_process, 2);
PROCESS_BENCH(BM_LoadFileProcess, lossless_process, 2);
PROCESS_BENCH(BM_Dcmdjpeg, jpeg12, 3);
DICOM_BENCH(BM_LoadFile, jpeg12, 3);
PROCESS_BENCH(BM_Dcmdjpeg, jpeg12_process, 3);
PROCESS_BENCH(BM_LoadFileProcess, jpeg12_process, 3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TheFiles();
  std::printf(
      "native floor (BM_ReadCopyFrame): open the file, seek to the frame, read its 512 KiB from the page cache into a\n"
      "buffer kept across runs and memcpy them into a second kept buffer. It has none of a load's work: no name or\n"
      "content detection, no data-set parse, no picture buffer of its own, no rescale/window/stretch pass over the\n"
      "262,144 samples (a table lookup each), no progress events.\n");
  {
    tintavo::bench::RatioReporter reporter({"native_first", "native_last"}, "read+memcpy of the frame", 1.5);
    benchmark::RunSpecifiedBenchmarks(&reporter, "native");
  }
  {
    tintavo::bench::RatioReporter reporter({"lookupfloor_first"}, "read+table lookup per sample", 1.5);
    benchmark::RunSpecifiedBenchmarks(&reporter, "lookupfloor");
  }
  {
    tintavo::bench::RatioReporter reporter({"lossless", "lossless_process"}, "dcmdjpeg", 1.0);
    benchmark::RunSpecifiedBenchmarks(&reporter, "lossless");
  }
  {
    tintavo::bench::RatioReporter reporter({"jpeg12", "jpeg12_process"}, "dcmdjpeg", 1.0);
    benchmark::RunSpecifiedBenchmarks(&reporter, "jpeg12");
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(Dir());
  return 0;
}
