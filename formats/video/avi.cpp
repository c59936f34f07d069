#include "formats/video/avi.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "image/limits.h"
#include "image/owned.h"
#include "image/settings.h"

namespace tintavo::formats {
namespace {

using image::TIEFailureKind;

// FFmpeg pulls the file through this window.
constexpr int kIoBufferSize = 64 * 1024;
// An AVI chunk carries at least its 8-byte header, so a file of n bytes holds
// at most n / 8 packets; a demuxer that reads more is going round in circles.
constexpr std::int64_t kChunkHeaderBytes = 8;
constexpr std::int64_t kSparePackets = 64;
// Opening reads the header and the index and seeking may read the index
// again: reading the file many times over means the demuxer is looping.
constexpr std::int64_t kMaxReadsOfFile = 16;
constexpr std::int64_t kSpareReadBytes = 4 * 1024 * 1024;
// One packet gives one frame in AVI's codecs; a decoder that keeps handing
// out frames for one packet is looping.
constexpr int kMaxFramesPerPacket = 64;
// More than the frames any AVI codec holds back for reordering.
constexpr std::int64_t kReorderMargin = 16;
// What the demuxer may look at before it answers, and its index memory.
constexpr std::int64_t kProbeBytes = 1024 * 1024;
constexpr unsigned kMaxIndexBytes = 16u * 1024 * 1024;
constexpr int kMaxStreams = 64;
// The decoder holds the frame it decodes and the one it refers to, at up to
// 4 bytes per pixel.
constexpr std::int64_t kDecoderBytesPerPixel = 8;
constexpr std::size_t kMaxLogText = 160;

// ---- FFmpeg's log ----

// FFmpeg logs through one process-wide callback. Each load collects the
// messages of its own thread (FFmpeg runs single-threaded here, so every
// message of a load comes on the loading thread); messages outside a load are
// dropped, so nothing ever reaches the terminal.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Add(int level, const char* line);
  // The first error FFmpeg reported, else its last warning, else "".
  const std::string& Message() const { return error_.empty() ? warning_ : error_; }

 private:
  LogCapture* previous_;
  std::string error_;
  std::string warning_;
};

thread_local LogCapture* tCapture = nullptr;

void LogToCapture(void* avcl, int level, const char* format, va_list args) {
  if (tCapture == nullptr || level > AV_LOG_WARNING) return;
  char line[512];
  int printPrefix = 0;
  va_list copy;
  va_copy(copy, args);
  av_log_format_line2(avcl, level, format, copy, line, sizeof line, &printPrefix);
  va_end(copy);
  tCapture->Add(level, line);
}

LogCapture::LogCapture() : previous_(tCapture) {
  static std::once_flag installed;
  std::call_once(installed, [] { av_log_set_callback(LogToCapture); });
  tCapture = this;
}

LogCapture::~LogCapture() { tCapture = previous_; }

void LogCapture::Add(int level, const char* line) {
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return;
  if (text.size() > kMaxLogText) text.resize(kMaxLogText);
  if (level <= AV_LOG_ERROR) {
    if (error_.empty()) error_ = std::move(text);
  } else {
    warning_ = std::move(text);
  }
}

// "what: FFmpeg's message", or "what" when FFmpeg said nothing.
std::string WithLog(std::string what, const LogCapture& log, int error = 0) {
  std::string detail = log.Message();
  if (detail.empty() && error < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    detail = text;
  }
  if (!detail.empty()) what += ": " + detail;
  return what;
}

// ---- the caller's stream as FFmpeg's input ----

// Reads and seeks the caller's stream for FFmpeg, relative to the position
// the AVI starts at. The stream is never closed here. An exception a stream
// raises is kept and thrown again once FFmpeg has returned, so that it never
// crosses FFmpeg's C frames.
class StreamInput {
 public:
  explicit StreamInput(io::TIEStream& stream) : stream_(stream) {
    start_ = stream_.Position();
    size_ = std::max<std::int64_t>(stream_.Size() - start_, 0);
    maxReadBytes_ = image::BytesOf(size_, kMaxReadsOfFile) + kSpareReadBytes;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) return;
    context_ = avio_alloc_context(buffer, kIoBufferSize, 0, this, ReadCallback, nullptr, SeekCallback);
    if (context_ == nullptr) av_free(buffer);
  }
  ~StreamInput() {
    if (context_ == nullptr) return;
    av_freep(&context_->buffer);
    avio_context_free(&context_);
  }
  StreamInput(const StreamInput&) = delete;
  StreamInput& operator=(const StreamInput&) = delete;

