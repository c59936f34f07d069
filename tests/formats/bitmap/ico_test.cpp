// Icons and cursors built in code: a directory, then per entry a 40-byte info
// header, the colour table, the colour bitmap and the AND mask (bottom row
// first), or a PNG stream.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "formats/bitmap/ico.h"
#include "io/errors.h"
#include "io/image_io.h"
#include "io/registry.h"
#include "tests/support/temp_dir.h"

// Each case names only the fields of a picture it cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tintavo::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;
using image::TColor;

// Appends v as two bytes, low byte first, keeping only its low 16 bits: Put16(b, 0x1234) appends
// 0x34 then 0x12.
void Put16(Bytes& b, unsigned v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
// Appends all four bytes of v, least significant first, the little-endian order every field of the
// icon and bitmap headers uses.
void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

// One picture: pixel(x, y) gives its index (depth ≤ 8) or 0x00RRGGBB /
// 0xAARRGGBB (24, 32 bits); transparent(x, y) sets its AND bit.
struct Picture {
  // Defaults give a 2 × 2 picture at 8 bits whose pixels are all index 0, with no table and no
  // transparent pixels.
  int width = 2, height = 2, depth = 8;
  // Each entry is written as a 4-byte little-endian word, so 0x00RRGGBB lands as blue, green, red,
  // zero; the table's size also fills the directory's colour-count byte.
  std::vector<std::uint32_t> table;  // 0x00RRGGBB entries
  std::function<std::uint32_t(int, int)> pixel = [](int, int) { return 0u; };
  std::function<bool(int, int)> transparent = [](int, int) { return false; };
  // Written into the directory only for type 2; icons put planes and bit count in those two fields
  // instead.
  std::uint16_t hotX = 0, hotY = 0;
  // A PNG entry ignores depth, table, pixel and transparent; only width and height still reach the
  // directory.
  Bytes png;  // when set, the entry's data is this PNG stream
  // With -1 the directory stores the size's low byte, so a 256 side wraps to 0.
  int widthByte = -1, heightByte = -1;  // directory bytes (default: the size)
  std::uint32_t headerSize = 40;        // longer headers (V5: 124) end in zero bytes here
};

// Builds one entry's data: a 40-byte info header padded with zeros to headerSize, the colour
// table, the colour rows, then the 1-bit AND mask rows, with both sets of rows stored bottom row
// first.
Bytes EntryData(const Picture& p) {
  if (!p.png.empty()) return p.png;
  Bytes b;
  Put32(b, p.headerSize);
  Put32(b, p.width);
  // The stored height counts the colour rows plus the AND mask rows, hence twice the picture's
  // height.
  Put32(b, p.height * 2);
  Put16(b, 1);
  Put16(b, p.depth);
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 3780);  // 96 DPI
  Put32(b, 3780);
  Put32(b, 0);
  Put32(b, 0);
  // Never shrinks: for headerSize 124 it appends 84 zero bytes after the 40 written, so the colour
  // table starts 124 bytes into the entry.
  b.resize(std::max<std::size_t>(b.size(), p.headerSize), 0);
  for (std::uint32_t c : p.table) Put32(b, c);
  // Rows are padded to whole 32-bit words: 33 pixels at 8 bits is 264 bits, rounded up to 288
  // bits, which is 36 bytes.
  const int stride = ((p.width * p.depth + 31) / 32) * 4;
  // Walks y from the top of the picture down to 0, so the bottom row is written first.
  for (int y = p.height - 1; y >= 0; --y) {
    Bytes row(stride, 0);
    for (int x = 0; x < p.width; ++x) {
      const std::uint32_t v = p.pixel(x, y);
      switch (p.depth) {
        case 1:
          // The leftmost pixel is the byte's top bit, and any nonzero value sets it.
          if (v) row[x / 8] |= 0x80 >> (x % 8);
          break;
        case 4:
          // Even x goes in the high nibble and odd x in the low one, so index 1 at x = 0 gives
          // 0x10.
          row[x / 2] |= (x % 2) ? (v & 0xF) : ((v & 0xF) << 4);
          break;
        case 8:
          row[x] = v & 0xFF;
          break;
        default:
          // For 24 and 32 bits the value is written least significant byte first, so 0x00RRGGBB
          // becomes blue, green, red, and a 32-bit alpha byte comes last.
          for (int c = 0; c < p.depth / 8; ++c) row[x * (p.depth / 8) + c] = (v >> (8 * c)) & 0xFF;
      }
    }
    b.insert(b.end(), row.begin(), row.end());
  }
  // The AND mask has one bit per pixel and the same 32-bit row padding, so a 2-pixel row takes 4
  // bytes.
  const int andStride = ((p.width + 31) / 32) * 4;
  for (int y = p.height - 1; y >= 0; --y) {
    Bytes row(andStride, 0);
    for (int x = 0; x < p.width; ++x)
      if (p.transparent(x, y)) row[x / 8] |= 0x80 >> (x % 8);
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

// Assembles an icon (type 1) or cursor (type 2) file: a 6-byte header, one 16-byte directory entry
// per picture, then each picture's data in the same order as the entries.
Bytes IconFile(const std::vector<Picture>& pictures, int type = 1) {
  Bytes out;
  Put16(out, 0);
  Put16(out, type);
  // Put16 keeps only the low 16 bits of the count.
  Put16(out, pictures.size());
  std::vector<Bytes> data;
  // Every entry's data is built first because the directory must record each size and offset
  // before any data is written.
  for (const auto& p : pictures) data.push_back(EntryData(p));
  // Data begins right after the directory: with two pictures at 6 + 16 × 2 = 38.
  std::uint32_t offset = 6 + 16 * pictures.size();
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const Picture& p = pictures[i];
    out.push_back(p.widthByte >= 0 ? p.widthByte : p.width & 0xFF);
    out.push_back(p.heightByte >= 0 ? p.heightByte : p.height & 0xFF);
    // A table of 256 or more entries is recorded as 0.
    out.push_back(p.table.size() < 256 ? p.table.size() : 0);
    // The entry's reserved byte; for the first entry it sits at file offset 9.
    out.push_back(0);
    Put16(out, type == 2 ? p.hotX : 1);
    Put16(out, type == 2 ? p.hotY : p.depth);
    Put32(out, data[i].size());
    Put32(out, offset);
    offset += data[i].size();
  }
  // Data is appended in entry order, matching the offsets accumulated above.
  for (const auto& d : data) out.insert(out.end(), d.begin(), d.end());
  return out;
}

// Encodes a w × h PNG whose pixels all take rgba, read as 0xRRGGBBAA, through libpng's simplified
// write API.
Bytes PngOf(int w, int h, std::uint32_t rgba) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  Bytes pixels(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4)
    for (int c = 0; c < 4; ++c) pixels[i + c] = (rgba >> (24 - 8 * c)) & 0xFF;
  png_alloc_size_t size = 0;
  // Passing a null buffer only computes the needed size; the second call writes into a buffer of
  // that size.
  png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr);
  Bytes out(size);
  png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr);
  return out;
}

