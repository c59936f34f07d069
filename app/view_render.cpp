#include "app/view_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace tintavo::app {

using image::TDeviceBitmap;

QImage WrapDeviceBitmap(TDeviceBitmap& bitmap) {
  if (bitmap.Width() <= 0 || bitmap.Height() <= 0 || bitmap.Bits() == nullptr) return {};
  const auto& table = bitmap.ColorTable();
  switch (bitmap.BitsPerPixel()) {
    case 1: {
      QImage img(bitmap.Bits(), bitmap.Width(), bitmap.Height(), bitmap.RowBytes(), QImage::Format_Mono);
      img.setColorTable({qRgb(table[0].r, table[0].g, table[0].b), qRgb(table[1].r, table[1].g, table[1].b)});
      return img;
    }
    case 8: {
      QImage img(bitmap.Bits(), bitmap.Width(), bitmap.Height(), bitmap.RowBytes(), QImage::Format_Indexed8);
      QList<QRgb> colors(256);
      for (int i = 0; i < 256; ++i) colors[i] = qRgb(table[i].r, table[i].g, table[i].b);
      img.setColorTable(colors);
      return img;
    }
    case 32:
      return QImage(bitmap.Bits(), bitmap.Width(), bitmap.Height(), bitmap.RowBytes(), QImage::Format_RGB32);
    default:
      // Device rows hold blue, green, red: Qt's BGR888.
      return QImage(bitmap.Bits(), bitmap.Width(), bitmap.Height(), bitmap.RowBytes(), QImage::Format_BGR888);
  }
}

namespace {

// Writes row `y` as blue, green, red bytes (3 per pixel).
using RowFetch = std::function<void(int y, std::uint8_t* bgr)>;

RowFetch FetchFrom(TDeviceBitmap& bitmap) {
  return [&bitmap](int y, std::uint8_t* out) {
    const int w = bitmap.Width();
    const std::uint8_t* row = bitmap.ScanLine(y);
    const auto& table = bitmap.ColorTable();
    switch (bitmap.BitsPerPixel()) {
      case 1:
        for (int x = 0; x < w; ++x) {
          const auto& c = table[(row[x >> 3] & (0x80 >> (x & 7))) ? 1 : 0];
          out[3 * x] = c.b, out[3 * x + 1] = c.g, out[3 * x + 2] = c.r;
        }
        break;
      case 8:
        for (int x = 0; x < w; ++x) {
          const auto& c = table[row[x]];
          out[3 * x] = c.b, out[3 * x + 1] = c.g, out[3 * x + 2] = c.r;
        }
        break;
      case 32:
        for (int x = 0; x < w; ++x) std::memcpy(out + 3 * x, row + 4 * x, 3);
        break;
      default:
        std::memcpy(out, row, std::size_t(w) * 3);
        break;
    }
  };
}

RowFetch FetchFrom(const QImage& image) {
  return [&image](int y, std::uint8_t* out) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      out[3 * x] = static_cast<std::uint8_t>(qBlue(row[x]));
      out[3 * x + 1] = static_cast<std::uint8_t>(qGreen(row[x]));
      out[3 * x + 2] = static_cast<std::uint8_t>(qRed(row[x]));
    }
  };
}

// Taps of the triangle filter for one output position along an axis: the
// tent spans `factor` source pixels on each side of the output pixel's centre.
struct Taps {
  std::vector<int> First;    // first source index per output index
  std::vector<int> Count;    // taps per output index
  std::vector<int> Index;    // clamped source indices, Count[i] per output
  std::vector<int> Weight;   // fixed point, each output's weights sum to 256
  std::vector<int> Offset;   // start of output i's taps in Index/Weight
};