  AVIOContext* Context() const { return context_; }
  std::int64_t Size() const { return size_; }
  bool Failed() const { return error_ != nullptr; }
  void RethrowStreamError() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  static int ReadCallback(void* opaque, std::uint8_t* buffer, int size) {
    return static_cast<StreamInput*>(opaque)->Read(buffer, size);
  }
  static std::int64_t SeekCallback(void* opaque, std::int64_t offset, int whence) {
    return static_cast<StreamInput*>(opaque)->Seek(offset, whence);
  }

  int Read(std::uint8_t* buffer, int size) {
    if (error_ || size <= 0) return AVERROR(EIO);
    if (readBytes_ >= maxReadBytes_ || position_ >= size_) return AVERROR_EOF;
    const std::int64_t want = std::min<std::int64_t>(size, size_ - position_);
    std::int64_t got = 0;
    try {
      got = stream_.Read(buffer, want);
    } catch (...) {
      error_ = std::current_exception();
      return AVERROR(EIO);
    }
    if (got <= 0) return AVERROR_EOF;
    position_ += got;
    readBytes_ += got;
    return static_cast<int>(got);
  }

  std::int64_t Seek(std::int64_t offset, int whence) {
    if (error_) return AVERROR(EIO);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return size_;
    std::int64_t target;
    switch (whence) {
      case SEEK_SET:
        target = offset;
        break;
      case SEEK_CUR:
        target = position_ + offset;
        break;
      case SEEK_END:
        target = size_ + offset;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (target < 0 || target > size_) return AVERROR(EINVAL);
    try {
      stream_.SetPosition(start_ + target);
    } catch (...) {
      error_ = std::current_exception();
      return AVERROR(EIO);
    }
    position_ = target;
    return target;
  }

  io::TIEStream& stream_;
  AVIOContext* context_ = nullptr;
  std::int64_t start_ = 0;
  std::int64_t size_ = 0;
  std::int64_t position_ = 0;
  std::int64_t readBytes_ = 0;
  std::int64_t maxReadBytes_ = 0;
  std::exception_ptr error_;
};

// ---- RAII owners of FFmpeg's objects ----

using FormatHandle = image::TOwned<AVFormatContext, avformat_close_input>;
using CodecHandle = image::TOwned<AVCodecContext, avcodec_free_context>;
using FrameHandle = image::TOwned<AVFrame, av_frame_free>;
using PacketHandle = image::TOwned<AVPacket, av_packet_free>;
using ScalerHandle = image::TOwned<SwsContext, sws_freeContext>;

// An open AVI with its first video stream found.
struct OpenAvi {
  FormatHandle Format;
  AVStream* Video = nullptr;
  int FrameCount = 0;
  int FrameDelay = 0;
};

int ClampToInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, 0, INT_MAX));
}

// Opens the AVI demuxer on the input (never another format: a file that is
// not AVI fails here) with FFmpeg's own limits set, and finds the first video
// stream. Sets Aborting when either step fails.
bool OpenFile(StreamInput& input, OpenAvi& avi, io::TIEProgressRec& progress, const LogCapture& log) {
  if (input.Context() == nullptr) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory for the video reader");
    return false;
  }
  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory for the video reader");
    return false;
  }
  format->pb = input.Context();
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->probesize = kProbeBytes;
  format->max_analyze_duration = AV_TIME_BASE;
  format->max_index_size = kMaxIndexBytes;
  format->max_streams = kMaxStreams;
  format->max_probe_packets = 64;
  format->skip_estimate_duration_from_pts = 1;
  // avformat_open_input frees the context when it fails.
  const int opened = avformat_open_input(&format, nullptr, av_find_input_format("avi"), nullptr);
  if (opened < 0) {
    if (!input.Failed()) progress.Fail(TIEFailureKind::InvalidData, WithLog("not a readable AVI file", log, opened));
    return false;
  }
  avi.Format.reset(format);

  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* s = format->streams[i];
    if (avi.Video == nullptr && s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        (s->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0)
      avi.Video = s;
    else
      s->discard = AVDISCARD_ALL;  // the demuxer skips the other streams' chunks
  }
  if (avi.Video == nullptr) {
    progress.Fail(TIEFailureKind::Unsupported, "the file holds no video stream");
    return false;
  }
  // The stream header's length; the index's count when the header has none.
  std::int64_t frames = avi.Video->nb_frames;
  if (frames <= 0 && avi.Video->duration != AV_NOPTS_VALUE) frames = avi.Video->duration;
  avi.FrameCount = ClampToInt(frames);
  // The demuxer keeps scale ÷ rate as the time base (reduced, which leaves
  // the quotient as it was); Trunc(1000 ÷ (rate ÷ scale)) worked in integers.
  const AVRational tb = avi.Video->time_base;
  if (tb.num > 0 && tb.den > 0) avi.FrameDelay = ClampToInt(std::int64_t(1000) * tb.num / tb.den);
  return true;
}

