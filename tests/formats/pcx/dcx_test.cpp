#include "formats/pcx/dcx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/formats/pcx/pcx_builder.h"

namespace tintavo::formats {
namespace {

using image::MakeColor;
using image::TColor;
using test::PcxPicture;

// A 256-colour page, every pixel index 1, whose end palette maps index 1 to
// `color`. The palette sits in the page's last 768 bytes, so the page only
// shows `color` when its size was worked out right.
std::vector<std::uint8_t> IndexedPage(TColor color, int width) {
  PcxPicture pic(width, 2, 8, 1, 1);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < width; ++x) pic.SetIndex(x, y, 1);
  std::array<TColor, 256> palette{};
  palette[1] = color;
  pic.SetEndPalette(palette, true);
  return pic.Bytes();
}

void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = std::uint8_t(v >> (8 * i));
}

// Magic, table (ended by 0), then the pages in `storageOrder` (indices into
// `pages`); table entry i points at page i wherever it was stored.
std::vector<std::uint8_t> MakeDcx(const std::vector<std::vector<std::uint8_t>>& pages,
                                  const std::vector<int>& storageOrder) {
  std::vector<std::uint8_t> out(4 + 4 * (pages.size() + 1), 0);
  Put32(out, 0, 987654321);
  for (const int page : storageOrder) {
    Put32(out, 4 + 4 * std::size_t(page), std::uint32_t(out.size()));
    out.insert(out.end(), pages[std::size_t(page)].begin(), pages[std::size_t(page)].end());
  }
  return out;
}

struct Loaded {
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  bool aborting = false;
};

void Load(Loaded& r, const std::vector<std::uint8_t>& bytes, int index) {
  io::TIEMemoryStream stream(bytes);
  io::TIEProgressRec progress;
  progress.Aborting = &r.aborting;
  r.params.SetImageIndex(index);
  DCXReadStream(stream, r.bitmap, r.params, progress, false);
}

const TColor kPageColors[] = {MakeColor(200, 0, 0), MakeColor(0, 200, 0), MakeColor(0, 0, 200)};

std::vector<std::vector<std::uint8_t>> ThreePages() {
  // Different widths give the pages different sizes.
  return {IndexedPage(kPageColors[0], 3), IndexedPage(kPageColors[1], 5), IndexedPage(kPageColors[2], 4)};
}

TEST(Dcx, IndexPastTheLastPageLoadsTheLastAndIsWrittenBack) {
  Loaded r;
  Load(r, MakeDcx(ThreePages(), {0, 1, 2}), 7);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.bitmap.Width(), 4);
  EXPECT_EQ(r.bitmap.GetPixelColor(3, 1), kPageColors[2]);
  EXPECT_EQ(r.params.DcxImageIndex, 2);
  EXPECT_EQ(r.params.ImageIndex, 2);
  EXPECT_EQ(r.params.ImageCount, 1);
}

TEST(Dcx, NegativeIndexLoadsTheFirstPage) {
  Loaded r;
  Load(r, MakeDcx(ThreePages(), {0, 1, 2}), -4);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.bitmap.GetPixelColor(0, 0), kPageColors[0]);
  EXPECT_EQ(r.params.DcxImageIndex, 0);
}

// Stored as page 2, page 0, page 1: each page ends at the next larger offset,
// not at the next table entry's.
TEST(Dcx, PagesStoredOutOfTableOrderGetTheirOwnSizes) {
  const auto file = MakeDcx(ThreePages(), {2, 0, 1});
  for (int page = 0; page < 3; ++page) {
    Loaded r;
    Load(r, file, page);
    ASSERT_FALSE(r.aborting) << page;
    EXPECT_EQ(r.bitmap.GetPixelColor(1, 1), kPageColors[page]) << page;
  }
}

TEST(Dcx, CountsPagesAndProbesWithoutMovingTheStream) {
  const auto good = MakeDcx(ThreePages(), {0, 1, 2});
  auto badMagic = good;
  badMagic[0] ^= 1;
  auto offsetPastEnd = good;
  Put32(offsetPastEnd, 8, std::uint32_t(good.size()));
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool isDcx;
    int count;
  };
  for (const Row& row : {Row{"three pages", good, true, 3}, Row{"bad magic", badMagic, false, 3},
                         Row{"offset past the end", offsetPastEnd, false, 3},
                         Row{"magic only", {0xB1, 0x68, 0xDE, 0x3A}, true, 0}, Row{"two bytes", {0xB1, 0x68}, false, 0}}) {
    io::TIEMemoryStream stream(row.bytes);
    EXPECT_EQ(IsDCXStream(stream), row.isDcx) << row.name;
    EXPECT_EQ(stream.Position(), 0) << row.name;
    EXPECT_EQ(DCXImageCount(stream), row.count) << row.name;
    EXPECT_EQ(stream.Position(), 0) << row.name;
  }
}

TEST(Dcx, TableOf1024EntriesNeedsNoEndMarker) {
  std::vector<std::vector<std::uint8_t>> pages(1024, IndexedPage(kPageColors[0], 1));
  std::vector<int> order(1024);
  for (int i = 0; i < 1024; ++i) order[std::size_t(i)] = i;
  auto file = MakeDcx(pages, order);
  // Drop the end marker: the first page's bytes follow the 1024th entry.
  file.erase(file.begin() + 4 + 4 * 1024, file.begin() + 4 + 4 * 1025);
  for (int i = 0; i < 1024; ++i) Put32(file, 4 + 4 * std::size_t(i), std::uint32_t(4 + 4 * 1024 + i * pages[0].size()));
  io::TIEMemoryStream stream(file);
  EXPECT_EQ(DCXImageCount(stream), 1024);
  Loaded r;
  Load(r, file, 1023);
  EXPECT_FALSE(r.aborting);
  EXPECT_EQ(r.bitmap.GetPixelColor(0, 0), kPageColors[0]);
}

TEST(Dcx, NotADcxOrAnEmptyTableSetsAborting) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  for (const Row& row : {Row{"plain PCX", IndexedPage(kPageColors[0], 2)},
                         Row{"empty table", {0xB1, 0x68, 0xDE, 0x3A, 0, 0, 0, 0}}}) {
    std::vector<std::uint8_t> padded = row.bytes;
    padded.resize(std::max<std::size_t>(padded.size(), 200), 0);
    Loaded r;
    Load(r, padded, 0);
    EXPECT_TRUE(r.aborting) << row.name;
  }
}

}  // namespace
}  // namespace tintavo::formats