Taps MakeTaps(int sourceSize, int outSize, int factor) {
  Taps t;
  t.First.resize(outSize), t.Count.resize(outSize), t.Offset.resize(outSize);
  std::vector<double> w;
  for (int i = 0; i < outSize; ++i) {
    const double centre = (i + 0.5) * factor;
    const int lo = static_cast<int>(std::floor(centre - factor));
    const int hi = static_cast<int>(std::ceil(centre + factor));
    w.clear();
    double sum = 0;
    for (int s = lo; s < hi; ++s) {
      const double d = std::abs(s + 0.5 - centre) / factor;
      const double v = d < 1 ? 1 - d : 0;
      w.push_back(v);
      sum += v;
    }
    t.Offset[i] = static_cast<int>(t.Index.size());
    t.First[i] = lo;
    int given = 0;
    int count = 0;
    for (int k = 0; k < static_cast<int>(w.size()); ++k) {
      if (w[k] <= 0) continue;
      const int weight = static_cast<int>(std::lround(w[k] / sum * 256));
      t.Index.push_back(std::clamp(lo + k, 0, sourceSize - 1));
      t.Weight.push_back(weight);
      given += weight;
      ++count;
    }
    // Rounding leftovers go to the central tap so flat areas stay flat.
    t.Weight[t.Offset[i] + count / 2] += 256 - given;
    t.Count[i] = count;
  }
  return t;
}

// Produces the rows of a reduced picture one at a time, top to bottom; each
// source row is fetched once, in increasing order, so one producer can feed
// the next without any level in between being held.
class TRowProducer {
 public:
  virtual ~TRowProducer() = default;
  int Width() const { return outW_; }
  int Height() const { return outH_; }
  // Output row `j` as RGB32; rows are asked for in increasing order.
  virtual void Row(int j, QRgb* dst) = 0;

 protected:
  TRowProducer(int outW, int outH) : outW_(outW), outH_(outH) {}
  int outW_;
  int outH_;
};

// Halving, the common step: the tent spans two source pixels each side, so
// the weights are 1, 3, 3, 1 (÷ 8) along each axis.
class THalver final : public TRowProducer {
 public:
  THalver(int sourceWidth, int sourceHeight, RowFetch fetch)
      : TRowProducer((sourceWidth + 1) / 2, (sourceHeight + 1) / 2),
        sourceWidth_(sourceWidth),
        sourceHeight_(sourceHeight),
        fetch_(std::move(fetch)),
        bgr_(std::size_t(sourceWidth) * 3) {
    for (auto& r : rows_) r.resize(std::size_t(outW_) * 3);
  }

  void Row(int j, QRgb* dst) override {
    const int lastRow = sourceHeight_ - 1;
    const int y = 2 * j;
    const std::uint16_t* r0 = HalvedRow(std::clamp(y - 1, 0, lastRow));
    const std::uint16_t* r1 = HalvedRow(std::clamp(y, 0, lastRow));
    const std::uint16_t* r2 = HalvedRow(std::clamp(y + 1, 0, lastRow));
    const std::uint16_t* r3 = HalvedRow(std::clamp(y + 2, 0, lastRow));
    for (int i = 0; i < outW_; ++i) {
      int v[3];
      for (int c = 0; c < 3; ++c) {
        const int n = 3 * i + c;
        v[c] = (r0[n] + 3 * (r1[n] + r2[n]) + r3[n] + 32) >> 6;
      }
      dst[i] = qRgb(v[2], v[1], v[0]);
    }
  }

 private:
  // Source row y halved horizontally (sums × 8); four are kept, for source
  // rows 2j − 1 … 2j + 2.
  const std::uint16_t* HalvedRow(int y) {
    std::uint16_t* dst = rows_[y & 3].data();
    if (rowOf_[y & 3] == y) return dst;
    rowOf_[y & 3] = y;
    fetch_(y, bgr_.data());
    const std::uint8_t* p = bgr_.data();
    const int last = sourceWidth_ - 1;
    for (int i = 0; i < outW_; ++i) {
      const int x = 2 * i;
      if (x >= 1 && x + 2 <= last) {
        const std::uint8_t* q = p + std::size_t(x - 1) * 3;
        for (int c = 0; c < 3; ++c)
          dst[3 * i + c] = static_cast<std::uint16_t>(q[c] + 3 * (q[3 + c] + q[6 + c]) + q[9 + c]);
      } else {
        const int a = std::clamp(x - 1, 0, last), b = std::clamp(x, 0, last);
        const int d = std::clamp(x + 1, 0, last), e = std::clamp(x + 2, 0, last);
        for (int c = 0; c < 3; ++c)
          dst[3 * i + c] = static_cast<std::uint16_t>(p[3 * a + c] + 3 * (p[3 * b + c] + p[3 * d + c]) + p[3 * e + c]);
      }
    }
    return dst;
  }