// BitsPerSample and SamplesPerPixel by the frame's bit count; other counts
// leave them as they were.
void SetSampleLayout(image::TIOParamsVals& params, int bitCount) {
  switch (bitCount) {
    case 1:
    case 4:
    case 8:
      params.BitsPerSample = bitCount;
      params.SamplesPerPixel = 1;
      break;
    case 15:
      params.BitsPerSample = 5;
      params.SamplesPerPixel = 3;
      break;
    case 16:
    case 24:
    case 32:
      params.BitsPerSample = 8;
      params.SamplesPerPixel = 3;
      break;
    default:
      break;
  }
}

// The stream header's bit count; when it gives none, the bits per pixel of
// the format the decoder produced (15 for 5-bit RGB).
int BitCountOf(const AVStream& video, const AVFrame* frame) {
  if (video.codecpar->bits_per_coded_sample > 0) return video.codecpar->bits_per_coded_sample;
  if (frame == nullptr) return 0;
  const auto format = static_cast<AVPixelFormat>(frame->format);
  switch (format) {
    case AV_PIX_FMT_MONOWHITE:
    case AV_PIX_FMT_MONOBLACK:
      return 1;
    case AV_PIX_FMT_PAL8:
    case AV_PIX_FMT_GRAY8:
      return 8;
    case AV_PIX_FMT_RGB555LE:
    case AV_PIX_FMT_RGB555BE:
      return 15;
    case AV_PIX_FMT_RGB565LE:
    case AV_PIX_FMT_RGB565BE:
      return 16;
    default:
      return 24;
  }
}

// Is a picture of this size within the caller's limits, and can the file
// back it? Video codecs may skip most of a frame (run-length end codes,
// skipped blocks), so the file is held to the sparse bound.
bool FrameFits(std::int64_t width, std::int64_t height, bool oneBit, std::int64_t fileBytes,
               const image::TIELimits& limits, io::TIEProgressRec& progress) {
  const std::int64_t rowBytes = oneBit ? ((width + 31) / 32) * 4 : ((width * 3 + 3) / 4) * 4;
  const std::int64_t pixels = width * height;
  // Our rows, and a converted copy when the rows are not one block.
  if (!limits.Allows(width, height, image::BytesOf(height, rowBytes * 2))) {
    progress.Fail(image::TIELimitBreach::Picture);
    return false;
  }
  if (!limits.AllowsCodecMemory(image::BytesOf(pixels, kDecoderBytesPerPixel))) {
    progress.Fail(image::TIELimitBreach::CodecMemory);
    return false;
  }
  if (!image::SparseFileCanBack(pixels, fileBytes)) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return false;
  }
  return true;
}

