// Windows and enhanced metafiles: recognition, sizes, the background and
// alpha passes, and records that must not take the player out of the file.
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/metafile/metafile.h"
#include "image/settings.h"
#include "io/detect.h"
#include "io/errors.h"
#include "io/file_types.h"
#include "io/image_io.h"
#include "tests/formats/metafile/metafile_builder.h"
#include "tests/formats/metafile/metafile_compare.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats {
namespace {

using image::MakeColor;
using image::TColor;
using test::EmfBuilder;
using test::WmfBuilder;

// Expected colour for pixels the drawing leaves alone when the background is set to blue.
constexpr TColor kBlue = MakeColor(0, 0, 255);
// The low byte of a COLORREF is red, so 0x0000FF is red. A brush of 0x010203 reads back as
// MakeColor(3, 2, 1).
constexpr std::uint32_t kRedRef = 0x0000FF;  // COLORREF 0x00BBGGRR

// A red rectangle from (10, 10) to (30, 20) with no pen on a 100 × 50 picture.
WmfBuilder RedRectangle() {
  // The box is 100 × 50 units at 96 units per inch, which gives a natural size of 100 × 50 pixels.
  WmfBuilder b(0, 0, 100, 50, 96);
  // The brush becomes object 0 and the pen object 1; each is selected right after it is made. Pen
  // style 5 is what this file treats as no pen (see the comment above).
  b.SolidBrush(kRedRef).Select(0).Pen(5, 0, 0).Select(1).Rectangle(10, 10, 30, 20);
  return b;
}

// The stream only lives for the call, so the load must finish inside LoadStreamAs.
void LoadBytes(io::TImageIO& io, const std::vector<std::uint8_t>& bytes, int fileType) {
  io::TIEMemoryStream stream(bytes);
  io.LoadStreamAs(stream, fileType);
}

// Reads the alpha byte directly. The bitmap must have an alpha plane, or AlphaPlane() has nothing
// to read.
std::uint8_t AlphaAt(image::TIEBitmap& b, int x, int y) { return b.AlphaPlane()->Scanline(y)[x]; }

TEST(MetafileSize, NaturalSizesAndTheSideLimit) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int width, height, fileType;
  };
  // 1440 × 720 units at 1440 per inch is 1 × 0.5 inch, or 96 × 48 pixels at 96 dpi. The over-limit
  // rows keep the aspect ratio with the long side at 8000: 1000 × 8000 / 30000 = 266.67, which is
  // cut to 266.
  const Row rows[] = {
      {"1440 units per inch", WmfBuilder(0, 0, 1440, 720, 1440).Bytes(), 96, 48, io::ftWMF},
      {"0 units per inch counts as 96", WmfBuilder(0, 0, 192, 96, 0).Bytes(), 192, 96, io::ftWMF},
      {"box away from the origin", WmfBuilder(-100, 50, 92, 146, 96).Bytes(), 192, 96, io::ftWMF},
      {"100 mm frame on a 320 mm, 1280 pixel device", EmfBuilder(10000, 5000, 1280, 1024, 320, 256).Bytes(), 400,
       200, io::ftEMF},
      {"wide picture over the limit", WmfBuilder(0, 0, 20000, 10000, 96).Bytes(), 8000, 4000, io::ftWMF},
      {"tall picture over the limit", WmfBuilder(0, 0, 1000, 30000, 96).Bytes(), 266, 8000, io::ftWMF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    io::TImageIO io;
    // Every row, EMF ones included, is loaded as ftWMF. The expected FileType comes from the
    // bytes, not from the type asked for.
    LoadBytes(io, row.bytes, io::ftWMF);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Buffer()->Width(), row.width);
    EXPECT_EQ(io.Buffer()->Height(), row.height);
    EXPECT_EQ(io.Buffer()->PixelFormat(), image::ie24RGB);
    EXPECT_EQ(io.Params().Width, row.width);
    EXPECT_EQ(io.Params().SourceHeight, row.height);
    EXPECT_EQ(io.Params().FileType, row.fileType);
    EXPECT_EQ(io.Params().DpiX, 96);
  }
}