  int sourceWidth_;
  int sourceHeight_;
  RowFetch fetch_;
  std::vector<std::uint8_t> bgr_;
  std::vector<std::uint16_t> rows_[4];
  int rowOf_[4] = {-1, -1, -1, -1};
};

// Any whole factor: separable taps, horizontally reduced source rows kept
// in a ring while later output rows need them.
class TReducer final : public TRowProducer {
 public:
  TReducer(int sourceWidth, int sourceHeight, RowFetch fetch, int factor)
      : TRowProducer((sourceWidth + factor - 1) / factor, (sourceHeight + factor - 1) / factor),
        fetch_(std::move(fetch)),
        tx_(MakeTaps(sourceWidth, outW_, factor)),
        ty_(MakeTaps(sourceHeight, outH_, factor)),
        ring_(2 * factor + 2),
        rows_(ring_, std::vector<std::uint32_t>(std::size_t(outW_) * 3)),
        rowOf_(ring_, -1),
        bgr_(std::size_t(sourceWidth) * 3),
        acc_(std::size_t(outW_) * 3) {}

  void Row(int j, QRgb* dst) override {
    std::fill(acc_.begin(), acc_.end(), 0u);
    for (int k = 0; k < ty_.Count[j]; ++k) {
      const std::uint32_t* src = ReducedRow(ty_.Index[ty_.Offset[j] + k]);
      const std::uint32_t wt = static_cast<std::uint32_t>(ty_.Weight[ty_.Offset[j] + k]);
      for (std::size_t n = 0; n < acc_.size(); ++n) acc_[n] += src[n] * wt;
    }
    for (int i = 0; i < outW_; ++i) {
      const auto c = [&](int n) { return static_cast<int>((acc_[3 * i + n] + 32768) >> 16); };
      dst[i] = qRgb(c(2), c(1), c(0));
    }
  }

 private:
  const std::uint32_t* ReducedRow(int y) {
    auto& slot = rows_[static_cast<std::size_t>(y % ring_)];
    if (rowOf_[y % ring_] == y) return slot.data();
    fetch_(y, bgr_.data());
    for (int i = 0; i < outW_; ++i) {
      std::uint32_t b = 0, g = 0, r = 0;
      const int* idx = &tx_.Index[tx_.Offset[i]];
      const int* wt = &tx_.Weight[tx_.Offset[i]];
      for (int k = 0; k < tx_.Count[i]; ++k) {
        const std::uint8_t* p = &bgr_[std::size_t(idx[k]) * 3];
        b += p[0] * wt[k], g += p[1] * wt[k], r += p[2] * wt[k];
      }
      slot[3 * i] = b, slot[3 * i + 1] = g, slot[3 * i + 2] = r;
    }
    rowOf_[y % ring_] = y;
    return slot.data();
  }

  RowFetch fetch_;
  Taps tx_;
  Taps ty_;
  int ring_;
  std::vector<std::vector<std::uint32_t>> rows_;
  std::vector<int> rowOf_;
  std::vector<std::uint8_t> bgr_;
  std::vector<std::uint32_t> acc_;
};

std::unique_ptr<TRowProducer> MakeProducer(int sourceWidth, int sourceHeight, RowFetch fetch, int factor) {
  if (factor == 2) return std::make_unique<THalver>(sourceWidth, sourceHeight, std::move(fetch));
  return std::make_unique<TReducer>(sourceWidth, sourceHeight, std::move(fetch), factor);
}

// Runs `producer` to the end into a new RGB32 image; null when `cancel` is
// raised on the way or the image cannot be had.
QImage Collect(TRowProducer& producer, const std::atomic<bool>* cancel = nullptr) {
  QImage out(producer.Width(), producer.Height(), QImage::Format_RGB32);
  if (out.isNull()) return {};
  for (int j = 0; j < producer.Height(); ++j) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return {};
    producer.Row(j, reinterpret_cast<QRgb*>(out.scanLine(j)));
  }
  return out;
}