// Decodes forward from the demuxer's position to the frame whose time stamp
// is `target`. A frame the file skips (an empty chunk) shows the frame before
// it. Returns the frame, or null with Aborting set.
FrameHandle DecodeTo(OpenAvi& avi, AVCodecContext* codec, std::int64_t target, std::int64_t fileBytes,
                     io::TIEProgressRec& progress, const LogCapture& log, StreamInput& input) {
  const int index = avi.Video->index;
  PacketHandle packet(av_packet_alloc());
  FrameHandle decoded(av_frame_alloc());
  FrameHandle candidate(av_frame_alloc());
  if (!packet || !decoded || !candidate) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory for the video decoder");
    return nullptr;
  }
  const std::string frameName = "frame " + std::to_string(target - (avi.Video->start_time != AV_NOPTS_VALUE
                                                                         ? avi.Video->start_time
                                                                         : 0));
  bool haveCandidate = false;
  bool errorSinceCandidate = false;
  bool reachedTarget = false;
  // The target's own chunk went to the decoder, so an earlier frame will not
  // do in its place.
  bool targetSent = false;
  int lastError = 0;
  std::int64_t lastPts = AV_NOPTS_VALUE;
  std::int64_t candidatePts = AV_NOPTS_VALUE;
  std::int64_t firstChunk = AV_NOPTS_VALUE;
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec->codec_id);
  const bool reorders = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_REORDER) != 0;
  const std::int64_t maxPackets = fileBytes / kChunkHeaderBytes + kSparePackets;

  // Takes every frame the decoder has ready; true once the target is passed.
  auto drain = [&]() -> bool {
    for (int n = 0; n < kMaxFramesPerPacket; ++n) {
      const int got = avcodec_receive_frame(codec, decoded.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return false;
      if (got < 0) {
        errorSinceCandidate = true;
        lastError = got;
        return false;
      }
      // AVI stores no presentation times: a chunk's time is its place in
      // decoding order, which also counts the empty chunks of dropped
      // frames. Codecs that reorder frames hand them out in display order,
      // held back by the decoder's delay: such a frame's place is that of
      // the chunk that released it, less the delay.
      std::int64_t pts = decoded->best_effort_timestamp;
      if (reorders)
        pts = decoded->pkt_dts != AV_NOPTS_VALUE ? decoded->pkt_dts - codec->has_b_frames : AV_NOPTS_VALUE;
      if (pts == AV_NOPTS_VALUE) pts = lastPts == AV_NOPTS_VALUE ? firstChunk : lastPts + 1;
      lastPts = pts;
      if (pts > target) return true;
      av_frame_unref(candidate.get());
      av_frame_move_ref(candidate.get(), decoded.get());
      haveCandidate = true;
      candidatePts = pts;
      errorSinceCandidate = false;
      if (pts == target) return true;
    }
    return true;
  };

  bool passed = false;
  for (std::int64_t packets = 0; !passed; ++packets) {
    if (packets > maxPackets) {
      progress.Fail(TIEFailureKind::InvalidData, "the video stream does not reach " + frameName);
      return nullptr;
    }
    const int read = av_read_frame(avi.Format.get(), packet.get());
    if (input.Failed()) return nullptr;
    if (read < 0) {
      avcodec_send_packet(codec, nullptr);
      passed = drain();
      break;
    }
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (pts != AV_NOPTS_VALUE && pts >= target) reachedTarget = true;
    if (firstChunk == AV_NOPTS_VALUE) firstChunk = pts != AV_NOPTS_VALUE ? pts : target;
    // An empty chunk repeats the frame before it; to the decoder an empty
    // packet would mean the end of the stream.
    if (packet->size == 0) {
      av_packet_unref(packet.get());
      if (pts != AV_NOPTS_VALUE && pts > target) break;
      continue;
    }
    if (pts == target) targetSent = true;
    const int sent = avcodec_send_packet(codec, packet.get());
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
      errorSinceCandidate = true;
      lastError = sent;
    }
    passed = drain();
  }

  // The exact frame, or the frame before a target the file left empty.
  if (haveCandidate && !errorSinceCandidate &&
      (candidatePts == target || (reachedTarget && (reorders || !targetSent))))
    return candidate;
  if (!reachedTarget) {
    progress.Fail(TIEFailureKind::Truncated, WithLog("the file ends before " + frameName, log));
    return nullptr;
  }
  progress.Fail(TIEFailureKind::InvalidData, WithLog(frameName + " could not be decoded", log, lastError));
  return nullptr;
}

