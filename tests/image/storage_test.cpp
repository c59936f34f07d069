#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/mask.h"
#include "image/pixel_block.h"
#include "image/settings.h"
#include "tests/image/image_test_support.h"

namespace tintavo::image {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::PixelBytes;
using testing::ScratchDir;
using testing::SettingsGuard;
using testing::UseMemory;

// Lines of /proc/self/maps that map a file under `dir`.
int MappingsUnder(const std::string& dir) {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find(dir + "/") != std::string::npos) ++n;
  return n;
}

// The same sequence of operations, applied to any buffer; returns a snapshot
// of the pixels (and alpha) after every step.
std::vector<Bytes> Script(TIEBitmap& b) {
  std::vector<Bytes> snapshots;
  auto snap = [&] {
    Bytes s = PixelBytes(b);
    s.push_back(static_cast<std::uint8_t>(b.Width()));
    s.push_back(static_cast<std::uint8_t>(b.Height()));
    s.push_back(b.PixelFormat());
    if (b.HasAlphaPlane()) {
      const Bytes a = PixelBytes(*b.AlphaPlane());
      s.insert(s.end(), a.begin(), a.end());
    }
    snapshots.push_back(std::move(s));
  };
  EXPECT_TRUE(b.Allocate(13, 7, ie24RGB));
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 13; ++x)
      b.SetPixelRGB(x, y, TRGB{static_cast<std::uint8_t>(x * 19), static_cast<std::uint8_t>(y * 31),
                               static_cast<std::uint8_t>(x * y)});
  snap();
  b.AlphaPlane()->SetPixelByte(3, 4, 9);
  snap();
  b.ChangePixelFormat(ie8g);
  snap();
  b.ChangePixelFormat(ie24RGB);
  b.SetWidth(17);
  b.SetHeight(5);
  snap();
  TIEMask mask;
  EXPECT_TRUE(mask.Allocate(17, 5, 8));
  mask.SetPixel(16, 4, 200);
  b.LoadAlphaFromMask(&mask);
  snap();
  b.DropAlphaPlane(true, MakeColor(0, 0, 255));
  snap();
  b.Fill(double(MakeColor(1, 2, 3)));
  snap();
  TIEBitmap copy;
  UseMemory(copy);
  copy.Assign(b);
  b.Assign(copy);
  snap();
  return snapshots;
}

TEST(TempFileStorage, BehavesLikeMemoryAndLeavesNoFile) {
  SettingsGuard guard;
  ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  GlobalSettings().TempDirectory = dir.Path().c_str();

  TIEBitmap inMemory;
  UseMemory(inMemory);
  const std::vector<Bytes> expected = Script(inMemory);

  {
    TIEBitmap onDisk;
    onDisk.SetTempFileThreshold(0);  // anything larger than nothing goes to a file
    const std::vector<Bytes> got = Script(onDisk);
    EXPECT_EQ(onDisk.Location(), ieTempFile);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "step " << i;

    // The pixels live in a mapped file of that directory, yet no name is left in it.
    EXPECT_TRUE(onDisk.AlphaPlane() != nullptr);
    EXPECT_EQ(onDisk.AlphaPlane()->Location(), ieTempFile);
    EXPECT_GE(MappingsUnder(dir.Path()), 2);
    EXPECT_EQ(dir.EntryCount(), 0);
  }
  EXPECT_EQ(MappingsUnder(dir.Path()), 0);
  EXPECT_EQ(dir.EntryCount(), 0);
}

