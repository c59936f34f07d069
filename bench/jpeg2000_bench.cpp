// A 6000 × 4000 photo-sized JP2, lossless and lossy, through the loading
// front's LoadFile, beside a bare OpenJPEG decode of the same file as
// opj_decompress does it (OpenJPEG's file stream, default parameters, a
// worker thread per core). Both use OpenJPEG's threads, so the figures are
// wall-clock times of the two decodes run alternately, and beside them the
// CPU time of all threads (x_bare_cpu), which others' work on a shared
// machine disturbs less.
#include <benchmark/benchmark.h>
#include <openjpeg.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "image/settings.h"
#include "io/image_io.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// Smooth gradients with a little noise, as a binary PPM for opj_compress.
std::string WriteSource() {
  const std::string path = (std::filesystem::temp_directory_path() / "tintavo_j2k_bench.ppm").string();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return {};
  std::fprintf(file, "P6\n%d %d\n255\n", kWidth, kHeight);
  std::vector<unsigned char> row(static_cast<std::size_t>(kWidth) * 3);
  unsigned seed = 1;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int noise = static_cast<int>((seed >> 16) & 15);
      unsigned char* p = &row[static_cast<std::size_t>(x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / kWidth + noise);
      p[1] = static_cast<unsigned char>(y * 255 / kHeight + noise);
      p[2] = static_cast<unsigned char>(((x + y) >> 4) + noise);
    }
    std::fwrite(row.data(), 1, row.size(), file);
  }
  std::fclose(file);
  return path;
}

// The two files, made once per run with OpenJPEG's encoder tool and removed
// at exit.
struct BenchFiles {
  std::string Lossless;
  std::string Lossy;
  BenchFiles() {
    const std::string source = WriteSource();
    if (source.empty()) return;
    const auto dir = std::filesystem::temp_directory_path();
    const std::string lossless = (dir / "tintavo_j2k_bench_lossless.jp2").string();
    const std::string lossy = (dir / "tintavo_j2k_bench_lossy.jp2").string();
    if (std::system(("opj_compress -i " + source + " -o " + lossless + " >/dev/null 2>&1").c_str()) == 0)
      Lossless = lossless;
    if (std::system(("opj_compress -i " + source + " -o " + lossy + " -r 20 >/dev/null 2>&1").c_str()) == 0)
      Lossy = lossy;
    std::filesystem::remove(source);
  }
  ~BenchFiles() {
    std::error_code ignored;
    std::filesystem::remove(Lossless, ignored);
    std::filesystem::remove(Lossy, ignored);
  }
};

const BenchFiles& Files() {
  static const BenchFiles files;
  return files;
}

const std::string& FileFor(const benchmark::State& state) {
  return state.range(0) != 0 ? Files().Lossy : Files().Lossless;
}

void Quiet(const char*, void*) {}

// What opj_decompress does up to the decoded image, without writing it out.
bool BareDecode(const std::string& path) {
  opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_JP2);
  opj_image_t* image = nullptr;
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_set_error_handler(codec, Quiet, nullptr);
  opj_set_warning_handler(codec, Quiet, nullptr);
  opj_set_info_handler(codec, Quiet, nullptr);
  const bool ok = stream != nullptr && codec != nullptr && opj_setup_decoder(codec, &parameters) &&
                  opj_codec_set_threads(codec, opj_get_num_cpus()) && opj_read_header(stream, codec, &image) &&
                  opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
  opj_image_destroy(image);
  opj_destroy_codec(codec);
  opj_stream_destroy(stream);
  return ok;
}

// CPU time of every thread of the process: on a machine others are using,
// the steadier measure of work done.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_J2000OpenJpegBare(benchmark::State& state) {
  const std::string& path = FileFor(state);
  if (path.empty()) {
    state.SkipWithError("could not make the test file (is opj_compress installed?)");
    return;
  }
  for (auto _ : state)
    if (!BareDecode(path)) state.SkipWithError("OpenJPEG failed");
  state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
}

void BM_J2000LoadFile(benchmark::State& state) {
  const std::string& path = FileFor(state);
  if (path.empty()) {
    state.SkipWithError("could not make the test file (is opj_compress installed?)");
    return;
  }
  tintavo::image::GlobalSettings().DefaultTempFileThreshold = INT64_MAX;
  tintavo::io::TImageIO io;
  io.Buffer()->SetLocation(tintavo::image::ieInMemory);
  io.LoadFile(path);
  // The bare decode once more, run alternately with ours inside each
  // iteration (its time paused), so that the ratio compares two decodes made
  // side by side on a machine others may be using.
  double oursSeconds = 0;
  double bareSeconds = 0;
  double oursCpu = 0;
  double bareCpu = 0;
  for (auto _ : state) {
    const double start = Seconds();
    const double startCpu = CpuSeconds();
    io.LoadFile(path);
    const double loaded = Seconds();
    const double loadedCpu = CpuSeconds();
    state.PauseTiming();
    if (io.Aborting()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(io.Buffer()->Scanline(0));
    const double bareStart = Seconds();
    const double bareStartCpu = CpuSeconds();
    if (!BareDecode(path)) state.SkipWithError("OpenJPEG failed");
    bareSeconds += Seconds() - bareStart;
    bareCpu += CpuSeconds() - bareStartCpu;
    oursSeconds += loaded - start;
    oursCpu += loadedCpu - startCpu;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
  if (bareSeconds > 0) {
    state.counters["bare_ms"] = bareSeconds * 1000 / static_cast<double>(state.iterations());
    state.counters["x_bare"] = oursSeconds / bareSeconds;
  }
  if (bareCpu > 0) {
    state.counters["cpu_ms"] = oursCpu * 1000 / static_cast<double>(state.iterations());
    state.counters["bare_cpu_ms"] = bareCpu * 1000 / static_cast<double>(state.iterations());
    state.counters["x_bare_cpu"] = oursCpu / bareCpu;
  }
}

}  // namespace

BENCHMARK(BM_J2000OpenJpegBare)->ArgName("lossy")->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_J2000LoadFile)->ArgName("lossy")->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_J2000OpenJpegBare)->ArgName("lossy")->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_J2000LoadFile)->ArgName("lossy")->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