// The content decides the type: EMF bytes under a .wmf name load as ftEMF at the 400-pixel natural
// width.
TEST(MetafileSize, EnhancedContentUnderAWmfNameIsType10) {
  test::TempDir dir;
  io::TImageIO io;
  io.LoadFile(dir.Write("drawing.wmf", EmfBuilder(10000, 5000, 1280, 1024, 320, 256).Bytes()));
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, io::ftEMF);
  EXPECT_EQ(io.Buffer()->Width(), 400);
  EXPECT_EQ(io::DetectFileFormat(dir.Write("x.emf", EmfBuilder(100, 100, 96, 96, 25, 25).Bytes()), false),
            io::ftEMF);
  EXPECT_EQ(io::DetectFileFormat(dir.Write("x.wmf", RedRectangle().Bytes()), false), io::ftWMF);
}

TEST(MetafileSize, ParametersOnlyReportTheNaturalSizeAboveTheLimit) {
  image::TIOParamsVals params;
  io::TIEMemoryStream wmf(WmfBuilder(0, 0, 20000, 10000, 96).Bytes());
  // Reading the parameters alone reports the natural size before the 8000 side limit is applied,
  // which is why 20000 is kept here.
  MetafileReadParams(wmf, params);
  EXPECT_EQ(params.Width, 20000);
  EXPECT_EQ(params.Height, 10000);
  EXPECT_EQ(params.SourceWidth, 20000);
  EXPECT_EQ(params.FileType, io::ftWMF);
  EXPECT_EQ(params.SamplesPerPixel, 3);
  io::TIEMemoryStream emf(EmfBuilder(10000, 5000, 1280, 1024, 320, 256).Bytes());
  MetafileReadParams(emf, params);
  EXPECT_EQ(params.Width, 400);
  EXPECT_EQ(params.FileType, io::ftEMF);
}

// A -1 side is worked out from the natural 100 × 50 aspect: 200 × -1 gives 200 × 100, and -1 × 20
// gives 40 × 20. 9000 × -1 would be 9000 × 4500 and is scaled down to 8000 × 4000.
TEST(MetafileSize, RequestedSizes) {
  // Natural size 100 × 50.
  struct Row {
    int width, height, wantW, wantH;
  };
  for (const Row row : {Row{300, 90, 300, 90}, Row{200, -1, 200, 100}, Row{-1, 20, 40, 20}, Row{-1, -1, 100, 50},
                        Row{9000, -1, 8000, 4000}}) {
    SCOPED_TRACE(std::to_string(row.width) + " x " + std::to_string(row.height));
    io::TIEMemoryStream stream(RedRectangle().Bytes());
    const TMetafile mf = LoadMetafile(stream);
    image::TIEBitmap bitmap;
    image::TIOParamsVals params;
    bool aborting = false;
    io::TIEProgressRec progress;
    progress.Aborting = &aborting;
    // Rasterizing a metafile directly adds no alpha plane, unlike the loads through TImageIO
    // below.
    MetafileRasterize(mf, bitmap, params, progress, row.width, row.height, false, 0);
    EXPECT_FALSE(aborting);
    EXPECT_EQ(bitmap.Width(), row.wantW);
    EXPECT_EQ(bitmap.Height(), row.wantH);
    EXPECT_FALSE(bitmap.HasAlphaPlane());
  }
  // A size of 0 loads nothing and changes nothing.
  io::TIEMemoryStream stream(RedRectangle().Bytes());
  const TMetafile mf = LoadMetafile(stream);
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  bool aborting = false;
  io::TIEProgressRec progress;
  progress.Aborting = &aborting;
  // A zero width leaves the bitmap empty and params untouched, so FileType keeps its default of 0.
  MetafileRasterize(mf, bitmap, params, progress, 0, 10, true, 0);
  EXPECT_FALSE(aborting);
  EXPECT_TRUE(bitmap.IsEmpty());
  EXPECT_EQ(params.FileType, 0);
}

TEST(MetafileSize, AZeroSizedBoxFails) {
  io::TImageIO io;
  // Right equals left, so the box has no width and the load fails.
  LoadBytes(io, WmfBuilder(0, 0, 0, 50, 96).Bytes(), io::ftWMF);
  EXPECT_TRUE(io.Aborting());
}

