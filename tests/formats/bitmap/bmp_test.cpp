// One concern: the BMP reader, end to end. The same picture in every stored
// form, then palettes, headers, alpha, run-length codes, bit fields, other
// depths, JPEG and PNG inside, damaged files and progress, each a group of
// cases.
#include "formats/bitmap/bmp.h"

#include <gtest/gtest.h>
#include <png.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "formats/jpeg/jpeg.h"
#include "formats/png/png.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/source_picture.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats {
namespace {

using image::MakeColor;
using image::TColor;
using image::TRGB;
using test::BmpBuilder;
using test::StoreRows;
using Bytes = std::vector<std::uint8_t>;
using Rows = std::vector<Bytes>;

// Holds everything one BMPReadStream call fills in. Load writes into it by reference, so a test
// can preset params fields first (BmpRunLength, BitsPerSample, HeaderlessResource) and then see
// whether the reader overwrote them.
struct Loaded {
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  // Stays null unless the reader builds an alpha plane, so tests compare it with nullptr to tell
  // whether transparency was kept.
  std::unique_ptr<image::TIEMask> mask;
  // The progress record points at this flag, so the reader and an onProgress callback both set it.
  // Tests read true as a failure or a stop.
  bool aborting = false;
};

// The defaults give a plain read of a file with its file header, alpha ignored and pixels
// converted. size is passed straight through as BMPReadStream's size argument.
struct LoadOptions {
  bool ignoreAlpha = true;
  bool headerless = false;
  bool preview = false;
  bool native = false;
  std::int32_t size = 0;
  // Gets the aborting flag by reference, so a callback can stop the read between progress reports.
  std::function<void(int percent, bool& aborting)> onProgress = nullptr;
  // Called before the read, e.g. to give the buffer known contents.
  std::function<void(image::TIEBitmap&)> prepare = nullptr;
};

// The stream only refers to bytes, so bytes must outlive the call. NativePixelFormat and prepare
// take effect before the read, so the reader sees a preset format and any preallocated, prefilled
// buffer. Failure is wired to out.params.Failure, so a failed read's kind lands there.
void Load(Loaded& out, const Bytes& bytes, const LoadOptions& o = {}) {
  io::TIEMemoryStream stream{std::span<const std::uint8_t>(bytes)};
  out.params.NativePixelFormat = o.native;
  if (o.prepare) o.prepare(out.bitmap);
  io::TIEProgressRec progress;
  progress.Aborting = &out.aborting;
  progress.Failure = &out.params.Failure;
  // Captures o and out by reference. That holds only while BMPReadStream runs, and both outlive
  // it.
  if (o.onProgress) progress.OnProgress = [&](void*, int percent) { o.onProgress(percent, out.aborting); };
  BMPReadStream(stream, out.bitmap, out.params, progress, o.size, o.preview, o.headerless, out.mask,
                o.ignoreAlpha);
}

// The picture every stored form below must give back: 3 × 2, colours whose
// channels 5- and 6-bit fields hold exactly (their top bits repeated below
// them: 239 is 11101 111, 8 is 00001 000).
const std::vector<TRGB> kColours = {{0, 0, 0},       {0, 0, 255},     {0, 255, 0},
                                    {255, 0, 0},     {255, 255, 255}, {24, 239, 8}};
// At width 3, a 24-bit row is 9 bytes, an 8-bit row 3 bytes and a 4-bit row 2 bytes, so none of
// the stored rows is a multiple of four bytes.
const int kW = 3, kH = 2;
// Each index 0 to 5 appears exactly once, so every colour of kColours sits at exactly one pixel
// and a misplaced pixel shows.
const int kIndex[kH][kW] = {{1, 2, 3}, {4, 5, 0}};  // top row first

// What the buffer holds before a read, where a test wants to see untouched pixels.
const TColor kUntouched = MakeColor(200, 200, 200);

// Takes (x, y) with the top row as y 0, the same orientation GetPixelColor reports whatever order
// the file stores.
TColor Expected(int x, int y) { return image::RGBToColor(kColours[kIndex[y][x]]); }

// Builds rows in top-first order, each pixel written c.b, c.g, c.r, so the blue byte comes first
// in the file.
Rows Rows24() {
  Rows rows;
  for (int y = 0; y < kH; ++y) {
    Bytes r;
    for (int x = 0; x < kW; ++x) {
      const TRGB c = kColours[kIndex[y][x]];
      // One byte at a time: GCC 12 misjudges an inserted initializer list here (-Wstringop-overflow).
      r.push_back(c.b);
      r.push_back(c.g);
      r.push_back(c.r);
    }
    rows.push_back(r);
  }
  return rows;
}

// Same as Rows24 with a fourth byte after each pixel. Tests overwrite that byte per pixel at
// offset 4 * x + 3.
Rows Rows32(std::uint8_t alpha) {
  Rows rows;
  for (int y = 0; y < kH; ++y) {
    Bytes r;
    for (int x = 0; x < kW; ++x) {
      const TRGB c = kColours[kIndex[y][x]];
      r.insert(r.end(), {c.b, c.g, c.r, alpha});
    }
    rows.push_back(r);
  }
  return rows;
}

// One index byte per pixel, copied straight from kIndex, giving 3 bytes per row.
Rows Rows8() {
  Rows rows;
  for (int y = 0; y < kH; ++y) rows.push_back(Bytes(kIndex[y], kIndex[y] + kW));
  return rows;
}

// Two pixels per byte, left pixel in the high nibble. The third pixel takes the high nibble of a
// second byte whose low nibble stays 0, so the top row {1, 2, 3} becomes 0x12, 0x30.
Rows Rows4() {
  Rows rows;
  for (int y = 0; y < kH; ++y)
    rows.push_back({static_cast<std::uint8_t>(kIndex[y][0] << 4 | kIndex[y][1]),
                    static_cast<std::uint8_t>(kIndex[y][2] << 4)});
  return rows;
}

// 16-bit pixels with the given channel widths, red highest.
Rows Rows16(int nr, int ng, int nb) {
  Rows rows;
  for (int y = 0; y < kH; ++y) {
    Bytes r;
    for (int x = 0; x < kW; ++x) {
      const TRGB c = kColours[kIndex[y][x]];
      // Each channel keeps its top n bits and red lands above green and blue. At 5-5-5, a red of
      // 255 with green and blue 0 gives 31 << 10 = 0x7C00.
      const unsigned v = (unsigned(c.r >> (8 - nr)) << (ng + nb)) | (unsigned(c.g >> (8 - ng)) << nb) |
                         unsigned(c.b >> (8 - nb));
      // Low byte first, so the file holds each 16-bit pixel little-endian.
      r.push_back(static_cast<std::uint8_t>(v));
      r.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    rows.push_back(r);
  }
  return rows;
}

// Run-length coding of the index picture, bottom row first: one encoded run
// per pixel, then end of line; end of bitmap at the close.
Bytes Rle(bool fourBit) {
  Bytes out;
  // Walks rows from the bottom, the order a bottom-up run-length file codes them.
  for (int y = kH - 1; y >= 0; --y) {
    for (int x = 0; x < kW; ++x) {
      const auto i = static_cast<std::uint8_t>(kIndex[y][x]);
      out.push_back(1);
      // An encoded run of count 1. In 4-bit coding a run alternates the byte's two nibbles and
      // starts with the high one, so shifting the index up makes the single pixel take it.
      out.push_back(fourBit ? static_cast<std::uint8_t>(i << 4) : i);
    }
    // End of line goes only between rows. The last row is closed by the end-of-bitmap code added
    // below.
    if (y > 0) out.insert(out.end(), {0, 0});
  }
  out.insert(out.end(), {0, 1});
  return out;
}

// The same 3-pixel rows as absolute runs (3 literal pixels, then padding).
Bytes RleAbsolute(bool fourBit) {
  Bytes out;
  for (int y = kH - 1; y >= 0; --y) {
    // Escape 0 followed by count 3 starts an absolute run of three literal pixels.
    out.insert(out.end(), {0, 3});
    if (fourBit) {
      // Three nibbles fill two bytes, an even count, so no pad byte follows.
      out.push_back(static_cast<std::uint8_t>(kIndex[y][0] << 4 | kIndex[y][1]));
      out.push_back(static_cast<std::uint8_t>(kIndex[y][2] << 4));
    } else {
      for (int x = 0; x < kW; ++x) out.push_back(static_cast<std::uint8_t>(kIndex[y][x]));
      // Three index bytes are odd, so one pad byte keeps the run on a 16-bit boundary.
      out.push_back(0);
    }
    // Every row, the last included, ends with end of line, and no end-of-bitmap code follows. The
    // reader must stop on its own once the rows are full or the data runs out.
    out.insert(out.end(), {0, 0});
  }
  return out;
}

// Starts a kW × kH file of the given depth, with a 40-byte info header unless told otherwise.
// Callers then set the pixels, table and compression.
BmpBuilder Base(std::uint16_t bits, std::uint32_t headerSize = 40) {
  BmpBuilder b;
  b.headerSize = headerSize;
  b.width = kW;
  b.height = kH;
  b.bits = bits;
  return b;
}

// name becomes the parameter's test name, so it may hold only letters, digits and underscores.
struct StoredForm {
  std::string name;
  std::function<Bytes()> build;
  LoadOptions options = {};
};

std::vector<StoredForm> StoredForms() {
  std::vector<StoredForm> forms;
  // The default LoadOptions is a plain read. Only the headerless form below passes other options.
  auto add = [&](std::string name, std::function<Bytes()> build, LoadOptions o = {}) {
    forms.push_back({std::move(name), std::move(build), std::move(o)});
  };
  add("bits24", [] { auto b = Base(24); b.pixels = StoreRows(Rows24()); return b.Build(); });
  add("bits24_top_down", [] {
    auto b = Base(24);
    // A negative height marks a top-down file. StoreRows is given true so the stored rows match
    // that order.
    b.height = -kH;
    b.pixels = StoreRows(Rows24(), true);
    return b.Build();
  });
  // A 12-byte header is the core header, which stores width and height in smaller fields.
  add("bits24_core_header", [] { auto b = Base(24, 12); b.pixels = StoreRows(Rows24()); return b.Build(); });
  // 80 is none of the header sizes used elsewhere here, yet the pixels must still decode.
  add("bits24_unknown_header_80", [] { auto b = Base(24, 80); b.pixels = StoreRows(Rows24()); return b.Build(); });
  add("bits24_gap_before_pixels", [] {
    auto b = Base(24);
    // Ten filler bytes come before the pixel data. The picture decodes right only if the reader
    // finds the pixels past them.
    b.gap = Bytes(10, 0xEE);
    b.pixels = StoreRows(Rows24());
    return b.Build();
  });
  add("bits24_headerless", [] {
    auto b = Base(24);
    // Drops the 14-byte file header, so the data starts at the info header. The headerless option
    // passed below tells the reader so.
    b.fileHeader = false;
    b.pixels = StoreRows(Rows24());
    return b.Build();
  }, {.headerless = true});
  // Every fourth byte is 7, but ignoreAlpha is on by default, so the test expects no mask.
  add("bits32_alpha_ignored", [] { auto b = Base(32); b.pixels = StoreRows(Rows32(7)); return b.Build(); });
  // Compression 0 at 16 bits is read as 5 bits per channel. kColours survives the round trip
  // because its channels hold exactly in 5 and 6 bits.
  add("bits16_plain_555", [] { auto b = Base(16); b.pixels = StoreRows(Rows16(5, 5, 5)); return b.Build(); });
  add("bits16_fields_565", [] {
    auto b = Base(16);
    // Compression 3 is bit fields. The masks give red 5, green 6 and blue 5 bits, red highest.
    b.compression = 3;
    b.masks = {0xF800, 0x07E0, 0x001F};
    b.pixels = StoreRows(Rows16(5, 6, 5));
    return b.Build();
  });
  // From a 52-byte info header up, the masks sit inside the header instead of after it, so each
  // size checks that the reader takes them from there.
  for (std::uint32_t size : {52u, 56u, 108u, 124u}) {
    add("bits16_fields_565_in_header_" + std::to_string(size), [size] {
      auto b = Base(16, size);
      b.compression = 3;
      b.masks = {0xF800, 0x07E0, 0x001F};
      b.pixels = StoreRows(Rows16(5, 6, 5));
      return b.Build();
    });
  }
  // An 8-bit palette file under every header size, from core to the largest.
  for (std::uint32_t size : {12u, 40u, 52u, 56u, 64u, 108u, 124u}) {
    add("bits8_header_" + std::to_string(size), [size] {
      auto b = Base(8, size);
      b.table = kColours;
      if (size == 12) b.table.resize(256);  // core tables are always full
      // The core header has no colours-used field, so it is left 0. The other headers declare the
      // six entries actually stored.
      b.colorsUsed = size == 12 ? 0 : static_cast<std::uint32_t>(kColours.size());
      b.pixels = StoreRows(Rows8());
      return b.Build();
    });
  }
  // A table padded to 256 entries, all unused past index 5.
  add("bits8_full_table", [] {
    auto b = Base(8);
    b.table = kColours;
    b.table.resize(256);
    b.pixels = StoreRows(Rows8());
    return b.Build();
  });
  // A 4-bit file whose table is padded to the 16 entries a 4-bit index can reach.
  add("bits4", [] {
    auto b = Base(4);
    b.table = kColours;
    b.table.resize(16);
    b.pixels = StoreRows(Rows4());
    return b.Build();
  });
  add("rle8_runs", [] {
    auto b = Base(8);
    // Compression 1 is 8-bit run-length coding, and compression 2 below is the 4-bit kind.
    b.compression = 1;
    b.table = kColours;
    b.colorsUsed = 6;
    b.pixels = Rle(false);
    return b.Build();
  });
  add("rle8_absolute", [] {
    auto b = Base(8);
    b.compression = 1;
    b.table = kColours;
    b.colorsUsed = 6;
    b.pixels = RleAbsolute(false);
    return b.Build();
  });
  add("rle4_runs", [] {
    auto b = Base(4);
    b.compression = 2;
    b.table = kColours;
    b.colorsUsed = 6;
    b.pixels = Rle(true);
    return b.Build();
  });
  add("rle4_absolute", [] {
    auto b = Base(4);
    b.compression = 2;
    b.table = kColours;
    b.colorsUsed = 6;
    b.pixels = RleAbsolute(true);
    return b.Build();
  });
  add("rle8_size_from_header_only", [] {
    auto b = Base(8);
    b.compression = 1;
    b.table = kColours;
    b.colorsUsed = 6;
    b.pixels = Rle(false);
    // Image size records the exact length of the run-length data.
    b.imageSize = static_cast<std::uint32_t>(b.pixels.size());
    auto bytes = b.Build();
    // Bytes 2 to 5 of the file header are the file size. With them zeroed, the reader must take
    // the data length from the image size field alone.
    bytes[2] = bytes[3] = bytes[4] = bytes[5] = 0;  // no file size
    return bytes;
  });
  return forms;
}

// Runs one DecodesThePictureWritten case per entry of StoredForms.
class StoredFormTest : public ::testing::TestWithParam<StoredForm> {};

// Whatever the stored form, the reader must give a 3 × 2 24-bit RGB picture, report one image and
// no mask, and match kColours pixel for pixel.
TEST_P(StoredFormTest, DecodesThePictureWritten) {
  Loaded l;
  Load(l, GetParam().build(), GetParam().options);
  ASSERT_FALSE(l.aborting);
  ASSERT_EQ(l.bitmap.Width(), kW);
  ASSERT_EQ(l.bitmap.Height(), kH);
  EXPECT_EQ(l.bitmap.PixelFormat(), image::ie24RGB);
  EXPECT_EQ(l.params.Width, kW);
  EXPECT_EQ(l.params.Height, kH);
  EXPECT_EQ(l.params.ImageCount, 1);
  EXPECT_EQ(l.mask, nullptr);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) EXPECT_EQ(l.bitmap.GetPixelColor(x, y), Expected(x, y)) << x << "," << y;
}

// The name generator reuses each form's name, so a failure names the stored form.
INSTANTIATE_TEST_SUITE_P(Bmp, StoredFormTest, ::testing::ValuesIn(StoredForms()),
                         [](const auto& info) { return info.param.name; });

// With native set, 4- and 8-bit files, plain or run-length, must stay 8-bit palette images. The
// raw index must equal kIndex, and GetPixelColor, going through the table, must give the expected
// colour.
TEST(BmpPaletteTest, NativeFormatKeepsIndicesAndTable) {
  for (const bool rle : {false, true}) {
    for (const std::uint16_t bits : {std::uint16_t(4), std::uint16_t(8)}) {
      auto b = Base(bits);
      b.table = kColours;
      b.colorsUsed = 6;
      // Run-length files need compression 1 at 8 bits and 2 at 4 bits; 0 is plain rows.
      b.compression = rle ? (bits == 8 ? 1 : 2) : 0;
      b.pixels = rle ? Rle(bits == 4) : StoreRows(bits == 8 ? Rows8() : Rows4());
      Loaded l;
      Load(l, b.Build(), {.native = true});
      ASSERT_FALSE(l.aborting);
      ASSERT_EQ(l.bitmap.PixelFormat(), image::ie8p) << bits << " rle " << rle;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          EXPECT_EQ(l.bitmap.Scanline(y)[x], kIndex[y][x]);
          EXPECT_EQ(l.bitmap.GetPixelColor(x, y), Expected(x, y));
        }
    }
  }
}

