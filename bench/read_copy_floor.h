#pragma once
// The floors of the whole-file loads: reading the file and writing its
// pictures' bytes once, which no reader can beat, and a reload into a front
// that keeps its buffer. Shared by the benchmarks of readers that load a
// file into a 24-bit buffer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "image/pixel_block.h"
#include "io/image_io.h"

namespace tintavo::bench {

// Fills `pixelBytes` of `pixels` with (repeated) copies of the file's bytes.
inline void CopyOnce(std::uint8_t* pixels, std::size_t pixelBytes, const char* file, std::size_t fileBytes) {
  for (std::size_t done = 0; done < pixelBytes && fileBytes > 0;) {
    const std::size_t n = std::min(pixelBytes - done, fileBytes);
    std::memcpy(pixels + done, file, n);
    done += n;
  }
}

// The floor keeps its two buffers across iterations, already touched, so it
// pays for the read and the copy only, never for fresh pages.
inline void ReadAndCopyFloor(benchmark::State& state, const std::string& path, std::size_t pixelBytes) {
  std::vector<char> file;
  std::vector<std::uint8_t> pixels(pixelBytes);
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    file.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(file.data(), std::streamsize(file.size()));
    CopyOnce(pixels.data(), pixelBytes, file.data(), file.size());
    benchmark::DoNotOptimize(pixels[pixelBytes - 1]);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(pixelBytes));
}

// The same work into blocks taken fresh each time, the way a load takes its
// pixel buffer (huge pages, paged in ahead).
inline void ReadAndCopyFreshFloor(benchmark::State& state, const std::string& path, std::size_t pixelBytes) {
  using image::TPixelBlock;
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto size = static_cast<std::size_t>(in.tellg());
    TPixelBlock file, pixels;
    if (!file.Allocate(std::int64_t(size), TPixelBlock::TFillOrder::FrontToBack) ||
        !pixels.Allocate(std::int64_t(pixelBytes), TPixelBlock::TFillOrder::FrontToBack)) {
      state.SkipWithError("no memory");
      break;
    }
    in.seekg(0);
    in.read(reinterpret_cast<char*>(file.Data()), std::streamsize(size));
    CopyOnce(pixels.Data(), pixelBytes, reinterpret_cast<const char*>(file.Data()), size);
    benchmark::DoNotOptimize(pixels.Data()[pixelBytes - 1]);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(pixelBytes));
}

// Loads into a front that already holds a picture of the size, as the
// window does when one file follows another.
inline void ReloadIntoTheSameFront(benchmark::State& state, const std::string& path, std::size_t pixelBytes) {
  io::TImageIO front;
  front.LoadFile(path);
  for (auto _ : state) {
    front.LoadFile(path);
    if (front.Aborting()) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(pixelBytes));
}

}  // namespace tintavo::bench