QImage Reduce(int sourceWidth, int sourceHeight, const RowFetch& fetch, int factor) {
  if (sourceWidth <= 0 || sourceHeight <= 0 || factor < 1) return {};
  auto producer = MakeProducer(sourceWidth, sourceHeight, fetch, factor);
  return Collect(*producer);
}

// Blue, green, red of one RGB32 row, as the producers take their source.
void RgbToBgr(const QRgb* row, int width, std::uint8_t* out) {
  for (int x = 0; x < width; ++x) {
    out[3 * x] = static_cast<std::uint8_t>(qBlue(row[x]));
    out[3 * x + 1] = static_cast<std::uint8_t>(qGreen(row[x]));
    out[3 * x + 2] = static_cast<std::uint8_t>(qRed(row[x]));
  }
}

// Width and height of level `level` of a width × height image whose first
// kept level is `firstLevel`: the first is reduced by 2^firstLevel at once,
// each further one halves the one before (sizes rounded up).
QSize LevelSize(int width, int height, int firstLevel, int level) {
  const int factor = 1 << firstLevel;
  int w = (width + factor - 1) / factor;
  int h = (height + factor - 1) / factor;
  for (int k = firstLevel; k < level; ++k) w = (w + 1) / 2, h = (h + 1) / 2;
  return {w, h};
}

// The last level: the first that is one pixel both ways.
int LastLevel(int width, int height, int firstLevel) {
  int k = firstLevel;
  while (true) {
    const QSize size = LevelSize(width, height, firstLevel, k);
    if (size.width() <= 1 && size.height() <= 1) return k;
    ++k;
  }
}

// Level `level` made from `from` (level `fromLevel`, or the full image when
// `from` is null) without keeping the levels in between, then every coarser
// level made from it. Empty when cancelled.
std::vector<std::pair<int, QImage>> BuildLevels(TDeviceBitmap& bitmap, const QImage& from, int fromLevel, int level,
                                                int firstLevel, const std::atomic<bool>& cancel) {
  std::vector<std::unique_ptr<TRowProducer>> chain;
  if (from.isNull()) {
    chain.push_back(MakeProducer(bitmap.Width(), bitmap.Height(), FetchFrom(bitmap), 1 << firstLevel));
    fromLevel = firstLevel;
  } else {
    chain.push_back(MakeProducer(from.width(), from.height(), FetchFrom(from), 2));
    ++fromLevel;
  }
  for (int k = fromLevel; k < level; ++k) {
    TRowProducer* previous = chain.back().get();
    auto row = std::make_shared<std::vector<QRgb>>(std::size_t(previous->Width()));
    RowFetch fetch = [previous, row](int y, std::uint8_t* bgr) {
      previous->Row(y, row->data());
      RgbToBgr(row->data(), previous->Width(), bgr);
    };
    chain.push_back(MakeProducer(previous->Width(), previous->Height(), std::move(fetch), 2));
  }
  std::vector<std::pair<int, QImage>> made;
  QImage current = Collect(*chain.back(), &cancel);
  if (current.isNull()) return {};
  const int last = LastLevel(bitmap.Width(), bitmap.Height(), firstLevel);
  made.emplace_back(level, current);
  for (int k = level + 1; k <= last; ++k) {
    if (cancel.load(std::memory_order_relaxed)) return {};
    current = ReduceWithTriangle(current, 2);
    if (current.isNull()) return {};
    made.emplace_back(k, current);
  }
  return made;
}

}  // namespace

QImage ReduceWithTriangle(TDeviceBitmap& source, int factor) {
  return Reduce(source.Width(), source.Height(), FetchFrom(source), factor);
}

QImage ReduceWithTriangle(const QImage& source, int factor) {
  const QImage rgb = source.format() == QImage::Format_RGB32 ? source : source.convertToFormat(QImage::Format_RGB32);
  return Reduce(rgb.width(), rgb.height(), FetchFrom(rgb), factor);
}