// Each row maps a header size and depth to what the reader reports. {12, 24, 0, 2, 0, 8, 3}, for
// example, is a core header with 24 bits giving header kind 2, no run length, and 3 samples of 8
// bits. 16-bit files report 5 bits per sample over 3 samples, 32-bit files 8 bits over 4.
TEST(BmpHeaderTest, RecordsHeaderKindRunLengthAndSampleLayout) {
  struct Row {
    std::uint32_t headerSize;
    std::uint16_t bits;
    std::uint32_t compression;
    int headerKind, runLength, bitsPerSample, samplesPerPixel;
  };
  const Row rows[] = {
      {12, 24, 0, 2, 0, 8, 3},  {40, 8, 1, 1, 1, 8, 1},   {64, 4, 2, 3, 1, 4, 1},  {108, 16, 3, 0, 0, 5, 3},
      {124, 32, 0, 0, 0, 8, 4}, {52, 1, 0, 0, 0, 1, 1},   {56, 16, 0, 0, 0, 5, 3},
  };
  for (const Row& r : rows) {
    auto b = Base(r.bits, r.headerSize);
    b.compression = r.compression;
    // Palette depths get a table as long as their index can reach: 1 << 4 is 16 entries, 1 << 8 is
    // 256.
    if (r.bits <= 8) b.table.assign(std::size_t(1) << r.bits, TRGB{});
    b.pixels = Bytes(64, 0);
    Loaded l;
    // Preset to values no file gives, so a row passes only if the reader overwrote them.
    l.params.BmpRunLength = 7;
    l.params.BitsPerSample = 99;
    // Preview reads only the headers, so 64 zero bytes are pixel data enough and the bitmap stays
    // unallocated.
    Load(l, b.Build(), {.preview = true});
    EXPECT_FALSE(l.aborting);
    EXPECT_EQ(l.params.BmpHeaderKind, r.headerKind) << r.headerSize;
    EXPECT_EQ(l.params.BmpRunLength, r.runLength) << r.headerSize;
    EXPECT_EQ(l.params.BitsPerSample, r.bitsPerSample) << r.headerSize;
    EXPECT_EQ(l.params.SamplesPerPixel, r.samplesPerPixel) << r.headerSize;
    EXPECT_EQ(l.bitmap.Width(), 0) << "preview allocates nothing";
  }
}

