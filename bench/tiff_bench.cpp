// A 6000 × 4000 RGB TIFF stored uncompressed, LZW with predictor, Deflate
// and LZMA, a 6000 × 4000 gray picture of 32-bit float samples, and a
// 10000 × 14000 Group 4 fax page, through the loading front's
// LoadFile, each beside libtiff decoding the same file strip by strip into
// one buffer in the same iteration; the uncompressed file also beside a
// plain read of its bytes plus one copy into a buffer (the floor).
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "image/settings.h"
#include "io/image_io.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kFaxWidth = 10000;
constexpr int kFaxHeight = 14000;

// Each value indexes `names` in PathOf, `compression` in WriteFile and `Ok` in BenchFiles, and is
// the benchmark's argument, so the order here must match those arrays and the ArgName string, and
// kKinds must equal the count of kinds.
enum FileKind { kNone = 0, kLzwPredictor = 1, kDeflate = 2, kFax = 3, kFloat = 4, kLzma = 5 };
constexpr int kKinds = 6;

// One fixed name per kind in the system temporary directory; the same path is used to write, load,
// decode and remove the file.
std::string PathOf(FileKind kind) {
  static const char* const names[] = {"none", "lzw", "deflate", "g4", "float", "lzma"};
  return (std::filesystem::temp_directory_path() / (std::string("tintavo_tiff_bench_") + names[kind] + ".tif"))
      .string();
}

// Smooth gradients with a little noise (photograph-like), or for the fax a
// page of text-like black strokes on white.
bool WriteFile(FileKind kind) {
  // A null handler stops libtiff printing warnings, from here on in the process.
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(PathOf(kind).c_str(), "w");
  if (tif == nullptr) return false;
  const bool fax = kind == kFax, floats = kind == kFloat;
  const int width = fax ? kFaxWidth : kWidth, height = fax ? kFaxHeight : kHeight;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, fax ? 1 : floats ? 32 : 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, fax || floats ? 1 : 3);
  // With MINISWHITE a zero bit is white, so the zero-filled row is a blank line and each set bit
  // is a black dot.
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
               fax ? PHOTOMETRIC_MINISWHITE : floats ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  if (floats) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // The float picture is stored uncompressed, so kFloat maps to COMPRESSION_NONE.
  const int compression[] = {COMPRESSION_NONE,      COMPRESSION_LZW,  COMPRESSION_ADOBE_DEFLATE,
                             COMPRESSION_CCITTFAX4, COMPRESSION_NONE, COMPRESSION_LZMA};
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression[kind]);
  if (kind == kLzwPredictor) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  // The quickest LZMA preset keeps writing the file short; decoding costs
  // about the same at every preset.
  if (kind == kLzma) TIFFSetField(tif, TIFFTAG_LZMAPRESET, 1);
  // The uncompressed, float and fax files are one strip each; the compressed ones use 16-row
  // strips.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, fax || kind == kNone || floats ? height : 16);
  // For example, the fax row is (10000 + 7) / 8 = 1250 bytes, a float row 6000 × 4 = 24000 and an
  // RGB row 6000 × 3 = 18000.
  const std::size_t rowBytes = fax ? (width + 7) / 8 : static_cast<std::size_t>(width) * (floats ? 4 : 3);
  std::vector<std::uint8_t> row(rowBytes);
  unsigned seed = 1;
  bool ok = true;
  for (int y = 0; ok && y < height; ++y) {
    if (fax) {
      std::fill(row.begin(), row.end(), 0);
      // Only the first 24 rows of every other 40-row band carry strokes, so 24 rows in each 80 are
      // text.
      const bool textLine = (y / 40) % 2 == 0 && (y % 40) < 24;
      for (int x = 0; textLine && x < width; ++x) {
        seed = seed * 1103515245u + 12345u;
        // The first 30 columns of every 90 stay white as gaps between words; elsewhere about 2
        // pixels in 8 turn black, the leftmost pixel in each byte's top bit.
        if (((x / 30) % 3 != 0) && ((seed >> 16) & 7) < 2) row[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
      }
    } else if (floats) {
      for (int x = 0; x < width; ++x) {
        seed = seed * 1103515245u + 12345u;
        // Values rise from 0 towards 1 across the diagonal, plus up to 15/1024 of noise.
        const float value = static_cast<float>(x + y) / static_cast<float>(width + height) +
                            static_cast<float>((seed >> 16) & 15) / 1024.0F;
        std::memcpy(&row[4 * static_cast<std::size_t>(x)], &value, 4);
      }
    } else {
      for (int x = 0; x < width; ++x) {
        seed = seed * 1103515245u + 12345u;
        const int noise = static_cast<int>((seed >> 16) & 15);
        row[3 * x] = static_cast<std::uint8_t>(x * 255 / width + noise);
        row[3 * x + 1] = static_cast<std::uint8_t>(y * 255 / height + noise);
        row[3 * x + 2] = static_cast<std::uint8_t>(((x + y) >> 4) + noise);
      }
    }
    // TIFFWriteScanline returns 1 on success; any other result ends the loop and the function
    // returns false after closing.
    ok = TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) == 1;
  }
  TIFFClose(tif);
  return ok;
}