// The YUV to RGB matrix and the sample range the decoder found in the
// stream (H.264 and MPEG-4 carry them in their headers; FFmpeg marks JPEG
// codecs full range). A stream that names no matrix is read as BT.601, the
// matrix of standard-definition video, and one that names no range as
// limited range, as FFmpeg's own conversion does. Frames in RGB or gray
// keep the scaler's defaults.
bool ApplyColorDetails(SwsContext* scaler, const AVFrame& frame) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0 || descriptor->nb_components < 3)
    return true;
  int* inverse = nullptr;
  int* table = nullptr;
  int srcRange = 0;
  int dstRange = 0;
  int brightness = 0;
  int contrast = 0;
  int saturation = 0;
  if (sws_getColorspaceDetails(scaler, &inverse, &srcRange, &table, &dstRange, &brightness, &contrast,
                               &saturation) < 0)
    return true;
  int matrix = SWS_CS_DEFAULT;
  switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
      matrix = SWS_CS_ITU709;
      break;
    case AVCOL_SPC_FCC:
      matrix = SWS_CS_FCC;
      break;
    case AVCOL_SPC_SMPTE240M:
      matrix = SWS_CS_SMPTE240M;
      break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      matrix = SWS_CS_BT2020;
      break;
    default:  // BT.601 (470BG, SMPTE 170M) and streams that name none
      matrix = SWS_CS_ITU601;
      break;
  }
  // YUVJ formats are full range whatever the frame says.
  const auto format = static_cast<AVPixelFormat>(frame.format);
  const bool jpegFormat = format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
                          format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P ||
                          format == AV_PIX_FMT_YUVJ411P;
  const int fullRange = frame.color_range == AVCOL_RANGE_JPEG || jpegFormat ? 1 : 0;
  const int* coefficients = sws_getCoefficients(matrix);
  return sws_setColorspaceDetails(scaler, coefficients, fullRange, table, dstRange, brightness, contrast,
                                  saturation) >= 0;
}

// Writes the frame into the buffer as blue-green-red rows (or 1-bit rows,
// set where the pixel is at least half white). Converts straight into the
// buffer when its rows are one evenly spaced block.
bool StoreFrame(const AVFrame& frame, bool oneBit, image::TIEBitmap& bitmap, io::TIEProgressRec& progress,
                const LogCapture& log) {
  const int width = frame.width;
  const int height = frame.height;
  const auto source = static_cast<AVPixelFormat>(frame.format);
  const AVPixelFormat target = oneBit ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_BGR24;
  ScalerHandle scaler(sws_getContext(width, height, source, width, height, target, SWS_BICUBIC, nullptr, nullptr,
                                     nullptr));
  if (!scaler) {
    progress.Fail(TIEFailureKind::Unsupported, WithLog("the decoded frame's pixel format cannot be converted", log));
    return false;
  }
  if (!ApplyColorDetails(scaler.get(), frame)) {
    progress.Fail(TIEFailureKind::Unsupported, WithLog("the decoded frame's colour matrix cannot be applied", log));
    return false;
  }
  if (!bitmap.Allocate(width, height, oneBit ? image::ie1g : image::ie24RGB)) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory for a " + std::to_string(width) + " x " +
                                                 std::to_string(height) + " frame");
    return false;
  }

  const std::int64_t step = height > 1 ? bitmap.Scanline(1) - bitmap.Scanline(0) : bitmap.RowBytes();
  // Memory buffers keep their rows bottom-up: a negative step, which
  // swscale takes as it is.
  const bool oneBlock = !oneBit && (step == bitmap.RowBytes() || step == -bitmap.RowBytes()) &&
                        bitmap.Scanline(height - 1) == bitmap.Scanline(0) + (height - 1) * step;
  if (oneBlock) {
    std::uint8_t* planes[4] = {bitmap.Scanline(0), nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(step), 0, 0, 0};
    sws_scale(scaler.get(), frame.data, frame.linesize, 0, height, planes, strides);
    return true;
  }

  const std::int64_t rowBytes = oneBit ? width : std::int64_t(width) * 3;
  std::vector<std::uint8_t> converted;
  try {
    converted.resize(static_cast<std::size_t>(rowBytes * height));
  } catch (const std::bad_alloc&) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory to convert the frame");
    return false;
  }
  std::uint8_t* planes[4] = {converted.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(rowBytes), 0, 0, 0};
  sws_scale(scaler.get(), frame.data, frame.linesize, 0, height, planes, strides);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = converted.data() + rowBytes * y;
    std::uint8_t* row = bitmap.Scanline(y);
    if (!oneBit) {
      std::memcpy(row, in, static_cast<std::size_t>(rowBytes));
      continue;
    }
    std::fill_n(row, bitmap.RowBytes(), std::uint8_t{0});
    for (int x = 0; x < width; ++x)
      if (in[x] >= 128) row[x >> 3] = static_cast<std::uint8_t>(row[x >> 3] | (0x80 >> (x & 7)));
  }
  return true;
}