TEST(MetafilePixels, BackgroundAndAlphaMarkWhatTheDrawingLeftAlone) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // 26.46 mm × 960 / 254 px per mm gives 100 pixels, and 13.23 mm gives 50.
  EmfBuilder emf(2646, 1323, 960, 960, 254, 254);  // 100 × 50 pixels
  // Brush at handle 1, selected, then the stock object 0x80000008, then the rectangle. The red
  // fill at (20, 15) shows the brush survives that second Select.
  emf.SolidBrush(1, kRedRef).Select(1).Select(0x80000008).Rectangle(10, 10, 30, 20);
  const Row rows[] = {{"Windows metafile", RedRectangle().Bytes()}, {"enhanced metafile", emf.Bytes()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    io::TImageIO io;
    io.SetBackground(kBlue);
    // The WMF row goes through the same ftEMF request and still plays as a WMF.
    LoadBytes(io, row.bytes, io::ftEMF);
    ASSERT_FALSE(io.Aborting());
    auto& b = *io.Buffer();
    ASSERT_EQ(b.Width(), 100);
    ASSERT_EQ(b.Height(), 50);
    ASSERT_TRUE(b.HasAlphaPlane());
    EXPECT_EQ(b.GetPixelColor(20, 15), MakeColor(255, 0, 0));
    EXPECT_EQ(AlphaAt(b, 20, 15), 255);
    // Points outside the rectangle, including both corners and (5, 15) just left of it, must show
    // the background with alpha 0.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{50, 40}, std::pair{99, 49}, std::pair{5, 15}}) {
      EXPECT_EQ(b.GetPixelColor(x, y), kBlue) << x << "," << y;
      EXPECT_EQ(AlphaAt(b, x, y), 0) << x << "," << y;
    }
    // A single transparent pixel is enough to clear AlphaAllOpaque.
    EXPECT_FALSE(b.AlphaAllOpaque);
  }
}

TEST(MetafilePixels, KeyColourDrawnCountsAsUntouchedAndFullCoverIsOpaque) {
  {
    WmfBuilder b(0, 0, 100, 50, 96);
    // The brush colour 0x010203 is the one this test treats as the key, so pixels painted with it
    // get alpha 0 even though they were drawn.
    b.SolidBrush(0x010203).Select(0).Pen(5, 0, 0).Select(1).Rectangle(10, 10, 30, 20);
    io::TImageIO io;
    LoadBytes(io, b.Bytes(), io::ftWMF);
    EXPECT_EQ(io.Buffer()->GetPixelColor(20, 15), MakeColor(3, 2, 1));
    EXPECT_EQ(AlphaAt(*io.Buffer(), 20, 15), 0);
  }
  {
    WmfBuilder b(0, 0, 100, 50, 96);
    // The rectangle reaches past every edge, so each pixel is drawn and alpha is 255 everywhere.
    b.SolidBrush(0x00FF00).Select(0).Pen(5, 0, 0).Select(1).Rectangle(-10, -10, 200, 200);
    io::TImageIO io;
    LoadBytes(io, b.Bytes(), io::ftWMF);
    auto& bitmap = *io.Buffer();
    EXPECT_TRUE(bitmap.AlphaAllOpaque);
    for (int y = 0; y < bitmap.Height(); ++y)
      for (int x = 0; x < bitmap.Width(); ++x) ASSERT_EQ(AlphaAt(bitmap, x, y), 255) << x << "," << y;
    EXPECT_EQ(bitmap.GetPixelColor(99, 49), MakeColor(0, 255, 0));
  }
}

TEST(MetafilePixels, WindowExtentsMapOntoThePicture) {
  // A 10 × 10 window on a 100 × 100 picture: a unit is 10 pixels.
  WmfBuilder b(0, 0, 100, 100, 96);
  // With a 10 × 10 window the rectangle from unit 2 to unit 5 covers pixels 20 to 49. (35, 35) and
  // (22, 47) fall inside; (60, 60) and (15, 35) fall outside.
  b.WindowOrg(0, 0).WindowExt(10, 10).SolidBrush(kRedRef).Select(0).Pen(5, 0, 0).Select(1).Rectangle(2, 2, 5, 5);
  io::TImageIO io;
  LoadBytes(io, b.Bytes(), io::ftWMF);
  auto& bitmap = *io.Buffer();
  EXPECT_EQ(bitmap.GetPixelColor(35, 35), MakeColor(255, 0, 0));
  EXPECT_EQ(bitmap.GetPixelColor(22, 47), MakeColor(255, 0, 0));
  EXPECT_EQ(AlphaAt(bitmap, 60, 60), 0);
  EXPECT_EQ(AlphaAt(bitmap, 15, 35), 0);
}

