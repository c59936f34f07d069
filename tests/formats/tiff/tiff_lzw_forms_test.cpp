// LZW strips as early writers made them (codes least significant bit
// first), and LZW strips that end before their rows do. Expected pixels
// come from libtiff's decode of the same bytes, or from the pixels encoded.
#include <tiffio.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/formats/tiff/tiff_builder.h"
#include "tests/formats/tiff/tiff_test_support.h"

namespace tintavo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Codes packed least significant bit first, as early LZW writers did. The
// picture is small enough that the codes stay 9 bits wide.
Bytes EncodeOldStyleLzw(const Bytes& in) {
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  const auto put = [&](int code) {
    buffer |= static_cast<std::uint32_t>(code) << bits;
    bits += 9;
    while (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer));
      buffer >>= 8;
      bits -= 8;
    }
  };
  std::map<std::string, int> dictionary;
  int next = 258;
  const auto codeOf = [&](const std::string& s) { return s.size() == 1 ? static_cast<std::uint8_t>(s[0]) : dictionary.at(s); };
  put(256);
  std::string w(1, static_cast<char>(in[0]));
  for (std::size_t i = 1; i < in.size(); ++i) {
    std::string wc = w;
    wc.push_back(static_cast<char>(in[i]));
    if (dictionary.count(wc) != 0) {
      w = wc;
      continue;
    }
    put(codeOf(w));
    dictionary[wc] = next++;
    w = std::string(1, static_cast<char>(in[i]));
  }
  put(codeOf(w));
  put(257);
  if (bits > 0) out.push_back(static_cast<std::uint8_t>(buffer));
  EXPECT_LT(next, 511);
  return out;
}

// libtiff's rows of an 8-bit gray or RGB file.
Bytes LibtiffSamples(const std::string& path) {
  Bytes out;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return out;
  std::uint32_t h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  const tmsize_t line = TIFFScanlineSize(tif);
  Bytes row(static_cast<std::size_t>(line));
  for (std::uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(tif, row.data(), y) < 0) break;
    out.insert(out.end(), row.begin(), row.end());
  }
  TIFFClose(tif);
  return out;
}

std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("tintavo_tiff_" + name)).string();
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

Bytes GrayOf(TiffLoad& load) {
  const Bytes rgba = Rgba(load);
  Bytes gray;
  for (std::size_t i = 0; i < rgba.size(); i += 4) gray.push_back(rgba[i]);
  return gray;
}

TEST(TiffLzwForms, OldStyleLeastSignificantBitFirstStripsDecode) {
  constexpr unsigned kWidth = 16, kHeight = 8;
  Bytes pixels;
  for (unsigned y = 0; y < kHeight; ++y)
    for (unsigned x = 0; x < kWidth; ++x) pixels.push_back(static_cast<std::uint8_t>((x * 37 + y * 11) % 7 * 40));
  const Bytes coded = EncodeOldStyleLzw(pixels);
  for (unsigned fillOrder : {1u, 2u}) {
    SCOPED_TRACE(fillOrder);
    Bytes strip = coded;
    if (fillOrder == 2)
      for (std::uint8_t& b : strip) {
        std::uint8_t r = 0;
        for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | (((b >> i) & 1) << (7 - i)));
        b = r;
      }
    TiffBuilder b;
    std::vector<TiffTag> tags = StripTags(b, kWidth, kHeight, 1, 8, 1, strip);
    std::erase_if(tags, [](const TiffTag& t) { return t.Tag == 259; });
    tags.push_back(b.Short(259, {5}));
    tags.push_back(b.Short(266, {fillOrder}));
    b.AddPage(tags);
    const Bytes file = b.Build();
    const std::string path = TempPath("old_lzw.tif");
    WriteFile(path, file);
    EXPECT_EQ(LibtiffSamples(path), pixels);  // libtiff reads the same bytes
    std::filesystem::remove(path);
    TiffLoad load;
    ReadTiffBytes(file, load);
    ASSERT_FALSE(load.Aborting) << load.Failure.Text;
    EXPECT_EQ(load.Failure.Kind, image::TIEFailureKind::None);
    EXPECT_EQ(GrayOf(load), pixels);
  }
}

// A strip cut in the middle keeps the rows it decoded and says where it
// ends; the rest is black.
TEST(TiffLzwForms, AStripThatEndsEarlyKeepsItsRows) {
  const std::string path = TiffFixture("codec/lzw_one_strip.tif");
  const Bytes full = LibtiffSamples(path);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  Bytes raw(static_cast<std::size_t>(TIFFRawStripSize(tif, 0)));
  TIFFReadRawStrip(tif, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
  TIFFClose(tif);
  raw.resize(raw.size() / 2);

  TiffBuilder b;
  std::vector<TiffTag> tags = StripTags(b, w, h, 3, 8, 2, raw);
  std::erase_if(tags, [](const TiffTag& t) { return t.Tag == 259; });
  tags.push_back(b.Short(259, {5}));
  b.AddPage(tags);
  TiffLoad load;
  ReadTiffBytes(b.Build(), load);
  ASSERT_FALSE(load.Aborting) << load.Failure.Text;
  EXPECT_EQ(load.Failure.Kind, image::TIEFailureKind::Truncated);
  EXPECT_NE(load.Failure.Text.find("ends at row"), std::string::npos) << load.Failure.Text;
  const Bytes rgba = Rgba(load);
  const std::size_t rowBytes = static_cast<std::size_t>(w) * 3;
  std::uint32_t kept = 0;
  while (kept < h) {
    bool same = true;
    for (std::size_t x = 0; x < w && same; ++x)
      for (int c = 0; c < 3; ++c) same = same && rgba[(kept * w + x) * 4 + c] == full[kept * rowBytes + x * 3 + c];
    if (!same) break;
    ++kept;
  }
  EXPECT_GT(kept, h / 4);
  EXPECT_LT(kept, h);
  // After the row the data ended in, every row is black.
  for (std::size_t i = (kept + 1) * w * 4; i < rgba.size(); i += 4)
    ASSERT_EQ(rgba[i] | rgba[i + 1] | rgba[i + 2], 0) << "pixel " << i / 4;
}

}  // namespace
}  // namespace tintavo::test
