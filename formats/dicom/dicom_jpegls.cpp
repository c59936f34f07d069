// The lossless JPEG and JPEG-LS frames of the DICOM reader: each codec
// delivers plain samples, which go into the buffer by component count and
// depth like the other compressed paths.
#include <charls/charls.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "formats/shared/isolated_run.h"
#include "formats/dicom/dicom_lossless.h"
#include "formats/dicom/dicom_pixels.h"
#include "image/limits.h"
#include "image/owned.h"

namespace tintavo::formats::dicom_detail {
namespace {

using image::TIEFailureKind;

// Lossless JPEG spends at least one bit on every sample.
constexpr std::int64_t kLosslessBestSamplesPerByte = 8;

// Samples (interleaved, or planes one after another) into the buffer:
// one component of up to 16 bits goes through the gray display rule;
// three components become ie24RGB (samples of more than 8 bits keep their
// top 8). Other layouts fail as unsupported.
template <typename Sample>
void StoreSamples(Sample* samples, int width, int height, int components, int precision, bool planar,
                  image::TIEBitmap& bitmap, const TDicomImageInfo& info, image::TIOParamsVals& params,
                  io::TIEProgressRec& progress) {
  if (components == 1 && precision >= 1 && precision <= 16) {
    const int bits = GrayBits(info, precision);
    if constexpr (std::is_same_v<Sample, std::uint16_t>) {
      ShowGray(samples, width, height, height, bits, info, bitmap, params, progress);
    } else {
      std::vector<std::uint16_t> words(samples, samples + std::size_t(width) * std::size_t(height));
      ShowGray(words.data(), width, height, height, bits, info, bitmap, params, progress);
    }
    return;
  }
  if (components != 3 || precision < 1 || precision > 16) {
    progress.Fail(TIEFailureKind::Unsupported, "no decoding path for " + std::to_string(components) +
                                                   " components of " + std::to_string(precision) + " bits");
    return;
  }
  if (!AllocateFrame(bitmap, width, height, image::ie24RGB, params, progress)) return;
  TRowProgress rowProgress(progress, height);
  const std::size_t plane = std::size_t(width) * height;
  const int down = std::max(precision - 8, 0);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = bitmap.Scanline(y);
    const std::size_t base = std::size_t(y) * width;
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        const std::size_t at = planar ? c * plane + base + x : (base + x) * 3 + c;
        // ie24RGB holds blue, green, red.
        row[3 * x + 2 - c] = static_cast<std::uint8_t>(samples[at] >> down);
      }
    if (info.IsYbrFull()) ConvertYbrRow(row, width);
    rowProgress.Row(y);
  }
}

std::int64_t SampleBudget(const image::TIOParamsVals& params) {
  // Decoded samples take two bytes each.
  return params.Limits.BufferBudget() / 2;
}

// CharLS 2.4 can spin for seconds on crafted scan data (later CharLS turns
// an unchecked loop of its Golomb parameter computation, which damaged
// run-mode statistics keep going, into a data error). That state arises
// only while decoding: nothing before the scan tells such a frame from a
// good one. The frame therefore decodes in a child process with a CPU-time
// budget bounded by what a good frame of its size can cost, and a
// wall-clock limit well beyond that for a busy machine.
//
// A good frame's time is its samples in run mode (a fraction of a
// nanosecond each) plus its samples in regular mode (some 50 ns each for
// noise on a slow machine). Every regular-mode sample spends at least one
// bit of coded data, so a frame holds no more of them than eight per coded
// byte: a frame that announces a large picture over little coded data is
// bounded by its data, not by the size it announces. The budget allows
// four times those costs and a tenth of a second besides.
constexpr std::int64_t kDecodeBaseMs = 100;
constexpr std::int64_t kNsPerSample = 10;
constexpr std::int64_t kNsPerRegularSample = 200;
constexpr std::int64_t kRegularSamplesPerByte = 8;
constexpr std::int64_t kWallFactor = 4;
constexpr std::int64_t kWallExtraMs = 2000;

// In the child: stop with SIGPROF once the process has used `budgetMs` of
// CPU time, then decode into the memory shared with the parent. Exit status
// 0 on success.
int DecodeInChild(charls_jpegls_decoder* decoder, const TSharedMapping& out, std::int64_t budgetMs) {
  ::signal(SIGPROF, SIG_DFL);
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(budgetMs / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(budgetMs % 1000 * 1000);
  if (::setitimer(ITIMER_PROF, &timer, nullptr) != 0) return 2;
  return static_cast<int>(charls_jpegls_decoder_decode_to_buffer(decoder, out.Data(), out.Size(), 0)) == 0 ? 0 : 1;
}

// Runs the decode isolated; false, with the reason set, when it failed or
// ran out of time.
bool DecodeIsolated(charls_jpegls_decoder* decoder, const TSharedMapping& out, std::int64_t samples,
                    std::int64_t codedBytes, io::TIEProgressRec& progress) {
  const std::int64_t budgetMs = JpegLsCpuBudgetMs(samples, codedBytes);
  const std::int64_t wallMs = std::min<std::int64_t>(budgetMs * kWallFactor + kWallExtraMs, INT32_MAX);
  const TIsolatedOutcome outcome =
      RunIsolated([&] { return DecodeInChild(decoder, out, budgetMs); }, static_cast<int>(wallMs));
  TIsolatedTexts texts;
  texts.NotStarted = "the JPEG-LS decoder could not be started";
  texts.TimedOut = "CharLS did not finish the JPEG-LS frame in time: the data is damaged";
  texts.Crashed = "CharLS stopped on damaged JPEG-LS data";
  texts.OverCpuBudget =
      "CharLS did not finish the JPEG-LS frame in " + std::to_string(budgetMs) + " ms of CPU time: the data is damaged";
  texts.Failed = "the JPEG-LS data is damaged";
  return IsolatedRunSucceeded(outcome, texts, progress);
}

}  // namespace