TEST(MetafilePixels, StretchedDibKeepsItsRowsTheRightWayUp) {
  // A 2 × 2 bottom-up 24-bit DIB: bottom row red, green; top row blue, white.
  std::vector<int> words = {0x0020, 0x00CC,  // SRCCOPY
                            0,                // colour usage
                            2, 2, 0, 0,       // source height, width, y, x
                            20, 20, 0, 0};    // destination height, width, y, x
  std::vector<std::uint8_t> dib;
  // A 40-byte header: its own size, width 2, height 2, one plane, 24 bits, then six zero fields.
  for (std::uint32_t v : {40u, 2u, 2u}) test::PutU32(dib, v);
  test::PutU16(dib, 1);
  test::PutU16(dib, 24);
  for (int i = 0; i < 6; ++i) test::PutU32(dib, 0);
  // Rows are stored bottom first, in BGR order, each padded from 6 to 8 bytes: red and green, then
  // blue and white.
  const std::uint8_t rows[] = {0, 0, 255, 0, 255, 0, 0, 0,  255, 0, 0, 255, 255, 255, 0, 0};
  dib.insert(dib.end(), std::begin(rows), std::end(rows));
  std::vector<std::uint8_t> record;
  // 3 + 11 + 28 = 42 words. The DIB is 40 + 16 = 56 bytes, which is 28 words.
  test::PutU32(record, static_cast<std::uint32_t>(3 + words.size() + dib.size() / 2));
  test::PutU16(record, 0x0F43);
  for (int w : words) test::PutU16(record, static_cast<std::uint16_t>(w));
  record.insert(record.end(), dib.begin(), dib.end());
  io::TImageIO io;
  // Raw is used because the size must count the DIB that follows the words, which Record cannot
  // express.
  LoadBytes(io, WmfBuilder(0, 0, 20, 20, 96).Raw(record).Bytes(), io::ftWMF);
  ASSERT_FALSE(io.Aborting());
  auto& b = *io.Buffer();
  // Each source pixel covers a 10 × 10 block. The top-left block must be blue, the top row of the
  // DIB, which proves the bottom-up rows were flipped.
  EXPECT_EQ(b.GetPixelColor(5, 5), MakeColor(0, 0, 255));
  EXPECT_EQ(b.GetPixelColor(15, 5), MakeColor(255, 255, 255));
  EXPECT_EQ(b.GetPixelColor(5, 15), MakeColor(255, 0, 0));
  EXPECT_EQ(b.GetPixelColor(15, 15), MakeColor(0, 255, 0));
  EXPECT_TRUE(b.AlphaAllOpaque);
}

// A bottom-up 24-bit DIB of w × h whose pixel (x, y), y from the top, is
// DibColor(x, y), put on the destination rectangle by StretchDIBits.
TColor DibColor(int x, int y) {
  // The red step of 37 is odd, so every column below 256 gets its own red value and a misplaced
  // column cannot match.
  return MakeColor((x * 37 + 11) & 0xFF, (y * 53 + 7) & 0xFF, (x * 5 + y * 3 + 101) & 0xFF);
}

// The words are stored in record order: raster op, colour usage, source height and width, source y
// and x (both 0), then destination height, width, y and x.
std::vector<std::uint8_t> StretchDibRecord(int w, int h, int dstX, int dstY, int dstW, int dstH) {
  std::vector<std::uint8_t> dib;
  for (std::uint32_t v : {40u, std::uint32_t(w), std::uint32_t(h)}) test::PutU32(dib, v);
  test::PutU16(dib, 1);
  test::PutU16(dib, 24);
  for (int i = 0; i < 6; ++i) test::PutU32(dib, 0);
  // Source rows are written bottom first. Each row is padded to 4 bytes, so dib.size() / 2 counts
  // the words exactly.
  for (int row = h - 1; row >= 0; --row) {
    for (int x = 0; x < w; ++x) {
      const TColor c = DibColor(x, row);
      for (int v : {image::ColorBlue(c), image::ColorGreen(c), image::ColorRed(c)}) dib.push_back(std::uint8_t(v));
    }
    while (dib.size() % 4 != 0) dib.push_back(0);
  }
  const std::vector<int> words = {0x0020, 0x00CC, 0, h, w, 0, 0, dstH, dstW, dstY, dstX};
  std::vector<std::uint8_t> record;
  test::PutU32(record, static_cast<std::uint32_t>(3 + words.size() + dib.size() / 2));
  test::PutU16(record, 0x0F43);
  for (int v : words) test::PutU16(record, static_cast<std::uint16_t>(v));
  record.insert(record.end(), dib.begin(), dib.end());
  return record;
}

