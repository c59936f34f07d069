// Open-to-first-paint of a huge picture: a 12000 × 9000 (108-megapixel)
// baseline JPEG opened in the colour picker window offscreen, timed until
// the view has painted its 1/8-scale preview and until it has painted the
// full picture, each time beside the load alone (the loading front reading
// the same file into a fresh buffer) measured right before it; then the same
// picture with a camera's EXIF thumbnail, timed until the thumbnail paints.
// Targets: preview paint within 0.1 s, full paint within 1.2 × the load, peak memory
// within 1.25 × the image buffer (see the peak_rss counters, or run under
// /usr/bin/time -v with --benchmark_filter=BM_WindowOnly).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "app/main_window.h"
#include "bench/bench_file.h"
#include "bench/jpeg_file.h"
#include "io/image_io.h"
#include "io/registry.h"
#include "tests/support/exif_thumbnail.h"

namespace {

using Clock = std::chrono::steady_clock;
using tintavo::app::Tf_Tintavo;

constexpr int kWidth = 12000;
constexpr int kHeight = 9000;

// A camera's EXIF thumbnail: 160 × 120, the picture's shape.
constexpr int kThumbnailWidth = 160;
constexpr int kThumbnailHeight = 120;

// Photo-like rows made one at a time, so that writing the file does not raise
// the process's peak memory; `camera` adds an EXIF block with a thumbnail,
// as cameras write it.
void WriteJpeg(const std::string& path, bool camera) {
  std::vector<std::uint8_t> exif;
  if (camera)
    exif = tintavo::testing::ExifWithJpegThumbnail(tintavo::bench::JpegBytes(
        kThumbnailWidth, kThumbnailHeight, 3, JCS_RGB, tintavo::bench::TPhotoRows(kThumbnailWidth, kThumbnailHeight)));
  tintavo::bench::WriteJpeg(path, kWidth, kHeight, 3, JCS_RGB, false, tintavo::bench::TPhotoRows(kWidth, kHeight),
                            exif);
}

// The files, written once into the temporary folder and removed at exit:
// the plain picture and the same picture with a camera's thumbnail.
const std::string& FilePath(bool camera = false) {
  static tintavo::bench::TBenchFile files[2];
  static const bool made = [] {
    for (const bool withThumbnail : {false, true}) {
      const std::string path = tintavo::bench::TBenchFile::TempPath(
          "tintavo_first_paint_" + std::to_string(::getpid()) + (withThumbnail ? "_camera" : "") + ".jpg");
      WriteJpeg(path, withThumbnail);
      files[withThumbnail].Adopt(path);
    }
    return true;
  }();
  static_cast<void>(made);
  return files[camera].Path();
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Notes when the view's inner area first paints the preview and when it
// first paints the full picture.
class PaintWatch final : public QObject {
 public:
  PaintWatch(Tf_Tintavo& window, Clock::time_point start) : window_(window), start_(start) {}
  double PreviewPainted = -1;
  double EighthPainted = -1;
  double Painted = -1;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      if (window_.ShowingPreview() && window_.View()->PictureWidth() == kWidth) {
        if (PreviewPainted < 0) PreviewPainted = Since(start_);
        if (EighthPainted < 0 && window_.View()->StandIn().width() == kWidth / 8) EighthPainted = Since(start_);
      }
      // The paint that counts comes once the full picture is in the buffer.
      if (Painted < 0 && window_.Loaded() && window_.View()->ViewBitmap().Width() == kWidth) Painted = Since(start_);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  Tf_Tintavo& window_;
  Clock::time_point start_;
};

double LoadAlone() {
  const auto start = Clock::now();
  tintavo::io::TImageIO imageIO;
  imageIO.LoadFile(FilePath());
  if (imageIO.Aborting() || imageIO.Buffer()->Width() != kWidth) std::abort();
  return Since(start);
}

// The floor of the preview: libjpeg alone decoding the file at 1/8 scale
// (every coefficient still has to be entropy-decoded), rows thrown away.
double BareEighthDecode() {
  const auto start = Clock::now();
  std::vector<JSAMPLE> row;
  tintavo::bench::BareLibjpegDecode(FilePath(), 8, [&row](int, int width) {
    row.resize(std::size_t(width) * 3);
    return row.data();
  });
  return Since(start);
}

struct WindowTimes {
  double PreviewPaint = 0;
  double EighthPaint = 0;
  double FirstPaint = 0;
  double CopyReady = 0;
};

// A new window at its designed size, as the program shows it; the picture
// opened as the open button does, the clock read when the view paints the
// preview and stopped once it has painted the full picture. Then, apart,
// how long until the reduced copy is in place.
WindowTimes OpenInWindow(bool preview = true, bool camera = false) {
  auto window = std::make_unique<Tf_Tintavo>();
  window->ShowPreviews = preview;
  window->ShowError = [](const QString&) { std::abort(); };
  window->show();
  window->PlacementTimer()->stop();
  for (int i = 0; i < 1000 && !(window->windowHandle() != nullptr && window->windowHandle()->isExposed()); ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  QCoreApplication::processEvents();
  WindowTimes times;
  const auto start = Clock::now();
  PaintWatch watch(*window, start);
  window->View()->viewport()->installEventFilter(&watch);
  window->OpenFile(QString::fromStdString(FilePath(camera)));
  // The window's thread sleeps until something arrives, as in the program's
  // event loop, leaving the cores to the decoders.
  while (watch.Painted < 0) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  // No preview painted (it came after the picture) counts as the full paint.
  times.PreviewPaint = watch.PreviewPainted >= 0 ? watch.PreviewPainted : watch.Painted;
  times.EighthPaint = watch.EighthPainted >= 0 ? watch.EighthPainted : watch.Painted;
  times.FirstPaint = watch.Painted;
  window->View()->FinishReducedCopies();
  times.CopyReady = Since(start);
  window->View()->viewport()->removeEventFilter(&watch);
  return times;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

double PeakRssBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) * 1024;
}

constexpr double kBufferBytes = double(kWidth) * 3 * kHeight;

// Each window open is paired with a load alone right before it (the machine
// is shared); the medians of the two series are compared.
void BM_FirstPaint(benchmark::State& state) {
  std::vector<double> loads, eighths, previews, paints, plain, ready, thumbnails, cameraEighths;
  for (auto _ : state) {
    eighths.push_back(BareEighthDecode());
    loads.push_back(LoadAlone());
    // The same window without a preview: what decoding the preview beside
    // the picture costs the full paint on this machine.
    plain.push_back(OpenInWindow(false).FirstPaint);
    const WindowTimes t = OpenInWindow();
    previews.push_back(t.PreviewPaint);
    paints.push_back(t.FirstPaint);
    ready.push_back(t.CopyReady);
    // The same picture as a camera writes it: its thumbnail first.
    const WindowTimes camera = OpenInWindow(true, true);
    thumbnails.push_back(camera.PreviewPaint);
    cameraEighths.push_back(camera.EighthPaint);
    state.SetIterationTime(t.FirstPaint);
  }
  state.counters["load_ms"] = Median(loads) * 1e3;
  state.counters["bare_eighth_ms"] = Median(eighths) * 1e3;
  state.counters["preview_paint_ms"] = Median(previews) * 1e3;
  state.counters["first_paint_ms"] = Median(paints) * 1e3;
  state.counters["x_load"] = Median(paints) / Median(loads);
  state.counters["no_preview_paint_ms"] = Median(plain) * 1e3;
  state.counters["copy_ready_ms"] = Median(ready) * 1e3;
  state.counters["thumbnail_paint_ms"] = Median(thumbnails) * 1e3;
  state.counters["camera_eighth_paint_ms"] = Median(cameraEighths) * 1e3;
  state.counters["peak_rss_of_buffer"] = PeakRssBytes() / kBufferBytes;
  std::printf("with a camera's EXIF thumbnail: thumbnail paint %.1f ms (target <= 100), then the 1/8 picture %.1f ms\n",
              Median(thumbnails) * 1e3, Median(cameraEighths) * 1e3);
  std::printf("preview paint %.1f ms (target <= 100) beside a bare 1/8-scale libjpeg decode %.1f ms; full paint %.1f ms "
              "beside the load alone %.1f ms -> %.3f (target <= 1.20); without the preview %.1f ms -> %.3f\n",
              Median(previews) * 1e3, Median(eighths) * 1e3, Median(paints) * 1e3, Median(loads) * 1e3,
              Median(paints) / Median(loads), Median(plain) * 1e3, Median(plain) / Median(loads));
}

// The window alone, for a peak-memory figure of the program's own path.
void BM_WindowOnly(benchmark::State& state) {
  std::vector<double> paints;
  for (auto _ : state) {
    const WindowTimes t = OpenInWindow();
    paints.push_back(t.FirstPaint);
    state.SetIterationTime(t.FirstPaint);
  }
  state.counters["first_paint_ms"] = Median(paints) * 1e3;
  state.counters["peak_rss_of_buffer"] = PeakRssBytes() / kBufferBytes;
  std::printf("peak RSS %.1f MiB, image buffer %.1f MiB -> %.3f (target <= 1.25)\n", PeakRssBytes() / 1048576,
              kBufferBytes / 1048576, PeakRssBytes() / kBufferBytes);
}

}  // namespace

BENCHMARK(BM_FirstPaint)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_WindowOnly)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// The application object lives in main() and goes after every window, before
// Qt's own statics.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int qtArgc = 1;
  char name[] = "first_paint_bench";
  char* qtArgv[] = {name, nullptr};
  QApplication app(qtArgc, qtArgv);
  tintavo::io::InitializeImageModule();
  FilePath();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