int TViewPyramid::FirstLevelFor(int bitsPerPixel) {
  // Levels are 32-bit; from level k on they take about 4/3 × 4 ÷ 4^k bytes
  // per image pixel, which must stay within half the buffer's bits ÷ 8.
  for (int k = 1; k < 8; ++k) {
    const double levelBytes = 16.0 / 3.0 / std::pow(4.0, k);
    if (levelBytes <= bitsPerPixel / 16.0) return k;
  }
  return 8;
}

TViewPyramid::~TViewPyramid() { Reset(); }

void TViewPyramid::Stop() {
  cancel_ = true;
  if (worker_.joinable()) worker_.join();
  cancel_ = false;
  running_ = false;
}

void TViewPyramid::Reset() {
  Stop();
  levels_.clear();
  std::lock_guard guard(lock_);
  finished_.clear();
}

void TViewPyramid::TakeFinished() {
  if (running_) return;
  if (worker_.joinable()) worker_.join();
  std::vector<std::pair<int, QImage>> finished;
  {
    std::lock_guard guard(lock_);
    finished.swap(finished_);
  }
  for (auto& [k, image] : finished) {
    if (static_cast<int>(levels_.size()) <= k) levels_.resize(std::size_t(k) + 1);
    levels_[std::size_t(k)] = std::move(image);
  }
}

void TViewPyramid::Finish() {
  if (worker_.joinable()) worker_.join();
  running_ = false;
  TakeFinished();
}

bool TViewPyramid::Building() const { return running_; }

int TViewPyramid::LevelIndexFor(const TDeviceBitmap& bitmap, double scale) {
  const int w = bitmap.Width();
  const int h = bitmap.Height();
  if (scale >= 1 || w <= 0 || h <= 0) return 0;
  const int first = FirstLevelFor(bitmap.BitsPerPixel());
  // The full image is the right source until the first kept level is small enough.
  if (scale > 1.0 / (1 << first)) return 0;
  // The coarsest level still at least as large as the shown image.
  const int last = LastLevel(w, h, first);
  int best = first;
  for (int k = first + 1; k <= last; ++k) {
    const QSize size = LevelSize(w, h, first, k);
    const double levelScale = std::min(double(size.width()) / w, double(size.height()) / h);
    if (levelScale + 1e-12 < scale) break;
    best = k;
  }
  return best;
}

const QImage* TViewPyramid::LevelFor(TDeviceBitmap& bitmap, double scale, std::function<void()> ready) {
  const int level = LevelIndexFor(bitmap, scale);
  if (level == 0) return nullptr;
  TakeFinished();
  if (level < static_cast<int>(levels_.size()) && !levels_[std::size_t(level)].isNull())
    return &levels_[std::size_t(level)];
  // A build for another level runs on: its end repaints, and that paint
  // asks again.
  if (running_) return nullptr;
  // Start from the nearest finer level already made, else from the buffer.
  const int first = FirstLevelFor(bitmap.BitsPerPixel());
  QImage from;
  int fromLevel = 0;
  for (int k = std::min(level - 1, static_cast<int>(levels_.size()) - 1); k >= first; --k)
    if (!levels_[std::size_t(k)].isNull()) {
      from = levels_[std::size_t(k)];
      fromLevel = k;
      break;
    }
  if (worker_.joinable()) worker_.join();
  running_ = true;
  worker_ = std::thread([this, &bitmap, from, fromLevel, level, first, ready = std::move(ready)] {
    auto made = BuildLevels(bitmap, from, fromLevel, level, first, cancel_);
    {
      std::lock_guard guard(lock_);
      for (auto& level : made) finished_.push_back(std::move(level));
    }
    running_ = false;
    if (!cancel_ && ready) ready();
  });
  return nullptr;
}

std::int64_t TViewPyramid::Bytes() const {
  std::int64_t total = 0;
  for (const QImage& level : levels_) total += level.sizeInBytes();
  std::lock_guard guard(lock_);
  for (const auto& level : finished_) total += level.second.sizeInBytes();
  return total;
}

}  // namespace tintavo::app
