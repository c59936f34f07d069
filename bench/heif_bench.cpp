// A 6000 × 4000 lossy HEIC file through the loading front's LoadFile, beside
// a bare libheif decode of the same file (read whole, then decoded into
// interleaved 8-bit RGB, the output the reader asks for) in the same run.
// CPU times are the whole process's: the HEVC decoder works on threads.
#include <benchmark/benchmark.h>
#include <libheif/heif.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_file.h"
#include "bench/noisy_picture.h"
#include "io/image_io.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// Coded once per run by libheif's HEVC encoder at quality 60 with x265's
// fastest preset to keep the set-up short; removed at exit.
std::vector<std::uint8_t> Coded() {
  // Each row is read as kWidth × 3 interleaved bytes.
  const std::vector<std::uint8_t> rgb = tintavo::bench::NoisyGradient(kWidth, kHeight);
  heif_image* picture = nullptr;
  if (heif_image_create(kWidth, kHeight, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &picture).code !=
      heif_error_Ok)
    return {};
  heif_image_add_plane(picture, heif_channel_interleaved, kWidth, kHeight, 8);
  int stride = 0;
  // The plane's stride may exceed kWidth × 3, so rows are copied one at a time.
  std::uint8_t* plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
  // A null plane skips the copy, and the check below then skips encoding, leaving the result
  // empty.
  for (int y = 0; plane != nullptr && y < kHeight; ++y)
    std::memcpy(plane + static_cast<std::ptrdiff_t>(y) * stride, &rgb[static_cast<std::size_t>(y) * kWidth * 3],
                static_cast<std::size_t>(kWidth) * 3);
  std::vector<std::uint8_t> coded;
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  if (plane != nullptr &&
      heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok) {
    heif_encoder_set_lossy_quality(encoder, 60);
    heif_encoder_set_parameter_string(encoder, "preset", "ultrafast");
    // The writer callback replaces the vector, passed as its user data, with the whole output in
    // one call.
    heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* out) {
                         const auto* bytes = static_cast<const std::uint8_t*>(data);
                         static_cast<std::vector<std::uint8_t>*>(out)->assign(bytes, bytes + size);
                         return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                       }};
    // If encoding or writing fails, clearing the bytes makes an empty vector the failure signal.
    if (heif_context_encode_image(context, picture, encoder, nullptr, nullptr).code != heif_error_Ok ||
        heif_context_write(context, &writer, &coded).code != heif_error_Ok)
      coded.clear();
    // The encoder is released only when one was obtained.
    heif_encoder_release(encoder);
  }
  heif_context_free(context);
  heif_image_release(picture);
  return coded;
}

// Coded is handed over as the maker of the file's bytes.
const std::string& File() { return tintavo::bench::FileMadeOnce("tintavo_heif_bench.heic", Coded); }

void BM_HeifLoadFile(benchmark::State& state) {
  tintavo::io::TImageIO io;
  tintavo::bench::LoadFileLoop(state, io, File(), "libheif could not code the picture");
}

void BM_HeifBareDecode(benchmark::State& state) {
  // An empty path means the picture could not be coded, so there is nothing to decode.
  if (File().empty()) {
    state.SkipWithError("libheif could not code the picture");
    return;
  }
  for (auto _ : state) {
    // The file is read whole inside each iteration, so reading it counts toward the time.
    std::ifstream in(File(), std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* decoded = nullptr;
    const bool ok =
        heif_context_read_from_memory_without_copy(context, data.data(), data.size(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
        heif_decode_image(handle, &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code ==
            heif_error_Ok;
    // Cleanup runs in reverse order of creation and also after a partial failure, freeing whatever
    // was made.
    if (decoded != nullptr) {
      int stride = 0;
      benchmark::DoNotOptimize(heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride));
      heif_image_release(decoded);
    }
    if (handle != nullptr) heif_image_handle_release(handle);
    heif_context_free(context);
    // The skip comes only after everything is released.
    if (!ok) {
      state.SkipWithError("libheif could not decode the picture");
      return;
    }
  }
}

// Process CPU time counts all threads, including the HEVC decoder's workers.
BENCHMARK(BM_HeifBareDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime();
BENCHMARK(BM_HeifLoadFile)->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