// A mapping filled elsewhere (a decoding child process) becomes the rows as
// they stand, top row first, and is unmapped when the buffer lets it go.
TEST(AdoptedMapping, RowsAreTheMappingTopDownAndGoWithTheBuffer) {
  constexpr int kWidth = 13, kHeight = 7;
  constexpr std::size_t kRowBytes = 40;  // 13 × 3 = 39, padded to 4 bytes
  constexpr std::size_t kBytes = kRowBytes * kHeight;
  void* mapped = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* rows = static_cast<std::uint8_t*>(mapped);
  for (std::size_t i = 0; i < kBytes; ++i) rows[i] = static_cast<std::uint8_t>(i * 7);

  // Refused, the mapping still the caller's and the buffer as it was.
  TIEBitmap device;
  device.SetLocation(ieTBitmap);
  EXPECT_FALSE(device.AdoptMapping(rows, kBytes, kWidth, kHeight, ie24RGB));
  TIEBitmap b;
  UseMemory(b);
  ASSERT_TRUE(b.Allocate(2, 2, ie8g));
  EXPECT_FALSE(b.AdoptMapping(rows, kBytes - 1, kWidth, kHeight, ie24RGB));
  EXPECT_FALSE(b.AdoptMapping(rows, kBytes, 0, kHeight, ie24RGB));
  EXPECT_FALSE(b.AdoptMapping(rows, kBytes, kWidth, kHeight, ieEmpty));
  EXPECT_FALSE(b.AdoptMapping(nullptr, kBytes, kWidth, kHeight, ie24RGB));
  EXPECT_EQ(b.Width(), 2);
  EXPECT_EQ(b.PixelFormat(), ie8g);

  ASSERT_NE(b.AlphaPlane(), nullptr);
  ASSERT_TRUE(b.AdoptMapping(rows, kBytes, kWidth, kHeight, ie24RGB));
  EXPECT_FALSE(b.HasAlphaPlane());
  EXPECT_EQ(b.Location(), ieInMemory);
  EXPECT_EQ(b.Width(), kWidth);
  EXPECT_EQ(b.Height(), kHeight);
  EXPECT_EQ(b.RowBytes(), int(kRowBytes));
  EXPECT_EQ(b.Scanline(0), rows);
  EXPECT_EQ(b.Scanline(kHeight - 1), rows + (kHeight - 1) * kRowBytes);
  EXPECT_EQ(b.GetPixelColor(1, 2), MakeColor(rows[2 * kRowBytes + 5], rows[2 * kRowBytes + 4], rows[2 * kRowBytes + 3]));
  b.SetPixelRGB(0, 0, TRGB{1, 2, 3});
  EXPECT_EQ(rows[0], 1);

  // The next Allocate gives the mapping up.
  ASSERT_TRUE(b.Allocate(3, 3, ie8g));
  unsigned char resident = 0;
  EXPECT_EQ(::mincore(rows, kBytes, &resident), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(TempFileStorage, ThresholdPicksTheStorage) {
  SettingsGuard guard;
  ScratchDir dir;
  GlobalSettings().TempDirectory = dir.Path().c_str();
  const std::int64_t size = 16 * 4;  // 5 × 4 ie24RGB: 16-byte rows
  struct Row {
    const char* name;
    TIELocation start;
    std::int64_t threshold;
    TIELocation expected;
  };
  const Row rows[] = {
      {"file below the threshold moves to memory", ieTempFile, size + 1, ieInMemory},
      {"file at the threshold stays", ieTempFile, size, ieTempFile},
      {"memory above the threshold moves to a file", ieInMemory, size - 1, ieTempFile},
      {"memory at the threshold stays", ieInMemory, size, ieInMemory},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TIEBitmap b;
    b.SetLocation(r.start);
    b.SetTempFileThreshold(r.threshold);
    ASSERT_TRUE(b.Allocate(5, 4, ie24RGB));
    EXPECT_EQ(b.Location(), r.expected);
    b.Fill(0x00123456);
    EXPECT_EQ(b.GetPixelColor(4, 3), 0x00123456u);
  }
}

TEST(TempFileStorage, UncreatableFileFallsBackToMemory) {
  SettingsGuard guard;
  GlobalSettings().TempDirectory = "/nonexistent/tintavo-no-such-dir";
  TIEBitmap b;
  b.SetTempFileThreshold(0);
  ASSERT_TRUE(b.Allocate(4, 4, ie8g));
  EXPECT_EQ(b.Location(), ieInMemory);
  b.Fill(3);
  EXPECT_EQ(b.Scanline(3)[3], 3);
}

TEST(TempFileStorage, DefaultThreshold) {
  SettingsGuard guard;
  GlobalSettings().DefaultTempFileThreshold = 12345;
  EXPECT_EQ(TIEBitmap().TempFileThreshold(), 12345);
  GlobalSettings().DefaultTempFileThreshold = -1;
  const std::int64_t physical = std::int64_t(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  ASSERT_GT(physical, 0);
  EXPECT_NEAR(double(TIEBitmap().TempFileThreshold()), double(physical) / 1.3, 1.0);
  // A new buffer starts empty, as a temporary file that the size rule can still move.
  TIEBitmap fresh;
  EXPECT_EQ(fresh.Location(), ieTempFile);
  EXPECT_TRUE(fresh.IsEmpty());
  EXPECT_TRUE(fresh.ReallocNeeded);
}

// Rows over several chunks: a one-block request larger than the cap fails.
class ChunkedStorage : public ::testing::Test {
 protected:
  void SetUp() override { GlobalSettings().MaxMemoryBlock = 64; }
  SettingsGuard guard_;
};

TEST_F(ChunkedStorage, RowsAreSpreadTopDownOverChunks) {
  struct Row {
    int width;
    int height;
    TIEPixelKind format;
  };
  // 10 rows over 4 chunks hold 3, 3, 3 and 1 rows.
  const Row rows[] = {{4, 10, ie24RGB}, {5, 4, ie8g}, {16, 5, ie1g}, {2, 13, ie16gray}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.width) + "×" + std::to_string(r.height));
    TIEBitmap b;
    UseMemory(b);
    ASSERT_TRUE(b.Allocate(r.width, r.height, r.format));
    ASSERT_TRUE(b.IsChunked());
    EXPECT_EQ(b.Location(), ieInMemory);
    const int rowBytes = b.RowBytes();
    const int perChunk = (r.height + 3) / 4;
    for (int y = 0; y < r.height; ++y) std::memset(b.Scanline(y), y + 1, static_cast<std::size_t>(rowBytes));
    for (int y = 0; y < r.height; ++y) {
      EXPECT_EQ(b.Scanline(y)[0], y + 1);
      EXPECT_EQ(b.Scanline(y)[rowBytes - 1], y + 1);
      if (y % perChunk != 0) {
        EXPECT_EQ(b.Scanline(y), b.Scanline(y - 1) + rowBytes) << "row " << y;
      }
    }
  }
}

TEST_F(ChunkedStorage, BehavesLikeOneBlock) {
  std::vector<Bytes> expected;
  {
    GlobalSettings().MaxMemoryBlock = 0;
    TIEBitmap plain;
    UseMemory(plain);
    expected = Script(plain);
    ASSERT_FALSE(plain.IsChunked());
    GlobalSettings().MaxMemoryBlock = 64;
  }
  TIEBitmap chunked;
  UseMemory(chunked);
  // Every buffer of the script (rows of 16 to 52 bytes, 5 or 7 rows) then
  // fails as one block and fits in four chunks.
  GlobalSettings().MaxMemoryBlock = 120;
  const std::vector<Bytes> got = Script(chunked);
  EXPECT_TRUE(chunked.IsChunked());
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "step " << i;
}

TEST_F(ChunkedStorage, WhenChunksFailTooATempFileOrNothing) {
  ScratchDir dir;
  GlobalSettings().TempDirectory = dir.Path().c_str();
  // Rows of 12 bytes, 40 rows: four chunks of 120 bytes exceed the cap, and
  // eight chunks would each be far below 10 MiB, so the chunk attempt ends.
  GlobalSettings().MaxMemoryBlock = 100;
  {
    TIEBitmap b;
    UseMemory(b);
    ASSERT_TRUE(b.Allocate(4, 40, ie24RGB));
    EXPECT_FALSE(b.IsChunked());
    EXPECT_EQ(b.Location(), ieTempFile);
    b.Fill(0x00ABCDEF);
    EXPECT_EQ(b.GetPixelColor(3, 39), 0x00ABCDEFu);
  }
  EXPECT_EQ(dir.EntryCount(), 0);

  GlobalSettings().AllowTempFiles = false;
  TIEBitmap b;
  UseMemory(b);
  EXPECT_FALSE(b.Allocate(4, 40, ie24RGB));
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.Height(), 0);

  // Without chunking a single failed block goes straight to the file.
  GlobalSettings().AllowTempFiles = true;
  GlobalSettings().AllowMemoryChunks = false;
  GlobalSettings().MaxMemoryBlock = 200;
  ASSERT_TRUE(b.Allocate(4, 40, ie24RGB));
  EXPECT_EQ(b.Location(), ieTempFile);
}