TEST(BmpHeaderTest, ResolutionRoundsHalvesToEven) {
  struct Row {
    std::int32_t ppm;
    int dpi;
  };
  // dpi = ppm × 0.0254: 3780 → 96.012, 2835 → 72.009, 2500 → 63.5, 7500 → 190.5,
  // 12500 → 317.5, 1 → 0.0254 (0 takes the default).
  const Row rows[] = {{3780, 96}, {2835, 72}, {2500, 64}, {7500, 190}, {12500, 318}, {1, 96}, {0, 96}};
  for (const Row& r : rows) {
    auto b = Base(24);
    b.ppmX = r.ppm;
    // Fixed at 3780, which rounds to 96, so DpiY checks that the Y resolution is read on its own.
    b.ppmY = 3780;
    b.pixels = StoreRows(Rows24());
    Loaded l;
    Load(l, b.Build());
    EXPECT_EQ(l.params.DpiX, r.dpi) << r.ppm;
    EXPECT_EQ(l.params.DpiY, 96);
  }
}

// 1000 colours is more than an 8-bit index can use, so the reader reads 256 entries and reports
// ColorMapCount 256. Index 255 must still reach entry 255.
TEST(BmpHeaderTest, ColoursUsedAbove256ReadsAFullTable) {
  auto b = Base(8);
  b.colorsUsed = 1000;
  b.table.assign(256, TRGB{});
  b.table[255] = {10, 20, 30};
  // Every pixel is index 255. Each row is 3 bytes for the 3 pixels.
  b.pixels = StoreRows({{255, 255, 255}, {255, 255, 255}});
  Loaded l;
  Load(l, b.Build());
  ASSERT_FALSE(l.aborting);
  EXPECT_EQ(l.params.ColorMapCount, 256);
  EXPECT_EQ(l.bitmap.GetPixelColor(2, 1), MakeColor(30, 20, 10));
}

