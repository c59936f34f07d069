#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/settings.h"

namespace tintavo::image::testing {

// Restores the process-wide settings a test changed.
class SettingsGuard {
 public:
  SettingsGuard() : saved_(GlobalSettings()) {}
  ~SettingsGuard() { GlobalSettings() = saved_; }
  SettingsGuard(const SettingsGuard&) = delete;
  SettingsGuard& operator=(const SettingsGuard&) = delete;

 private:
  TIEGlobalSettings saved_;
};

// A fresh directory under the system temp directory, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tintavo-image-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  int EntryCount() const {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path_)) ++n;
    return n;
  }

 private:
  std::string path_;
};

// A buffer kept in ordinary memory whatever its size.
inline void UseMemory(TIEBitmap& b) {
  b.SetLocation(ieInMemory);
  b.SetTempFileThreshold(INT64_MAX);
}

// The meaningful bytes of every row (padding left out), top row first.
inline std::vector<std::uint8_t> PixelBytes(TIEBitmap& b) {
  std::vector<std::uint8_t> out;
  const std::size_t bytes = static_cast<std::size_t>((std::int64_t(b.Width()) * b.BitCount() + 7) / 8);
  for (int y = 0; y < b.Height(); ++y) {
    const std::uint8_t* row = b.Scanline(y);
    out.insert(out.end(), row, row + bytes);
  }
  return out;
}

// Pixel x of a top-row-first list of blue, green, red triples.
inline std::vector<std::uint8_t> Bgr(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

}  // namespace tintavo::image::testing
