// AVI frame loading speed: frame 0 and frame 100 of a 1920 × 1080 MJPEG AVI
// through the loading front, each beside a bare FFmpeg decode of the same
// frame (open, seek, decode, convert to blue-green-red rows) in the same run.
// The bare decode is the floor; the load should stay within 10 % of it (see
// the "ratio" lines).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "bench/bench_file.h"
#include "bench/ratio_reporter.h"
#include "io/image_io.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 110;

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "avi_bench: %s failed\n", what);
  std::abort();
}

// A camera-like picture that moves from frame to frame: shading, fine
// texture and a sliding band, so every frame costs the decoder real work.
void Paint(AVFrame* frame, int n) {
  std::uint32_t noise = 12345u + static_cast<std::uint32_t>(n);
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
    for (int x = 0; x < kWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;
      row[x] = static_cast<std::uint8_t>(((x + 4 * n) * 255 / kWidth + y / 8 + (noise >> 29)) & 0xFF);
    }
  }
  for (int plane = 1; plane < 3; ++plane)
    for (int y = 0; y < kHeight / 2; ++y) {
      std::uint8_t* row = frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane];
      for (int x = 0; x < kWidth / 2; ++x)
        row[x] = static_cast<std::uint8_t>(plane == 1 ? 128 + ((x + n) / 30 % 2 ? 40 : -40) : y * 255 / kHeight);
    }
}

// Encodes kFrames MJPEG frames into an AVI with libavformat's muxer.
void WriteMjpegAvi(const std::string& path) {
  AVFormatContext* out = nullptr;
  Require(avformat_alloc_output_context2(&out, nullptr, "avi", path.c_str()) >= 0, "output context");
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  Require(encoder != nullptr, "MJPEG encoder");
  AVStream* stream = avformat_new_stream(out, nullptr);
  AVCodecContext* enc = avcodec_alloc_context3(encoder);
  enc->width = kWidth;
  enc->height = kHeight;
  enc->pix_fmt = AV_PIX_FMT_YUVJ420P;
  enc->time_base = AVRational{1, 25};
  enc->flags |= AV_CODEC_FLAG_QSCALE;
  enc->global_quality = FF_QP2LAMBDA * 4;
  Require(avcodec_open2(enc, encoder, nullptr) >= 0, "encoder open");
  avcodec_parameters_from_context(stream->codecpar, enc);
  stream->time_base = enc->time_base;
  Require(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0, "file open");
  Require(avformat_write_header(out, nullptr) >= 0, "header");
  AVFrame* frame = av_frame_alloc();
  frame->format = enc->pix_fmt;
  frame->width = kWidth;
  frame->height = kHeight;
  Require(av_frame_get_buffer(frame, 0) >= 0, "frame buffer");
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(enc, packet) >= 0) {
      av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(out, packet);
    }
  };
  for (int n = 0; n < kFrames; ++n) {
    Require(av_frame_make_writable(frame) >= 0, "writable frame");
    Paint(frame, n);
    frame->pts = n;
    Require(avcodec_send_frame(enc, frame) >= 0, "encode");
    drain();
  }
  avcodec_send_frame(enc, nullptr);
  drain();
  av_write_trailer(out);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&enc);
  avio_closep(&out->pb);
  avformat_free_context(out);
}

// The file, written once into the temporary folder and removed at exit.
const std::string& FilePath() {
  static tintavo::bench::TBenchFile file;
  static const bool made = [] {
    const std::string path =
        tintavo::bench::TBenchFile::TempPath("tintavo_avi_bench_" + std::to_string(::getpid()) + ".avi");
    WriteMjpegAvi(path);
    file.Adopt(path);
    return true;
  }();
  static_cast<void>(made);
  return file.Path();
}

void BM_LoadFile(benchmark::State& state, int index) {
  tintavo::io::TImageIO imageIO;
  imageIO.Params().SetImageIndex(index);
  // One load first, like the floor's buffer touched before timing: the front
  // keeps its buffer when the next image has the same size.
  imageIO.LoadFile(FilePath());
  for (auto _ : state) {
    imageIO.LoadFile(FilePath());
    if (imageIO.Aborting() || imageIO.Buffer()->Width() != kWidth) state.SkipWithError("load failed");
  }
}

// The floor: FFmpeg alone on the file by name with its own file reader, one
// decoding thread, seeking and decoding the same way, converting into one
// blue-green-red buffer kept across iterations.
void BM_BareFfmpeg(benchmark::State& state, int index) {
  const std::size_t stride = static_cast<std::size_t>(kWidth) * 3;
  std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[stride * kHeight]);
  std::fill_n(pixels.get(), stride * kHeight, 0);
  for (auto _ : state) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, FilePath().c_str(), av_find_input_format("avi"), nullptr) < 0) {
      state.SkipWithError("open failed");
      break;
    }
    AVStream* video = format->streams[0];
    const AVCodec* decoder = avcodec_find_decoder(video->codecpar->codec_id);
    AVCodecContext* codec = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(codec, video->codecpar);
    codec->thread_count = 1;
    avcodec_open2(codec, decoder, nullptr);
    if (index > 0) av_seek_frame(format, 0, index, AVSEEK_FLAG_BACKWARD);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool found = false;
    while (!found && av_read_frame(format, packet) >= 0) {
      const std::int64_t pts = packet->pts;
      if (avcodec_send_packet(codec, packet) >= 0 && avcodec_receive_frame(codec, frame) >= 0 && pts == index)
        found = true;
      av_packet_unref(packet);
    }
    if (found) {
      SwsContext* scaler = sws_getContext(kWidth, kHeight, static_cast<AVPixelFormat>(frame->format), kWidth,
                                          kHeight, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
      std::uint8_t* planes[4] = {pixels.get(), nullptr, nullptr, nullptr};
      const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
      sws_scale(scaler, frame->data, frame->linesize, 0, kHeight, planes, strides);
      sws_freeContext(scaler);
    } else {
      state.SkipWithError("frame not found");
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    benchmark::DoNotOptimize(pixels.get());
  }
}

// Repeated: on a shared machine other work only ever adds time, so the
// fastest of several short runs is the figure compared, CPU time beside wall.
double Fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

#define AVI_BENCH(fn, name, index)                                                                \
  BENCHMARK_CAPTURE(fn, name, index)                                                              \
      ->Unit(benchmark::kMillisecond)                                                             \
      ->MinTime(0.5)                                                                              \
      ->Repetitions(7)                                                                            \
      ->ComputeStatistics("min", Fastest)

AVI_BENCH(BM_BareFfmpeg, frame0, 0);
AVI_BENCH(BM_LoadFile, frame0, 0);
AVI_BENCH(BM_BareFfmpeg, frame100, 100);
AVI_BENCH(BM_LoadFile, frame100, 100);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FilePath();
  tintavo::bench::RatioReporter reporter({"frame0", "frame100"}, "bare FFmpeg", 1.10);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
