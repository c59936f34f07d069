#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tintavo::test {

// Writes Targa files from pixel units given in image order (top row first,
// left to right). The descriptor's origin bits decide the stored order; the
// run-length encoder packs the stored units as one stream, so its packets run
// on across row ends.
struct TgaImage {
  TgaImage(int width, int height, int depth) : Width(width), Height(height), Depth(depth) {
    Units.assign(std::size_t(RowUnits()) * height * UnitBytes(), 0);
  }

  int Width, Height, Depth;
  int ImageType = 2;  // 1 mapped, 2 true colour, 3 gray; +8 when Rle
  bool Rle = false;
  std::uint8_t Descriptor = 0;
  std::string Id;
  int MapType = 0;
  int MapFirst = 0;
  int MapLength = 0;
  int MapEntryBits = 0;
  std::vector<std::uint8_t> MapBytes;
  int XOrigin = 0;
  int YOrigin = 0;
  // Unit bytes in image order (for 1 bit: packed bytes of each row).
  std::vector<std::uint8_t> Units;
  // Bytes after the pixel data (extension area, footer).
  std::vector<std::uint8_t> Tail;
  // Packets the encoder let run across a row end, by kind.
  mutable int RunsAcrossRows = 0;
  mutable int RawAcrossRows = 0;

  int UnitBytes() const { return Depth <= 8 ? 1 : Depth / 8; }
  int RowUnits() const { return Depth == 1 ? (Width + 7) / 8 : Width; }

  void SetUnit(int x, int y, std::uint32_t value) {
    const std::size_t at = (std::size_t(y) * RowUnits() + x) * UnitBytes();
    for (int i = 0; i < UnitBytes(); ++i) Units[at + i] = std::uint8_t(value >> (8 * i));
  }

  // Appends a 24- or 32-bit map entry (blue, green, red[, alpha]) or a 16-bit one.
  void AddMapEntry(std::uint32_t value) {
    for (int i = 0; i < (MapEntryBits + 7) / 8; ++i) MapBytes.push_back(std::uint8_t(value >> (8 * i)));
    ++MapLength;
  }

  std::vector<std::uint8_t> Bytes() const {
    std::vector<std::uint8_t> out;
    auto put8 = [&](int v) { out.push_back(std::uint8_t(v)); };
    auto put16 = [&](int v) {
      put8(v & 0xFF);
      put8((v >> 8) & 0xFF);
    };
    put8(int(Id.size()));
    put8(MapType);
    put8(ImageType + (Rle ? 8 : 0));
    put16(MapFirst);
    put16(MapLength);
    put8(MapEntryBits);
    put16(XOrigin);
    put16(YOrigin);
    put16(Width);
    put16(Height);
    put8(Depth);
    put8(Descriptor);
    for (const char c : Id) put8(c);
    for (const std::uint8_t b : MapBytes) out.push_back(b);

    // Units in stored order.
    const int unitBytes = UnitBytes();
    const bool top = Descriptor & 0x20;
    const bool right = Descriptor & 0x10;
    std::vector<std::vector<std::uint8_t>> stored;
    for (int s = 0; s < Height; ++s) {
      const int y = top ? s : Height - 1 - s;
      for (int i = 0; i < RowUnits(); ++i) {
        const int x = right ? RowUnits() - 1 - i : i;
        const auto at = Units.begin() + std::ptrdiff_t((std::size_t(y) * RowUnits() + x) * unitBytes);
        stored.emplace_back(at, at + unitBytes);
      }
    }
    if (!Rle) {
      for (const auto& unit : stored)
        for (const std::uint8_t b : unit) out.push_back(b);
    } else {
      const std::size_t rowUnits = std::size_t(RowUnits());
      auto crosses = [&](std::size_t first, std::size_t count) {
        return first / rowUnits != (first + count - 1) / rowUnits;
      };
      for (std::size_t i = 0; i < stored.size();) {
        std::size_t run = 1;
        while (i + run < stored.size() && run < 128 && stored[i + run] == stored[i]) ++run;
        if (run >= 2) {
          RunsAcrossRows += crosses(i, run);
          put8(0x80 | int(run - 1));
          for (const std::uint8_t b : stored[i]) out.push_back(b);
          i += run;
          continue;
        }
        std::size_t raw = 1;
        while (i + raw < stored.size() && raw < 128 &&
               !(i + raw + 1 < stored.size() && stored[i + raw] == stored[i + raw + 1]))
          ++raw;
        RawAcrossRows += crosses(i, raw);
        put8(int(raw - 1));
        for (std::size_t k = 0; k < raw; ++k)
          for (const std::uint8_t b : stored[i + k]) out.push_back(b);
        i += raw;
      }
    }
    for (const std::uint8_t b : Tail) out.push_back(b);
    return out;
  }
};

}  // namespace tintavo::test
