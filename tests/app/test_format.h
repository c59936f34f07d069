#pragma once

// A tiny raster format for the window tests, registered as ".tvt" so the
// window can load pictures whose pixels the test chose, whatever readers the
// build has: width and height (u32, little-endian), bits per pixel (1, 8 or
// 24), then the rows top first, padded to whole bytes (24-bit rows: blue,
// green, red).

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <cstring>
#include <vector>

#include "io/registry.h"

namespace tintavo::test {

constexpr int kTestFormatType = 5100;

inline void ReadTestFormat(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                           io::TIEProgressRec& progress, bool) {
  const std::uint32_t w = stream.ReadU32LE();
  const std::uint32_t h = stream.ReadU32LE();
  const int bits = stream.ReadU8();
  if (w == 0 || h == 0 || (bits != 1 && bits != 8 && bits != 24)) {
    progress.Fail(image::TIEFailureKind::InvalidData, "bad test header");
    return;
  }
  if (w > 20000 || h > 20000) {
    progress.Fail(image::TIEFailureKind::OverLimit, "wider or taller than 20000");
    return;
  }
  const std::int64_t rowBytes = (std::int64_t(w) * bits + 7) / 8;
  if (stream.Remaining() < rowBytes * h) {
    progress.Fail(image::TIEFailureKind::Truncated, "rows missing");
    return;
  }
  const image::TIEPixelKind kind = bits == 1 ? image::ie1g : bits == 8 ? image::ie8g : image::ie24RGB;
  if (!bitmap.Allocate(int(w), int(h), kind)) {
    progress.Abort();
    return;
  }
  std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes));
  progress.Begin(int(h));
  for (std::uint32_t y = 0; y < h; ++y) {
    stream.ReadBuffer(row.data(), rowBytes);
    std::memcpy(bitmap.Scanline(int(y)), row.data(), row.size());
    progress.Step();
  }
  params.Width = int(w);
  params.Height = int(h);
}

inline void RegisterTestFormat() {
  if (io::FindByCode(kTestFormatType) != nullptr) return;
  io::TIEFileFormatInfo info;
  info.FileType = kTestFormatType;
  info.FullName = "Window test raster";
  info.Extensions = "TVT";
  info.ReadFunction = &ReadTestFormat;
  io::RegisterFileFormat(info);
}

// Writes a .tvt file; `pixels` holds the rows as the format stores them.
inline bool WriteTestFile(const QString& path, std::uint32_t w, std::uint32_t h, int bits, const QByteArray& pixels) {
  QByteArray bytes;
  for (std::uint32_t v : {w, h})
    for (int i = 0; i < 4; ++i) bytes.append(char((v >> (8 * i)) & 0xFF));
  bytes.append(char(bits));
  bytes.append(pixels);
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A 24-bit picture of one colour.
inline bool WriteSolidFile(const QString& path, std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                           std::uint8_t b) {
  QByteArray pixels;
  for (std::uint32_t i = 0; i < w * h; ++i) pixels.append(char(b)).append(char(g)).append(char(r));
  return WriteTestFile(path, w, h, 24, pixels);
}

}  // namespace tintavo::test