TEST(BmpMonoTest, TableDecidesTheColours) {
  // Picture: top row white black white, bottom row black white black, as a
  // (black, white) file would store it: set bits are white.
  const Rows asWhiteSet = {{0xA0}, {0x40}};
  // The same picture with its bits flipped, as a (white, black) table needs it.
  const Rows asBlackSet = {{0x40}, {0xA0}};
  struct Row {
    std::string name;
    std::vector<TRGB> table;
    Rows rows;
    image::TIEPixelKind format;
    TColor on, off;  // colours of the picture's "white" and "black" pixels
  };
  // The two black-and-white tables, in either order, must give a 1-bit gray image of the same
  // picture. Tables with other colours, even near-white, must widen to 24-bit RGB.
  const Row rows[] = {
      {"black_white", {{0, 0, 0}, {255, 255, 255}}, asWhiteSet, image::ie1g, 0xFFFFFF, 0},
      {"white_black", {{255, 255, 255}, {0, 0, 0}}, asBlackSet, image::ie1g, 0xFFFFFF, 0},
      {"blue_yellow", {{255, 0, 0}, {0, 255, 255}}, asWhiteSet, image::ie24RGB, MakeColor(255, 255, 0),
       MakeColor(0, 0, 255)},
      {"near_white_black", {{250, 250, 250}, {0, 0, 0}}, asBlackSet, image::ie24RGB, MakeColor(250, 250, 250),
       0},
      // One entry (red, stored blue-green-red) for clear bits; set bits have no entry and are black.
      {"one_entry", {{0, 0, 255}}, asWhiteSet, image::ie24RGB, 0, MakeColor(255, 0, 0)},
  };
  for (const Row& r : rows) {
    auto b = Base(1);
    b.table = r.table;
    // colorsUsed equals the table length, so one_entry declares a one-entry table.
    b.colorsUsed = static_cast<std::uint32_t>(r.table.size());
    b.pixels = StoreRows(r.rows);
    Loaded l;
    Load(l, b.Build());
    ASSERT_FALSE(l.aborting) << r.name;
    EXPECT_EQ(l.bitmap.PixelFormat(), r.format) << r.name;
    for (int x = 0; x < kW; ++x) {
      // x 0 and 2 are white in the top row; the bottom row is its inverse.
      const bool topWhite = x != 1;
      EXPECT_EQ(l.bitmap.GetPixelColor(x, 0), topWhite ? r.on : r.off) << r.name << " x " << x;
      EXPECT_EQ(l.bitmap.GetPixelColor(x, 1), topWhite ? r.off : r.on) << r.name << " x " << x;
    }
  }
}

// A mask appears only when alpha is not ignored and the fourth bytes vary. All 0 and all 255 both
// give none. varying gives 10 * x + 100 * y, so (2, 1) is 120. The mask is checked in picture
// coordinates for both row orders.
TEST(BmpAlphaTest, FourthByteBecomesMaskOnlyWhenItCarriesTransparency) {
  struct Row {
    std::string name;
    bool ignoreAlpha;
    bool topDown;
    std::function<std::uint8_t(int x, int y)> alpha;
    bool expectMask;
  };
  auto varying = [](int x, int y) { return static_cast<std::uint8_t>(10 * x + 100 * y); };
  const Row rows[] = {
      {"ignored", true, false, varying, false},
      {"all_zero", false, false, [](int, int) { return std::uint8_t(0); }, false},
      {"all_opaque", false, false, [](int, int) { return std::uint8_t(255); }, false},
      {"varying_bottom_up", false, false, varying, true},
      {"varying_top_down", false, true, varying, true},
  };
  for (const Row& r : rows) {
    // Rows32(0) sets every fourth byte to 0; the loop below writes each row's alpha per pixel.
    Rows pixels = Rows32(0);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) pixels[y][4 * x + 3] = r.alpha(x, y);
    auto b = Base(32);
    b.height = r.topDown ? -kH : kH;
    b.pixels = StoreRows(pixels, r.topDown);
    Loaded l;
    Load(l, b.Build(), {.ignoreAlpha = r.ignoreAlpha});
    ASSERT_FALSE(l.aborting) << r.name;
    ASSERT_EQ(l.mask != nullptr, r.expectMask) << r.name;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        EXPECT_EQ(l.bitmap.GetPixelColor(x, y), Expected(x, y)) << r.name;
        if (l.mask) {
          EXPECT_EQ(l.mask->GetPixel(x, y), r.alpha(x, y)) << r.name << " " << x << "," << y;
        }
      }
  }
}