// Loads through the front as the window does.
struct Loaded {
  io::TImageIO io;
  test::TempDir dir;
  void Load(const Bytes& file, const std::string& name = "icon.ico") { io.LoadFile(dir.Write(name, file)); }
  image::TIEBitmap& Bitmap() { return *io.Buffer(); }
  // Reads one pixel's alpha, as 0 or 255 from a 1-bit plane or as a byte otherwise; the plane must
  // exist, since its pointer is used unchecked.
  int Alpha(int x, int y) {
    auto* a = Bitmap().AlphaPlane();
    if (a->PixelFormat() == image::ie1g) return (a->Scanline(y)[x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
    return a->Scanline(y)[x];
  }
};

// Entry i is 0x010203 × i, so entry 2 is 0x00020406 and entry 6 is 0x00060C12.
const std::vector<std::uint32_t> kSixteen = [] {
  std::vector<std::uint32_t> t(16);
  for (int i = 0; i < 16; ++i) t[i] = 0x010203u * i;
  return t;
}();

// Two entries, 2 × 2 red and 3 × 5 blue; asking for index 1 must decode the second one and list
// both sizes.
TEST(Icon, EntryChosenByIndexAndSizesListed) {
  Picture small{.width = 2, .height = 2, .depth = 24, .pixel = [](int, int) { return 0x00FF0000u; }};
  Picture big{.width = 3, .height = 5, .depth = 24, .pixel = [](int, int) { return 0x000000FFu; }};
  Loaded l;
  // The index is set before loading so the loader picks the second entry.
  l.io.Params().SetImageIndex(1);
  l.Load(IconFile({small, big}));
  ASSERT_FALSE(l.io.Aborting());
  EXPECT_EQ(l.Bitmap().Width(), 3);
  EXPECT_EQ(l.Bitmap().Height(), 5);
  EXPECT_EQ(l.Bitmap().GetPixelColor(2, 4), 0xFF0000u);  // blue in 0x00BBGGRR
  EXPECT_EQ(l.io.Params().IcoSizes[0], (std::pair{2, 2}));
  EXPECT_EQ(l.io.Params().IcoSizes[1], (std::pair{3, 5}));
  // An index past the two entries reads as (0, 0).
  EXPECT_EQ(l.io.Params().IcoSizes[2], (std::pair{0, 0}));
  EXPECT_EQ(l.io.Params().IcoBitCounts[1], 24);
  EXPECT_EQ(l.io.Params().ImageCount, 0);
  EXPECT_FALSE(l.Bitmap().HasAlphaPlane());  // wholly opaque
  // ICOImageCount counts the entries announced by the directory, three here.
  io::TIEMemoryStream s(IconFile({small, big, small}));
  EXPECT_EQ(ICOImageCount(s), 3);
}

// The info header's own size says where the colour table starts, and the
// header's height (half the stored rows) wins over a directory byte that
// disagrees with it.
TEST(Icon, HeaderSizeAndHeaderHeightDecide) {
  // Each pixel gets its own colour, e.g. (1, 1) is 4 × 0x102030 = 0x4080C0.
  auto colour = [](int x, int y) { return 0x00102030u * std::uint32_t(1 + x + 2 * y); };
  // Indices 1 to 4 select the four nonzero table entries.
  auto index = [](int x, int y) { return std::uint32_t(1 + x + 2 * y); };
  std::vector<std::uint32_t> table = {0, 0xFF0000, 0x00FF00, 0x0000FF, 0x808080};
  // Padding with zero entries gives the full 16 a 4-bit table holds.
  table.resize(16);
  struct Row {
    const char* name;
    Picture picture;
  };
  const Row rows[] = {
      {"v5_header_24_bits", {.width = 2, .height = 2, .depth = 24, .pixel = colour, .headerSize = 124}},
      {"v5_header_4_bits_with_table",
       {.width = 2, .height = 2, .depth = 4, .table = table, .pixel = index, .headerSize = 124}},
      {"directory_height_too_large", {.width = 2, .height = 2, .depth = 24, .pixel = colour, .heightByte = 5}},
      {"directory_height_too_small", {.width = 2, .height = 2, .depth = 24, .pixel = colour, .heightByte = 1}},
  };
  for (const Row& row : rows) {
    Loaded l;
    l.Load(IconFile({row.picture}));
    ASSERT_FALSE(l.io.Aborting()) << row.name;
    ASSERT_EQ(l.Bitmap().Width(), 2) << row.name;
    ASSERT_EQ(l.Bitmap().Height(), 2) << row.name;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) {
        // The expected colour is the 0x00RRGGBB value, looked up in the table for the 4-bit case,
        // split into its channels for MakeColor.
        const std::uint32_t rgb = row.picture.depth == 4 ? table[index(x, y)] : colour(x, y);
        const TColor expected = image::MakeColor(rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF);
        EXPECT_EQ(l.Bitmap().GetPixelColor(x, y), expected) << row.name << " " << x << "," << y;
      }
  }
}

TEST(Icon, PngEntryLoadsOnlyWhenItIsTheLastEntry) {
  // Zero directory bytes are how a 256-pixel side is written.
  Picture png{.width = 256, .height = 256, .png = PngOf(256, 256, 0x00FF00FF), .widthByte = 0, .heightByte = 0};
  Picture small{.width = 2, .height = 2, .depth = 24, .pixel = [](int, int) { return 0x00FF0000u; }};
  {
    Loaded l;
    l.io.Params().SetImageIndex(1);
    // Index 1 is the PNG entry, the last one, so it decodes to 256 × 256 green.
    l.Load(IconFile({small, png}));
    ASSERT_FALSE(l.io.Aborting());
    EXPECT_EQ(l.Bitmap().Width(), 256);
    EXPECT_EQ(l.Bitmap().GetPixelColor(10, 10), 0x00FF00u);
  }
  {
    Loaded l;
    l.io.Params().SetImageIndex(0);
    // The PNG entry comes first here, so index 0 yields the 2 × 2 red entry instead.
    l.Load(IconFile({png, small}));  // a zero size byte passes to the last entry
    ASSERT_FALSE(l.io.Aborting());
    EXPECT_EQ(l.Bitmap().Width(), 2);
    EXPECT_EQ(l.Bitmap().GetPixelColor(0, 0), 0x0000FFu);
  }
}

TEST(Icon, ThirtyTwoBitAlphaAndTheAndMask) {
  // Only pixel (0, 0) has its AND bit set.
  auto corner = [](int x, int y) { return x == 0 && y == 0; };
  // All fourth bytes zero: the AND mask decides.
  Picture flat{.width = 2, .height = 2, .depth = 32, .pixel = [](int, int) { return 0x00336699u; }, .transparent = corner};
  Loaded a;
  a.Load(IconFile({flat}));
  ASSERT_TRUE(a.Bitmap().HasAlphaPlane());
  // With every alpha byte zero, the set AND bit makes (0, 0) fully transparent and the rest
  // opaque.
  EXPECT_EQ(a.Alpha(0, 0), 0);
  EXPECT_EQ(a.Alpha(1, 1), 255);
  // Real alpha: the AND mask is ignored.
  Picture alpha{.width = 2, .height = 2, .depth = 32,
                .pixel = [](int x, int) { return x == 0 ? 0x80336699u : 0xFF336699u; }, .transparent = corner};
  Loaded b;
  b.Load(IconFile({alpha}));
  ASSERT_TRUE(b.Bitmap().HasAlphaPlane());
  EXPECT_EQ(b.Alpha(0, 0), 0x80);
  EXPECT_EQ(b.Alpha(1, 0), 255);
  // Pixel 0x336699 is stored blue 0x99, green 0x66, red 0x33, which reads back as 0x996633 in
  // 0x00BBGGRR.
  EXPECT_EQ(b.Bitmap().GetPixelColor(0, 0), 0x996633u);
}

TEST(Icon, FourBitTransparencyBackgroundAndNativeIndices) {
  // Indices run 1 to 6 over the 3 × 2 picture, and only (2, 1), index 6, is masked.
  Picture p{.width = 3, .height = 2, .depth = 4, .table = kSixteen,
            .pixel = [](int x, int y) { return std::uint32_t(x + 3 * y + 1); },
            .transparent = [](int x, int y) { return x == 2 && y == 1; }};
  Loaded l;
  l.Load(IconFile({p}));
  ASSERT_FALSE(l.io.Aborting());
  EXPECT_EQ(l.Bitmap().PixelFormat(), image::ie24RGB);
  EXPECT_EQ(l.Bitmap().GetPixelColor(2, 1), 0xFFFFFFu);             // IcoBackground, white
  EXPECT_EQ(l.Bitmap().GetPixelColor(1, 0), image::MakeColor(2, 4, 6));  // entry 2 = 0x00020406
  EXPECT_EQ(l.Alpha(2, 1), 0);
  EXPECT_EQ(l.io.Params().ColorMapCount, 16);

  Loaded n;
  // With native format the indices stay in an 8-bit palette buffer rather than being expanded to
  // RGB.
  n.io.SetNativePixelFormat(true);
  n.Load(IconFile({p}));
  ASSERT_EQ(n.Bitmap().PixelFormat(), image::ie8p);
  EXPECT_EQ(n.Bitmap().Scanline(1)[2], 6);  // the index stays; only alpha marks it
  EXPECT_EQ(n.Alpha(2, 1), 0);
}

TEST(Icon, MonochromeTransparencyOverWhiteAndOtherBackgrounds) {
  // Colour bit 0 under a set AND bit: the classic transparent pixel.
  Picture p{.width = 2, .height = 1, .depth = 1, .table = {0x000000, 0xFFFFFF},
            .pixel = [](int, int) { return 0u; }, .transparent = [](int x, int) { return x == 0; }};
  Loaded white;
  white.Load(IconFile({p}));
  // A 1-bit picture stays a monochrome buffer.
  ASSERT_EQ(white.Bitmap().PixelFormat(), image::ie1g);
  EXPECT_EQ(white.Bitmap().GetPixelColor(0, 0), 0xFFFFFFu);
  EXPECT_EQ(white.Bitmap().GetPixelColor(1, 0), 0u);
  EXPECT_EQ(white.Alpha(0, 0), 0);
  Loaded gray;
  gray.io.Params().IcoBackground = 0x808080;
  gray.Load(IconFile({p}));
  // With a gray background the masked pixel reads black in the monochrome buffer instead of white.
  EXPECT_EQ(gray.Bitmap().GetPixelColor(0, 0), 0u);
}

TEST(Icon, BitmapFileNamedIcoLoadsAsBitmap) {
  // A 1 × 1 24-bit BMP.
  Bytes bmp = {'B', 'M'};
  // File size 14 + 40 + 4 = 58, and the pixels start at offset 54, after the two headers.
  Put32(bmp, 58);
  Put32(bmp, 0);
  Put32(bmp, 54);
  Put32(bmp, 40);
  Put32(bmp, 1);
  Put32(bmp, 1);
  Put16(bmp, 1);
  Put16(bmp, 24);
  // Compression, image size, both resolutions and both colour counts, all zero.
  for (int i = 0; i < 6; ++i) Put32(bmp, 0);
  // The single pixel is stored blue 0x10, green 0x20, red 0x30, padded to 4 bytes.
  bmp.insert(bmp.end(), {0x10, 0x20, 0x30, 0});
  Loaded l;
  l.Load(bmp, "really.ico");
  ASSERT_FALSE(l.io.Aborting());
  EXPECT_EQ(l.io.Params().FileType, io::ftBMP);  // the two-byte sniff sends it to the BMP loader
  // Forcing the icon reader onto the same bytes still decodes the bitmap.
  io::TImageIO direct;
  io::TIEMemoryStream s(bmp);
  direct.LoadStreamAs(s, io::ftICO);
  ASSERT_FALSE(direct.Aborting());
  EXPECT_EQ(direct.Buffer()->GetPixelColor(0, 0), image::MakeColor(0x30, 0x20, 0x10));
}

TEST(Cursor, HotSpotAndAlwaysAMask) {
  // A cursor writes hotX and hotY where an icon stores planes and bit count.
  Picture p{.width = 2, .height = 2, .depth = 24, .pixel = [](int, int) { return 0x00FFFFFFu; }, .hotX = 1, .hotY = 2};
  Loaded l;
  l.Load(IconFile({p}, 2), "arrow.cur");
  ASSERT_FALSE(l.io.Aborting());
  EXPECT_EQ(l.io.Params().CurHotSpotX, 1);
  EXPECT_EQ(l.io.Params().CurHotSpotY, 2);
  ASSERT_TRUE(l.Bitmap().HasAlphaPlane());  // opaque, still returned
  EXPECT_EQ(l.Alpha(1, 1), 255);
  EXPECT_EQ(l.io.Params().BitsPerSample, 24);
  EXPECT_EQ(l.io.Params().SamplesPerPixel, 1);
}

TEST(Cursor, TwoEntryTableWithDeeperDepthStaysInItsRows) {
  // 8-bit pixels, two table entries: a monochrome buffer, written bit by bit.
  Picture p{.width = 33, .height = 3, .depth = 8, .table = {0x000000, 0xFFFFFF},
            .pixel = [](int x, int) { return std::uint32_t(x % 2); }};
  Loaded l;
  l.Load(IconFile({p}, 2), "odd.cur");
  ASSERT_FALSE(l.io.Aborting());
  ASSERT_EQ(l.Bitmap().PixelFormat(), image::ie1g);
  EXPECT_EQ(l.Bitmap().GetPixelColor(0, 0), 0u);
  EXPECT_EQ(l.Bitmap().GetPixelColor(1, 0), 0xFFFFFFu);
  // x = 32 is even, so the last pixel of the top row is black.
  EXPECT_EQ(l.Bitmap().GetPixelColor(32, 2), 0u);
}

TEST(Icon, HostileDirectoriesNeverAllocateBeyondTheFile) {
  // Zero size bytes defer to an info header claiming 2^30 pixels a side.
  Bytes file = IconFile({Picture{.width = 1, .height = 1, .depth = 24, .widthByte = 0, .heightByte = 0}});
  // The only entry's data, and so its info header, starts at byte 22.
  const std::size_t header = 6 + 16;
  const std::uint32_t side = 1u << 30;
  // Offsets 4 and 8 into the info header hold its width and its height.
  std::memcpy(&file[header + 4], &side, 4);
  std::memcpy(&file[header + 8], &side, 4);
  Loaded l;
  l.Load(file);
  EXPECT_TRUE(l.io.Aborting());
  EXPECT_LE(l.Bitmap().Width(), 1);
  // 65535 entries announced, three present, data offsets far past the end.
  Bytes far = {0, 0, 1, 0, 0xFF, 0xFF};
  // A 16 × 16, 24-bit entry whose size is 1 and whose offset is 0x7FFFFFFF, far past the 54 bytes
  // present.
  const Bytes entry = {16, 16, 0, 0, 1, 0, 24, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
  for (int i = 0; i < 3; ++i) far.insert(far.end(), entry.begin(), entry.end());
  Loaded m;
  EXPECT_NO_THROW(m.Load(far));
  EXPECT_TRUE(m.io.Aborting());
}

TEST(Icon, ContentTests) {
  Picture p{.width = 2, .height = 2, .depth = 24};
  const Bytes icon = IconFile({p});
  const Bytes cursor = IconFile({p}, 2);
  io::TIEMemoryStream i(icon), c(cursor);
  EXPECT_TRUE(IsICOStream(i));
  EXPECT_FALSE(IsCURStream(i));
  EXPECT_TRUE(IsCURStream(c));
  // The probe leaves the stream where it found it.
  EXPECT_EQ(i.Position(), 0);
  Bytes bad = icon;
  bad[9] = 1;  // reserved byte of the entry
  io::TIEMemoryStream b(bad);
  EXPECT_FALSE(IsICOStream(b));
  // The header and the single directory entry, but none of the entry's data.
  Bytes tiny(icon.begin(), icon.begin() + 22);
  io::TIEMemoryStream t(tiny);
  EXPECT_FALSE(IsICOStream(t));
}

}  // namespace
}  // namespace tintavo::formats
