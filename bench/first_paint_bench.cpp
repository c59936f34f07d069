// Open-to-first-paint of a huge picture: a 12000 × 9000 (108-megapixel)
// baseline JPEG opened in the colour picker window offscreen, timed until
// the view has painted it, each time beside the load alone (the loading
// front reading the same file into a fresh buffer) measured right before
// it. Target: first paint within 1.2 × the load, peak memory within 1.25 ×
// the image buffer (see the peak_rss counters, or run under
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
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "app/main_window.h"
#include "bench/jpeg_file.h"
#include "io/image_io.h"
#include "io/registry.h"

namespace {

using Clock = std::chrono::steady_clock;
using tintavo::app::Tf_Tintavo;

constexpr int kWidth = 12000;
constexpr int kHeight = 9000;

// Photo-like rows made one at a time, so that writing the file does not raise
// the process's peak memory.
void WriteJpeg(const std::string& path) {
  tintavo::bench::WriteJpeg(path, kWidth, kHeight, 3, JCS_RGB, false, tintavo::bench::TPhotoRows(kWidth, kHeight));
}

// The file, written once into the temporary folder and removed at exit.
struct BenchFile {
  std::string Path;
  BenchFile() {
    Path = (std::filesystem::temp_directory_path() / ("tintavo_first_paint_" + std::to_string(::getpid()) + ".jpg"))
               .string();
    WriteJpeg(Path);
  }
  ~BenchFile() {
    std::error_code ec;
    std::filesystem::remove(Path, ec);
  }
};

const std::string& FilePath() {
  static const BenchFile file;
  return file.Path;
}

// Notes the first paint of the view's inner area that shows the picture.
class PaintWatch final : public QObject {
 public:
  explicit PaintWatch(Tf_Tintavo& window) : window_(window) {}
  bool Painted = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Progress reports repaint the window while the file is read; the first
    // paint that counts comes after the load, at the fitted zoom.
    if (event->type() == QEvent::Paint && window_.Loaded() && window_.View()->ViewBitmap().Width() == kWidth)
      Painted = true;
    return QObject::eventFilter(watched, event);
  }

 private:
  Tf_Tintavo& window_;
};

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double LoadAlone() {
  const auto start = Clock::now();
  tintavo::io::TImageIO imageIO;
  imageIO.LoadFile(FilePath());
  if (imageIO.Aborting() || imageIO.Buffer()->Width() != kWidth) std::abort();
  return Since(start);
}

struct WindowTimes {
  double FirstPaint = 0;
  double CopyReady = 0;
};

// A new window at its designed size, as the program shows it; the picture
// opened as the open button does, the clock stopped once the view has
// painted it. Then, apart, how long until the reduced copy is in place.
WindowTimes OpenInWindow() {
  auto window = std::make_unique<Tf_Tintavo>();
  window->ShowError = [](const QString&) { std::abort(); };
  window->show();
  window->PlacementTimer()->stop();
  for (int i = 0; i < 1000 && !(window->windowHandle() != nullptr && window->windowHandle()->isExposed()); ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  QCoreApplication::processEvents();
  PaintWatch watch(*window);
  window->View()->viewport()->installEventFilter(&watch);
  WindowTimes times;
  const auto start = Clock::now();
  window->OpenFile(QString::fromStdString(FilePath()));
  while (!watch.Painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  times.FirstPaint = Since(start);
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
  std::vector<double> loads, paints, ready;
  for (auto _ : state) {
    loads.push_back(LoadAlone());
    const WindowTimes t = OpenInWindow();
    paints.push_back(t.FirstPaint);
    ready.push_back(t.CopyReady);
    state.SetIterationTime(t.FirstPaint);
  }
  state.counters["load_ms"] = Median(loads) * 1e3;
  state.counters["first_paint_ms"] = Median(paints) * 1e3;
  state.counters["x_load"] = Median(paints) / Median(loads);
  state.counters["copy_ready_ms"] = Median(ready) * 1e3;
  state.counters["peak_rss_of_buffer"] = PeakRssBytes() / kBufferBytes;
  std::printf("first paint %.1f ms beside the load alone %.1f ms -> %.3f (target <= 1.20)\n", Median(paints) * 1e3,
              Median(loads) * 1e3, Median(paints) / Median(loads));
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
