// A 6000 × 4000 lossy JPEG XL file through the loading front's LoadFile,
// beside a bare libjxl decode of the same file (read whole, then decoded into
// interleaved 8-bit RGBA, the output the reader asks for) in the same run.
// Both decode on one thread.
#include <benchmark/benchmark.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode_cxx.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_file.h"
#include "bench/noisy_picture.h"
#include "io/image_io.h"

namespace {

// The picture's size; the bare decode's RGBA buffer comes to 6000 × 4000 × 4 = 96,000,000 bytes.
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// Coded once per run by libjxl's encoder at distance 1 (visually lossless),
// effort 3 to keep the set-up short; removed at exit.
std::vector<std::uint8_t> Coded() {
  const std::vector<std::uint8_t> rgb = tintavo::bench::NoisyGradient(kWidth, kHeight);
  JxlEncoderPtr encoder = JxlEncoderMake(nullptr);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = kWidth;
  info.ysize = kHeight;
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  // Lets the encoder code in its own colour space, as the lossy distance setting below expects.
  info.uses_original_profile = JXL_FALSE;
  JxlColorEncoding colour;
  JxlColorEncodingSetToSRGB(&colour, JXL_FALSE);
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
  // Three 8-bit samples per pixel with packed rows, matching the buffer NoisyGradient returns.
  const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  // An empty vector tells the caller the coding failed.
  if (JxlEncoderSetBasicInfo(encoder.get(), &info) != JXL_ENC_SUCCESS ||
      JxlEncoderSetColorEncoding(encoder.get(), &colour) != JXL_ENC_SUCCESS ||
      JxlEncoderSetFrameDistance(settings, 1.0f) != JXL_ENC_SUCCESS ||
      JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 3) != JXL_ENC_SUCCESS ||
      JxlEncoderAddImageFrame(settings, &format, rgb.data(), rgb.size()) != JXL_ENC_SUCCESS)
    return {};
  JxlEncoderCloseInput(encoder.get());
  // Output starts at 1 MiB and doubles whenever the encoder runs out of room.
  std::vector<std::uint8_t> coded(1 << 20);
  std::uint8_t* next = coded.data();
  std::size_t room = coded.size();
  JxlEncoderStatus status;
  while ((status = JxlEncoderProcessOutput(encoder.get(), &next, &room)) == JXL_ENC_NEED_MORE_OUTPUT) {
    const std::size_t used = static_cast<std::size_t>(next - coded.data());
    coded.resize(coded.size() * 2);
    // The resize may move the data, so the write position is rebuilt from the bytes already used;
    // for example, 1,048,576 used gives 1 MiB of fresh room in a 2 MiB vector.
    next = coded.data() + used;
    room = coded.size() - used;
  }
  if (status != JXL_ENC_SUCCESS) return {};
  // Trims the vector to the bytes actually written.
  coded.resize(static_cast<std::size_t>(next - coded.data()));
  return coded;
}

const std::string& File() { return tintavo::bench::FileMadeOnce("tintavo_jxl_bench.jxl", Coded); }

void BM_JxlLoadFile(benchmark::State& state) {
  tintavo::io::TImageIO io;
  tintavo::bench::LoadFileLoop(state, io, File(), "libjxl could not code the picture");
}

void BM_JxlBareDecode(benchmark::State& state) {
  // An empty path means the coding failed, so there is nothing to time.
  if (File().empty()) {
    state.SkipWithError("libjxl could not code the picture");
    return;
  }
  std::vector<std::uint8_t> pixels;
  for (auto _ : state) {
    // The file is read inside the timed loop, so this side pays for reading just as LoadFile does.
    std::ifstream in(File(), std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    JxlDecoderPtr decoder = JxlDecoderMake(nullptr);
    const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_LITTLE_ENDIAN, 0};
    JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_FULL_IMAGE);
    JxlDecoderSetInput(decoder.get(), data.data(), data.size());
    // All input is given at once; closing it makes a short file fail rather than ask for more
    // input.
    JxlDecoderCloseInput(decoder.get());
    bool ok = false;
    // FULL_IMAGE sets ok, and the next call returns SUCCESS and ends the loop; any other status,
    // an error included, leaves ok false.
    for (JxlDecoderStatus status; (status = JxlDecoderProcessInput(decoder.get())) != JXL_DEC_SUCCESS;) {
      if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
        std::size_t size = 0;
        JxlDecoderImageOutBufferSize(decoder.get(), &format, &size);
        // The pixel buffer is kept across iterations, so after the first decode it is only
        // resized, not grown.
        pixels.resize(size);
        JxlDecoderSetImageOutBuffer(decoder.get(), &format, pixels.data(), pixels.size());
      } else if (status == JXL_DEC_FULL_IMAGE) {
        ok = true;
      } else {
        break;
      }
    }
    if (!ok) {
      state.SkipWithError("libjxl could not decode the picture");
      return;
    }
    benchmark::DoNotOptimize(pixels.data());
  }
}

// Process CPU time counts every thread of this process.
BENCHMARK(BM_JxlBareDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime();
BENCHMARK(BM_JxlLoadFile)->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
