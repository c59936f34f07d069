// A 6000 × 4000 photo-sized PNG, RGB and RGBA, through the loading front's
// LoadFile, beside a bare libpng decode of the same file to blue-green-red
// rows in one buffer (the floor: libpng's own inflate and unfiltering).
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <ctime>
#include <vector>

#include "image/settings.h"
#include "io/image_io.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

[[noreturn]] void BenchPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void BenchPngWarning(png_structp, png_const_charp) {}

// Smooth gradients with a little noise: compresses about like a photograph.
void FillRow(std::vector<png_byte>& row, int y, int channels, unsigned& seed) {
  for (int x = 0; x < kWidth; ++x) {
    seed = seed * 1103515245u + 12345u;
    const int noise = static_cast<int>((seed >> 16) & 15);
    png_byte* p = &row[static_cast<std::size_t>(x) * channels];
    p[0] = static_cast<png_byte>(x * 255 / kWidth + noise);
    p[1] = static_cast<png_byte>(y * 255 / kHeight + noise);
    p[2] = static_cast<png_byte>(((x + y) >> 4) + noise);
    if (channels == 4) p[3] = static_cast<png_byte>(255 - ((x * y) >> 12) % 64);
  }
}

// The setjmp functions hold no C++ object: libpng's errors jump past nothing.
bool WriteHeaderGuarded(png_structp png, png_infop info, FILE* file, int colorType) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, kWidth, kHeight, 8, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  return true;
}

bool WriteRowGuarded(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, row);
  return true;
}

bool WriteEndGuarded(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, info);
  return true;
}

std::string WriteTestFile(int colorType, int channels, const char* name) {
  const std::string path = (std::filesystem::temp_directory_path() / name).string();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return {};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, BenchPngError, BenchPngWarning);
  png_infop info = png_create_info_struct(png);
  bool ok = png != nullptr && info != nullptr && WriteHeaderGuarded(png, info, file, colorType);
  std::vector<png_byte> row(static_cast<std::size_t>(kWidth) * channels);
  unsigned seed = 1;
  for (int y = 0; ok && y < kHeight; ++y) {
    FillRow(row, y, channels, seed);
    ok = WriteRowGuarded(png, row.data());
  }
  ok = ok && WriteEndGuarded(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  if (!ok) std::filesystem::remove(path);
  return ok ? path : std::string{};
}

// The two files, written once per run and removed at exit.
struct BenchFiles {
  std::string Rgb = WriteTestFile(PNG_COLOR_TYPE_RGB, 3, "tintavo_png_bench_rgb.png");
  std::string Rgba = WriteTestFile(PNG_COLOR_TYPE_RGB_ALPHA, 4, "tintavo_png_bench_rgba.png");
  ~BenchFiles() {
    std::error_code ignored;
    std::filesystem::remove(Rgb, ignored);
    std::filesystem::remove(Rgba, ignored);
  }
};

const BenchFiles& Files() {
  static const BenchFiles files;
  return files;
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The floor: plain libpng from a stdio file into one buffer, bytes in
// blue-green-red(-alpha) order, rows straight into place.
bool BareDecodeGuarded(png_structp png, png_infop info, FILE* file, png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  png_set_bgr(png);
  png_read_update_info(png, info);
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

bool BareDecode(const std::string& path, std::vector<png_bytep>& rows) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, BenchPngError, BenchPngWarning);
  png_infop info = png_create_info_struct(png);
  const bool ok = png != nullptr && info != nullptr && BareDecodeGuarded(png, info, file, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return ok;
}

// Where the bare libpng decode writes: one image of BGR or BGRA rows.
struct DecodeTarget {
  explicit DecodeTarget(bool alpha)
      : pixels(static_cast<std::size_t>(kWidth) * (alpha ? 4 : 3) * kHeight), rows(kHeight) {
    const std::size_t stride = static_cast<std::size_t>(kWidth) * (alpha ? 4 : 3);
    for (int y = 0; y < kHeight; ++y) rows[y] = pixels.data() + stride * y;
  }
  std::vector<png_byte> pixels;
  std::vector<png_bytep> rows;
};

void BM_PngLibpngFloor(benchmark::State& state) {
  const bool alpha = state.range(0) != 0;
  const std::string& path = alpha ? Files().Rgba : Files().Rgb;
  if (path.empty()) {
    state.SkipWithError("could not write the test file");
    return;
  }
  DecodeTarget target(alpha);
  auto& pixels = target.pixels;
  auto& rows = target.rows;
  for (auto _ : state) {
    if (!BareDecode(path, rows)) state.SkipWithError("libpng failed");
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
}

void BM_PngLoadFile(benchmark::State& state) {
  const bool alpha = state.range(0) != 0;
  const std::string& path = alpha ? Files().Rgba : Files().Rgb;
  if (path.empty()) {
    state.SkipWithError("could not write the test file");
    return;
  }
  // The floor once more, run alternately with ours inside each iteration (its
  // time paused), so that the ratio compares two decodes made side by side.
  DecodeTarget target(alpha);
  auto& rows = target.rows;
  double oursSeconds = 0;
  double floorSeconds = 0;
  // Pixels in memory, as the view's device buffer keeps them.
  tintavo::image::GlobalSettings().DefaultTempFileThreshold = INT64_MAX;
  tintavo::io::TImageIO io;
  io.Buffer()->SetLocation(tintavo::image::ieInMemory);
  // The floor decodes into a buffer that exists already; so does the front
  // after its first load of an image of this size.
  io.LoadFile(path);
  for (auto _ : state) {
    const double start = CpuSeconds();
    io.LoadFile(path);
    const double loaded = CpuSeconds();
    state.PauseTiming();
    if (io.Aborting()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(io.Buffer()->Scanline(0));
    const double floorStart = CpuSeconds();
    if (!BareDecode(path, rows)) state.SkipWithError("libpng failed");
    floorSeconds += CpuSeconds() - floorStart;
    oursSeconds += loaded - start;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
  if (floorSeconds > 0) {
    state.counters["floor_ms"] = floorSeconds * 1000 / static_cast<double>(state.iterations());
    state.counters["x_floor"] = oursSeconds / floorSeconds;
  }
}

}  // namespace

// Each file's floor runs just before our load of it. The machine may be
// shared: compare the CPU column, which only counts this process.
BENCHMARK(BM_PngLibpngFloor)->ArgName("alpha")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngLoadFile)->ArgName("alpha")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngLibpngFloor)->ArgName("alpha")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngLoadFile)->ArgName("alpha")->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