void ReadFrame(StreamInput& input, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
               io::TIEProgressRec& progress, bool preview, const LogCapture& log) {
  OpenAvi avi;
  if (!OpenFile(input, avi, progress, log)) return;
  params.AviFrameCount = avi.FrameCount;
  params.AviFrameDelay = avi.FrameDelay;
  const AVCodecParameters& header = *avi.Video->codecpar;
  const int index = params.ImageIndex;

  const AVCodec* decoder = avcodec_find_decoder(header.codec_id);
  if (decoder == nullptr) {
    char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
    av_fourcc_make_string(tag, header.codec_tag);
    progress.Fail(TIEFailureKind::MissingCodec, std::string("no decoder for the video codec ") + tag);
    return;
  }
  const bool oneBit = header.bits_per_coded_sample == 1;
  if (header.width <= 0 || header.height <= 0) {
    progress.Fail(TIEFailureKind::InvalidData, "the video stream has no frame size");
    return;
  }
  if (!FrameFits(header.width, header.height, oneBit, input.Size(), params.Limits, progress)) return;
  if (preview) {
    params.Width = params.SourceWidth = header.width;
    params.Height = params.SourceHeight = header.height;
    SetSampleLayout(params, BitCountOf(*avi.Video, nullptr));
    return;
  }

  CodecHandle codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), &header) < 0) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory for the video decoder");
    return;
  }
  codec->thread_count = 1;
  codec->pkt_timebase = avi.Video->time_base;
  // The decoder refuses frames (from the bitstream, whatever the header
  // says) larger than the limits and the file allow.
  codec->max_pixels = std::min<std::int64_t>(
      {params.Limits.MaxPixels, image::kFreeSparsePixels + image::BytesOf(input.Size(), image::kSparsePixelsPerByte),
       INT_MAX});
  if (const int opened = avcodec_open2(codec.get(), decoder, nullptr); opened < 0) {
    progress.Fail(TIEFailureKind::MissingCodec, WithLog("the video decoder could not be opened", log, opened));
    return;
  }

  // A frame outside the stream: the buffer keeps its picture.
  if (index < 0 || index >= avi.FrameCount) return;
  const std::int64_t start = avi.Video->start_time != AV_NOPTS_VALUE ? avi.Video->start_time : 0;
  const std::int64_t target = start + index;
  // Back to the nearest key frame at or before the frame; without an index
  // to seek by, the demuxer is still at the first frame.
  // Frames a reordering codec shows before its key frame refer to the group
  // before it, so such streams start a few frames earlier.
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(header.codec_id);
  const bool reorders = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_REORDER) != 0;
  const std::int64_t seekTo = std::max(start, reorders ? target - kReorderMargin : target);
  if (seekTo > start) av_seek_frame(avi.Format.get(), avi.Video->index, seekTo, AVSEEK_FLAG_BACKWARD);
  if (input.Failed()) return;
  FrameHandle frame = DecodeTo(avi, codec.get(), target, input.Size(), progress, log, input);
  if (!frame) return;

  if (!FrameFits(frame->width, frame->height, oneBit, input.Size(), params.Limits, progress)) return;
  if (!StoreFrame(*frame, oneBit, bitmap, progress, log)) return;
  SetSampleLayout(params, BitCountOf(*avi.Video, frame.get()));
  params.Width = params.SourceWidth = frame->width;
  params.Height = params.SourceHeight = frame->height;
  params.SetDpiX(image::GlobalSettings().DefaultDpiX);
  params.SetDpiY(image::GlobalSettings().DefaultDpiY);
  params.FreeColorMap();
  progress.Report(100);
}

}  // namespace

void AVIReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview) {
  params.AviFrameCount = 0;
  LogCapture log;
  StreamInput input(stream);
  ReadFrame(input, bitmap, params, progress, preview, log);
  // Every FFmpeg object is closed by now; a stream's own exception goes on
  // to the caller as it would from any reader.
  input.RethrowStreamError();
}

int AVIImageCount(io::TIEStream& stream) {
  const std::int64_t here = stream.Position();
  int count = 0;
  {
    LogCapture log;
    StreamInput input(stream);
    OpenAvi avi;
    io::TIEProgressRec quiet;
    if (OpenFile(input, avi, quiet, log)) count = avi.FrameCount;
  }
  stream.SetPosition(here);
  return count;
}

}  // namespace tintavo::formats