// A run-length file over a 6-entry gray table (index i is gray i).
Bytes OneRowRle(int width, int height, const Bytes& codes, bool fourBit = false) {
  // headerSize is not set, so it keeps the builder's default, unlike files built through Base.
  BmpBuilder b;
  b.width = width;
  b.height = height;
  b.bits = fourBit ? 4 : 8;
  b.compression = fourBit ? 2 : 1;
  b.table = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}};
  b.colorsUsed = 6;
  b.pixels = codes;
  return b.Build();
}

// Index of the gray 0…5 at (x, y), or -1 for a pixel the file did not write
// (the buffer was filled with 200 before the read).
int GrayAt(image::TIEBitmap& bmp, int x, int y) {
  const TColor c = bmp.GetPixelColor(x, y);
  // The grays here are 0 to 5 and never 200, so red 200 can only be the kUntouched fill.
  return image::ColorRed(c) == 200 ? -1 : image::ColorRed(c);
}

// delta_mid_row_moves_right traced: {2, 1} writes 1 at x 0 and 1, the delta {0, 2, 2, 0} moves 2
// right to x 4, and {1, 3} writes 3 there. The rows also check end of line, end of bitmap, deltas
// past the last row, runs past the right edge, absolute runs cut short, pad bytes after odd-length
// absolute runs, and a lone trailing byte, all without aborting.
TEST(BmpRunLengthTest, CodesLandWhereTheyShould) {
  struct Row {
    std::string name;
    int width, height;
    bool fourBit;
    Bytes codes;
    std::vector<std::vector<int>> expected;  // top row first; -1 = untouched
  };
  const Row rows[] = {
      {"delta_mid_row_moves_right", 6, 1, false, {2, 1, 0, 2, 2, 0, 1, 3}, {{1, 1, -1, -1, 3, -1}}},
      {"delta_moves_up_rows", 2, 3, false, {1, 1, 0, 2, 0, 2, 1, 4}, {{-1, 4}, {-1, -1}, {1, -1}}},
      {"rle8_past_edge_is_dropped", 3, 1, false, {5, 2, 1, 4}, {{2, 2, 2}}},
      {"rle4_past_edge_is_dropped", 3, 1, true, {5, 0x12, 1, 0x40}, {{1, 2, 1}}},
      {"absolute_rle4_even_byte_count_unpadded", 4, 1, true, {0, 3, 0x12, 0x30, 1, 0x50}, {{1, 2, 3, 5}}},
      {"absolute_rle4_odd_byte_count_padded", 6, 1, true, {0, 5, 0x12, 0x34, 0x50, 0xEE, 1, 0x50}, {{1, 2, 3, 4, 5, 5}}},
      {"absolute_rle8_odd_count_padded", 4, 1, false, {0, 3, 1, 2, 3, 0xEE, 1, 5}, {{1, 2, 3, 5}}},
      {"end_of_line_starts_next_row", 2, 2, false, {1, 1, 0, 0, 2, 3}, {{3, 3}, {1, -1}}},
      {"end_of_bitmap_stops", 2, 2, false, {1, 1, 0, 1, 2, 3}, {{-1, -1}, {1, -1}}},
      {"delta_past_last_row_stops", 2, 2, false, {1, 1, 0, 2, 0, 9, 2, 3}, {{-1, -1}, {1, -1}}},
      {"end_of_line_past_last_row_stops", 1, 1, false, {1, 1, 0, 0, 0, 0, 1, 2}, {{1}}},
      {"absolute_run_cut_by_end_of_data", 4, 1, false, {0, 200, 1, 2}, {{1, 2, -1, -1}}},
      {"delta_far_right_then_run_is_dropped", 2, 1, false, {0, 2, 255, 0, 1, 3}, {{-1, -1}}},
      {"odd_byte_at_end_ignored", 2, 1, false, {1, 4, 1}, {{4, -1}}},
  };
  for (const Row& r : rows) {
    Loaded l;
    // Allocates at the file's size and fills with kUntouched, so every pixel the codes skip reads
    // back as -1 from GrayAt.
    Load(l, OneRowRle(r.width, r.height, r.codes, r.fourBit), {.prepare = [&](image::TIEBitmap& bmp) {
           bmp.Allocate(r.width, r.height, image::ie24RGB);
           bmp.Fill(kUntouched);
         }});
    ASSERT_FALSE(l.aborting) << r.name;
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x)
        EXPECT_EQ(GrayAt(l.bitmap, x, y), r.expected[y][x]) << r.name << " at " << x << "," << y;
  }
}

// A run-length compression that does not fit the depth still loads without aborting. Width, height
// and the allocated bitmap are checked, but not the pixel contents.
TEST(BmpFailureTest, UndecodedLayoutsLoadWithoutError) {
  struct Row {
    std::string name;
    std::uint16_t bits;
    std::uint32_t compression;
  };
  const Row rows[] = {{"rle8_on_4_bits", 4, 1}, {"rle4_on_8_bits", 8, 2}, {"rle_on_1_bit", 1, 1}};
  for (const Row& r : rows) {
    auto b = Base(r.bits);
    b.compression = r.compression;
    if (r.bits <= 8) b.table.assign(std::size_t(1) << r.bits, TRGB{});
    b.pixels = Bytes(32, 0x55);
    Loaded l;
    Load(l, b.Build());
    EXPECT_FALSE(l.aborting) << r.name;
    EXPECT_EQ(l.params.Width, kW) << r.name;
    EXPECT_EQ(l.params.Height, kH) << r.name;
    EXPECT_EQ(l.bitmap.Width(), kW) << r.name;
  }
}

