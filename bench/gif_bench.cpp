// A 4000 × 3000 single-image GIF loaded through the front, beside giflib
// decoding the same file (DGifSlurp) and expanding its indices to
// blue, green, red rows.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "io/image_io.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// A photo-like picture: smooth ramps with a little noise, 256 colours.
std::string WriteFixture() {
  // A fixed file name in the temporary folder, so every run writes and reads the same 4000 × 3000
  // picture.
  const auto path = std::filesystem::temp_directory_path() / "tintavo_gif_bench_4000x3000.gif";
  int error = 0;
  // The false second argument lets the file be opened even when it already exists.
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  if (gif == nullptr) std::abort();
  // Palette entry i is red i, green (i × 7) mod 256 and blue 255 − i; for example, i = 3 gives (3,
  // 21, 252).
  ColorMapObject* map = GifMakeMapObject(256, nullptr);
  for (int i = 0; i < 256; ++i)
    map->Colors[i] = GifColorType{static_cast<GifByteType>(i), static_cast<GifByteType>((i * 7) & 255),
                                  static_cast<GifByteType>(255 - i)};
  // This is an 8-bit colour resolution with background index 0 and the global map; the image that
  // follows is not interlaced and has no local map.
  EGifPutScreenDesc(gif, kWidth, kHeight, 8, 0, map);
  EGifPutImageDesc(gif, 0, 0, kWidth, kHeight, false, nullptr);
  std::vector<GifPixelType> row(kWidth);
  std::uint32_t noise = 12345;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // A linear congruential step from a fixed seed, so the noise and the file are identical each
      // run.
      noise = noise * 1103515245u + 12345u;
      // The index is x/16 + y/12 plus noise of 0–2, wrapped to 0–255; for example, x = 40, y = 30
      // and noise 1 give 2 + 2 + 1 = 5.
      row[x] = static_cast<GifPixelType>((x / 16 + y / 12 + ((noise >> 16) % 3)) & 255);
    }
    EGifPutLine(gif, row.data(), kWidth);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return path.string();
}

// Written on first use, removed when the program ends.
struct FixtureFile {
  std::string Path = WriteFixture();
  ~FixtureFile() {
    std::error_code ignored;
    std::filesystem::remove(Path, ignored);
  }
};

const std::string& Fixture() {
  // The function-local static writes the fixture on the first call, and its destructor removes the
  // file at program exit.
  static const FixtureFile file;
  return file.Path;
}

void BM_TintavoLoadFile(benchmark::State& state) {
  tintavo::io::TImageIO io;
  for (auto _ : state) {
    io.LoadFile(Fixture());
    if (io.Aborting() || io.Buffer()->Width() != kWidth) state.SkipWithError("load failed");
    // Touching the last scanline keeps the load's result in use.
    benchmark::DoNotOptimize(io.Buffer()->Scanline(kHeight - 1));
  }
  // Items are pixels, so the reported rate is pixels per second.
  state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
}

void BM_GiflibSlurpToBgr(benchmark::State& state) {
  std::vector<std::uint8_t> bgr(std::size_t(kWidth) * kHeight * 3);
  for (auto _ : state) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(Fixture().c_str(), &error);
    if (gif == nullptr || DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
      state.SkipWithError("giflib failed");
      break;
    }
    const SavedImage& image = gif->SavedImages[0];
    // The image's local colour map wins over the screen's global one.
    const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    // Zero-filled, so any index past ColorCount expands to black.
    std::uint8_t table[256 * 3] = {};
    for (int i = 0; i < map->ColorCount && i < 256; ++i) {
      table[3 * i] = map->Colors[i].Blue;
      table[3 * i + 1] = map->Colors[i].Green;
      table[3 * i + 2] = map->Colors[i].Red;
    }
    const std::size_t pixels = std::size_t(image.ImageDesc.Width) * image.ImageDesc.Height;
    std::uint8_t* out = bgr.data();
    for (std::size_t p = 0; p < pixels; ++p, out += 3) {
      // Each raster byte selects three table bytes, already in blue, green, red order.
      const std::uint8_t* c = &table[3 * image.RasterBits[p]];
      out[0] = c[0], out[1] = c[1], out[2] = c[2];
    }
    benchmark::DoNotOptimize(bgr.data());
    // The file is closed inside the loop, so each iteration opens, decodes and expands afresh.
    DGifCloseFile(gif, &error);
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
}

BENCHMARK(BM_TintavoLoadFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GiflibSlurpToBgr)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