// Every pixel lands in its place, with its alpha, whatever keeps the
// buffer's rows: our own pages adopted by an ordinary buffer, a device
// bitmap drawn into (its last rows drawn apart and put after the others), a
// temporary file's mapping. A DIB covers all but the top row; drawn 1:1
// each pixel has its own colour, stretched (odd sizes, so no pixel centre
// falls on a source edge) each takes the source pixel under its centre.
TEST(MetafileStorage, EveryPixelLandsInPlaceWhateverKeepsTheRows) {
  struct Storage {
    const char* name;
    image::TIELocation location;
    std::int64_t tempFileThreshold;
  };
  // A threshold of 1 << 40 never moves the rows to a file; 0 always does.
  const Storage storages[] = {{"memory", image::ieInMemory, std::int64_t(1) << 40},
                              {"device bitmap", image::ieTBitmap, std::int64_t(1) << 40},
                              {"temporary file", image::ieTempFile, 0}};
  struct Row {
    int width, height;  // the picture
    int dibW, dibH;     // the source, drawn on rows 1 .. height - 1
  };
  // Rows with the same width are drawn 1:1. The last two shrink 7 × 5 and 5 × 3 sources onto 64 ×
  // 100 and 33 × 69 pixels.
  const Row rows[] = {{1, 2, 1, 1},   {1, 9, 1, 8},     {2, 9, 2, 8},    {3, 5, 3, 4},
                      {5, 40, 5, 39}, {37, 23, 37, 22}, {64, 101, 7, 5}, {33, 70, 5, 3}};
  for (const Storage& storage : storages) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(storage.name) + ", " + std::to_string(row.width) + " x " + std::to_string(row.height) +
                   " from " + std::to_string(row.dibW) + " x " + std::to_string(row.dibH));
      // The DIB starts at row 1 and fills the rest, so row 0 must stay background.
      const int dstH = row.height - 1;
      io::TImageIO io;
      // The storage is set before loading, so the load has to fill rows held in that storage.
      io.Buffer()->SetLocation(storage.location);
      io.Buffer()->SetTempFileThreshold(storage.tempFileThreshold);
      io.SetBackground(kBlue);
      LoadBytes(io,
                WmfBuilder(0, 0, row.width, row.height, 96)
                    .Raw(StretchDibRecord(row.dibW, row.dibH, 0, 1, row.width, dstH))
                    .Bytes(),
                io::ftWMF);
      ASSERT_FALSE(io.Aborting());
      auto& b = *io.Buffer();
      ASSERT_EQ(b.Width(), row.width);
      ASSERT_EQ(b.Height(), row.height);
      ASSERT_EQ(b.PixelFormat(), image::ie24RGB);
      ASSERT_TRUE(b.HasAlphaPlane());
      EXPECT_FALSE(b.AlphaAllOpaque);
      for (int x = 0; x < row.width; ++x) {
        EXPECT_EQ(b.GetPixelColor(x, 0), kBlue) << x;
        EXPECT_EQ(AlphaAt(b, x, 0), 0) << x;
      }
      int wrong = 0;
      for (int y = 1; y < row.height; ++y)
        for (int x = 0; x < row.width; ++x) {
          // The source pixel under the centre of pixel x is floor((x + 0.5) × dibW / width). For
          // 64 × 101 from 7 × 5, x = 10 gives 147 / 128 = 1, and y = 51 gives 495 / 200 = 2.
          const int sx = (2 * x + 1) * row.dibW / (2 * row.width);
          const int sy = (2 * (y - 1) + 1) * row.dibH / (2 * dstH);
          if (b.GetPixelColor(x, y) != DibColor(sx, sy) || AlphaAt(b, x, y) != 255) {
            // Only the first three wrong pixels are reported, to keep the output short; the count
            // still covers all of them.
            if (++wrong <= 3) ADD_FAILURE() << "pixel " << x << "," << y;
          }
        }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// Files the player cannot use fail the load with the reason's exact text;