// Bit fields in any layout, widened to full scale by repeating their bits
// (worked by hand: 4-bit 0xA is 0xAA, 9-bit 0x100 keeps its top 8 bits 0x80),
// and alpha wherever the header declares an alpha mask, whatever the caller
// asked for the fourth bytes of plain files.
TEST(BmpBitfieldsTest, AnyMaskLayoutGivesFullScaleColoursAndDeclaredAlpha) {
  // A row's two pixel values and expected colours. argb4444_v4 traced: 0x8A51 gives red 0xA,
  // widened to 0xAA; green 0x5, widened to 0x55; blue 0x1, widened to 0x11; and alpha 0x8, widened
  // to 0x88.
  struct Row {
    std::string name;
    std::uint16_t bits;
    std::uint32_t headerSize, compression;
    std::array<std::uint32_t, 3> masks;
    std::uint32_t alphaMask;
    std::array<std::uint32_t, 2> pixels;
    std::array<TColor, 2> colours;
    std::vector<int> alpha;  // empty: no alpha plane
  };
  // r1_g9_b2 traced: 0x4020 has green bits 0x4000, which is 9-bit 0x100 and keeps its top 8 bits
  // as 0x80. Its blue is 2-bit binary 10, widened to 0xAA. ten_bit_channels likewise takes 0x80
  // green and 0xAA alpha from bits 19 and 31.
  const Row rows[] = {
      {"argb4444_v4", 16, 108, 3, {0x0F00, 0x00F0, 0x000F}, 0xF000, {0xFFFF, 0x8A51},
       {MakeColor(255, 255, 255), MakeColor(0xAA, 0x55, 0x11)}, {255, 0x88}},
      {"rgb555_v5_alpha_bit", 16, 124, 3, {0x7C00, 0x03E0, 0x001F}, 0x8000, {0xFFFF, 0x0421},
       {MakeColor(255, 255, 255), MakeColor(8, 8, 8)}, {255, 0}},
      {"r1_g9_b2_low_bits_unused", 16, 40, 3, {0x8000, 0x7FC0, 0x0030}, 0, {0xFFF0, 0x4020},
       {MakeColor(255, 255, 255), MakeColor(0, 0x80, 0xAA)}, {}},
      {"rgba_bytes_compression_6", 32, 40, 6, {0x000000FF, 0x0000FF00, 0x00FF0000}, 0xFF000000,
       {0x80332211, 0xFF0000FF}, {MakeColor(0x11, 0x22, 0x33), MakeColor(255, 0, 0)}, {0x80, 255}},
      {"ten_bit_channels", 32, 56, 3, {0x3FF00000, 0x000FFC00, 0x000003FF}, 0xC0000000, {0xFFFFFFFF, 0x80080000},
       {MakeColor(255, 255, 255), MakeColor(0x00, 0x80, 0x00)}, {255, 0xAA}},
      {"v5_plain_coding_alpha_mask", 32, 124, 0, {0, 0, 0}, 0xFF000000, {0x40112233, 0xFF445566},
       {MakeColor(0x11, 0x22, 0x33), MakeColor(0x44, 0x55, 0x66)}, {0x40, 255}},
      // All opaque is no transparency: no alpha plane.
      {"v5_opaque_alpha_mask", 32, 124, 3, {0x00FF0000, 0x0000FF00, 0x000000FF}, 0xFF000000,
       {0xFF112233, 0xFF445566}, {MakeColor(0x11, 0x22, 0x33), MakeColor(0x44, 0x55, 0x66)}, {}},
  };
  for (const Row& r : rows) {
    BmpBuilder b;
    b.width = 2;
    b.headerSize = r.headerSize;
    b.bits = r.bits;
    b.compression = r.compression;
    b.masks = r.masks;
    b.alphaMask = r.alphaMask;
    Bytes row;
    // r.bits / 8 bytes per pixel, little-endian: 2 for 16-bit rows, 4 for 32-bit rows.
    for (std::uint32_t v : r.pixels) test::PutLE(row, v, r.bits / 8);
    b.pixels = StoreRows({row});
    Loaded l;
    // ignoreAlpha stays true, so any mask that appears comes from the declared alpha mask alone.
    Load(l, b.Build(), {.ignoreAlpha = true});
    ASSERT_FALSE(l.aborting) << r.name;
    EXPECT_EQ(l.bitmap.GetPixelColor(0, 0), r.colours[0]) << r.name;
    EXPECT_EQ(l.bitmap.GetPixelColor(1, 0), r.colours[1]) << r.name;
    ASSERT_EQ(l.mask != nullptr, !r.alpha.empty()) << r.name;
    if (l.mask) {
      EXPECT_EQ(l.mask->GetPixel(0, 0), r.alpha[0]) << r.name;
      EXPECT_EQ(l.mask->GetPixel(1, 0), r.alpha[1]) << r.name;
    }
  }
}

// 2-bit pictures, OS/2's 24-bit run-length coding, and JPEG or PNG files
// inside a bitmap decode; a depth no bitmap has fails.
TEST(BmpDepthTest, TwoBitPictures) {
  // 0x1B is 00 01 10 11, giving indices 0, 1, 2, 3. The high two bits of 0x80 are 10, giving index
  // 2 for the fifth pixel.
  auto b = Base(2);
  b.width = 5;
  b.height = 1;
  b.table = {{0, 0, 0}, {0, 0, 255}, {0, 255, 0}, {255, 0, 0}};  // black, red, green, blue
  b.pixels = StoreRows({{0x1B, 0x80}});                           // 0 1 2 3 | 2
  for (const bool native : {false, true}) {
    Loaded l;
    // Native keeps the indices as an 8-bit palette image; otherwise the pixels widen to 24-bit
    // RGB.
    Load(l, b.Build(), {.native = native});
    ASSERT_FALSE(l.aborting);
    EXPECT_EQ(l.bitmap.PixelFormat(), native ? image::ie8p : image::ie24RGB);
    EXPECT_EQ(l.params.BitsPerSample, 2);
    const TColor expected[] = {0, MakeColor(255, 0, 0), MakeColor(0, 255, 0), MakeColor(0, 0, 255),
                               MakeColor(0, 255, 0)};
    for (int x = 0; x < 5; ++x) EXPECT_EQ(l.bitmap.GetPixelColor(x, 0), expected[x]) << native << " x " << x;
  }
}

TEST(BmpDepthTest, Os2RunLength24) {
  // Compression 4 at 24 bits with a 64-byte header is the three-byte run-length coding. The test
  // expects BmpRunLength 1 for it.
  auto b = Base(24, 64);
  b.width = 5;
  b.height = 2;
  b.compression = 4;
  // Bottom row: a run of two, then three literal pixels (9 bytes, padded to
  // 10); then the top row: a delta one column right, a run of one, the end.
  b.pixels = {2, 0x30, 0x20, 0x10, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE,
              0, 0, 0, 2, 1, 0, 1, 0xAA, 0xBB, 0xCC, 0, 1};
  Loaded l;
  Load(l, b.Build(), {.prepare = [](image::TIEBitmap& bmp) {
         bmp.Allocate(5, 2, image::ie24RGB);
         bmp.Fill(kUntouched);
       }});
  ASSERT_FALSE(l.aborting);
  // The delta moves one column right on the top row, so only (1, 0) is written and (0, 0) and (2,
  // 0) keep the fill.
  EXPECT_EQ(l.params.BmpRunLength, 1);
  const TColor bottom[] = {MakeColor(0x10, 0x20, 0x30), MakeColor(0x10, 0x20, 0x30), MakeColor(3, 2, 1),
                           MakeColor(6, 5, 4), MakeColor(9, 8, 7)};
  for (int x = 0; x < 5; ++x) EXPECT_EQ(l.bitmap.GetPixelColor(x, 1), bottom[x]) << x;
  EXPECT_EQ(l.bitmap.GetPixelColor(0, 0), kUntouched);
  EXPECT_EQ(l.bitmap.GetPixelColor(1, 0), MakeColor(0xCC, 0xBB, 0xAA));
  EXPECT_EQ(l.bitmap.GetPixelColor(2, 0), kUntouched);
}

