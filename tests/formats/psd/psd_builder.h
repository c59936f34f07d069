#pragma once

// Writes PSD documents in code, field by field, for the cases ImageMagick
// does not write (transparent index, Lab, broken lengths, thumbnails,
// transparency markers).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tintavo::test {

inline void PutU8(std::vector<std::uint8_t>& out, unsigned v) { out.push_back(static_cast<std::uint8_t>(v)); }
inline void PutU16(std::vector<std::uint8_t>& out, unsigned v) {
  PutU8(out, v >> 8);
  PutU8(out, v);
}
inline void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  PutU16(out, v >> 16);
  PutU16(out, v & 0xFFFF);
}
inline void PutBytes(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
inline void PutText(std::vector<std::uint8_t>& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// PackBits: runs of 3 or more equal bytes as repeat codes, the rest as literals.
inline std::vector<std::uint8_t> PackRow(const std::vector<std::uint8_t>& row) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < row.size()) {
    std::size_t run = 1;
    while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 3) {
      out.push_back(static_cast<std::uint8_t>(1 - static_cast<int>(run)));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    std::size_t start = i, n = 0;
    while (i < row.size() && n < 128) {
      if (i + 2 < row.size() && row[i] == row[i + 1] && row[i] == row[i + 2]) break;
      ++i, ++n;
    }
    out.push_back(static_cast<std::uint8_t>(n - 1));
    out.insert(out.end(), row.begin() + static_cast<std::ptrdiff_t>(start), row.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return out;
}

// One channel plane: height rows of rowBytes each.
using PsdPlane = std::vector<std::vector<std::uint8_t>>;

// The data of one channel as a layer stores it: compression code, row table, rows.
inline std::vector<std::uint8_t> ChannelData(const PsdPlane& rows, bool packBits) {
  std::vector<std::uint8_t> out;
  PutU16(out, packBits ? 1 : 0);
  if (!packBits) {
    for (const auto& r : rows) PutBytes(out, r);
    return out;
  }
  std::vector<std::vector<std::uint8_t>> packed;
  for (const auto& r : rows) packed.push_back(PackRow(r));
  for (const auto& p : packed) PutU16(out, static_cast<unsigned>(p.size()));
  for (const auto& p : packed) PutBytes(out, p);
  return out;
}

struct PsdLayerSpec {
  std::int32_t Top = 0, Left = 0, Bottom = 0, Right = 0;
  // Channel id and its stored data (ChannelData); Length overrides the
  // recorded data length when set.
  struct Channel {
    int Id = 0;
    std::vector<std::uint8_t> Data;
    std::optional<std::uint32_t> Length;
  };
  std::vector<Channel> Channels;
  int Opacity = 255;
  int Clipping = 0;
  int Flags = 0;
  std::string Name = "Layer";
  std::optional<std::array<std::int32_t, 4>> MaskRect;  // top, left, bottom, right
};

struct PsdDoc {
  int Version = 1;
  int Channels = 3;
  std::uint32_t Width = 1, Height = 1;
  int Depth = 8;
  int Mode = 3;
  std::vector<std::uint8_t> ColorModeData;
  // Resource id and data.
  std::vector<std::pair<int, std::vector<std::uint8_t>>> Resources;
  // The name of every resource block: a Pascal string padded to an even size.
  std::string ResourceName;
  std::vector<PsdLayerSpec> Layers;
  bool NegativeLayerCount = false;
  // The document's tagged blocks after the global layer mask (key, data);
  // an "Mtrn" block marks the merged image's first extra channel as its
  // transparency.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> DocumentBlocks;
  // Merged image: one plane per channel; compression code 1 packs them.
  std::vector<PsdPlane> Planes;
  int Compression = 0;

  std::vector<std::uint8_t> Bytes() const {
    std::vector<std::uint8_t> out;
    PutText(out, "8BPS");
    PutU16(out, static_cast<unsigned>(Version));
    for (int i = 0; i < 6; ++i) PutU8(out, 0);
    PutU16(out, static_cast<unsigned>(Channels));
    PutU32(out, Height);
    PutU32(out, Width);
    PutU16(out, static_cast<unsigned>(Depth));
    PutU16(out, static_cast<unsigned>(Mode));
    PutU32(out, static_cast<std::uint32_t>(ColorModeData.size()));
    PutBytes(out, ColorModeData);

    std::vector<std::uint8_t> res;
    for (const auto& [id, data] : Resources) {
      PutText(res, "8BIM");
      PutU16(res, static_cast<unsigned>(id));
      PutU8(res, static_cast<unsigned>(ResourceName.size()));
      PutText(res, ResourceName);
      if (ResourceName.size() % 2 == 0) PutU8(res, 0);
      PutU32(res, static_cast<std::uint32_t>(data.size()));
      PutBytes(res, data);
      if (data.size() & 1) PutU8(res, 0);
    }
    PutU32(out, static_cast<std::uint32_t>(res.size()));
    PutBytes(out, res);

    std::vector<std::uint8_t> section;
    if (Layers.empty() && !DocumentBlocks.empty()) {
      PutU32(section, 0);  // no layer info
      PutU32(section, 0);  // global layer mask
    }
    if (!Layers.empty()) {
      std::vector<std::uint8_t> info;
      const int count = static_cast<int>(Layers.size());
      PutU16(info, static_cast<unsigned>(NegativeLayerCount ? -count : count) & 0xFFFF);
      for (const PsdLayerSpec& l : Layers) {
        PutU32(info, static_cast<std::uint32_t>(l.Top));
        PutU32(info, static_cast<std::uint32_t>(l.Left));
        PutU32(info, static_cast<std::uint32_t>(l.Bottom));
        PutU32(info, static_cast<std::uint32_t>(l.Right));
        PutU16(info, static_cast<unsigned>(l.Channels.size()));
        for (const auto& c : l.Channels) {
          PutU16(info, static_cast<unsigned>(c.Id) & 0xFFFF);
          PutU32(info, c.Length.value_or(static_cast<std::uint32_t>(c.Data.size())));
        }
        PutText(info, "8BIMnorm");
        PutU8(info, static_cast<unsigned>(l.Opacity));
        PutU8(info, static_cast<unsigned>(l.Clipping));
        PutU8(info, static_cast<unsigned>(l.Flags));
        PutU8(info, 0);
        std::vector<std::uint8_t> extra;
        if (l.MaskRect) {
          PutU32(extra, 20);
          for (std::int32_t v : *l.MaskRect) PutU32(extra, static_cast<std::uint32_t>(v));
          PutU8(extra, 0);
          PutU8(extra, 0);
          PutU16(extra, 0);
        } else {
          PutU32(extra, 0);
        }
        PutU32(extra, 0);  // blending ranges
        PutU8(extra, static_cast<unsigned>(l.Name.size()));
        PutText(extra, l.Name);
        while ((extra.size() - 8 - (l.MaskRect ? 20 : 0)) % 4 != 0) PutU8(extra, 0);
        // One additional information block, read and dropped.
        PutText(extra, "8BIMluni");
        PutU32(extra, 4);
        PutU32(extra, 0);
        PutU32(info, static_cast<std::uint32_t>(extra.size()));
        PutBytes(info, extra);
      }
      for (const PsdLayerSpec& l : Layers)
        for (const auto& c : l.Channels) PutBytes(info, c.Data);
      if (info.size() & 1) PutU8(info, 0);
      PutU32(section, static_cast<std::uint32_t>(info.size()));
      PutBytes(section, info);
      PutU32(section, 0);  // global layer mask
    }
    for (const auto& [key, data] : DocumentBlocks) {
      PutText(section, "8BIM");
      PutText(section, key);
      PutU32(section, static_cast<std::uint32_t>(data.size()));
      PutBytes(section, data);
    }
    PutU32(out, static_cast<std::uint32_t>(section.size()));
    PutBytes(out, section);

    PutU16(out, static_cast<unsigned>(Compression));
    if (Compression == 1) {
      std::vector<std::vector<std::uint8_t>> packed;
      for (const PsdPlane& plane : Planes)
        for (const auto& row : plane) packed.push_back(PackRow(row));
      for (const auto& p : packed) PutU16(out, static_cast<unsigned>(p.size()));
      for (const auto& p : packed) PutBytes(out, p);
    } else {
      for (const PsdPlane& plane : Planes)
        for (const auto& row : plane) PutBytes(out, row);
    }
    return out;
  }
};

// A plane of width × height bytes filled by f(x, y).
template <class F>
PsdPlane MakePlane(int rowBytes, int height, F f) {
  PsdPlane plane(static_cast<std::size_t>(height), std::vector<std::uint8_t>(static_cast<std::size_t>(rowBytes)));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < rowBytes; ++x) plane[std::size_t(y)][std::size_t(x)] = static_cast<std::uint8_t>(f(x, y));
  return plane;
}

}  // namespace tintavo::test
