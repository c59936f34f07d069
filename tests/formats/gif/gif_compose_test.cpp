// The front's GIF load: frames composed on the logical screen, checked against
// pictures worked out by hand, giflib's frames composed here, and ImageMagick's
// own composition.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "formats/gif/gif.h"
#include "image/bitmap.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/support/gif_writer.h"

namespace tintavo::formats {
namespace {

using image::TColor;
using testing::GifImage;
using testing::GifWriter;
using testing::Rgb;

const Rgb kWhite{255, 255, 255};
const Rgb kBlack{0, 0, 0};
const Rgb kRed{255, 0, 0};
const Rgb kGreen{0, 255, 0};
const Rgb kBlue{0, 0, 255};

// Turns a writer palette entry, red, green, blue, into a colour as the loader reports it, so
// palettes and expectations compare directly.
TColor ColorOf(const Rgb& c) { return image::MakeColor(c[0], c[1], c[2]); }

constexpr TColor W = image::MakeColor(255, 255, 255);
constexpr TColor R = image::MakeColor(255, 0, 0);
constexpr TColor G = image::MakeColor(0, 255, 0);
constexpr TColor B = image::MakeColor(0, 0, 255);

// Builds one image with Control set and the given disposal, 0 unless stated; indices are palette
// indices row by row, width × height of them.
GifImage Frame(int left, int top, int width, int height, std::vector<std::uint8_t> indices, int disposal = 0) {
  GifImage image;
  image.Left = left;
  image.Top = top;
  image.Width = width;
  image.Height = height;
  image.Indices = std::move(indices);
  image.Control = true;
  image.Disposal = disposal;
  return image;
}

// Marks index as transparent in a copy of image; the tests below expect such pixels to leave the
// canvas as it was.
GifImage Transparent(GifImage image, int index) {
  image.Transparent = true;
  image.TransparentIndex = index;
  return image;
}

// A picture as colours and alpha, row by row.
struct Picture {
  int Width = 0;
  int Height = 0;
  // Colors and Alpha run row by row, Width × Height entries each, with alpha from 0 to 255.
  std::vector<TColor> Colors;
  std::vector<int> Alpha;
};

// Without an alpha plane every pixel counts as 255. A 1-bit plane packs eight pixels per byte,
// most significant bit first, so x = 10 reads byte 1 under mask 0x20; any other plane is one byte
// per pixel.
int AlphaAt(image::TIEBitmap& bitmap, int x, int y) {
  if (!bitmap.HasAlphaPlane()) return 255;
  image::TIEBitmap* alpha = bitmap.AlphaPlane();
  const std::uint8_t* row = alpha->Scanline(y);
  if (alpha->PixelFormat() == image::ie1g) return (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
  return row[x];
}

// Reads every pixel row by row into a Picture, so loader output and expectations compare entry by
// entry.
Picture PictureOf(image::TIEBitmap& bitmap) {
  Picture p;
  p.Width = bitmap.Width();
  p.Height = bitmap.Height();
  for (int y = 0; y < p.Height; ++y)
    for (int x = 0; x < p.Width; ++x) {
      p.Colors.push_back(bitmap.GetPixelColor(x, y));
      p.Alpha.push_back(AlphaAt(bitmap, x, y));
    }
  return p;
}

// Colours compare only where the pixel shows (alpha above 0).
void ExpectSamePicture(const Picture& actual, const Picture& expected, bool compareHiddenColors = true) {
  // Sizes are asserted first so that the loop never indexes past either picture; an ASSERT leaves
  // only this helper, and the calling test goes on.
  ASSERT_EQ(actual.Width, expected.Width);
  ASSERT_EQ(actual.Height, expected.Height);
  int mismatches = 0;
  // Reporting stops after eight mismatches; i maps back to x = i mod width and y = i / width for
  // the message.
  for (std::size_t i = 0; i < expected.Colors.size() && mismatches < 8; ++i) {
    const int x = static_cast<int>(i) % expected.Width;
    const int y = static_cast<int>(i) / expected.Width;
    if (actual.Alpha[i] != expected.Alpha[i]) {
      ADD_FAILURE() << "alpha at " << x << "," << y << ": " << actual.Alpha[i] << " vs " << expected.Alpha[i];
      ++mismatches;
    }
    // Alpha is compared everywhere; colours at hidden pixels (expected alpha 0) are compared only
    // when compareHiddenColors is true.
    if ((compareHiddenColors || expected.Alpha[i] > 0) && actual.Colors[i] != expected.Colors[i]) {
      ADD_FAILURE() << "colour at " << x << "," << y << ": " << std::hex << actual.Colors[i] << " vs "
                    << expected.Colors[i];
      ++mismatches;
    }
  }
}

struct Loaded {
  // The TImageIO stays alive with the picture so tests can still read its Params, Background and
  // failure state.
  io::TImageIO IO;
  Picture Result;
};

std::unique_ptr<Loaded> LoadBytes(const std::vector<std::uint8_t>& bytes, int index) {
  auto l = std::make_unique<Loaded>();
  // The image index must be set before LoadStream: it chooses the frame whose composed canvas
  // becomes the buffer.
  l->IO.Params().SetImageIndex(index);
  io::TIEMemoryStream stream(bytes);
  l->IO.LoadStream(stream);
  // The picture is taken even when the load aborts, so failure tests see what the buffer held.
  l->Result = PictureOf(*l->IO.Buffer());
  return l;
}

// Four frames on a 4 × 3 screen whose background (index 0) is white:
// red everywhere (disposal 1), green top left, blue bottom right restored to
// background (disposal 2), then one green pixel.
std::vector<std::uint8_t> FourFrames() {
  // Table: 0 white, also the screen background, 1 red, 2 green, 3 blue. Frame 0 paints red
  // everywhere, frame 1 green at (0, 0)–(1, 0), frame 2 blue at (2, 1)–(3, 2) with disposal 2, and
  // frame 3 green at (1, 2).
  return GifWriter(4, 3, {kWhite, kRed, kGreen, kBlue}, 0)
      .Comment({"first"})
      .Image(Frame(0, 0, 4, 3, std::vector<std::uint8_t>(12, 1), 1))
      .Image(Frame(0, 0, 2, 1, {2, 2}, 1))
      .Comment({"middle"})
      .Image(Frame(2, 1, 2, 2, {3, 3, 3, 3}, 2))
      .Image(Frame(1, 2, 1, 1, {2}, 0))
      .Comment({"last"})
      .Trailer()
      .Bytes();
}

TEST(GifCompose, FramesWorkedOutByHand) {
  struct Row {
    const char* Name;
    int Index;
    Picture Expected;
  };
  // Frame 3 traced: frame 2's blue square goes back to white with alpha 0, then frame 3 draws
  // green at (1, 2), entry 9 of the row-by-row list.
  const Row rows[] = {
      {"Image1", 1, {4, 3, {G, G, R, R, R, R, R, R, R, R, R, R}, std::vector<int>(12, 255)}},
      {"Image2", 2, {4, 3, {G, G, R, R, R, R, B, B, R, R, B, B}, std::vector<int>(12, 255)}},
      // Image 2's rectangle went back to the background, transparent.
      {"Image3AfterDisposal2", 3,
       {4, 3, {G, G, R, R, R, R, W, W, R, G, W, W}, {255, 255, 255, 255, 255, 255, 0, 0, 255, 255, 0, 0}}},
      // Beyond the last image the animation shows its last image.
      {"BeyondTheLast", 9,
       {4, 3, {G, G, R, R, R, R, W, W, R, G, W, W}, {255, 255, 255, 255, 255, 255, 0, 0, 255, 255, 0, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    auto l = LoadBytes(FourFrames(), row.Index);
    ASSERT_FALSE(l->IO.Aborting());
    ExpectSamePicture(l->Result, row.Expected);
    const auto& p = l->IO.Params();
    // Whatever the frame, the record reports four images and all three comments; an index of 9 is
    // kept as asked even though frame 3 is what is shown.
    EXPECT_EQ(p.ImageIndex, row.Index);
    EXPECT_EQ(p.GifImageIndex, row.Index);
    EXPECT_EQ(p.ImageCount, 4);
    EXPECT_EQ(p.GifDisposal, 2);
    EXPECT_EQ(p.GifLeft, 0);
    EXPECT_EQ(p.GifTop, 0);
    EXPECT_EQ(p.FileType, 2);
    EXPECT_EQ(p.GifComments, (std::vector<std::string>{"first", "middle", "last"}));
    EXPECT_EQ(l->IO.Background(), W);
  }
}

// An opaque image after a transparent one of the same size covers it all:
// it is not drawn through the earlier image's transparency.
TEST(GifCompose, OpaqueImageAfterATransparentOneCoversEverything) {
  // Frame 1's index 0 is transparent, so pixel 0 keeps frame 0's red and pixel 1 turns green;
  // frame 2 has no transparency, so its blue replaces both.
  const auto bytes = GifWriter(2, 1, {kWhite, kRed, kGreen, kBlue}, 0)
                         .Image(Frame(0, 0, 2, 1, {1, 1}, 1))
                         .Image(Transparent(Frame(0, 0, 2, 1, {0, 2}, 1), 0))
                         .Image(Frame(0, 0, 2, 1, {3, 3}, 1))
                         .Trailer()
                         .Bytes();
  struct Row {
    const char* Name;
    int Index;
    Picture Expected;
  };
  const Row rows[] = {
      {"TransparentOverRed", 1, {2, 1, {R, G}, {255, 255}}},
      {"OpaqueBlueOverBoth", 2, {2, 1, {B, B}, {255, 255}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    auto l = LoadBytes(bytes, row.Index);
    ASSERT_FALSE(l->IO.Aborting());
    ExpectSamePicture(l->Result, row.Expected);
  }
}

TEST(GifCompose, ImageZeroSitsOnAScreenSizedCanvas) {
  // The screen background, index 3 blue, fills the canvas outside the 2 × 2 frame at (1, 1) with
  // alpha 0. Indices 1, 0, 2, 1 put red at (1, 1), leave (2, 1) transparent, and put green at (1,
  // 2) and red at (2, 2).
  const auto bytes = GifWriter(4, 3, {kWhite, kRed, kGreen, kBlue}, 3)
                         .Image(Transparent(Frame(1, 1, 2, 2, {1, 0, 2, 1}), 0))
                         .Image(Frame(0, 0, 1, 1, {2}))
                         .Trailer()
                         .Bytes();
  auto l = LoadBytes(bytes, 0);
  ASSERT_FALSE(l->IO.Aborting());
  // Outside the frame and at its transparent pixel: background, transparent.
  ExpectSamePicture(l->Result, {4, 3, {B, B, B, B, B, R, B, B, B, G, R, B}, {0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 255, 0}});
  EXPECT_EQ(l->IO.Background(), ColorOf(kWhite)) << "the transparent colour of the loaded image";
  // The record describes the buffer handed back: the screen-sized canvas.
  EXPECT_EQ(l->IO.Params().Width, 4);
  EXPECT_EQ(l->IO.Params().Height, 3);
}

TEST(GifCompose, CanvasGrowsForALargerFrame) {
  // The new area is background and opaque; transparent frame pixels keep it.
  const auto bytes = GifWriter(2, 2, {kWhite, kRed, kGreen, kBlue}, 0)
                         .Image(Frame(0, 0, 2, 2, {1, 1, 1, 1}, 1))
                         .Image(Transparent(Frame(0, 0, 3, 3, {3, 0, 0, 0, 0, 0, 0, 0, 2}), 0))
                         .Trailer()
                         .Bytes();
  // Screen 2 × 2, frame 1 3 × 3 with index 0 transparent: only (0, 0) blue and (2, 2) green draw,
  // the added row and column are white and opaque, and the rest keeps frame 0's red.
  auto l = LoadBytes(bytes, 1);
  ASSERT_FALSE(l->IO.Aborting());
  ExpectSamePicture(l->Result, {3, 3, {B, R, W, R, R, W, W, W, G}, std::vector<int>(9, 255)});
}

TEST(GifCompose, SingleImageLoadsAtItsOwnSize) {
  struct Row {
    const char* Name;
    std::vector<Rgb> Table;
    GifImage Image;
    image::TIEPixelKind Format;
    Picture Expected;
  };
  const Row rows[] = {
      {"Colour", {kRed, kGreen}, Frame(4, 5, 3, 1, {0, 1, 0}), image::ie24RGB, {3, 1, {R, G, R}, {255, 255, 255}}},
      {"Transparent", {kRed, kGreen}, Transparent(Frame(4, 5, 3, 1, {0, 1, 0}), 1), image::ie24RGB,
       {3, 1, {R, G, R}, {255, 0, 255}}},
      {"Monochrome", {kBlack, kWhite}, Frame(0, 0, 3, 1, {1, 0, 1}), image::ie1g, {3, 1, {W, 0, W}, {255, 255, 255}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // A file of one image ignores the 10 × 10 screen and the offset (4, 5): the buffer is the
    // frame's own 3 × 1.
    auto l = LoadBytes(GifWriter(10, 10, row.Table).Image(row.Image).Trailer().Bytes(), 0);
    ASSERT_FALSE(l->IO.Aborting());
    // A black-and-white table loads as 1-bit ie1g, the colour tables as 24-bit; black reads back
    // as colour 0, and an alpha plane appears only for the transparent image.
    EXPECT_EQ(l->IO.Buffer()->PixelFormat(), row.Format);
    EXPECT_EQ(l->IO.Buffer()->HasAlphaPlane(), row.Image.Transparent);
    ExpectSamePicture(l->Result, row.Expected);
    // GifLeft keeps the image's own left of 4 where the row sets one, and 0 for the Monochrome row
    // placed at (0, 0).
    EXPECT_EQ(l->IO.Params().GifLeft, 4 * (row.Image.Left != 0));
  }
}

TEST(GifCompose, AMonochromeLastFrameKeepsTheColours) {
  // The last frame brings its own black-and-white table; the composed canvas stays colour, so
  // pixel 1 keeps frame 0's green beside the new white.
  GifImage mono = Frame(0, 0, 1, 1, {1});
  mono.LocalTable = {kBlack, kWhite};
  const auto bytes = GifWriter(2, 1, {kRed, kGreen}).Image(Frame(0, 0, 2, 1, {0, 1})).Image(mono).Trailer().Bytes();
  auto l = LoadBytes(bytes, 1);
  ASSERT_FALSE(l->IO.Aborting());
  ExpectSamePicture(l->Result, {2, 1, {W, G}, {255, 255}});
}

TEST(GifCompose, AFailedFrameKeepsTheLastResult) {
  GifImage broken = Frame(0, 0, 1, 1, {});
  // RawData gives frame 2 bytes of its own in place of encoded indices, and loading that frame
  // fails.
  broken.RawData = {12, 1, 0, 0};
  const auto bytes = GifWriter(2, 1, {kRed, kGreen})
                         .Image(Frame(0, 0, 2, 1, {0, 0}))
                         .Image(Frame(1, 0, 1, 1, {1}))
                         .Image(broken)
                         .Image(Frame(0, 0, 1, 1, {1}))
                         .Trailer()
                         .Bytes();
  // Index 3 must pass the broken frame 2: the load aborts, the buffer keeps frames 0 and 1
  // composed, red and then green at x 1, and the file type is still set.
  auto l = LoadBytes(bytes, 3);
  EXPECT_TRUE(l->IO.Aborting());
  ExpectSamePicture(l->Result, {2, 1, {R, G}, {255, 255}});
  EXPECT_EQ(l->IO.Params().FileType, 2);

  // Index 0 stops before the broken frame, so it loads.
  auto first = LoadBytes(bytes, 0);
  EXPECT_FALSE(first->IO.Aborting());
}

TEST(GifCompose, AHugeScreenInATinyFileIsRefused) {
  // The screen claims 65,535 × 65,535, about 4.3 billion pixels, while each frame is 1 × 1;
  // composing frame 1 needs a screen-sized canvas, and the load aborts.
  const auto bytes = GifWriter(65535, 65535, {kRed, kGreen})
                         .Image(Frame(0, 0, 1, 1, {0}))
                         .Image(Frame(0, 0, 1, 1, {1}))
                         .Trailer()
                         .Bytes();
  auto l = LoadBytes(bytes, 1);
  EXPECT_TRUE(l->IO.Aborting());
}

// Fixture files sit in the gif folder under the TINTAVO_FIXTURES directory.
std::filesystem::path Fixture(const std::string& name) { return std::filesystem::path(TINTAVO_FIXTURES) / "gif" / name; }

// giflib's frames composed by the same rules: the canvas starts as the
// background, transparent; disposal 2 gives the rectangle back to the
// background, transparent; other disposals leave the canvas alone.
std::vector<Picture> GiflibComposition(const std::string& path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  // A file that cannot be opened yields no frames, which the fixture test's ASSERT_GT turns into a
  // failure.
  if (gif == nullptr) return {};
  std::vector<Picture> frames;
  if (DGifSlurp(gif) == GIF_OK) {
    // An index past the map, or no map at all, gives black (0).
    auto entry = [](const ColorMapObject* map, int index) -> TColor {
      if (map == nullptr || index >= map->ColorCount) return 0;
      const GifColorType c = map->Colors[index];
      return image::MakeColor(c.Red, c.Green, c.Blue);
    };
    const TColor background = gif->SColorMap ? entry(gif->SColorMap, gif->SBackGroundColor) : 0;
    Picture canvas;
    int previousDisposal = 0;
    GifImageDesc previous{};
    for (int i = 0; i < gif->ImageCount; ++i) {
      const SavedImage& image = gif->SavedImages[i];
      const GifImageDesc& d = image.ImageDesc;
      GraphicsControlBlock control{};
      // Set before the call so that a frame without a control block keeps no transparent index.
      control.TransparentColor = NO_TRANSPARENT_COLOR;
      DGifSavedExtensionToGCB(gif, i, &control);
      // A local table takes precedence over the global one.
      const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
      Picture frame{d.Width, d.Height, {}, {}};
      for (int p = 0; p < d.Width * d.Height; ++p) {
        const int index = image.RasterBits[p];
        frame.Colors.push_back(entry(map, index));
        frame.Alpha.push_back(index == control.TransparentColor ? 0 : 255);
      }
      // A file of one image gives that image alone at its own size, as the loader's single-image
      // test expects.
      if (gif->ImageCount == 1) {
        frames.push_back(frame);
        break;
      }
      // The canvas is sized once, at the first frame, to cover both the screen and that frame;
      // later frames are clipped to it by put.
      const int width = std::max(gif->SWidth, d.Width);
      const int height = std::max(gif->SHeight, d.Height);
      auto put = [&](int x, int y, TColor color, int alpha) {
        if (x < 0 || y < 0 || x >= canvas.Width || y >= canvas.Height) return;
        canvas.Colors[std::size_t(y) * canvas.Width + x] = color;
        canvas.Alpha[std::size_t(y) * canvas.Width + x] = alpha;
      };
      // The previous frame's disposal 2 is applied before this frame is drawn: its rectangle
      // becomes background with alpha 0.
      if (previousDisposal == 2)
        for (int y = 0; y < previous.Height; ++y)
          for (int x = 0; x < previous.Width; ++x) put(previous.Left + x, previous.Top + y, background, 0);
      if (canvas.Width == 0) {
        canvas = Picture{width, height, std::vector<TColor>(std::size_t(width) * height, background),
                         std::vector<int>(std::size_t(width) * height, 0)};
      }
      // Only opaque pixels are drawn; transparent ones leave the canvas as it was.
      for (int y = 0; y < d.Height; ++y)
        for (int x = 0; x < d.Width; ++x)
          if (frame.Alpha[std::size_t(y) * d.Width + x] == 255)
            put(d.Left + x, d.Top + y, frame.Colors[std::size_t(y) * d.Width + x], 255);
      previous = d;
      previousDisposal = control.DisposalMode;
      // A copy of the canvas is kept per frame, so expectation i is the state after drawing image
      // i.
      frames.push_back(canvas);
    }
  }
  DGifCloseFile(gif, &error);
  return frames;
}

// ImageMagick's PAM output: RGB or RGB_ALPHA, 8 bits.
Picture ReadPam(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  Picture p;
  int depth = 0;
  std::string line;
  // Header lines are read up to ENDHDR; only WIDTH, HEIGHT and DEPTH are kept.
  while (std::getline(in, line) && line != "ENDHDR") {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "WIDTH") words >> p.Width;
    if (key == "HEIGHT") words >> p.Height;
    if (key == "DEPTH") words >> depth;
  }
  for (int i = 0; i < p.Width * p.Height; ++i) {
    // Alpha defaults to 255 so a depth-3 file reads as opaque; a depth of 4 overwrites it from the
    // file.
    unsigned char px[4] = {0, 0, 0, 255};
    in.read(reinterpret_cast<char*>(px), depth);
    p.Colors.push_back(image::MakeColor(px[0], px[1], px[2]));
    p.Alpha.push_back(px[3]);
  }
  return p;
}

class GifFixtures : public ::testing::TestWithParam<const char*> {};

TEST_P(GifFixtures, EveryFrameMatchesGiflibComposedByHand) {
  const std::string path = Fixture(GetParam()).string();
  const auto expected = GiflibComposition(path);
  ASSERT_GT(expected.size(), 1u);
  // Each frame loads in a fresh TImageIO with its own image index.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    io::TImageIO io;
    io.Params().SetImageIndex(static_cast<int>(i));
    io.LoadFile(path);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileName, path);
    EXPECT_EQ(io.Params().ImageCount, static_cast<int>(expected.size()));
    ExpectSamePicture(PictureOf(*io.Buffer()), expected[i]);
  }
  // GIFImageCount must agree with giflib's frame count.
  EXPECT_EQ(GIFImageCount(path), static_cast<int>(expected.size()));
}

// Each named fixture runs the giflib comparison above.
INSTANTIATE_TEST_SUITE_P(ImageMagick, GifFixtures, ::testing::Values("anim_dispose.gif", "anim_bg.gif"));

TEST(GifFixtures, DisposalNoneAndBackgroundMatchImageMagickCoalesce) {
  const std::string path = Fixture("anim_bg.gif").string();
  // Frames 0 to 4, each against ImageMagick's coalesced PAM file for it.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    io::TImageIO io;
    io.Params().SetImageIndex(i);
    io.LoadFile(path);
    ASSERT_FALSE(io.Aborting());
    const Picture expected = ReadPam(Fixture("anim_bg_coalesced_" + std::to_string(i) + ".pam"));
    // Hidden pixels compare on alpha only; their colours are left out.
    ExpectSamePicture(PictureOf(*io.Buffer()), expected, /*compareHiddenColors=*/false);
  }
}

TEST(GifFixtures, CountingAFileThatCannotBeOpened) {
  // A file that cannot be opened counts as 0 images.
  EXPECT_EQ(GIFImageCount("/nonexistent/none.gif"), 0);
}

}  // namespace
}  // namespace tintavo::formats
