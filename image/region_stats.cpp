/*
 * Computes per-channel statistics of a clipped rectangle of a bitmap from its stored values.
 * ComputeRegionStats collects the rectangle's row pointers and picks, by pixel format, a reader
 * for each channel's stored value. Count then fills one histogram per channel, using several
 * threads for large regions. Mean, median, extremes and spread are all derived from those
 * histograms rather than from the pixels. For DICOM pictures the stored terms pass through the
 * rescale line, and the unit and area come from the data set; FoldHistogram reduces a channel
 * histogram to a few bins.
 */
#include "image/region_stats.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "image/dicom_values.h"

namespace tintavo::image {
namespace {

// DICOM group and element numbers read through DicomText and DicomDecimal: Modality in the study
// group, and Pixel Spacing and Rescale Type in the image group.
constexpr std::uint16_t kDicomStudyGroup = 0x0008;
constexpr std::uint16_t kDicomModality = 0x0060;
constexpr std::uint16_t kDicomImageGroup = 0x0028;
constexpr std::uint16_t kDicomPixelSpacing = 0x0030;
constexpr std::uint16_t kDicomRescaleType = 0x1054;

// Regions smaller than this are counted on the calling thread.
constexpr std::uint64_t kThreadedPixels = 1u << 22;
// 32-bit counters are folded into the totals before they can overflow.
constexpr std::uint64_t kBandPixels = 1u << 30;

// What one pixel layout counts: its channels, their width, and how a
// channel's stored value (as a histogram entry) is read from a row.
struct TLayout {
  // Channel names, in histogram order.
  std::vector<std::string> Names;
  int Size = 256;  // histogram entries per channel
  // The kind reported when the picture is not DICOM.
  std::string Kind;
};

using TRows = std::vector<const std::uint8_t*>;

// Counts rows [first, last) of columns [x0, x0 + w) into `out` (channels ×
// size entries). Two sets of 32-bit counters take alternate pixels, so a run
// of equal pixels does not wait on its own increments.
template <int C, int Size, class Get>
void CountRows(const TRows& rows, std::size_t first, std::size_t last, int x0, int w, std::uint64_t* out,
               Get get) {
  // Both counter sets live in one block: a takes the first pixel of each pair, and b the second.
  std::vector<std::uint32_t> local(std::size_t(2) * C * Size, 0);
  std::uint32_t* a = local.data();
  std::uint32_t* b = a + C * Size;
  // Adds both sets into the 64-bit totals and zeroes them.
  auto fold = [&] {
    for (std::size_t i = 0; i < std::size_t(C) * Size; ++i) out[i] += std::uint64_t(a[i]) + b[i];
    std::fill(local.begin(), local.end(), 0u);
  };
  std::uint64_t pending = 0;
  for (std::size_t y = first; y < last; ++y) {
    const std::uint8_t* row = rows[y];
    int x = x0;
    const int end = x0 + w;
    for (; x + 1 < end; x += 2) {
      for (int c = 0; c < C; ++c) {
        ++a[c * Size + get(row, x, c)];
        ++b[c * Size + get(row, x + 1, c)];
      }
    }
    // An odd width leaves one pixel over, which is counted into a.
    if (x < end)
      for (int c = 0; c < C; ++c) ++a[c * Size + get(row, x, c)];
    pending += std::uint64_t(w);
    // Folds before the next row could take the pending count to 2^30, so no 32-bit counter comes
    // near overflow.
    if (pending + std::uint64_t(w) >= kBandPixels) {
      fold();
      pending = 0;
    }
  }
  fold();
}

// Splits the rows over threads, each counting into its own totals.
template <int C, int Size, class Get>
void Count(const TRows& rows, int x0, int w, unsigned threads, std::vector<std::uint64_t>& out, Get get) {
  out.assign(std::size_t(C) * Size, 0);
  const std::uint64_t pixels = std::uint64_t(rows.size()) * std::uint64_t(w);
  // A thread count of 0 asks the machine. hardware_concurrency may report 0, hence the floor of 1;
  // the count is capped at 16.
  unsigned n = threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads;
  n = std::min<unsigned>(n, 16);
  // Below 2^22 pixels, or with fewer than two rows per thread, one thread does everything.
  if (pixels < kThreadedPixels || rows.size() < 2 * std::size_t(n)) n = 1;
  if (n == 1) {
    CountRows<C, Size>(rows, 0, rows.size(), x0, w, out.data(), get);
    return;
  }
  std::vector<std::vector<std::uint64_t>> parts(n, std::vector<std::uint64_t>(out.size(), 0));
  std::vector<std::thread> workers;
  workers.reserve(n - 1);
  // Rows are split into equal blocks, rounded up. For example, 100 rows on 4 threads give step 25,
  // so the blocks are 0–24, 25–49, 50–74 and 75–99; under the min, later blocks may be short or
  // empty.
  const std::size_t step = (rows.size() + n - 1) / n;
  for (unsigned i = 1; i < n; ++i) {
    const std::size_t first = std::min(rows.size(), i * step), last = std::min(rows.size(), (i + 1) * step);
    // Each worker writes only its own part, so no counter is shared between threads.
    workers.emplace_back([&, first, last, i] { CountRows<C, Size>(rows, first, last, x0, w, parts[i].data(), get); });
  }
  // The calling thread counts block 0 while the workers run.
  CountRows<C, Size>(rows, 0, std::min(rows.size(), step), x0, w, parts[0].data(), get);
  // Parts are summed only after every worker has joined.
  for (std::thread& t : workers) t.join();
  for (const auto& part : parts)
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += part[i];
}

// Reads a little-endian 16-bit sample.
unsigned Word(const std::uint8_t* p) { return p[0] | (p[1] << 8); }

// The value at rank k (0-based) of a histogram.
std::size_t Ranked(const std::vector<std::uint64_t>& h, std::size_t begin, std::uint64_t k) {
  // Walks from begin, adding counts, and returns the first entry whose running total passes k. For
  // counts {2, 0, 3}, rank 2 lands on entry 2; running off the end returns the last entry.
  std::uint64_t seen = 0;
  for (std::size_t i = begin; i < h.size(); ++i) {
    seen += h[i];
    if (seen > k) return i;
  }
  return h.size() - 1;
}

}  // namespace

std::optional<TRegionStats> ComputeRegionStats(TIEBitmap& bitmap, const TIOParamsVals& params, TRegion region,
                                               std::string* why, unsigned threads) {
  // Records the reason only when the caller gave somewhere to put it.
  auto fail = [&](const char* reason) -> std::optional<TRegionStats> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  // Clip in 64 bits: a rectangle from a script may reach past int.
  const std::int64_t x0 = std::max<std::int64_t>(region.X, 0), y0 = std::max<std::int64_t>(region.Y, 0);
  // Adds in 64 bits so that X + Width cannot wrap; X = −5 with Width 10 clips to columns 0 … 4.
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(region.X) + region.Width, bitmap.Width());
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(region.Y) + region.Height, bitmap.Height());
  // Fails for an empty or negative size, or for a rectangle wholly outside the picture.
  if (region.Width <= 0 || region.Height <= 0 || x1 <= x0 || y1 <= y0) return fail("the region holds no pixel");
  // After clipping, both values fit in an int.
  const int x = int(x0), w = int(x1 - x0);

  TRows rows;
  rows.reserve(std::size_t(y1 - y0));
  for (std::int64_t y = y0; y < y1; ++y) {
    // Row pointers are gathered once, so the counters index rows without calling Scanline again.
    const std::uint8_t* row = bitmap.Scanline(int(y));
    if (row == nullptr) return fail("the picture has no rows");
    rows.push_back(row);
  }

  const TIEPixelKind kind = bitmap.PixelFormat();
  const std::optional<TDicomRescale> rescale = DicomRescaleOf(params);
  // The rescale applies only to gray layouts; a colour picture with a DICOM record is counted
  // plainly.
  const bool dicom = rescale && (kind == ie16gray || kind == ie8g);
  // Signed samples matter only for 16-bit words.
  const bool signedWords = dicom && kind == ie16gray && rescale->SignedSamples;

  TLayout layout;
  std::vector<std::uint64_t> counts;
  switch (kind) {
    case ie24RGB:
      // Stored blue, green, red.
      layout = {{"R", "G", "B"}, 256, "RGB"};
      // Reading offset 2 − c puts red, which is stored last, in channel 0.
      Count<3, 256>(rows, x, w, threads, counts,
                    [](const std::uint8_t* r, int i, int c) { return r[3 * i + 2 - c]; });
      break;
    case ie32BGRX:
      layout = {{"R", "G", "B"}, 256, "RGB"};
      Count<3, 256>(rows, x, w, threads, counts,
                    [](const std::uint8_t* r, int i, int c) { return r[4 * i + 2 - c]; });
      break;
    case ie8g:
    case ie8p:
      layout = {{kind == ie8p ? "index" : "gray"}, 256, kind == ie8p ? "index" : "gray"};
      Count<1, 256>(rows, x, w, threads, counts, [](const std::uint8_t* r, int i, int) { return r[i]; });
      break;
    case ie1g:
      // Values are only 0 or 1, but they are still counted in 256 entries.
      layout = {{"bit"}, 256, "1-bit"};
      Count<1, 256>(rows, x, w, threads, counts,
                    [](const std::uint8_t* r, int i, int) { return (r[i >> 3] >> (7 - (i & 7))) & 1; });
      break;
    case ieCMYK:
      // Stored inverted: 255 is no ink.
      layout = {{"C", "M", "Y", "K"}, 256, "CMYK"};
      // The values are inverted back, so each channel counts ink.
      Count<4, 256>(rows, x, w, threads, counts,
                    [](const std::uint8_t* r, int i, int c) { return 255 - r[4 * i + c]; });
      break;
    case ie16gray:
      layout = {{"gray"}, 65536, "16-bit gray"};
      // XOR with 0x8000 moves −32768 to entry 0, 0 to entry 32768 and 32767 to entry 65535.
      if (signedWords)
        // Signed words are counted from −32768 at entry 0.
        Count<1, 65536>(rows, x, w, threads, counts,
                        [](const std::uint8_t* r, int i, int) { return Word(r + 2 * i) ^ 0x8000u; });
      else
        Count<1, 65536>(rows, x, w, threads, counts, [](const std::uint8_t* r, int i, int) { return Word(r + 2 * i); });
      break;
    case ieRGB48:
      // Words are read in stored order and named red, green, blue.
      layout = {{"R", "G", "B"}, 65536, "16-bit"};
      Count<3, 65536>(rows, x, w, threads, counts,
                      [](const std::uint8_t* r, int i, int c) { return Word(r + 6 * i + 2 * c); });
      break;
    default:
      // ie32f, ieCIELab and any other layout not listed get no histogram.
      return fail("this pixel layout has no stored values to count");
  }

  TRegionStats out;
  out.Region = {x, int(y0), w, int(y1 - y0)};
  out.Count = std::uint64_t(w) * std::uint64_t(y1 - y0);
  // For DICOM, the kind "DICOM" replaces the layout's kind, and each channel is named "value".
  out.Kind = dicom ? "DICOM" : layout.Kind;
  // The bias undoes the signed shift of the histogram entries.
  const double bias = signedWords ? 32768.0 : 0.0;
  const double k = dicom ? rescale->Slope : 1.0;
  const double d = dicom ? rescale->Intercept : 0.0;
  for (std::size_t c = 0; c < layout.Names.size(); ++c) {
    TChannelStats s;
    s.Name = dicom ? "value" : layout.Names[c];
    s.Histogram.assign(counts.begin() + std::ptrdiff_t(c * layout.Size),
                       counts.begin() + std::ptrdiff_t((c + 1) * layout.Size));
    const auto& h = s.Histogram;
    // Trims to the lowest and highest entries that hold pixels.
    std::size_t lo = 0, hi = h.size() - 1;
    while (lo < hi && h[lo] == 0) ++lo;
    while (hi > lo && h[hi] == 0) --hi;
    // Sums over the histogram, the spread about the mean in a second pass
    // so that a large mean does not swallow a small spread.
    double sum = 0;
    for (std::size_t i = lo; i <= hi; ++i) sum += double(h[i]) * double(i);
    // Divides by the pixel count, since every pixel lands in exactly one entry per channel.
    const double mean = sum / double(out.Count);
    double squares = 0;
    // Sums the squared deviations from the mean.
    for (std::size_t i = lo; i <= hi; ++i) squares += double(h[i]) * (double(i) - mean) * (double(i) - mean);
    // For 4 pixels, half is 2 and the median averages ranks 1 and 2; for 5 pixels it is rank 2
    // alone.
    const std::uint64_t half = out.Count / 2;
    const double median = out.Count % 2 == 1 ? double(Ranked(h, lo, half))
                                             : (double(Ranked(h, lo, half - 1)) + double(Ranked(h, lo, half))) / 2.0;
    // Stored terms, then the rescale (a straight line) for DICOM.
    auto value = [&](double stored) { return (stored - bias) * k + d; };
    // Example: a signed sample of −1000 sits at entry 31768. Subtracting the bias 32768 gives
    // −1000, and slope 1 with intercept −1024 gives −2024.
    s.Mean = value(mean);
    s.Median = value(median);
    s.Min = value(double(lo));
    s.Max = value(double(hi));
    // A negative slope turns the lowest stored value into the highest result, so the two are
    // swapped.
    if (s.Min > s.Max) std::swap(s.Min, s.Max);
    // The rescale is a straight line, so the spread scales only by the slope's size; the bias and
    // intercept drop out.
    s.StdDev = std::sqrt(squares / double(out.Count)) * std::abs(k);
    out.Channels.push_back(std::move(s));
  }
  if (dicom) {
    const std::string modality = DicomText(params, kDicomStudyGroup, kDicomModality);
    const std::string type = DicomText(params, kDicomImageGroup, kDicomRescaleType);
    // The unit is Hounsfield when the data set says HU, or when it names no rescale type and the
    // modality is CT.
    if (type == "HU" || (type.empty() && modality == "CT")) out.Unit = "HU";
    // Pixel Spacing holds two values, read by their positions 0 and 1.
    const std::optional<double> rowSpacing = DicomDecimal(params, kDicomImageGroup, kDicomPixelSpacing, 0);
    const std::optional<double> columnSpacing = DicomDecimal(params, kDicomImageGroup, kDicomPixelSpacing, 1);
    // The area is given only when both spacings are positive.
    if (rowSpacing && columnSpacing && *rowSpacing > 0 && *columnSpacing > 0)
      out.AreaMm2 = double(out.Count) * *rowSpacing * *columnSpacing;
  }
  return out;
}

std::vector<std::uint64_t> FoldHistogram(const TChannelStats& channel, int bins) {
  // Always at least one bin, even when bins is 0 or negative.
  std::vector<std::uint64_t> out(std::size_t(std::max(bins, 1)), 0);
  const auto& h = channel.Histogram;
  // An empty histogram gives all-zero bins.
  if (h.empty()) return out;
  std::size_t lo = 0, hi = h.size() - 1;
  while (lo < hi && h[lo] == 0) ++lo;
  while (hi > lo && h[hi] == 0) --hi;
  // An 8-bit channel keeps its whole scale; a wide one spans what is there.
  if (h.size() <= 256) lo = 0, hi = h.size() - 1;
  // Example: a 16-bit channel with values 1000 … 1999 has span 1000. Into 10 bins, entry i goes to
  // bin (i − 1000) × 10 / 1000, so each bin takes 100 entries. Because i − lo is below span, the
  // bin index stays below the bin count.
  const std::size_t span = hi - lo + 1;
  for (std::size_t i = lo; i <= hi; ++i) out[(i - lo) * out.size() / span] += h[i];
  return out;
}

}  // namespace tintavo::image