// nothing is raised to the caller.
TEST(MetafileFailure, FailedLoadsWithExactReasons) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // Flipping one bit of the key's first byte makes the placeable header unrecognisable.
  std::vector<std::uint8_t> badKey = RedRectangle().Bytes();
  badKey[0] ^= 1;
  std::vector<std::uint8_t> noWmfHeader = WmfBuilder(0, 0, 10, 10, 96).Bytes();
  // Offset 24 is the low byte of the header-size word: 22 placeable bytes plus the 2-byte type
  // word.
  noWmfHeader[22 + 2] = 7;  // header size is not 9 words
  const Row rows[] = {
      {"no placeable header", RedRectangle().Bytes(false), "Metafile is not valid"},
      {"wrong checksum", RedRectangle().Bytes(true, false), "Metafile is not valid"},
      {"wrong key", badKey, "Metafile is not valid"},
      {"bad Windows metafile header", noWmfHeader, "Metafile is not valid"},
      {"enhanced metafile shorter than its header says", EmfBuilder(100, 100, 96, 96, 25, 25).Bytes(1),
       "Stream read error"},
      {"enhanced metafile without a reference device", EmfBuilder(100, 100, 96, 96, 0, 25).Bytes(),
       "Metafile is not valid"},
  };
  test::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    io::TImageIO io;
    // Every row is written as picture.wmf, EMF rows included, so the type comes from the content.
    // Failure is reported through Aborting and Failure.Text, never as an exception.
    EXPECT_NO_THROW(io.LoadFile(dir.Write("picture.wmf", row.bytes)));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Params().Failure.Text, row.message);
  }
}

// A Windows metafile without the placeable header is drawn over the window
// its records set, one pixel a unit (96 per inch), as other viewers do.
TEST(MetafileFile, WithoutPlaceableHeaderDrawsItsWindow) {
  // Without the placeable header the builder's box is never written, so the zeros passed here have
  // no effect.
  struct Row {
    const char* name;
    WmfBuilder records;
    int width, height;
    int redX, redY, outsideX, outsideY;  // inside and outside the red rectangle
  } rows[] = {
      {"window from the origin", WmfBuilder(0, 0, 0, 0, 96).WindowExt(100, 50), 100, 50, 20, 15, 60, 40},
      {"window moved", WmfBuilder(0, 0, 0, 0, 96).WindowOrg(10, 10).WindowExt(40, 20), 40, 20, 5, 5, 30, 15},
  };
  test::TempDir dir;
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Records are added here rather than in the table so every row draws the same rectangle over
    // its own window.
    row.records.SolidBrush(kRedRef).Select(0).Pen(5, 0, 0).Select(1).Rectangle(10, 10, 30, 20);
    io::TImageIO io;
    // Bytes(false) leaves out the placeable header, so the picture size comes only from the window
    // records.
    io.LoadFile(dir.Write("picture.wmf", row.records.Bytes(false)));
    ASSERT_FALSE(io.Aborting()) << io.Params().Failure.Text;
    EXPECT_EQ(io.Params().FileType, io::ftWMF);
    auto& b = *io.Buffer();
    EXPECT_EQ(b.Width(), row.width);
    EXPECT_EQ(b.Height(), row.height);
    EXPECT_EQ(b.GetPixelColor(row.redX, row.redY), MakeColor(255, 0, 0));
    EXPECT_NE(b.GetPixelColor(row.outsideX, row.outsideY), MakeColor(255, 0, 0));
  }
}

