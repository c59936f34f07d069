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

// Halving, the common step: the tent spans two source pixels each side, so
// the weights are 1, 3, 3, 1 (÷ 8) along each axis.
QImage Halve(int sourceWidth, int sourceHeight, const RowFetch& fetch) {
  const int outW = (sourceWidth + 1) / 2;
  const int outH = (sourceHeight + 1) / 2;
  QImage out(outW, outH, QImage::Format_RGB32);
  if (out.isNull()) return {};
  std::vector<std::uint8_t> bgr(std::size_t(sourceWidth) * 3);
  // Four horizontally halved rows (sums × 8) for source rows 2j − 1 … 2j + 2.
  std::vector<std::uint16_t> rows[4];
  for (auto& r : rows) r.resize(std::size_t(outW) * 3);
  int rowOf[4] = {-1, -1, -1, -1};
  const int last = sourceWidth - 1;
  auto halveRow = [&](int y) -> const std::uint16_t* {
    std::uint16_t* dst = rows[y & 3].data();
    if (rowOf[y & 3] == y) return dst;
    rowOf[y & 3] = y;
    fetch(y, bgr.data());
    const std::uint8_t* p = bgr.data();
    for (int i = 0; i < outW; ++i) {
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
  };
  const int lastRow = sourceHeight - 1;
  for (int j = 0; j < outH; ++j) {
    const int y = 2 * j;
    const std::uint16_t* r0 = halveRow(std::clamp(y - 1, 0, lastRow));
    const std::uint16_t* r1 = halveRow(std::clamp(y, 0, lastRow));
    const std::uint16_t* r2 = halveRow(std::clamp(y + 1, 0, lastRow));
    const std::uint16_t* r3 = halveRow(std::clamp(y + 2, 0, lastRow));
    auto* dst = reinterpret_cast<QRgb*>(out.scanLine(j));
    for (int i = 0; i < outW; ++i) {
      int v[3];
      for (int c = 0; c < 3; ++c) {
        const int n = 3 * i + c;
        v[c] = (r0[n] + 3 * (r1[n] + r2[n]) + r3[n] + 32) >> 6;
      }
      dst[i] = qRgb(v[2], v[1], v[0]);
    }
  }
  return out;
}

QImage Reduce(int sourceWidth, int sourceHeight, const RowFetch& fetch, int factor) {
  if (sourceWidth <= 0 || sourceHeight <= 0 || factor < 1) return {};
  if (factor == 2) return Halve(sourceWidth, sourceHeight, fetch);
  const int outW = (sourceWidth + factor - 1) / factor;
  const int outH = (sourceHeight + factor - 1) / factor;
  QImage out(outW, outH, QImage::Format_RGB32);
  if (out.isNull()) return {};
  const Taps tx = MakeTaps(sourceWidth, outW, factor);
  const Taps ty = MakeTaps(sourceHeight, outH, factor);

  // Horizontally reduced source rows, kept while later output rows need them.
  const int ring = 2 * factor + 2;
  std::vector<std::vector<std::uint32_t>> rows(ring, std::vector<std::uint32_t>(std::size_t(outW) * 3));
  std::vector<int> rowOf(ring, -1);
  std::vector<std::uint8_t> bgr(std::size_t(sourceWidth) * 3);
  auto reducedRow = [&](int y) -> const std::uint32_t* {
    auto& slot = rows[static_cast<std::size_t>(y % ring)];
    if (rowOf[y % ring] == y) return slot.data();
    fetch(y, bgr.data());
    for (int i = 0; i < outW; ++i) {
      std::uint32_t b = 0, g = 0, r = 0;
      const int* idx = &tx.Index[tx.Offset[i]];
      const int* wt = &tx.Weight[tx.Offset[i]];
      for (int k = 0; k < tx.Count[i]; ++k) {
        const std::uint8_t* p = &bgr[std::size_t(idx[k]) * 3];
        b += p[0] * wt[k], g += p[1] * wt[k], r += p[2] * wt[k];
      }
      slot[3 * i] = b, slot[3 * i + 1] = g, slot[3 * i + 2] = r;
    }
    rowOf[y % ring] = y;
    return slot.data();
  };

  std::vector<std::uint32_t> acc(std::size_t(outW) * 3);
  for (int j = 0; j < outH; ++j) {
    std::fill(acc.begin(), acc.end(), 0u);
    for (int k = 0; k < ty.Count[j]; ++k) {
      const std::uint32_t* src = reducedRow(ty.Index[ty.Offset[j] + k]);
      const std::uint32_t wt = static_cast<std::uint32_t>(ty.Weight[ty.Offset[j] + k]);
      for (std::size_t n = 0; n < acc.size(); ++n) acc[n] += src[n] * wt;
    }
    auto* dst = reinterpret_cast<QRgb*>(out.scanLine(j));
    for (int i = 0; i < outW; ++i) {
      const auto c = [&](int n) { return static_cast<int>((acc[3 * i + n] + 32768) >> 16); };
      dst[i] = qRgb(c(2), c(1), c(0));
    }
  }
  return out;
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

void TViewPyramid::Reset() {
  levels_.clear();
  built_ = false;
}

void TViewPyramid::Build(TDeviceBitmap& bitmap) {
  levels_.clear();
  built_ = true;
  firstLevel_ = FirstLevelFor(bitmap.BitsPerPixel());
  QImage level = ReduceWithTriangle(bitmap, 1 << firstLevel_);
  while (!level.isNull()) {
    const bool last = level.width() <= 1 && level.height() <= 1;
    levels_.push_back(level);
    if (last) break;
    level = ReduceWithTriangle(levels_.back(), 2);
  }
}

const QImage* TViewPyramid::LevelFor(TDeviceBitmap& bitmap, double scale) {
  if (scale >= 1 || bitmap.Width() <= 0 || bitmap.Height() <= 0) return nullptr;
  // The full image is the right source until the first kept level is small enough.
  if (scale > 1.0 / (1 << firstLevel_) && built_) return nullptr;
  if (!built_) {
    firstLevel_ = FirstLevelFor(bitmap.BitsPerPixel());
    if (scale > 1.0 / (1 << firstLevel_)) return nullptr;
    Build(bitmap);
  }
  // The coarsest level still at least as large as the shown image.
  const QImage* best = nullptr;
  for (const QImage& level : levels_) {
    const double levelScale = std::min(double(level.width()) / bitmap.Width(), double(level.height()) / bitmap.Height());
    if (levelScale + 1e-12 < scale) break;
    best = &level;
  }
  return best;
}

std::int64_t TViewPyramid::Bytes() const {
  std::int64_t total = 0;
  for (const QImage& level : levels_) total += level.sizeInBytes();
  return total;
}

}  // namespace tintavo::app
