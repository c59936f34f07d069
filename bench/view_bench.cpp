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

QApplication* App() {
  static int argc = 1;
  static char name[] = "view_bench";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);
  return &app;
}

// Fills the view's buffer with a picture that has detail at every scale.
std::unique_ptr<TImageView> MakeView(int imageWidth, int imageHeight) {
  App();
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
  static std::unique_ptr<TImageView> view = MakeView(kBigWidth, kBigHeight);
  return view.get();
}

double gFloorMedian = 0;

// Times every repaint; the machine is shared, so the median of the samples
// is the figure compared with the floor (the mean goes to the Time column).
template <typename State>
double MedianRepaint(State& state, TImageView* view) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    view->viewport()->repaint();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
  }
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

void BM_Floor(benchmark::State& state) {
  // Exactly the inner area: no scroll bars, every pixel copied once.
  auto view = MakeView(kViewWidth - 2 * TImageView::kEdge, kViewHeight - 2 * TImageView::kEdge);
  view->SetZoom(100);
  view->viewport()->repaint();
  gFloorMedian = MedianRepaint(state, view.get());
  state.counters["median_ms"] = gFloorMedian * 1e3;
}

void BM_Repaint(benchmark::State& state) {
  TImageView* view = BigView();
  view->SetZoom(static_cast<double>(state.range(0)));
  // Look at the middle of the picture.
  view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->maximum() / 2);
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
  view->viewport()->repaint();  // builds the reduced copies the first time one is needed
  const double median = MedianRepaint(state, view);
  const double bufferBytes = double(view->Bitmap().RowBytes()) * view->Bitmap().Height();
  state.counters["median_ms"] = median * 1e3;
  state.counters["floor_median_ms"] = gFloorMedian * 1e3;
  state.counters["x_floor"] = gFloorMedian > 0 ? median / gFloorMedian : 0;
  state.counters["extra_mem_of_buffer"] = double(view->ExtraMemoryBytes()) / bufferBytes;
}

// The one-time cost of a new picture: the first paint below 50 % builds
// every reduced copy.
void BM_FirstPaintAfterLoad(benchmark::State& state) {
  TImageView* view = BigView();
  view->SetZoom(10);
  for (auto _ : state) {
    view->ViewImageChanged();
    const auto start = Clock::now();
    view->viewport()->repaint();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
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

BENCHMARK_MAIN();