// The builder has three object slots: green brush 0, pen 1, and after the hostile record, red
// brush 2. The red rectangle shows whether playback went past the record.
TEST(MetafileHostile, RecordsStayInsideTheFile) {
  const auto red = MakeColor(255, 0, 0);
  struct Row {
    const char* name;
    std::vector<std::uint8_t> record;
    bool drawsAfter;  // the rectangle after the record is drawn
  };
  // The size is given explicitly, not computed from params, so a record can lie about its length.
  auto raw = [](std::uint32_t words, std::uint16_t function, std::initializer_list<int> params) {
    std::vector<std::uint8_t> r;
    test::PutU32(r, words);
    test::PutU16(r, function);
    for (int p : params) test::PutU16(r, static_cast<std::uint16_t>(p));
    return r;
  };
  // Only the two rows whose size field is broken stop playback. Every other bad record is skipped
  // and the red rectangle is still drawn.
  const Row rows[] = {
      {"record size 0 ends playback", raw(0, 0x041B, {40, 40, 0, 0}), false},
      {"record size past the end", raw(0x7FFFFFFF, 0x041B, {40, 40, 0, 0}), false},
      {"polygon claiming more points than it holds", raw(7, 0x0324, {0xFFFF, 1, 1, 2}), true},
      {"poly-polygon with huge counts", raw(7, 0x0538, {3, 0xFFFF, 0xFFFF, 0xFFFF}), true},
      {"object index outside the table", raw(4, 0x012D, {500}), true},
      {"restoring a state never saved", raw(4, 0x0127, {-5}), true},
      {"text longer than its record", raw(6, 0x0521, {0x7FFF, 0x4141, 0}), true},
      {"unknown record", raw(5, 0x7777, {1, 2}), true},
      {"huge ellipse", raw(7, 0x0418, {32767, 32767, -32768, -32768}), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WmfBuilder b(0, 0, 100, 50, 96, 3);
    b.SolidBrush(0x00FF00).Select(0).Pen(5, 0, 0).Select(1).Raw(row.record);
    b.SolidBrush(kRedRef).Select(2).Rectangle(10, 10, 30, 20);
    io::TImageIO io;
    LoadBytes(io, b.Bytes(), io::ftWMF);
    ASSERT_FALSE(io.Aborting());
    // (20, 15) lies inside the red rectangle; when playback stops early it is not red.
    EXPECT_EQ(io.Buffer()->GetPixelColor(20, 15) == red, row.drawsAfter);
  }
}

TEST(MetafileHostile, EnhancedRecordSizes) {
  // A record whose size is 0, and one past the file: playback ends there.
  for (std::uint32_t size : {0u, 4u, 0x7FFFFFF0u}) {
    SCOPED_TRACE(size);
    EmfBuilder emf(2646, 1323, 960, 960, 254, 254);
    emf.Record(43, {});
    std::vector<std::uint8_t> bytes = emf.Bytes();
    // Only the lowest and highest bytes of the first record's size are set. The middle bytes stay
    // 0 from its size of 8, so 0x7FFFFFF0 becomes 0x7F0000F0, still far past the file.
    bytes[88 + 4] = static_cast<std::uint8_t>(size);
    bytes[88 + 7] = static_cast<std::uint8_t>(size >> 24);
    io::TImageIO io;
    LoadBytes(io, bytes, io::ftEMF);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(io.Buffer()->Width(), 100);
  }
  // Objects out of the handle table are ignored.
  EmfBuilder emf(2646, 1323, 960, 960, 254, 254);
  // Handle 70000 is beyond the header's 8 handles, so neither its brush nor its Select takes
  // effect. The green brush at handle 1 then fills the rectangle.
  emf.SolidBrush(70000, kRedRef).Select(70000).Select(0x80000008).SolidBrush(1, 0x00FF00).Select(1).Rectangle(10, 10,
                                                                                                            30, 20);
  io::TImageIO io;
  LoadBytes(io, emf.Bytes(), io::ftEMF);
  EXPECT_EQ(io.Buffer()->GetPixelColor(20, 15), MakeColor(0, 255, 0));
}

}  // namespace
}  // namespace tintavo::formats