TEST(BmpDepthTest, ImpossibleDepthsFail) {
  // Depths no bitmap uses, including 0 without an embedded coding, must abort with InvalidData
  // before any buffer is allocated.
  for (const std::uint16_t bits : {0, 3, 7, 64, 30000}) {
    auto b = Base(bits);
    b.pixels = Bytes(64, 0x55);
    Loaded l;
    Load(l, b.Build());
    EXPECT_TRUE(l.aborting) << bits;
    EXPECT_EQ(l.params.Failure.Kind, image::TIEFailureKind::InvalidData) << bits;
    EXPECT_TRUE(l.bitmap.IsEmpty()) << bits;
  }
}

// The same file inside a bitmap (depth 0, compression 4 or 5) and on its own
// decode alike.
TEST(BmpDepthTest, JpegAndPngInsideDecodeAsTheFileItself) {
  // A 3 × 2 PNG written by libpng.
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = 3;
  png.height = 2;
  png.format = PNG_FORMAT_RGB;
  const Bytes rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90};
  png_alloc_size_t pngSize = 0;
  // A first call with a null buffer only reports the size needed. The second call writes into a
  // buffer of that size.
  png_image_write_to_memory(&png, nullptr, &pngSize, 0, rgb.data(), 0, nullptr);
  Bytes pngFile(pngSize);
  ASSERT_TRUE(png_image_write_to_memory(&png, pngFile.data(), &pngSize, 0, rgb.data(), 0, nullptr));
  struct Row {
    const char* name;
    Bytes file;
    std::uint32_t compression;
  };
  const Row rows[] = {
      {"jpeg", test::ReadFileBytes(std::string(TINTAVO_FIXTURES) + "/jpeg/rose_progressive.jpg"), 4},
      {"png", pngFile, 5}};
  for (const Row& r : rows) {
    const Bytes& file = r.file;
    ASSERT_FALSE(file.empty()) << r.name;
    image::TIEBitmap alone;
    image::TIOParamsVals aloneParams;
    bool aloneAborting = false;
    {
      io::TIEMemoryStream stream{std::span<const std::uint8_t>(file)};
      io::TIEProgressRec progress;
      progress.Aborting = &aloneAborting;
      // Decodes the file on its own as the reference picture the embedded copy must match.
      if (r.compression == 4)
        JPEGReadStream(stream, alone, aloneParams, progress, false);
      else
        PNGReadStream(stream, alone, aloneParams, progress, false);
    }
    ASSERT_FALSE(aloneAborting) << r.name;
    // Depth 0 with compression 4 embeds a JPEG and with 5 a PNG. The image size is the embedded
    // file's exact length.
    auto b = Base(0);
    b.width = alone.Width();
    b.height = alone.Height();
    b.compression = r.compression;
    b.imageSize = static_cast<std::uint32_t>(file.size());
    b.pixels = file;
    Loaded l;
    Load(l, b.Build());
    ASSERT_FALSE(l.aborting) << r.name;
    EXPECT_EQ(test::BufferColors(l.bitmap), test::BufferColors(alone)) << r.name;
  }
}

TEST(BmpFailureTest, EmptyPictureLoadsWithoutPixels) {
  // A zero width or zero height is not an error: the sizes are reported and the bitmap stays
  // empty.
  for (const auto& [w, h] : {std::pair{0, 5}, std::pair{5, 0}}) {
    auto b = Base(24);
    b.width = w;
    b.height = h;
    Loaded l;
    Load(l, b.Build());
    EXPECT_FALSE(l.aborting);
    EXPECT_EQ(l.params.Width, w);
    EXPECT_EQ(l.params.Height, h);
    EXPECT_TRUE(l.bitmap.IsEmpty());
  }
}

TEST(BmpFailureTest, BadFilesAbortWithoutAllocating) {
  // Every file here gets just 8 bytes of pixel data, whatever size its header claims.
  auto withSize = [](std::uint16_t bits, std::int32_t w, std::int32_t h, std::uint32_t compression = 0,
                     std::uint32_t header = 40) {
    BmpBuilder b;
    b.headerSize = header;
    b.width = w;
    b.height = h;
    b.bits = bits;
    b.compression = compression;
    if (bits <= 8) b.table.assign(std::size_t(1) << bits, TRGB{});
    b.pixels = Bytes(8, 0x11);
    return b.Build();
  };
  struct Row {
    std::string name;
    Bytes bytes;
    LoadOptions options = {};
  };
  Bytes notBm = withSize(24, 1, 1);
  notBm[0] = 'X';
  Bytes cutInHeader = withSize(24, 1, 1);
  // 30 bytes stop 16 bytes into the 40-byte info header.
  cutInHeader.resize(30);
  Bytes cutInTable = withSize(8, 2, 2);
  // 100 bytes of table where a 256-entry table needs 1024.
  cutInTable.resize(14 + 40 + 100);
  // The last seven rows claim sizes far larger than 8 bytes can hold, or a height of INT_MIN or a
  // negative width. Each must abort before allocating and leave no mask.
  const Row rows[] = {
      {"not_bm", notBm},
      {"shorter_than_file_header", Bytes{'B', 'M', 0, 0}},
      {"cut_in_info_header", cutInHeader},
      {"cut_in_colour_table", cutInTable},
      {"huge_24_bit_in_tiny_file", withSize(24, 30000, 30000)},
      {"huge_32_bit_with_alpha", withSize(32, 30000, 30000), {.ignoreAlpha = false}},
      {"huge_core_header", withSize(24, 65535, 65535, 0, 12)},
      {"huge_rle8_in_tiny_file", withSize(8, 30000, 30000, 1)},
      {"huge_undecodable_depth", withSize(2, 30000, 30000)},
      {"tall_one_row_file", withSize(24, 2, 1 << 30)},
      {"height_int_min", withSize(24, 1, INT_MIN)},
      {"negative_width", withSize(24, -5, 2)},
  };
  for (const Row& r : rows) {
    Loaded l;
    Load(l, r.bytes, r.options);
    EXPECT_TRUE(l.aborting) << r.name;
    EXPECT_TRUE(l.bitmap.IsEmpty()) << r.name;
    EXPECT_EQ(l.mask, nullptr) << r.name;
  }
}

