// Which reader a file goes to when its name, its first two bytes and its
// content disagree: a decisive signature wins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/detect.h"
#include "io/file_types.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/support/temp_dir.h"

namespace tintavo::io {
namespace {

using test::TempDir;

// A DICOM file whose 128-byte preamble starts with a little-endian TIFF
// header, as dual-personality writers make them.
std::vector<std::uint8_t> DualPersonalityDicom() {
  std::vector<std::uint8_t> bytes = test::FixtureBytes("dicom", "ct_window.dcm");
  const std::uint8_t tiffHeader[] = {'I', 'I', 42, 0, 8, 0, 0, 0};
  std::copy(std::begin(tiffHeader), std::end(tiffHeader), bytes.begin());
  return bytes;
}

struct Loaded {
  int FileType = 0;
  bool Aborting = true;
  int Width = 0;
  int Height = 0;
  // Every pixel's colour as a pick reads it, whatever the buffer's format.
  std::vector<image::TColor> Colors;
};

Loaded LoadNamed(const std::string& path) {
  TImageIO io;
  io.LoadFile(path);
  image::TIEBitmap& bitmap = *io.Buffer();
  Loaded loaded{io.Params().FileType, io.Aborting(), bitmap.Width(), bitmap.Height(), {}};
  for (int y = 0; y < bitmap.Height(); ++y)
    for (int x = 0; x < bitmap.Width(); ++x) loaded.Colors.push_back(bitmap.GetPixelColor(x, y));
  return loaded;
}

TEST(Routing, DecisiveSignatureBeatsNameAndSniff) {
  const TempDir dir;
  struct Row {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
    std::string Reference;  // the same picture under its own name
    int Type;
  } rows[] = {
      {"dual.dcm", DualPersonalityDicom(), TINTAVO_FIXTURES "/dicom/ct_window.dcm", ftDICOM},
      {"dual.tif", DualPersonalityDicom(), TINTAVO_FIXTURES "/dicom/ct_window.dcm", ftDICOM},
      {"photo.tif", test::FixtureBytes("hdphoto", "dpi300.wdp"), TINTAVO_FIXTURES "/hdphoto/dpi300.wdp", ftHDP},
      // A JP2 file under a code stream's name or another format's.
      {"jp2.j2k", test::FixtureBytes("jpeg2000", "rgb8.jp2"), TINTAVO_FIXTURES "/jpeg2000/rgb8.jp2", ftJP2},
      {"jp2.png", test::FixtureBytes("jpeg2000", "rgb8.jp2"), TINTAVO_FIXTURES "/jpeg2000/rgb8.jp2", ftJP2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    ASSERT_FALSE(r.Bytes.empty());
    const Loaded want = LoadNamed(r.Reference);
    ASSERT_FALSE(want.Aborting);
    ASSERT_GT(want.Width * want.Height, 0);
    const std::string path = dir.Write(r.Name, r.Bytes);
    const Loaded got = LoadNamed(path);
    EXPECT_FALSE(got.Aborting);
    EXPECT_EQ(got.FileType, r.Type);
    EXPECT_EQ(got.Width, want.Width);
    EXPECT_EQ(got.Height, want.Height);
    EXPECT_EQ(got.Colors, want.Colors);
    EXPECT_EQ(DetectFileFormat(path, false), r.Type);
    TIEMemoryStream stream(r.Bytes);
    EXPECT_EQ(DetectStreamFormat(stream), r.Type);
  }
}

// The names users' files carry reach the reader the same bytes reach under
// the format's first name.
TEST(Routing, EveryRegisteredNameReadsAsTheFormatsFirstName) {
  const TempDir dir;
  struct Row {
    const char* Family;
    const char* Fixture;
    const char* FirstName;
    std::vector<const char*> Names;
    int Type;
  } rows[] = {
      {"raw", "rggb16.dng", "same.raw",
       {"a.dng", "a.arw", "a.srw", "a.rw2", "a.nrw", "a.3fr", "a.erf", "a.kdc", "a.mef", "a.mos", "a.iiq", "a.rwl",
        "a.cr3", "A.DNG"},
       ftRAW},
      // The raw reader, not the TIFF reader that would show the small
      // preview of the first directory.
      {"raw", "preview.dng", "preview.raw", {"preview.dng"}, ftRAW},
      {"jpeg2000", "rgb8.jp2", "same.jp2", {"a.jpf", "a.jpx"}, ftJP2},
  };
  for (const Row& r : rows) {
    const std::vector<std::uint8_t> bytes = test::FixtureBytes(r.Family, r.Fixture);
    ASSERT_FALSE(bytes.empty()) << r.Fixture;
    const Loaded want = LoadNamed(dir.Write(r.FirstName, bytes));
    ASSERT_FALSE(want.Aborting) << r.FirstName;
    ASSERT_GT(want.Width * want.Height, 0);
    for (const char* name : r.Names) {
      SCOPED_TRACE(name);
      const Loaded got = LoadNamed(dir.Write(name, bytes));
      EXPECT_FALSE(got.Aborting);
      EXPECT_EQ(got.FileType, r.Type);
      EXPECT_EQ(got.Width, want.Width);
      EXPECT_EQ(got.Height, want.Height);
      EXPECT_EQ(got.Colors, want.Colors);
    }
  }
}

// Phone photos and scanned pages carry an orientation tag: loaded as the
// window and tintavo-cli load them they stand upright, as another viewer
// shows them, and a pick at upright coordinates reads the upright pixel;
// asked for the stored order, the rows stay as the file holds them.
TEST(Routing, PicturesWithAnOrientationTagStandUpright) {
  struct Row {
    const char* Fixture;
    const char* Upright;  // ImageMagick's -auto-orient of the fixture
    int StoredWidth, StoredHeight;
    int Tolerance;  // JPEG: another decoder's rounding
  } rows[] = {
      {"orientation6.jpg", "orientation6_upright.png", 24, 16, 3},
      {"orientation8.tif", "orientation8_upright.png", 24, 16, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Fixture);
    const std::string path = std::string(TINTAVO_FIXTURES "/io/") + r.Fixture;
    const Loaded want = LoadNamed(std::string(TINTAVO_FIXTURES "/io/") + r.Upright);
    ASSERT_FALSE(want.Aborting);

    TImageIO io;
    io.Params().SetAdjustOrientation(true);
    io.LoadFile(path);
    ASSERT_FALSE(io.Aborting());
    image::TIEBitmap& bitmap = *io.Buffer();
    ASSERT_EQ(bitmap.Width(), want.Width);
    ASSERT_EQ(bitmap.Height(), want.Height);
    EXPECT_EQ(io.Params().Width, want.Width);
    EXPECT_EQ(io.Params().Height, want.Height);
    int worst = 0;
    for (int y = 0; y < want.Height; ++y)
      for (int x = 0; x < want.Width; ++x) {
        const image::TColor got = bitmap.GetPixelColor(x, y), expected = want.Colors[y * want.Width + x];
        worst = std::max({worst, std::abs(image::ColorRed(got) - image::ColorRed(expected)),
                          std::abs(image::ColorGreen(got) - image::ColorGreen(expected)),
                          std::abs(image::ColorBlue(got) - image::ColorBlue(expected))});
      }
    EXPECT_LE(worst, r.Tolerance);

    const Loaded stored = LoadNamed(path);
    EXPECT_FALSE(stored.Aborting);
    EXPECT_EQ(stored.Width, r.StoredWidth);
    EXPECT_EQ(stored.Height, r.StoredHeight);
  }
}

}  // namespace
}  // namespace tintavo::io