namespace tintavo::formats {
namespace {

using test::UnmatchedShare;

TEST(MetafileReference, ShapesMatchAnIndependentRenderer) {
  const std::string dir = std::string(TINTAVO_FIXTURES) + "/metafile/";
  io::TImageIO ours;
  ours.LoadFile(dir + "shapes.wmf");
  ASSERT_FALSE(ours.Aborting());
  io::TImageIO reference;
  reference.LoadFile(dir + "shapes_wmf2gd.png");
  ASSERT_FALSE(reference.Aborting());
  // The reference was made at the metafile's natural size, so the two sizes must match before any
  // pixels are compared.
  ASSERT_EQ(ours.Buffer()->Width(), reference.Buffer()->Width());
  ASSERT_EQ(ours.Buffer()->Height(), reference.Buffer()->Height());
  EXPECT_TRUE(ours.Buffer()->AlphaAllOpaque);
  // Checked both ways at one pixel of reach and 48 per channel: our extra drawing, and what the
  // reference has that we leave out.
  EXPECT_LE(UnmatchedShare(*ours.Buffer(), *reference.Buffer()), 0.025);
  EXPECT_LE(UnmatchedShare(*reference.Buffer(), *ours.Buffer()), 0.025);
}

}  // namespace
}  // namespace tintavo::formats

namespace tintavo::formats {
namespace {

TEST(MetafileText, UnicodeTextLandsInItsOpaqueRectangle) {
  // Black "Hi" at (20, 30), top-left aligned, over a green ETO_OPAQUE box
  // from (10, 25) to (80, 60); transparent background mode otherwise.
  EmfBuilder emf(2646, 1323, 960, 960, 254, 254);  // 100 × 50 pixels
  // Text colour, background colour and background mode come first, so the text record that follows
  // is drawn with them.
  emf.Record(24, {0}).Record(25, {0x00FF00}).Record(18, {1});
  emf.Record(84, {0, 0, 0, 0, 1, 0x3F800000, 0x3F800000, 20, 30, 2, 76, 2, 10, 25, 80, 60, 0, 0x00690048});
  io::TImageIO io;
  io.SetBackground(kBlue);
  LoadBytes(io, emf.Bytes(), io::ftEMF);
  ASSERT_FALSE(io.Aborting());
  auto& b = *io.Buffer();
  EXPECT_EQ(b.GetPixelColor(12, 27), MakeColor(0, 255, 0));
  EXPECT_EQ(b.GetPixelColor(78, 48), MakeColor(0, 255, 0));
  EXPECT_EQ(b.GetPixelColor(5, 5), kBlue);
  EXPECT_EQ(AlphaAt(b, 5, 5), 0);
  // A pixel value of 0 counts as a text pixel. Text must land inside x 20..79 and y 30..49 and
  // nowhere else.
  int inside = 0, outside = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      if (b.GetPixelColor(x, y) != 0) continue;
      (x >= 20 && x < 80 && y >= 30 && y < 50 ? inside : outside)++;
    }
  // More than 10 pixels shows the glyphs were drawn, not only the opaque box.
  EXPECT_GT(inside, 10);
  EXPECT_EQ(outside, 0);
}

// A font far taller than FreeType can size: cairo once left the scaled font
// it failed to build behind (LeakSanitizer reports it under the sanitizer
// build). The text is drawn at the tallest size kept instead, covering the
// picture from its reference point down.
TEST(MetafileText, FontTooTallForFreeTypeLeavesNothingBehind) {
  io::TImageIO io;
  io.SetBackground(kBlue);
  // A saved input from fuzzing. It must load at 100 × 50 without a failure text.
  io.LoadFile(std::string(TINTAVO_FIXTURES) + "/../../fuzz/regressions/emf/leak-huge-font-text.emf");
  ASSERT_FALSE(io.Aborting()) << io.Params().Failure.Text;
  auto& b = *io.Buffer();
  ASSERT_EQ(b.Width(), 100);
  ASSERT_EQ(b.Height(), 50);
  // (5, 5) is above and left of where the text starts, so the background must show there.
  EXPECT_EQ(b.GetPixelColor(5, 5), kBlue);
}

}  // namespace
}  // namespace tintavo::formats

namespace {

// Cairo and fontconfig keep the fonts they looked up for text records until
// the process ends; releasing them at the end lets the leak checker see the
// program's own memory only.
class CairoCaches : public ::testing::Environment {
 public:
  // Runs once after every test, releasing the font caches that cairo and fontconfig keep for the
  // whole process.
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
};
// Registering during static initialisation puts the environment in place before any test runs, and
// gtest takes ownership of the object.
const auto* const kCairoCaches = ::testing::AddGlobalTestEnvironment(new CairoCaches);

}  // namespace
