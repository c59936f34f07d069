// Repaint cost of the image view: a 774 × 393 view showing a 12000 × 9000
// picture at several zooms, each beside the floor measured in the same run —
// the same kind of view painting a picture exactly as large as its inner
// area at 100 %, which is one plain copy of the visible pixels.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>
#include <QWindow>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <vector>
#include <memory>

#include "app/image_view.h"

namespace {

using tintavo::app::TImageView;
using Clock = std::chrono::steady_clock;

constexpr int kViewWidth = 774;
constexpr int kViewHeight = 393;
constexpr int kBigWidth = 12000;
constexpr int kBigHeight = 9000;

// The views live until main() drops them, before the application object:
// Qt widgets must go while QApplication and Qt's own statics still exist.
std::unique_ptr<TImageView> gBigView;
std::unique_ptr<TImageView> gFloorView;

// Fills the view's buffer with a picture that has detail at every scale.
std::unique_ptr<TImageView> MakeView(int imageWidth, int imageHeight) {
  auto view = std::make_unique<TImageView>();
  view->resize(kViewWidth, kViewHeight);
  view->show();
  // Painting only happens once the window is exposed.
  for (int i = 0; i < 1000 && !(view->windowHandle() != nullptr && view->windowHandle()->isExposed()); ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  auto& bitmap = view->Bitmap();
  bitmap.Allocate(imageWidth, imageHeight, tintavo::image::ie24RGB);
  std::uint32_t seed = 12345;
  for (int y = 0; y < imageHeight; ++y) {
    std::uint8_t* row = bitmap.Scanline(y);
    for (int x = 0; x < imageWidth; ++x) {
      seed = seed * 1664525u + 1013904223u;
      row[3 * x] = static_cast<std::uint8_t>(x ^ y);
      row[3 * x + 1] = static_cast<std::uint8_t>((x / 7 + y / 5) + (seed >> 29));
      row[3 * x + 2] = static_cast<std::uint8_t>(seed >> 24);
    }
  }
  view->ViewImageChanged();
  return view;
}

TImageView* BigView() {
  if (!gBigView) gBigView = MakeView(kBigWidth, kBigHeight);
  return gBigView.get();
}

// The floor view: exactly the inner area of the view, no scroll bars, every
// pixel copied once.
TImageView* FloorView() {
  if (!gFloorView) {
    gFloorView = MakeView(kViewWidth - 2 * TImageView::kEdge, kViewHeight - 2 * TImageView::kEdge);
    gFloorView->SetZoom(100);
  }
  return gFloorView.get();
}

double Seconds(TImageView* view) {
  const auto start = Clock::now();
  view->viewport()->repaint();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

void BM_Floor(benchmark::State& state) {
  TImageView* floor = FloorView();
  floor->viewport()->repaint();
  std::vector<double> samples;
  for (auto _ : state) {
    samples.push_back(Seconds(floor));
    state.SetIterationTime(samples.back());
  }
  state.counters["median_ms"] = Median(samples) * 1e3;
}

// The machine is shared, so each repaint of the big view is paired with a
// repaint of the floor view made right after it, and the medians of the two
// series are compared (the mean of ours goes to the Time column).
void BM_Repaint(benchmark::State& state) {
  TImageView* view = BigView();
  TImageView* floor = FloorView();
  view->SetZoom(static_cast<double>(state.range(0)));
  // Look at the middle of the picture.
  view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->maximum() / 2);
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
  view->viewport()->repaint();  // starts the reduced copy the first time one is needed
  view->FinishReducedCopies();
  std::vector<double> ours;
  std::vector<double> floors;
  for (auto _ : state) {
    ours.push_back(Seconds(view));
    state.SetIterationTime(ours.back());
    state.PauseTiming();
    floors.push_back(Seconds(floor));
    state.ResumeTiming();
  }
  const double median = Median(ours);
  const double floorMedian = Median(floors);
  const double bufferBytes = double(view->Bitmap().RowBytes()) * view->Bitmap().Height();
  state.counters["median_ms"] = median * 1e3;
  state.counters["floor_median_ms"] = floorMedian * 1e3;
  state.counters["x_floor"] = floorMedian > 0 ? median / floorMedian : 0;
  state.counters["extra_mem_of_buffer"] = double(view->ExtraMemoryBytes()) / bufferBytes;
}

// The one-time cost of a new picture: the first paint below 50 % comes
// straight from the buffer while the reduced copy it needs is made on a
// worker; copy_ready_ms is when that copy is there.
void BM_FirstPaintAfterLoad(benchmark::State& state) {
  TImageView* view = BigView();
  view->SetZoom(10);
  std::vector<double> ready;
  for (auto _ : state) {
    view->ViewImageChanged();
    const auto start = Clock::now();
    view->viewport()->repaint();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    view->FinishReducedCopies();
    ready.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["copy_ready_ms"] = Median(ready) * 1e3;
}

}  // namespace

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Repaint)
    ->Arg(3)
    ->Arg(10)
    ->Arg(50)
    ->Arg(100)
    ->Arg(400)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1.0);
BENCHMARK(BM_FirstPaintAfterLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A static QApplication would be destroyed after Qt's own statics and crash
// at exit: the application object lives in main() and outlives the views.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int qtArgc = 1;
  char name[] = "view_bench";
  char* qtArgv[] = {name, nullptr};
  QApplication app(qtArgc, qtArgv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gBigView.reset();
  gFloorView.reset();
  return 0;
}
