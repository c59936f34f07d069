// A 20-megapixel (5472 × 3648) synthetic RGGB DNG through the loading
// front's LoadFile, beside LibRaw's own processing of the same file with the
// nearest settings (bilinear, the camera's white balance, 8-bit output into
// memory) in the same run. Target: LoadFile no slower than LibRaw.
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_file.h"
#include "bench/ratio_reporter.h"
#include "io/image_io.h"

namespace {

constexpr int kWidth = 5472;
constexpr int kHeight = 3648;

// A little-endian DNG: one directory holding the camera's tags and the
// uncompressed 16-bit sensor data.
struct TagValue {
  std::uint16_t Tag, Type;
  std::uint32_t Count;
  std::string Bytes;  // the value as stored, little-endian
};

std::string Le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

std::vector<std::uint8_t> MakeDng() {
  const std::uint32_t dataBytes = std::uint32_t(kWidth) * kHeight * 2;
  std::string matrix, neutral;
  for (int i = 0; i < 9; ++i) matrix += Le(i % 4 == 0 ? 1 : 0, 4) + Le(1, 4);
  for (std::uint32_t v : {1u, 2u, 1u, 1u, 7u, 10u}) neutral += Le(v, 4);
  std::vector<TagValue> tags = {
      {254, 4, 1, Le(0, 4)},          {256, 4, 1, Le(kWidth, 4)},       {257, 4, 1, Le(kHeight, 4)},
      {258, 3, 1, Le(16, 4)},         {259, 3, 1, Le(1, 4)},            {262, 3, 1, Le(32803, 4)},
      {271, 2, 8, std::string("Tintavo", 8)}, {272, 2, 6, std::string("Bench", 6)},
      {273, 4, 1, Le(0, 4)},          {277, 3, 1, Le(1, 4)},            {278, 4, 1, Le(kHeight, 4)},
      {279, 4, 1, Le(dataBytes, 4)},  {33421, 3, 2, Le(2, 2) + Le(2, 2)}, {33422, 1, 4, std::string("\0\1\1\2", 4)},
      {50706, 1, 4, std::string("\1\4\0\0", 4)}, {50708, 2, 14, std::string("Tintavo Bench", 14)},
      {50717, 4, 1, Le(65535, 4)},    {50721, 10, 9, matrix},           {50728, 5, 3, neutral},
  };
  const std::uint32_t ifdBytes = 2 + 12 * static_cast<std::uint32_t>(tags.size()) + 4;
  std::string extra;
  std::uint32_t extraAt = 8 + ifdBytes;
  for (const TagValue& t : tags)
    if (t.Bytes.size() > 4) extra += t.Bytes;
  const std::uint32_t dataAt = extraAt + static_cast<std::uint32_t>(extra.size());
  std::string file = std::string("II*\0", 4) + Le(8, 4) + Le(tags.size(), 2);
  for (TagValue& t : tags) {
    if (t.Tag == 273) t.Bytes = Le(dataAt, 4);
    file += Le(t.Tag, 2) + Le(t.Type, 2) + Le(t.Count, 4);
    if (t.Bytes.size() > 4) {
      file += Le(extraAt, 4);
      extraAt += static_cast<std::uint32_t>(t.Bytes.size());
    } else {
      file += t.Bytes + std::string(4 - t.Bytes.size(), '\0');
    }
  }
  file += Le(0, 4) + extra;
  std::vector<std::uint8_t> out(file.begin(), file.end());
  out.resize(out.size() + dataBytes);
  std::uint8_t* p = out.data() + dataAt;
  unsigned seed = 1;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x, p += 2) {
      seed = seed * 1103515245u + 12345u;
      const int colour = (y & 1) + (x & 1);  // 0 red, 1 green, 2 blue
      const std::uint32_t v = 4000 + (colour == 0 ? x * 8 : colour == 1 ? y * 12 : (x + y) * 4) + ((seed >> 16) & 255);
      p[0] = static_cast<std::uint8_t>(v);
      p[1] = static_cast<std::uint8_t>(v >> 8);
    }
  return out;
}

const std::string& File() { return tintavo::bench::FileMadeOnce("tintavo_raw_bench.nef", MakeDng); }

// `cameraBalance` 1: the camera's white balance through the original
// pipeline (no colour matrix); 0: the default development, with the as-shot
// multipliers and the camera-to-sRGB matrix.
void BM_LoadFile(benchmark::State& state, int cameraBalance) {
  tintavo::io::TImageIO io;
  io.Params().RawCameraWhiteBalance = cameraBalance != 0;
  tintavo::bench::LoadFileLoop(state, io, File(), "the DNG could not be written");
}

void BM_LibRawDcrawProcess(benchmark::State& state, int) {
  for (auto _ : state) {
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPIONS_NO_MEMERR_CALLBACK | LIBRAW_OPIONS_NO_DATAERR_CALLBACK);
    raw->imgdata.params.user_qual = 0;  // bilinear
    raw->imgdata.params.use_camera_wb = 1;
    raw->imgdata.params.output_bps = 8;
    if (raw->open_file(File().c_str()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS ||
        raw->dcraw_process() != LIBRAW_SUCCESS) {
      state.SkipWithError("LibRaw could not process the file");
      return;
    }
    int error = 0;
    libraw_processed_image_t* image = raw->dcraw_make_mem_image(&error);
    if (image == nullptr) {
      state.SkipWithError("LibRaw could not make the 8-bit picture");
      return;
    }
    benchmark::DoNotOptimize(image->data);
    LibRaw::dcraw_clear_mem(image);
  }
}

// Repeated: on a shared machine other work only ever adds time, so the
// fastest of several runs is the figure compared, CPU time beside wall.
double Fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

BENCHMARK_CAPTURE(BM_LibRawDcrawProcess, dng20mp, 0)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", Fastest);
// The ratio line takes the last of our runs of a case: the default development.
BENCHMARK_CAPTURE(BM_LoadFile, dng20mp, 1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(BM_LoadFile, dng20mp_default, 0)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", Fastest);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tintavo::bench::RatioReporter reporter({"dng20mp"}, "LibRaw dcraw_process", 1.0);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