// Large blocks have their pages taken in by a helper while the owner writes
// them. What the owner writes stays written, and a block may be swapped or
// freed while the helper is still at work.
TEST(PixelBlock, LargeBlocksKeepWritesThroughSwapAndEarlyFree) {
  constexpr std::int64_t kBytes = std::int64_t(96) << 20;
  TPixelBlock a, b;
  ASSERT_TRUE(a.Allocate(kBytes, TPixelBlock::TFillOrder::BackToFront));
  ASSERT_TRUE(b.Allocate(kBytes / 2, TPixelBlock::TFillOrder::FrontToBack));
  std::uint8_t* first = a.Data();
  first[0] = 1;
  first[kBytes - 1] = 2;
  std::memset(first + kBytes / 2, 3, 4096);
  a.Swap(b);
  EXPECT_EQ(b.Data(), first);
  EXPECT_EQ(b.Data()[0], 1);
  EXPECT_EQ(b.Data()[kBytes - 1], 2);
  EXPECT_EQ(b.Data()[kBytes / 2 + 4095], 3);
  a.Reset();  // freed at once, its helper stopped
  EXPECT_FALSE(a);
  EXPECT_FALSE(a.Allocate(0, TPixelBlock::TFillOrder::FrontToBack));
}

// The last scratch block released serves the next request it suits (from
// half its size up), so a run of pictures reads into pages already in place.
TEST(ScratchBlock, TheLastBlockIsKeptForARequestItSuits) {
  constexpr std::int64_t kBytes = std::int64_t(24) << 20;
  const std::uint8_t* first = nullptr;
  {
    TScratchBlock block;
    ASSERT_TRUE(block.Allocate(kBytes));
    first = block.Data();
    block.Data()[kBytes - 1] = 7;
  }
  {
    TScratchBlock same;
    ASSERT_TRUE(same.Allocate(kBytes - 1000));
    EXPECT_EQ(same.Data(), first);
    TScratchBlock meanwhile;  // the kept block is taken: a second gets its own
    ASSERT_TRUE(meanwhile.Allocate(kBytes));
    EXPECT_NE(meanwhile.Data(), first);
  }
  TScratchBlock small;  // under half the kept block: a block of its own
  ASSERT_TRUE(small.Allocate(kBytes / 4));
  EXPECT_NE(small.Data(), first);
  std::memset(small.Data(), 1, std::size_t(kBytes / 4));
  EXPECT_FALSE(small.Allocate(16)) << "one allocation per block";
}

}  // namespace
}  // namespace tintavo::image