// The member initialiser writes all six files when the object is built, and the destructor deletes
// them, ignoring errors.
struct BenchFiles {
  bool Ok[kKinds] = {WriteFile(kNone), WriteFile(kLzwPredictor), WriteFile(kDeflate),
                     WriteFile(kFax),  WriteFile(kFloat),        WriteFile(kLzma)};
  ~BenchFiles() {
    std::error_code ignored;
    for (int k = 0; k < kKinds; ++k) std::filesystem::remove(PathOf(static_cast<FileKind>(k)), ignored);
  }
};

// Built on first use, so the files are written once per process and removed when it exits.
const BenchFiles& Files() {
  static const BenchFiles files;
  return files;
}

// CPU time of the whole process, all threads included, which other work on the machine does not
// inflate.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// libtiff: every strip decoded into one image buffer.
bool LibtiffDecode(const std::string& path, std::vector<std::uint8_t>& image) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  // Every strip but the last decodes to stripSize bytes; the min with the bytes left keeps the
  // last one inside the buffer.
  const tsize_t stripSize = TIFFStripSize(tif);
  const tstrip_t strips = TIFFNumberOfStrips(tif);
  std::uint32_t height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  // Strips land back to back, so the buffer is one scanline's size times the height.
  image.resize(static_cast<std::size_t>(TIFFScanlineSize(tif)) * height);
  bool ok = true;
  std::size_t at = 0;
  for (tstrip_t s = 0; ok && s < strips; ++s) {
    const tsize_t got = TIFFReadEncodedStrip(tif, s, image.data() + at, std::min<tsize_t>(stripSize, image.size() - at));
    ok = got >= 0;
    at += static_cast<std::size_t>(got);
  }
  TIFFClose(tif);
  return ok;
}

// The floor of an uncompressed file: its bytes read, then copied once.
bool ReadAndCopy(const std::string& path, std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>& image) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fseek(f, 0, SEEK_END);
  bytes.resize(static_cast<std::size_t>(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  const bool ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
  std::fclose(f);
  // The copy covers the whole file, header included, not only the pixel bytes.
  image.resize(bytes.size());
  std::memcpy(image.data(), bytes.data(), bytes.size());
  return ok;
}

void BM_TiffLoadFile(benchmark::State& state) {
  const auto kind = static_cast<FileKind>(state.range(0));
  if (!Files().Ok[kind]) {
    state.SkipWithError("could not write the test file");
    return;
  }
  const std::string path = PathOf(kind);
  // Set before the front is built and the first load made, for every timed load after it.
  tintavo::image::GlobalSettings().DefaultTempFileThreshold = INT64_MAX;
  tintavo::io::TImageIO io;
  io.Buffer()->SetLocation(tintavo::image::ieInMemory);
  // An untimed load first, so every timed load goes into a front that already holds this picture.
  io.LoadFile(path);
  std::vector<std::uint8_t> image, bytes;
  double ours = 0, peer = 0, floor = 0;
  // Only LoadFile runs while the benchmark's timer runs; libtiff and the floor run paused, and all
  // three are also timed by CPU clock for the counters.
  for (auto _ : state) {
    const double start = CpuSeconds();
    io.LoadFile(path);
    const double loaded = CpuSeconds();
    state.PauseTiming();
    if (io.Aborting()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(io.Buffer()->Scanline(0));
    const double peerStart = CpuSeconds();
    if (!LibtiffDecode(path, image)) state.SkipWithError("libtiff failed");
    const double peerEnd = CpuSeconds();
    // The floor is measured only for the uncompressed file, whose bytes are already the pixels.
    if (kind == kNone) {
      if (!ReadAndCopy(path, bytes, image)) state.SkipWithError("read failed");
      floor += CpuSeconds() - peerEnd;
    }
    peer += peerEnd - peerStart;
    ours += loaded - start;
    state.ResumeTiming();
  }
  // Counters are per-iteration means and CPU-time ratios: for example 0.9 s of loads against 0.6 s
  // of libtiff over 10 iterations gives libtiff_ms 60 and x_libtiff 1.5.
  const auto n = static_cast<double>(state.iterations());
  state.counters["libtiff_ms"] = peer * 1000 / n;
  if (peer > 0) state.counters["x_libtiff"] = ours / peer;
  if (floor > 0) {
    state.counters["floor_ms"] = floor * 1000 / n;
    state.counters["x_floor"] = ours / floor;
  }
}

}  // namespace

// The machine may be shared: the counters compare CPU time of this process.
BENCHMARK(BM_TiffLoadFile)
    ->ArgName("none0_lzw1_deflate2_g4_3_float4_lzma5")
    ->DenseRange(0, kKinds - 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