// Four rows repeat the 3 × 2 picture, so rows 2 and 3 should equal rows 0 and 1.
TEST(BmpFailureTest, TruncatedFileKeepsTheRowsItHad) {
  auto b = Base(24);
  b.height = 4;
  Rows rows = Rows24();
  const Rows again = rows;
  rows.insert(rows.end(), again.begin(), again.end());
  b.pixels = StoreRows(rows);
  Bytes bytes = b.Build();
  // Stored rows are 12 bytes each, so 17 bytes remove the top row and 5 bytes of row 1. That
  // leaves row 1's first pixel whole and its second cut. The read must not abort.
  bytes.erase(bytes.end() - (12 + 5), bytes.end());  // the last row gone, and 5 bytes of the one before
  Loaded l;
  Load(l, bytes, {.prepare = [](image::TIEBitmap& bmp) {
         bmp.Allocate(kW, 4, image::ie24RGB);
         bmp.Fill(kUntouched);
       }});
  EXPECT_FALSE(l.aborting);
  // File order is bottom-up: rows 3 and 2 arrived whole, row 1 in part.
  for (int x = 0; x < kW; ++x) {
    EXPECT_EQ(l.bitmap.GetPixelColor(x, 3), Expected(x, 1));
    EXPECT_EQ(l.bitmap.GetPixelColor(x, 2), Expected(x, 0));
    EXPECT_EQ(l.bitmap.GetPixelColor(x, 0), kUntouched);
  }
  EXPECT_EQ(l.bitmap.GetPixelColor(0, 1), Expected(0, 1));
}

TEST(BmpProgressTest, AbortingBetweenRowsStopsDecoding) {
  for (const bool topDown : {false, true}) {
    auto b = Base(32);
    b.height = topDown ? -4 : 4;
    Rows rows = Rows32(0);
    const Rows again = rows;
    rows.insert(rows.end(), again.begin(), again.end());
    for (auto& row : rows)
      for (int x = 0; x < kW; ++x) row[4 * x + 3] = static_cast<std::uint8_t>(x * 50);
    b.pixels = StoreRows(rows, topDown);
    std::vector<int> reported;
    Loaded l;
    Load(l, b.Build(),
         {.ignoreAlpha = false,
          .onProgress =
              [&](int percent, bool& aborting) {
                reported.push_back(percent);
                // Percents 0, 25 and 50 are reported and the third stops the read, so two of the
                // four rows are decoded.
                if (percent >= 50) aborting = true;
              },
          .prepare = [](image::TIEBitmap& bmp) {
            bmp.Allocate(kW, 4, image::ie24RGB);
            bmp.Fill(kUntouched);
          }});
    EXPECT_TRUE(l.aborting);
    EXPECT_EQ(reported, (std::vector<int>{0, 25, 50}));
    // Two file rows arrived; the partial alpha still varies, so it is kept.
    const int firstRow = topDown ? 0 : 3, secondRow = topDown ? 1 : 2;
    const int untouched[2] = {topDown ? 2 : 0, topDown ? 3 : 1};
    EXPECT_EQ(l.bitmap.GetPixelColor(1, firstRow), Expected(1, topDown ? 0 : 1));
    EXPECT_EQ(l.bitmap.GetPixelColor(1, secondRow), Expected(1, topDown ? 1 : 0));
    for (int y : untouched) EXPECT_EQ(l.bitmap.GetPixelColor(1, y), kUntouched);
    ASSERT_NE(l.mask, nullptr);
    // Column 2 had alpha 100 in a row that arrived, while a row that never arrived reads fully
    // opaque in the mask.
    EXPECT_EQ(l.mask->GetPixel(2, firstRow), 100);
    EXPECT_EQ(l.mask->GetPixel(2, untouched[0]), 255);
  }
}

TEST(BmpProgressTest, RunLengthReportsAtEachEndOfLine) {
  std::vector<int> reported;
  Loaded l;
  // Four 1-pixel rows split by three end-of-line codes and closed by end of bitmap. The test
  // expects a report at each end of line, 25, 50 and 75, and none for end of bitmap.
  Load(l, OneRowRle(1, 4, {1, 1, 0, 0, 1, 2, 0, 0, 1, 3, 0, 0, 1, 4, 0, 1}),
       {.onProgress = [&](int percent, bool&) { reported.push_back(percent); }});
  EXPECT_FALSE(l.aborting);
  EXPECT_EQ(reported, (std::vector<int>{25, 50, 75}));
}

TEST(BmpReaderTest, HeaderlessResourceFlagSkipsTheFileHeader) {
  auto b = Base(24);
  b.fileHeader = false;
  b.pixels = StoreRows(Rows24());
  Loaded l;
  // The params flag, rather than the headerless argument, tells the reader there is no file
  // header.
  l.params.HeaderlessResource = true;
  Load(l, b.Build());
  ASSERT_FALSE(l.aborting);
  EXPECT_EQ(l.bitmap.GetPixelColor(2, 1), Expected(2, 1));
}

TEST(BmpReaderTest, ReadsFromTheStreamPosition) {
  auto b = Base(24);
  b.pixels = StoreRows(Rows24());
  Bytes bytes(7, 0xAB);
  const Bytes bmp = b.Build();
  bytes.insert(bytes.end(), bmp.begin(), bmp.end());
  io::TIEMemoryStream stream{std::span<const std::uint8_t>(bytes)};
  // Seven junk bytes come first. The read must start where the stream stands, with size giving the
  // bitmap's own length.
  stream.SetPosition(7);
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  bool aborting = false;
  io::TIEProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<image::TIEMask> mask;
  BMPReadStream(stream, bitmap, params, progress, static_cast<std::int32_t>(bmp.size()), false, false, mask, true);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(bitmap.GetPixelColor(0, 0), Expected(0, 0));
}

TEST(BmpProbeTest, NeedsMoreThanFourteenBytesAndBM) {
  struct Row {
    Bytes bytes;
    bool expected;
  };
  Bytes fifteen(15, 0);
  fifteen[0] = 'B';
  fifteen[1] = 'M';
  Bytes fourteen(fifteen.begin(), fifteen.end() - 1);
  Bytes mb = fifteen;
  std::swap(mb[0], mb[1]);
  // The probe needs more than 14 bytes starting with B then M, and must leave the stream at
  // position 0 whatever it finds.
  for (const Row& r : {Row{fifteen, true}, Row{fourteen, false}, Row{mb, false}}) {
    io::TIEMemoryStream stream{std::span<const std::uint8_t>(r.bytes)};
    EXPECT_EQ(IsBMPStream(stream), r.expected);
    EXPECT_EQ(stream.Position(), 0);
  }
}

}  // namespace
}  // namespace tintavo::formats