std::int64_t JpegLsCpuBudgetMs(std::int64_t samples, std::int64_t codedBytes) {
  samples = std::max<std::int64_t>(samples, 0);
  const std::int64_t regular = std::min(samples, std::max<std::int64_t>(codedBytes, 0) * kRegularSamplesPerByte);
  return kDecodeBaseMs + (samples * kNsPerSample + regular * kNsPerRegularSample) / 1000000;
}

void DecodeLosslessFrame(std::span<const std::uint8_t> fragment, image::TIEBitmap& bitmap,
                         const TDicomImageInfo& info, image::TIOParamsVals& params, io::TIEProgressRec& progress) {
  const std::int64_t announced = std::int64_t(info.Columns) * info.Rows * std::max(info.SamplesPerPixel, 1);
  if (announced > 0 && !image::FileCanBack(announced, std::int64_t(fragment.size()), kLosslessBestSamplesPerByte)) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return;
  }
  TLosslessImage decoded;
  const std::int64_t budget = std::min(SampleBudget(params),
                                       std::int64_t(fragment.size()) * kLosslessBestSamplesPerByte + 4096);
  const std::string error = DecodeLosslessJpeg(fragment, budget, decoded);
  if (!error.empty()) {
    progress.Fail(TIEFailureKind::InvalidData, "lossless JPEG: " + error);
    return;
  }
  StoreSamples(decoded.Samples.data(), decoded.Width, decoded.Height, decoded.Components, decoded.Precision, false,
               bitmap, info, params, progress);
}

void DecodeJpegLsFrame(std::span<const std::uint8_t> fragment, image::TIEBitmap& bitmap,
                       const TDicomImageInfo& info, image::TIOParamsVals& params, io::TIEProgressRec& progress) {
  image::TOwned<charls_jpegls_decoder, charls_jpegls_decoder_destroy> decoder(charls_jpegls_decoder_create());
  if (!decoder) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory for the JPEG-LS decoder");
    return;
  }
  charls_frame_info frame{};
  charls_interleave_mode mode{};
  // CharLS takes no empty buffer (its source may not be null).
  if (fragment.empty() ||
      static_cast<int>(charls_jpegls_decoder_set_source_buffer(decoder.get(), fragment.data(), fragment.size())) != 0 ||
      static_cast<int>(charls_jpegls_decoder_read_header(decoder.get())) != 0 ||
      static_cast<int>(charls_jpegls_decoder_get_frame_info(decoder.get(), &frame)) != 0 ||
      static_cast<int>(charls_jpegls_decoder_get_interleave_mode(decoder.get(), &mode)) != 0) {
    progress.Fail(TIEFailureKind::InvalidData, "the JPEG-LS header is damaged");
    return;
  }
  const int width = static_cast<int>(frame.width), height = static_cast<int>(frame.height);
  const int components = frame.component_count;
  const int precision = frame.bits_per_sample;
  const bool supported = (components == 1 || components == 3) && precision >= 2 && precision <= 16;
  if (!supported) {
    progress.Fail(TIEFailureKind::Unsupported, "no decoding path for JPEG-LS frames of " +
                                                   std::to_string(components) + " components of " +
                                                   std::to_string(precision) + " bits");
    return;
  }
  const std::int64_t samples = std::int64_t(width) * height * components;
  if (samples <= 0) {
    progress.Fail(TIEFailureKind::InvalidData, "the JPEG-LS frame has no size");
    return;
  }
  const int sampleBytes = precision <= 8 ? 1 : 2;
  if (!image::SparseFileCanBack(samples, std::int64_t(fragment.size()))) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return;
  }
  if (!params.Limits.Allows(width, height, samples * sampleBytes * 2)) {
    progress.Fail(image::TIELimitBreach::Picture);
    return;
  }
  std::size_t size = 0;
  if (static_cast<int>(charls_jpegls_decoder_get_destination_size(decoder.get(), 0, &size)) != 0 ||
      size != static_cast<std::size_t>(samples * sampleBytes)) {
    progress.Fail(TIEFailureKind::InvalidData, "the JPEG-LS header is damaged");
    return;
  }
  TSharedMapping shared(size);
  if (!shared.Ok()) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory for the JPEG-LS frame's samples");
    return;
  }
  if (!DecodeIsolated(decoder.get(), shared, samples, std::int64_t(fragment.size()), progress)) return;
  std::uint8_t* buffer = shared.Data();
  const bool planar = components == 3 && mode == charls_interleave_mode::none;
  if (sampleBytes == 1) {
    StoreSamples(buffer, width, height, components, precision, planar, bitmap, info, params, progress);
  } else {
    std::vector<std::uint16_t> words(static_cast<std::size_t>(samples));
    for (std::size_t i = 0; i < words.size(); ++i)
      words[i] = static_cast<std::uint16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8));
    StoreSamples(words.data(), width, height, components, precision, planar, bitmap, info, params, progress);
  }
}

}  // namespace tintavo::formats::dicom_detail
