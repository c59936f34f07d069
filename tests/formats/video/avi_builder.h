#pragma once

// Writes small uncompressed AVI files (one video stream of DIB frames) so
// tests know every pixel, and can bend the headers a damaged file would.

#include <cstdint>
#include <string>
#include <vector>

namespace tintavo::test {

struct AviPicture {
  std::int32_t Width = 4;
  // Positive: rows stored bottom-up, as DIBs are.
  std::int32_t Height = 2;
  std::uint16_t BitCount = 24;
  std::uint32_t Rate = 25;
  std::uint32_t Scale = 1;
  // The stream header's length; -1 for the number of frames.
  std::int64_t Length = -1;
  // Blue, green, red, 0 quads.
  std::vector<std::uint8_t> Palette;
  // Each frame's DIB bytes as stored (an empty frame is a dropped frame).
  std::vector<std::vector<std::uint8_t>> Frames;
  bool WithIndex = true;

  // Bytes of one stored row.
  int RowBytes() const { return ((Width * BitCount + 31) / 32) * 4; }

  std::vector<std::uint8_t> Bytes() const {
    std::vector<std::uint8_t> out;
    auto u8 = [&](unsigned v) { out.push_back(static_cast<std::uint8_t>(v)); };
    auto u16 = [&](unsigned v) {
      u8(v & 0xFF);
      u8((v >> 8) & 0xFF);
    };
    auto u32 = [&](std::uint32_t v) {
      u16(v & 0xFFFF);
      u16(v >> 16);
    };
    auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
    // Opens a chunk or list; returns where its size goes.
    auto open = [&](const char* id) {
      tag(id);
      const std::size_t at = out.size();
      u32(0);
      return at;
    };
    auto close = [&](std::size_t at) {
      const std::uint32_t size = static_cast<std::uint32_t>(out.size() - at - 4);
      for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(size >> (8 * i));
      if (out.size() & 1) out.push_back(0);
    };

    const std::uint32_t frames = static_cast<std::uint32_t>(Frames.size());
    const std::uint32_t length = Length >= 0 ? static_cast<std::uint32_t>(Length) : frames;
    const std::uint32_t frameBytes = static_cast<std::uint32_t>(RowBytes()) * static_cast<std::uint32_t>(
                                         Height < 0 ? -Height : Height);
    const std::size_t riff = open("RIFF");
    tag("AVI ");
    const std::size_t hdrl = open("LIST");
    tag("hdrl");
    const std::size_t avih = open("avih");
    u32(Rate != 0 ? static_cast<std::uint32_t>(1000000ull * Scale / Rate) : 0);
    u32(0);
    u32(0);
    u32(WithIndex ? 0x10 : 0);  // AVIF_HASINDEX
    u32(length);
    u32(0);
    u32(1);
    u32(frameBytes);
    u32(static_cast<std::uint32_t>(Width));
    u32(static_cast<std::uint32_t>(Height < 0 ? -Height : Height));
    for (int i = 0; i < 4; ++i) u32(0);
    close(avih);
    const std::size_t strl = open("LIST");
    tag("strl");
    const std::size_t strh = open("strh");
    tag("vids");
    u32(0);  // BI_RGB handler
    u32(0);
    u16(0);
    u16(0);
    u32(0);
    u32(Scale);
    u32(Rate);
    u32(0);
    u32(length);
    u32(frameBytes);
    u32(0xFFFFFFFFu);
    u32(0);
    u16(0);
    u16(0);
    u16(static_cast<unsigned>(Width));
    u16(static_cast<unsigned>(Height < 0 ? -Height : Height));
    close(strh);
    const std::size_t strf = open("strf");
    u32(40);
    u32(static_cast<std::uint32_t>(Width));
    u32(static_cast<std::uint32_t>(Height));
    u16(1);
    u16(BitCount);
    u32(0);  // BI_RGB
    u32(frameBytes);
    u32(0);
    u32(0);
    u32(static_cast<std::uint32_t>(Palette.size() / 4));
    u32(0);
    out.insert(out.end(), Palette.begin(), Palette.end());
    close(strf);
    close(strl);
    close(hdrl);

    const std::size_t movi = open("LIST");
    const std::size_t moviTag = out.size();
    tag("movi");
    std::vector<std::uint32_t> offsets;
    for (const auto& frame : Frames) {
      offsets.push_back(static_cast<std::uint32_t>(out.size() - moviTag));
      const std::size_t chunk = open("00db");
      out.insert(out.end(), frame.begin(), frame.end());
      close(chunk);
    }
    close(movi);
    if (WithIndex) {
      const std::size_t idx1 = open("idx1");
      for (std::size_t i = 0; i < Frames.size(); ++i) {
        tag("00db");
        u32(0x10);  // AVIIF_KEYFRAME
        u32(offsets[i]);
        u32(static_cast<std::uint32_t>(Frames[i].size()));
      }
      close(idx1);
    }
    close(riff);
    return out;
  }
};

}  // namespace tintavo::test
