// One concern: the PSD reader, end to end. Fixtures against ImageMagick's
// decode, then the header, merged image, indexed colour, resources, layers
// and damaged files, each a group of cases.
#include "formats/psd/psd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <filesystem>
#include <string>
#include <vector>

#include "image/layers.h"
#include "io/file_types.h"
#include "io/image_io.h"
#include "tests/formats/psd/psd_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/plain_cmyk.h"

namespace tintavo::formats {
namespace {

using image::TIEBitmap;
using image::TIEFailureKind;
using test::PsdDoc;
using test::PsdLayerSpec;

// Reads a stored file from the psd fixture folder; the empty check reports a missing or empty
// fixture by its name before any decoding tries to use it.
std::vector<std::uint8_t> Fixture(const std::string& name) {
  auto bytes = test::FixtureBytes("psd", name);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

// Loads bytes through the PSD loader of the front.
void LoadBytes(io::TImageIO& io, const std::vector<std::uint8_t>& bytes) {
  // Wraps the bytes in a memory stream and names the PSD type outright, so these cases go straight
  // to the PSD reader and skip content detection.
  io::TIEMemoryStream stream(bytes);
  io.LoadStreamAs(stream, io::ftPSD);
}

// Red, green, blue of pixel x of an ie24RGB row.
struct Rgb {
  int R, G, B;
};
// An ie24RGB scanline stores each pixel as blue, green, red, so red is read from p[2] and blue
// from p[0].
Rgb RgbAt(TIEBitmap& b, int x, int y) {
  const std::uint8_t* p = b.Scanline(y) + 3 * x;
  return {p[2], p[1], p[0]};
}

// ---- the pictures ImageMagick wrote, against ImageMagick's decode ----

struct FixtureCase {
  const char* psd;
  // Holds four bytes per pixel, row by row, so the file must be exactly width × height × 4 bytes
  // long.
  const char* rgba;  // ImageMagick's RGBA decode of the merged image
  int width, height;
  bool alpha;     // the buffer gets an alpha plane
  int tolerance;  // colour conversions of another library may differ by 1
};

TEST(PsdFixtures, MergedImageMatchesImageMagick) {
  // Each case loads one fixture in the default converted format, then checks the size, ie24RGB,
  // the alpha plane where expected, and every pixel against the stored decode within the case's
  // tolerance. Alpha is compared exactly.
  const FixtureCase cases[] = {
      {"rgb3_raw.psd", "rgb3_raw.rgba", 7, 5, false, 0},    // 3 channels: no alpha
      {"rgb3_rle.psd", "rgb3_rle.rgba", 7, 5, false, 0},    // PackBits merged image
      {"rgb4_rle.psd", "rgb4_rle.rgba", 7, 5, true, 0},     // fourth channel is alpha
      {"gray_rle.psd", "gray_rle.rgba", 9, 4, false, 0},    // gray
      {"layers2.psd", "layers2.rgba", 40, 30, false, 0},    // several layers: merged only
      {"dpi300.psd", "dpi300.rgba", 7, 5, false, 0},        //
      {"indexed.psd", "indexed.rgba", 9, 4, false, 0},      // palette from the colour mode data
      // 32-bit floats, clamped; ImageMagick rounds down, the reader to nearest.
      {"gray32.psd", "gray32.rgba", 6, 4, false, 1},
      {"rgb32.psd", "rgb32.rgba", 6, 4, false, 1},
      // An extra channel is the alpha only where the document says so.
      {"rgb_spot.psd", "rgb_spot.rgba", 6, 4, false, 0},                        // spot channel
      {"rgb_selection_layer.psd", "rgb_selection_layer.rgba", 6, 4, false, 0},  // selection, positive count
      {"rgb_mtrn.psd", "rgb_mtrn.rgba", 6, 4, true, 0},                         // merged-transparency block
      {"gray_selection.psd", "gray_selection.rgba", 6, 4, false, 0},            // gray with a selection
      {"indexed2.psd", "indexed2.rgba", 6, 4, false, 0},                        // indexed, second channel
      {"multichannel16.psd", "multichannel16.rgba", 6, 4, false, 0},            // like 8-bit multichannel
  };
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.psd);
    io::TImageIO io;
    LoadBytes(io, Fixture(c.psd));
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    TIEBitmap& b = *io.Buffer();
    ASSERT_EQ(b.Width(), c.width);
    ASSERT_EQ(b.Height(), c.height);
    EXPECT_EQ(b.PixelFormat(), image::ie24RGB);
    EXPECT_EQ(io.Params().Width, c.width);
    EXPECT_EQ(io.Params().Height, c.height);
    ASSERT_EQ(b.HasAlphaPlane(), c.alpha);
    const auto expected = Fixture(c.rgba);
    // A size check first, so a wrong or swapped fixture fails here and not with reads past the end
    // of the expected buffer.
    ASSERT_EQ(expected.size(), std::size_t(c.width) * c.height * 4);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const std::uint8_t* e = &expected[(std::size_t(y) * c.width + x) * 4];
        const Rgb got = RgbAt(b, x, y);
        ASSERT_NEAR(got.R, e[0], c.tolerance) << x << "," << y;
        ASSERT_NEAR(got.G, e[1], c.tolerance) << x << "," << y;
        ASSERT_NEAR(got.B, e[2], c.tolerance) << x << "," << y;
        if (c.alpha) {
          ASSERT_EQ(b.AlphaPlane()->Scanline(y)[x], e[3]) << x << "," << y;
        }
      }
  }
}

// The fixture's resolution resource gives 300 dpi on both axes. The other fields show an 8-bit RGB
// merged image read as one image of three samples.
TEST(PsdFixtures, ResolutionResourceGivesDpi) {
  io::TImageIO io;
  LoadBytes(io, Fixture("dpi300.psd"));
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().DpiX, 300);
  EXPECT_EQ(io.Params().DpiY, 300);
  EXPECT_EQ(io.Params().FileType, io::ftPSD);
  EXPECT_EQ(io.Params().ImageCount, 1);
  EXPECT_EQ(io.Params().SamplesPerPixel, 3);
  EXPECT_EQ(io.Params().BitsPerSample, 8);
}

TEST(PsdFixtures, SixteenBitKeepsItsBitsWithNativePixelFormat) {
  // Holds 16-bit big-endian samples, red, green, blue, so 7 × 5 pixels take 7 × 5 × 6 = 210 bytes.
  const auto words = Fixture("rgb16_rle.rgb48be");
  ASSERT_EQ(words.size(), 7u * 5 * 6);
  for (bool native : {false, true}) {
    SCOPED_TRACE(native);
    io::TImageIO io;
    io.SetNativePixelFormat(native);
    LoadBytes(io, Fixture("rgb16_rle.psd"));
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    TIEBitmap& b = *io.Buffer();
    ASSERT_EQ(b.PixelFormat(), native ? image::ieRGB48 : image::ie24RGB);
    EXPECT_EQ(io.Params().BitsPerSample, 16);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x)
        for (int c = 0; c < 3; ++c) {
          const std::uint8_t* e = &words[(std::size_t(y) * 7 + x) * 6 + 2 * c];
          if (native) {
            // ieRGB48 stores each sample as a little-endian word, so the file's big-endian pair
            // e[0], e[1] must equal p[1], p[0].
            const std::uint8_t* p = b.Scanline(y) + 6 * x + 2 * c;  // little-endian words, red first
            ASSERT_EQ(p[0] | (p[1] << 8), (e[0] << 8) | e[1]) << x << "," << y;
          } else {
            // Without it the high byte of each sample is kept.
            ASSERT_EQ(b.Scanline(y)[3 * x + 2 - c], e[0]) << x << "," << y;
          }
        }
  }
}

TEST(PsdFixtures, CmykKeepsTheInkOrConvertsToRgb) {
  // Provides the plain ink formulas that the stored RGB decode was made with, so the converted
  // pixels can be held to within 1.
  const tintavo::test::PlainCmykFormulas plainCmyk;  // the expected colours are the plain ink formulas
  const auto ink = Fixture("cmyk.cmyk");
  const auto rgb = Fixture("cmyk.rgb");
  for (bool native : {false, true}) {
    io::TImageIO io;
    io.SetNativePixelFormat(native);
    LoadBytes(io, Fixture("cmyk.psd"));
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    TIEBitmap& b = *io.Buffer();
    // With native format the four inks are kept as ieCMYK; without it they are converted to
    // ie24RGB. In both cases the merged image has no alpha.
    ASSERT_EQ(b.PixelFormat(), native ? image::ieCMYK : image::ie24RGB);
    EXPECT_FALSE(b.HasAlphaPlane());
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) {
        const std::size_t i = std::size_t(y) * 7 + x;
        if (native) {
          // The buffer holds ink inverted (255 is no ink), as the file does.
          for (int c = 0; c < 4; ++c) ASSERT_EQ(b.Scanline(y)[4 * x + c], 255 - ink[4 * i + c]) << x << "," << y;
        } else {
          const Rgb got = RgbAt(b, x, y);
          ASSERT_NEAR(got.R, rgb[3 * i], 1) << x << "," << y;
          ASSERT_NEAR(got.G, rgb[3 * i + 1], 1) << x << "," << y;
          ASSERT_NEAR(got.B, rgb[3 * i + 2], 1) << x << "," << y;
        }
      }
  }
}

// Width 13 is not a multiple of 8, so each row of the 1-bit buffer ends in a partly used byte. The
// loop only reads the 13 valid bits.
TEST(PsdFixtures, BitmapModeOfOddWidthKeepsBlackAndWhite) {
  const auto gray = Fixture("bitmap13.gray");
  ASSERT_EQ(gray.size(), 13u * 5);
  io::TImageIO io;
  LoadBytes(io, Fixture("bitmap13.psd"));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  TIEBitmap& b = *io.Buffer();
  ASSERT_EQ(b.PixelFormat(), image::ie1g);
  ASSERT_EQ(b.Width(), 13);
  int black = 0;
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 13; ++x) {
      // Bit 7 − x % 8 of byte x / 8 holds pixel x; a set bit is white (255 in the decode) and a
      // clear bit is black.
      const bool white = (b.Scanline(y)[x / 8] >> (7 - x % 8)) & 1;
      ASSERT_EQ(white ? 255 : 0, gray[std::size_t(y) * 13 + x]) << x << "," << y;
      black += white ? 0 : 1;
    }
  // Between 1 and 64 black pixels out of 65 means both colours occur, so a picture that came out
  // all black or all white fails.
  EXPECT_GT(black, 0);
  EXPECT_LT(black, 65);
}

// The single layer is 12 × 8 at (10, 10) on a 40 × 30 canvas. The canvas alpha equals the layer's
// transparency inside that rectangle and is 0 everywhere else.
TEST(PsdFixtures, SingleLayerAtAnOffsetGivesTheAlphaPlane) {
  const auto layerAlpha = Fixture("layer10_layer_alpha.gray");
  const auto merged = Fixture("layer10.rgb");
  ASSERT_EQ(layerAlpha.size(), 12u * 8);
  io::TImageIO io;
  LoadBytes(io, Fixture("layer10.psd"));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  TIEBitmap& b = *io.Buffer();
  ASSERT_EQ(b.Width(), 40);
  ASSERT_EQ(b.Height(), 30);
  ASSERT_TRUE(b.HasAlphaPlane());
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      // Example: pixel (15, 12) is inside, so its alpha is layerAlpha[(12 − 10) × 12 + (15 − 10)]
      // = layerAlpha[29].
      const bool inside = x >= 10 && x < 22 && y >= 10 && y < 18;
      const int want = inside ? layerAlpha[std::size_t(y - 10) * 12 + (x - 10)] : 0;
      ASSERT_EQ(b.AlphaPlane()->Scanline(y)[x], want) << x << "," << y;
      const Rgb got = RgbAt(b, x, y);
      ASSERT_EQ(got.R, merged[(std::size_t(y) * 40 + x) * 3]) << x << "," << y;
    }
}

// A version 2 document is refused as Unsupported at load time, and content detection also rejects
// it, so it is never taken for an ordinary PSD.
TEST(PsdFixtures, LargeDocumentIsRefused) {
  io::TImageIO io;
  LoadBytes(io, Fixture("large_v2.psd"));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Failure().Kind, TIEFailureKind::Unsupported);
  io::TIEMemoryStream stream(Fixture("large_v2.psd"));
  EXPECT_FALSE(IsPSDStream(stream));
}

TEST(PsdFixtures, ContentDetectionFindsAPsd) {
  const auto bytes = Fixture("rgb3_rle.psd");
  io::TIEMemoryStream stream(bytes);
  // Detection has to leave the stream at position 0. LoadStream then detects again from the start
  // without a type hint, and a file named .psd is loaded too.
  EXPECT_TRUE(IsPSDStream(stream));
  EXPECT_EQ(stream.Position(), 0);
  io::TImageIO io;
  io.LoadStream(stream);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, io::ftPSD);
  test::TempDir dir;
  io::TImageIO byName;
  byName.LoadFile(dir.Write("picture.psd", bytes));
  EXPECT_FALSE(byName.Aborting());
  EXPECT_EQ(byName.Buffer()->Width(), 7);
}

// ---- documents written in code ----

// An RGB document of w × h whose samples are given by f(channel, x, y).
template <class F>
PsdDoc RgbDoc(int w, int h, int channels, F f) {
  // MakePlane calls the lambda right away, so capturing the loop's c by reference sees each
  // channel's own value.
  PsdDoc doc;
  doc.Width = w, doc.Height = h, doc.Channels = channels;
  for (int c = 0; c < channels; ++c) doc.Planes.push_back(test::MakePlane(w, h, [&](int x, int y) { return f(c, x, y); }));
  return doc;
}

// Neighbouring pixels differ by 13, so no row has a run of three equal bytes. Example: Sample(2,
// 4, 2) = (140 + 52 + 58) & 0xFF = 250.
int Sample(int c, int x, int y) { return (c * 70 + x * 13 + y * 29) & 0xFF; }

TEST(PsdHeader, ValuesOutsideTheAcceptedOnesAreRefused) {
  // probe is what IsPSDStream should answer, and kind and reason are what the load should give.
  // Depths 7 and 17 pass the probe but fail to load, while depths 0 and 33 fail both.
  struct Case {
    const char* name;
    void (*change)(PsdDoc&);
    bool probe;            // content detection takes it for a PSD
    TIEFailureKind kind;   // None: it loads
    const char* reason;    // the failure's text, when it says something fixed
  };
  const Case cases[] = {
      {"valid", [](PsdDoc&) {}, true, TIEFailureKind::None, ""},
      {"version 3", [](PsdDoc& d) { d.Version = 3; }, false, TIEFailureKind::InvalidData, "not a PSD header"},
      {"no channels", [](PsdDoc& d) { d.Channels = 0; }, false, TIEFailureKind::InvalidData, "not a PSD header"},
      {"25 channels", [](PsdDoc& d) { d.Channels = 25; }, false, TIEFailureKind::InvalidData, "not a PSD header"},
      {"mode 10", [](PsdDoc& d) { d.Mode = 10; }, false, TIEFailureKind::InvalidData, "not a PSD header"},
      // A depth without a decoding path is named, not taken for a bad header.
      {"depth 0", [](PsdDoc& d) { d.Depth = 0; }, false, TIEFailureKind::Unsupported, "depth 0 is not decoded"},
      {"depth 7", [](PsdDoc& d) { d.Depth = 7; }, true, TIEFailureKind::Unsupported, "depth 7 is not decoded"},
      {"depth 17", [](PsdDoc& d) { d.Depth = 17; }, true, TIEFailureKind::Unsupported, "depth 17 is not decoded"},
      {"depth 33", [](PsdDoc& d) { d.Depth = 33; }, false, TIEFailureKind::Unsupported, "depth 33 is not decoded"},
      {"depth 32 in CMYK",
       [](PsdDoc& d) {
         // Three channels are not enough for mode 4, so the case sets four planes of 12 bytes × 2
         // rows, which is 3 pixels at 4 bytes each.
         d.Mode = 4, d.Depth = 32, d.Channels = 4;
         d.Planes.assign(4, test::MakePlane(12, 2, [](int, int) { return 0; }));
       },
       true, TIEFailureKind::Unsupported, "depth 32 in colour mode 4 is not decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same valid 3 × 2 RGB document and changes one header field, so the
    // failure comes from that field alone.
    PsdDoc doc = RgbDoc(3, 2, 3, Sample);
    c.change(doc);
    auto bytes = doc.Bytes();
    io::TIEMemoryStream stream(bytes);
    EXPECT_EQ(IsPSDStream(stream), c.probe);
    io::TImageIO io;
    LoadBytes(io, bytes);
    EXPECT_EQ(io.Aborting(), c.kind != TIEFailureKind::None);
    EXPECT_EQ(io.Failure().Kind, c.kind);
    EXPECT_EQ(io.Failure().Text, c.reason);
  }
  std::vector<std::uint8_t> bad = RgbDoc(3, 2, 3, Sample).Bytes();
  // With the first signature byte changed, the probe refuses the file.
  bad[0] = '9';
  io::TIEMemoryStream stream(bad);
  EXPECT_FALSE(IsPSDStream(stream));
  // Restoring the signature keeps it valid, but 20 bytes is shorter than the 26-byte header, so
  // the probe must still refuse.
  std::vector<std::uint8_t> shortHeader(bad.begin(), bad.begin() + 20);
  shortHeader[0] = '8';
  io::TIEMemoryStream shortStream(shortHeader);
  EXPECT_FALSE(IsPSDStream(shortStream));
}

// Marks the merged image's first extra channel as its transparency.
void MarkTransparency(PsdDoc& doc) { doc.DocumentBlocks.push_back({"Mtrn", {}}); }

TEST(PsdMerged, RawAndPackBitsGiveTheWrittenSamples) {
  // Code 0 stores the rows raw and code 1 packs each row with PackBits after a table of row
  // lengths. Both must give the same samples.
  for (int compression : {0, 1}) {
    // Four channels plus the marker make channel 3 the alpha plane.
    PsdDoc doc = RgbDoc(11, 6, 4, Sample);
    MarkTransparency(doc);
    doc.Compression = compression;
    io::TImageIO io;
    LoadBytes(io, doc.Bytes());
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    TIEBitmap& b = *io.Buffer();
    ASSERT_TRUE(b.HasAlphaPlane());
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 11; ++x) {
        const Rgb got = RgbAt(b, x, y);
        ASSERT_EQ(got.R, Sample(0, x, y));
        ASSERT_EQ(got.G, Sample(1, x, y));
        ASSERT_EQ(got.B, Sample(2, x, y));
        ASSERT_EQ(b.AlphaPlane()->Scanline(y)[x], Sample(3, x, y));
      }
  }
}

// Six channels and a marker: only channel 3 becomes alpha and channels 4 and 5 are dropped.
// Example: alpha at (4, 2) is Sample(3, 4, 2) = 320 & 0xFF = 64.
TEST(PsdMerged, ExtraChannelsBeyondAlphaAreIgnored) {
  PsdDoc doc = RgbDoc(5, 3, 6, Sample);
  MarkTransparency(doc);
  doc.Compression = 1;
  io::TImageIO io;
  LoadBytes(io, doc.Bytes());
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Buffer()->AlphaPlane()->Scanline(2)[4], Sample(3, 4, 2));
  EXPECT_EQ(RgbAt(*io.Buffer(), 4, 2).B, Sample(2, 4, 2));
}

TEST(PsdMerged, GrayAndLabOfBothDepths) {
  struct Case {
    const char* name;
    int mode, depth, channels;
    image::TIEPixelKind native;
  };
  // Each case gives a mode, depth, channel count and the native format expected. Channels beyond
  // the colour count of that format must come out as alpha because the marker is set.
  const Case cases[] = {
      {"gray 8", 1, 8, 2, image::ie8g},          {"duotone 8", 8, 8, 1, image::ie8g},
      {"multichannel 8", 7, 8, 1, image::ie8g},  {"gray 16", 1, 16, 2, image::ie16gray},
      {"lab 8", 9, 8, 4, image::ieCIELab},       {"lab 16", 9, 16, 3, image::ieCIELab},
      {"cmyk 16", 4, 16, 5, image::ieCMYK},      {"multichannel 16", 7, 16, 2, image::ie16gray},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = 4, h = 3, bytesPerSample = c.depth / 8;
    PsdDoc doc;
    doc.Width = w, doc.Height = h, doc.Mode = c.mode, doc.Depth = c.depth, doc.Channels = c.channels;
    MarkTransparency(doc);
    doc.Compression = 1;
    for (int ch = 0; ch < c.channels; ++ch)
      doc.Planes.push_back(test::MakePlane(w * bytesPerSample, h, [&](int i, int y) { return Sample(ch, i, y); }));
    io::TImageIO io;
    io.SetNativePixelFormat(true);
    LoadBytes(io, doc.Bytes());
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    TIEBitmap& b = *io.Buffer();
    ASSERT_EQ(b.PixelFormat(), c.native);
    // Lab has 3 colour channels, CMYK 4, and the gray formats 1. Example: "cmyk 16" has 5
    // channels, so channel 4 is alpha; "lab 16" has 3, so there is none.
    const int colour = c.native == image::ieCIELab ? 3 : c.native == image::ieCMYK ? 4 : 1;
    EXPECT_EQ(b.HasAlphaPlane(), c.channels > colour);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Sample of channel ch at pixel x: its high byte for 16-bit data.
        auto high = [&](int ch) { return Sample(ch, x * bytesPerSample, y); };
        const std::uint8_t* p = b.Scanline(y);
        switch (c.native) {
          case image::ie8g:
            ASSERT_EQ(p[x], high(0));
            break;
          case image::ie16gray:
            // ie16gray keeps the full 16-bit value as a little-endian word; the other formats keep
            // only the high byte.
            ASSERT_EQ(p[2 * x] | (p[2 * x + 1] << 8), (high(0) << 8) | Sample(0, 2 * x + 1, y));
            break;
          case image::ieCIELab:
            ASSERT_EQ(p[3 * x], high(0));
            // The buffer stores a and b as signed bytes, so a file value of 128 becomes 0.
            // Example: 200 becomes 72.
            ASSERT_EQ(static_cast<std::int8_t>(p[3 * x + 1]), high(1) - 128);
            ASSERT_EQ(static_cast<std::int8_t>(p[3 * x + 2]), high(2) - 128);
            break;
          case image::ieCMYK:
            for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(p[4 * x + ch], high(ch));
            break;
          default:
            FAIL();
        }
        if (b.HasAlphaPlane()) {
          ASSERT_EQ(b.AlphaPlane()->Scanline(y)[x], high(colour));
        }
      }
  }
}

// L of 255 and 0 with a and b at the neutral 128 must convert to white and black within one step.
// No native format is set, so the output is RGB.
TEST(PsdMerged, LabNeutralsBecomeWhiteAndBlack) {
  PsdDoc doc;
  doc.Width = 2, doc.Height = 1, doc.Mode = 9, doc.Channels = 3;
  doc.Planes = {test::PsdPlane{{255, 0}}, test::PsdPlane{{128, 128}}, test::PsdPlane{{128, 128}}};
  io::TImageIO io;
  LoadBytes(io, doc.Bytes());
  ASSERT_FALSE(io.Aborting());
  const Rgb white = RgbAt(*io.Buffer(), 0, 0), black = RgbAt(*io.Buffer(), 1, 0);
  EXPECT_GE(std::min({white.R, white.G, white.B}), 254);
  EXPECT_LE(std::max({black.R, black.G, black.B}), 1);
}

// A layer of h × w at (left, top) in one colour, its transparency channel
// 0 in the first column and `alpha` elsewhere (none when alpha < 0).
PsdLayerSpec ColourLayer(int top, int left, int h, int w, int red, int alpha, bool packBits = true) {
  PsdLayerSpec l;
  l.Top = top, l.Left = left, l.Bottom = top + h, l.Right = left + w;
  const int values[3] = {red, 20, 30};
  for (int c = 0; c < 3; ++c)
    l.Channels.push_back({c, test::ChannelData(test::MakePlane(w, h, [&](int, int) { return values[c]; }), packBits), {}});
  if (alpha >= 0)
    l.Channels.push_back(
        {-1, test::ChannelData(test::MakePlane(w, h, [&](int x, int) { return x == 0 ? 0 : alpha; }), packBits), {}});
  return l;
}

// Whatever extra channels a document has, only the one it marks as its
// transparency becomes the alpha plane; saved selections, spot channels and
// a second channel of an indexed document are not shown.
TEST(PsdMerged, ExtraChannelIsAlphaOnlyWhereTheDocumentSaysSo) {
  // Each marker is a different way a document can claim that its first extra channel is
  // transparency. The cases check that only some of them do so.
  enum Marker { kNothing, kNegativeCount, kTwoLayers, kBlock, kLayers16Negative, kLayers16Positive, kAlphaIds };
  struct Case {
    const char* name;
    int mode, depth, channels;
    Marker marker;
    const char* block;  // the tagged block's key for kBlock
    bool alpha;
  };
  const Case cases[] = {
      {"rgb, nothing says transparency", 3, 8, 4, kNothing, "", false},
      {"rgb, negative layer count", 3, 8, 4, kNegativeCount, "", true},
      {"rgb, two layers", 3, 8, 4, kTwoLayers, "", false},
      {"rgb, merged-transparency block", 3, 8, 4, kBlock, "Mtrn", true},
      {"rgb, only an alpha identifier", 3, 8, 4, kAlphaIds, "", false},
      {"rgb, an unrelated block", 3, 8, 4, kBlock, "lnk2", false},
      {"gray 16, 16-bit marker", 1, 16, 2, kBlock, "Mt16", true},
      {"gray 16, 16-bit layers with a negative count", 1, 16, 2, kLayers16Negative, "", true},
      {"gray 16, 16-bit layers with a positive count", 1, 16, 2, kLayers16Positive, "", false},
      {"rgb 32, 32-bit marker", 3, 32, 4, kBlock, "Mt32", true},
      {"rgb 32, nothing", 3, 32, 4, kNothing, "", false},
      {"indexed, second channel", 2, 8, 2, kNothing, "", false},
      {"cmyk, fifth channel", 4, 8, 5, kNothing, "", false},
      {"cmyk, merged-transparency block", 4, 8, 5, kBlock, "Mtrn", true},
      {"lab, fourth channel", 9, 8, 4, kNothing, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = 5, h = 3, bytes = c.depth / 8;
    PsdDoc doc;
    doc.Width = w, doc.Height = h, doc.Mode = c.mode, doc.Depth = c.depth, doc.Channels = c.channels;
    doc.Compression = 1;
    // The extra channel's samples are 40 × x in the high byte (an 8-bit
    // multiple of 1/255 for floats).
    for (int ch = 0; ch < c.channels; ++ch)
      doc.Planes.push_back(test::MakePlane(w * bytes, h, [&](int i, int) {
        // i is a byte offset within the row. With 2 or 4 bytes per sample, x = i / bytes and part
        // picks which byte of that sample this is.
        const int x = i / bytes, part = i % bytes;
        if (c.depth == 32) {
          // 40x / 255 read back and rounded gives 40x, so floats expect the same alpha as 8-bit
          // and 16-bit data.
          const float v = static_cast<float>(40 * x) / 255.0f;
          std::uint32_t bits;
          std::memcpy(&bits, &v, 4);
          // part 0 takes the top byte of the float's bits, so the bytes are written big-endian, as
          // the integer depths are.
          return static_cast<int>((bits >> (24 - 8 * part)) & 0xFF);
        }
        return part == 0 ? 40 * x : 0;
      }));
    switch (c.marker) {
      case kNothing:
        break;
      case kNegativeCount:
      case kTwoLayers:
        // Two 1 × 1 layers without transparency channels. Only the sign of the layer count differs
        // between the two cases that share this branch.
        doc.Layers = {ColourLayer(0, 0, 1, 1, 9, -1), ColourLayer(1, 1, 1, 1, 9, -1)};
        doc.NegativeLayerCount = c.marker == kNegativeCount;
        break;
      case kBlock:
        doc.DocumentBlocks.push_back({c.block, {0, 0, 0, 0}});
        break;
      case kLayers16Negative:
        // The two Lr16 cases differ only in their first two bytes. Alpha is expected only for the
        // one whose name says the count is negative.
        doc.DocumentBlocks.push_back({"Lr16", {0xFF, 0xFF, 0, 0}});
        break;
      case kLayers16Positive:
        doc.DocumentBlocks.push_back({"Lr16", {0x00, 0x01, 0, 0}});
        break;
      case kAlphaIds:
        // The case name calls this resource an alpha identifier. On its own it must not turn the
        // extra channel into alpha.
        doc.Resources.push_back({1053, {0, 0, 0, 0}});
        break;
    }
    io::TImageIO io;
    LoadBytes(io, doc.Bytes());
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    TIEBitmap& b = *io.Buffer();
    ASSERT_EQ(b.HasAlphaPlane(), c.alpha);
    if (c.alpha) {
      // Row 2 is checked. Example: pixel 4 has alpha 40 × 4 = 160.
      for (int x = 0; x < w; ++x) ASSERT_EQ(b.AlphaPlane()->Scanline(2)[x], 40 * x) << x;
    }
  }
}

// Floats are clamped to 0.0–1.0 and rounded to the nearest of 255 steps,
// whether stored raw or with PackBits.
TEST(PsdMerged, FloatSamplesAreClampedAndRounded) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float values[] = {-1.0f, 0.0f, 0.5f, 100.0f / 255.0f, 0.2f, 1.0f, 2.0f, nan, inf, -inf};
  // Worked values: 100/255 × 255 = 100, 0.2 × 255 = 51, NaN gives 0, +inf is clamped to 255 and
  // −inf to 0.
  const int expected[] = {0, 0, 128, 100, 51, 255, 255, 0, 255, 0};  // 0.5 × 255 = 127.5 rounds up
  const int w = static_cast<int>(std::size(values));
  auto floatPlane = [&](float scale) {
    // Each float takes 4 bytes, so the row has 4 × w bytes. Byte i is byte i % 4, counted from the
    // top, of value i / 4.
    return test::MakePlane(4 * w, 1, [&](int i, int) {
      const float v = values[i / 4] * scale;
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      return static_cast<int>((bits >> (24 - 8 * (i % 4))) & 0xFF);
    });
  };
  for (int compression : {0, 1}) {
    SCOPED_TRACE(compression);
    PsdDoc gray;
    // Height keeps its default of 1, so each plane is a single row of the ten test values.
    gray.Width = static_cast<std::uint32_t>(w), gray.Mode = 1, gray.Depth = 32, gray.Channels = 1;
    gray.Compression = compression;
    gray.Planes = {floatPlane(1.0f)};
    io::TImageIO io;
    io.SetNativePixelFormat(true);
    LoadBytes(io, gray.Bytes());
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    ASSERT_EQ(io.Buffer()->PixelFormat(), image::ie8g);
    EXPECT_EQ(io.Params().BitsPerSample, 32);
    for (int x = 0; x < w; ++x) EXPECT_EQ(io.Buffer()->Scanline(0)[x], expected[x]) << x;

    // The copy keeps the compression of the current pass. Four equal planes and the marker mean
    // red, green, blue and alpha must all give the same expected value.
    PsdDoc rgb = gray;
    rgb.Mode = 3, rgb.Channels = 4;
    rgb.Planes = {floatPlane(1.0f), floatPlane(1.0f), floatPlane(1.0f), floatPlane(1.0f)};
    MarkTransparency(rgb);
    io::TImageIO rgbIo;
    LoadBytes(rgbIo, rgb.Bytes());
    ASSERT_FALSE(rgbIo.Aborting()) << rgbIo.Failure().Text;
    TIEBitmap& b = *rgbIo.Buffer();
    ASSERT_EQ(b.PixelFormat(), image::ie24RGB);
    ASSERT_TRUE(b.HasAlphaPlane());
    for (int x = 0; x < w; ++x) {
      const Rgb got = RgbAt(b, x, 0);
      EXPECT_EQ(got.R, expected[x]) << x;
      EXPECT_EQ(got.G, expected[x]) << x;
      EXPECT_EQ(got.B, expected[x]) << x;
      EXPECT_EQ(b.AlphaPlane()->Scanline(0)[x], expected[x]) << x;
    }
  }
}

PsdDoc IndexedDoc(bool palette) {
  PsdDoc doc;
  doc.Width = 6, doc.Height = 2, doc.Mode = 2, doc.Channels = 1;
  // The index of pixel (x, y) is x + 6y, so the 6 × 2 plane holds indices 0 to 11, one per pixel.
  doc.Planes = {test::MakePlane(6, 2, [](int x, int y) { return x + 6 * y; })};
  if (palette) {
    // The palette is 768 bytes: 256 reds, then 256 greens, then 256 blues. Entry i is (10i, 200 −
    // i, 3i).
    doc.ColorModeData.resize(768);
    for (int i = 0; i < 256; ++i) {
      doc.ColorModeData[std::size_t(i)] = static_cast<std::uint8_t>(i * 10);
      doc.ColorModeData[std::size_t(256 + i)] = static_cast<std::uint8_t>(200 - i);
      doc.ColorModeData[std::size_t(512 + i)] = static_cast<std::uint8_t>(i * 3);
    }
  }
  return doc;
}

TEST(PsdIndexed, TransparentIndexGivesAlphaZeroExactlyThere) {
  PsdDoc doc = IndexedDoc(true);
  // The resource data is the 16-bit big-endian value 7, and the test expects index 7, pixel (1,
  // 1), to have alpha 0.
  doc.Resources.push_back({1047, {0, 7}});
  for (bool native : {false, true}) {
    io::TImageIO io;
    io.SetNativePixelFormat(native);
    LoadBytes(io, doc.Bytes());
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    TIEBitmap& b = *io.Buffer();
    // The transparent index gives an alpha plane both when the indices stay as ie8p and when they
    // are converted to RGB.
    ASSERT_EQ(b.PixelFormat(), native ? image::ie8p : image::ie24RGB);
    ASSERT_TRUE(b.HasAlphaPlane());
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 6; ++x) {
        const int index = x + 6 * y;
        ASSERT_EQ(b.AlphaPlane()->Scanline(y)[x], index == 7 ? 0 : 255) << index;
        EXPECT_EQ(b.GetPixelColor(x, y), image::MakeColor(static_cast<std::uint8_t>(index * 10),
                                                          static_cast<std::uint8_t>(200 - index),
                                                          static_cast<std::uint8_t>(index * 3)));
      }
  }
  // Without the resource nothing is transparent.
  io::TImageIO io;
  // The same document without the resource loads with no alpha plane.
  LoadBytes(io, IndexedDoc(true).Bytes());
  EXPECT_FALSE(io.Buffer()->HasAlphaPlane());
}

TEST(PsdIndexed, MissingPaletteGivesAGrayRamp) {
  io::TImageIO io;
  LoadBytes(io, IndexedDoc(false).Bytes());
  ASSERT_FALSE(io.Aborting());
  // Without colour mode data, index i shows as gray i. Pixel (5, 1) is index 11, so it shows as
  // (11, 11, 11).
  EXPECT_EQ(io.Buffer()->GetPixelColor(5, 1), image::MakeColor(11, 11, 11));
}

TEST(PsdResources, MetadataProfileAndXmpAreKept) {
  PsdDoc doc = RgbDoc(2, 2, 3, Sample);
  // IPTC: one dataset 2:120 "caption".
  std::vector<std::uint8_t> iptc = {0x1C, 2, 120, 0, 7, 'c', 'a', 'p', 't', 'i', 'o', 'n'};
  std::vector<std::uint8_t> icc(200, 0x5A);
  std::string xmp = "<x:xmpmeta>odd</x:xmpmeta>";
  // The test reads the IPTC dataset back from the first resource, the profile bytes from the
  // second and the XMP text from the third. The last gives DpiX from bytes 0–1 (72) and DpiY from
  // bytes 8–9 (0x0096 = 150).
  doc.Resources = {{1028, iptc}, {1039, icc}, {1060, std::vector<std::uint8_t>(xmp.begin(), xmp.end())},
                   {1005, {0, 72, 0, 0, 0, 1, 0, 1, 0, 150, 0, 0, 0, 1, 0, 1}}};
  io::TImageIO io;
  LoadBytes(io, doc.Bytes());
  ASSERT_FALSE(io.Aborting());
  ASSERT_EQ(io.Params().IptcInfo.size(), 1u);
  EXPECT_EQ(io.Params().IptcInfo[0].Record, 2);
  EXPECT_EQ(io.Params().IptcInfo[0].DataSet, 120);
  EXPECT_EQ(std::string(io.Params().IptcInfo[0].Data.begin(), io.Params().IptcInfo[0].Data.end()), "caption");
  EXPECT_TRUE(io.Params().HasInputProfile());
  EXPECT_EQ(io.Params().InputProfile().Raw(), icc);
  EXPECT_EQ(io.Params().XmpText, xmp);
  EXPECT_EQ(io.Params().DpiX, 72);
  EXPECT_EQ(io.Params().DpiY, 150);
}

TEST(PsdResources, NamedBlocksAreWalked) {
  // Name lengths 0, 1, 2 and 5 cover both paddings. A length byte plus an even-length name is odd
  // and needs a pad byte; with an odd-length name it does not.
  for (const char* name : {"", "a", "ab", "print"}) {
    SCOPED_TRACE(name);
    PsdDoc doc = RgbDoc(2, 2, 3, Sample);
    doc.ResourceName = name;
    // A 129-byte profile has odd size and is followed by a pad byte, so the resolution block after
    // it is found only if that pad is skipped.
    doc.Resources = {{1039, std::vector<std::uint8_t>(129, 1)},
                     {1005, {0, 200, 0, 0, 0, 1, 0, 1, 0, 100, 0, 0, 0, 1, 0, 1}}};
    io::TImageIO io;
    LoadBytes(io, doc.Bytes());
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().DpiX, 200);
    EXPECT_EQ(io.Params().DpiY, 100);
    EXPECT_EQ(io.Params().InputProfile().Raw().size(), 129u);
  }
}

TEST(PsdResources, ABrokenBlockEndsTheWalkButNotTheLoad) {
  PsdDoc doc = RgbDoc(3, 3, 3, Sample);
  doc.Resources = {{1005, {0, 72, 0, 0, 0, 1, 0, 1, 0, 72, 0, 0, 0, 1, 0, 1}}};
  auto bytes = doc.Bytes();
  // The block's size (offset 26 + 4 + 4 + 8) claims far more than the section holds.
  const std::size_t sizeAt = 26 + 4 + 4 + 8;
  // A high byte of 0x7F makes the size at least 0x7F000000. The walk stops, DpiX stays at its
  // default of 96, and the merged image still loads.
  bytes[sizeAt] = 0x7F;
  io::TImageIO io;
  LoadBytes(io, bytes);
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  EXPECT_EQ(io.Params().DpiX, 96);
  EXPECT_EQ(RgbAt(*io.Buffer(), 2, 2).G, Sample(1, 2, 2));
}

TEST(PsdResources, ThumbnailIsDecodedAndStandsForTheImageWhenWanted) {
  const auto jpeg = Fixture("thumb.jpg");
  // Bytes 0–27 are the thumbnail header with the format word set to 1, followed by the JPEG data.
  std::vector<std::uint8_t> resource(28, 0);
  resource[3] = 1;  // format: JPEG
  resource.insert(resource.end(), jpeg.begin(), jpeg.end());
  PsdDoc doc = RgbDoc(30, 20, 3, Sample);
  doc.Resources = {{1036, resource}};
  for (bool want : {false, true}) {
    SCOPED_TRACE(want);
    io::TImageIO io;
    io.Params().SetWantExifThumbnail(want);
    LoadBytes(io, doc.Bytes());
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    // The thumbnail is decoded in both passes. Only when it is wanted does it replace the buffer,
    // and then Params().Width follows the buffer while SourceWidth keeps the document's 30.
    ASSERT_NE(io.Params().ExifThumbnail, nullptr);
    EXPECT_EQ(io.Params().ExifThumbnail->Width(), 16);
    TIEBitmap& b = *io.Buffer();
    EXPECT_EQ(b.Width(), want ? 16 : 30);
    EXPECT_EQ(io.Params().Width, b.Width());
    EXPECT_EQ(io.Params().SourceWidth, 30);
    if (want) {
      const Rgb got = RgbAt(b, 3, 3);
      EXPECT_NEAR(got.R, 50, 2);
      EXPECT_NEAR(got.G, 102, 2);
      EXPECT_NEAR(got.B, 204, 2);
    } else {
      EXPECT_EQ(RgbAt(b, 29, 19).R, Sample(0, 29, 19));
    }
  }
}

// ---- layers ----

// A view that keeps layers, as the window's view would.
class LayerView final : public io::TIEViewLink {
 public:
  // Loading writes the merged image here, and the test reads it through buffer.
  image::TIEBitmap& ViewBuffer() override { return buffer; }
  void ViewImageChanged() override {}
  void ViewSetDpi(int, int) override {}
  void ViewSetBackground(image::TColor) override {}
  // Records each percent reported, so tests can check that a given value appeared.
  void ViewProgress(int percent) override { progress.push_back(percent); }
  void ViewFinishWork() override {}
  bool IsViewThread() const override { return true; }
  // Runs the task at once on the caller's thread; with IsViewThread true, work meant for the view
  // runs during the load.
  void PostToViewThread(std::function<void()> task) override { task(); }
  // A non-null layer list lets the reader add layers when PsdLoadLayers asks for it.
  image::TIELayerList* ViewLayers() override { return &layers; }

  image::TIEBitmap buffer;
  image::TIELayerList layers;
  std::vector<int> progress;
};

TEST(PsdLayers, AskedForLayersFillTheView) {
  PsdDoc doc = RgbDoc(20, 16, 3, Sample);
  // Layer "first" is 5 × 4 at (3, 2), packed with PackBits, with alpha 0 in column 0 and 128
  // elsewhere. Layer "second" is 2 × 6 at the corner, stored raw, with no transparency channel.
  doc.Layers.push_back(ColourLayer(2, 3, 4, 5, 200, 128));
  doc.Layers.back().Name = "first";
  doc.Layers.back().Opacity = 77;
  doc.Layers.push_back(ColourLayer(0, 0, 6, 2, 100, -1, false));
  doc.Layers.back().Flags = 2;  // hidden
  // Clipping on the second layer shows up as ClippingBase on the first layer, the one it clips to,
  // while the second's own flag stays false.
  doc.Layers.back().Clipping = 1;
  doc.Layers.back().Name = "second";

  for (bool replace : {true, false}) {
    SCOPED_TRACE(replace);
    LayerView view;
    // The layer the view already has is removed when PsdReplaceLayers is set; otherwise the new
    // layers come after it.
    view.layers.emplace_back();  // a layer the view had before
    io::TImageIO io;
    io.AttachView(&view);
    io.Params().PsdLoadLayers = true;
    io.Params().PsdReplaceLayers = replace;
    LoadBytes(io, doc.Bytes());
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    // The first layer is not at the corner: a clear background of the canvas goes first.
    const std::size_t base = replace ? 0 : 1;
    ASSERT_EQ(view.layers.size(), base + 3);
    const image::TIELayer& background = view.layers[base];
    EXPECT_EQ(background.Bitmap->Width(), 20);
    EXPECT_EQ(background.Bitmap->Height(), 16);
    // The added background layer covers the whole 20 × 16 canvas and is fully transparent. (5, 5)
    // is one sample point.
    EXPECT_EQ(background.Bitmap->AlphaPlane()->Scanline(5)[5], 0);
    const image::TIELayer& first = view.layers[base + 1];
    EXPECT_EQ(first.PosX, 3);
    EXPECT_EQ(first.PosY, 2);
    EXPECT_EQ(first.Opacity, 77);
    EXPECT_TRUE(first.Visible);
    EXPECT_TRUE(first.ClippingBase);
    EXPECT_EQ(first.Name, "first");
    ASSERT_EQ(first.Bitmap->Width(), 5);
    ASSERT_EQ(first.Bitmap->Height(), 4);
    EXPECT_EQ(first.Bitmap->GetPixelColor(4, 3), image::MakeColor(200, 20, 30));
    ASSERT_TRUE(first.Bitmap->HasAlphaPlane());
    EXPECT_EQ(first.Bitmap->AlphaPlane()->Scanline(1)[0], 0);
    EXPECT_EQ(first.Bitmap->AlphaPlane()->Scanline(1)[1], 128);
    const image::TIELayer& second = view.layers[base + 2];
    EXPECT_FALSE(second.Visible);
    EXPECT_FALSE(second.ClippingBase);
    EXPECT_EQ(second.Name, "second");
    EXPECT_EQ(second.Bitmap->GetPixelColor(1, 5), image::MakeColor(100, 20, 30));
    EXPECT_FALSE(second.Bitmap->HasAlphaPlane());
    if (replace) {
      EXPECT_EQ(view.buffer.Width(), 20);  // the view's first layer is its buffer
    }
    // Progress after each of the two layers.
    EXPECT_NE(std::find(view.progress.begin(), view.progress.end(), 50), view.progress.end());
    EXPECT_NE(std::find(view.progress.begin(), view.progress.end(), 100), view.progress.end());
  }
}

TEST(PsdLayers, UserMaskAddsAHiddenMaskLayer) {
  PsdDoc doc = RgbDoc(10, 10, 3, Sample);
  PsdLayerSpec l = ColourLayer(0, 0, 4, 4, 10, 255);
  // Top 1, left 2, bottom 4, right 7 give a 5 × 3 mask at (2, 1).
  l.MaskRect = std::array<std::int32_t, 4>{1, 2, 4, 7};  // 5 × 3 at (2, 1)
  // Id −2 is the user mask channel. Its sample at (4, 2) is 4 × 10 + 2 = 42.
  l.Channels.push_back({-2, test::ChannelData(test::MakePlane(5, 3, [](int x, int y) { return x * 10 + y; }), true), {}});
  doc.Layers = {l, ColourLayer(5, 5, 2, 2, 60, -1)};
  LayerView view;
  io::TImageIO io;
  io.AttachView(&view);
  io.Params().PsdLoadLayers = true;
  LoadBytes(io, doc.Bytes());
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  ASSERT_EQ(view.layers.size(), 3u);
  // The first layer sits at the corner, so no background comes before it. Its mask follows it at
  // index 1, and the second layer moves to index 2.
  const image::TIELayer& mask = view.layers[1];
  EXPECT_TRUE(mask.IsMask);
  EXPECT_FALSE(mask.Visible);
  EXPECT_EQ(mask.PosX, 2);
  EXPECT_EQ(mask.PosY, 1);
  ASSERT_EQ(mask.Bitmap->PixelFormat(), image::ie8g);
  ASSERT_EQ(mask.Bitmap->Width(), 5);
  EXPECT_EQ(mask.Bitmap->Scanline(2)[4], 42);
  EXPECT_EQ(view.layers[2].Bitmap->GetPixelColor(0, 0), image::MakeColor(60, 20, 30));
}

TEST(PsdLayers, NotAskedForLayersLeaveTheViewAlone) {
  PsdDoc doc = RgbDoc(8, 8, 3, Sample);
  doc.Layers = {ColourLayer(1, 1, 2, 2, 10, 255), ColourLayer(3, 3, 2, 2, 10, 255)};
  LayerView view;
  view.layers.emplace_back();
  io::TImageIO io;
  io.AttachView(&view);
  LoadBytes(io, doc.Bytes());
  ASSERT_FALSE(io.Aborting());
  // PsdLoadLayers is left off, so the view keeps its one layer, and the merged image, with three
  // channels, gets no alpha.
  EXPECT_EQ(view.layers.size(), 1u);
  EXPECT_FALSE(io.Buffer()->HasAlphaPlane());
  EXPECT_EQ(RgbAt(*io.Buffer(), 7, 7).R, Sample(0, 7, 7));
}

TEST(PsdLayers, ParametersOnlyReadAllocatesNothing) {
  PsdDoc doc = RgbDoc(8, 6, 3, Sample);
  doc.Layers = {ColourLayer(1, 1, 2, 2, 10, 255)};
  // Bytes 0–1 are 0x012C = 300, the value DpiX must show.
  doc.Resources = {{1005, {1, 44, 0, 0, 0, 1, 0, 1, 1, 44, 0, 0, 0, 1, 0, 1}}};
  const auto bytes = doc.Bytes();
  io::TIEMemoryStream stream(bytes);
  image::TIOParamsVals params;
  bool aborting = false;
  io::TIEProgressRec progress;
  progress.Aborting = &aborting;
  // A null bitmap means only the parameters are read: the header fields and resources fill params
  // with no pixel buffer. The progress record needs a valid aborting flag.
  PSDReadStream(stream, nullptr, params, nullptr, false, progress);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(params.Width, 8);
  EXPECT_EQ(params.Height, 6);
  EXPECT_EQ(params.DpiX, 300);
}

// ---- hostile and damaged files ----

TEST(PsdDamaged, PackBitsRowsNeverRunPastTheRow) {
  PsdDoc doc;
  doc.Width = 3, doc.Height = 2, doc.Channels = 1, doc.Mode = 1;
  // No planes are set, so the bytes end with the 2-byte compression code. Dropping it lets the
  // test append its own packed image data.
  auto bytes = doc.Bytes();
  bytes.resize(bytes.size() - 2);  // drop the compression code the builder wrote
  // PackBits: row 0 repeats 7 for 128 bytes, then a literal of 100 bytes;
  // row 1 is a plain literal 1, 2, 3.
  const std::vector<std::uint8_t> row0 = {0x81, 7, 99, 1, 2};
  // 2 starts a literal of 3 bytes: 1, 2, 3.
  const std::vector<std::uint8_t> row1 = {2, 1, 2, 3};
  test::PutU16(bytes, 1);
  test::PutU16(bytes, static_cast<unsigned>(row0.size()));
  test::PutU16(bytes, static_cast<unsigned>(row1.size()));
  test::PutBytes(bytes, row0);
  test::PutBytes(bytes, row1);
  io::TImageIO io;
  io.SetNativePixelFormat(true);
  LoadBytes(io, bytes);
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  const std::uint8_t* r0 = io.Buffer()->Scanline(0);
  const std::uint8_t* r1 = io.Buffer()->Scanline(1);
  EXPECT_EQ((std::vector<int>{r0[0], r0[1], r0[2]}), (std::vector<int>{7, 7, 7}));
  EXPECT_EQ((std::vector<int>{r1[0], r1[1], r1[2]}), (std::vector<int>{1, 2, 3}));
}

// A file cut inside the merged image loads: the rows every shown channel
// reached keep their colours, the rest show the background (white, opaque),
// and the reason says where the file ends.
TEST(PsdDamaged, TruncatedImageKeepsItsFirstRows) {
  struct Case {
    const char* name;
    int channels;
    bool transparency;
    int compression;
    std::size_t keep;  // bytes of the merged image's last channel kept
    int rowsKept;
    const char* reason;
  };
  // Raw rows are 16 bytes; the PackBits rows of Sample take 17 (one literal run).
  const Case cases[] = {
      {"raw, cut in the last colour channel", 3, false, 0, 16 * 10 + 5, 10, "file ends at row 10 of 40 in channel 2"},
      {"PackBits, cut in the last colour channel", 3, false, 1, 17 * 25, 25, "file ends at row 25 of 40 in channel 2"},
      {"raw, cut in the alpha channel", 4, true, 0, 16 * 30, 30, "file ends at row 30 of 40 in channel 3"},
      {"raw, cut in a channel not shown", 4, false, 0, 16 * 3, 40, "the file ends inside the image data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PsdDoc doc = RgbDoc(16, 40, c.channels, Sample);
    if (c.transparency) MarkTransparency(doc);
    doc.Compression = c.compression;
    auto bytes = doc.Bytes();
    // The row table comes before all the packed data, so in both layouts the last channel's 40
    // rows are the tail of the file.
    const std::size_t lastPlane = c.compression == 0 ? 16 * 40 : 17 * 40;
    // Keeps c.keep bytes of the last channel. Example: 16 × 10 + 5 is ten whole raw rows plus 5
    // bytes of row 10.
    bytes.resize(bytes.size() - lastPlane + c.keep);
    io::TImageIO io;
    LoadBytes(io, bytes);
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    // A cut image loads without aborting, but records Truncated and a text that names the row and
    // channel.
    EXPECT_EQ(io.Failure().Kind, TIEFailureKind::Truncated);
    EXPECT_EQ(io.Failure().Text, c.reason);
    TIEBitmap& b = *io.Buffer();
    ASSERT_EQ(b.Height(), 40);
    ASSERT_EQ(b.HasAlphaPlane(), c.transparency);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 16; ++x) {
        const Rgb got = RgbAt(b, x, y);
        const bool kept = y < c.rowsKept;
        // Rows the cut channel reached keep their samples; the rest are the white background, 255,
        // in red and blue alike.
        ASSERT_EQ(got.R, kept ? Sample(0, x, y) : 255) << x << "," << y;
        ASSERT_EQ(got.B, kept ? Sample(2, x, y) : 255) << x << "," << y;
        if (c.transparency) {
          ASSERT_EQ(b.AlphaPlane()->Scanline(y)[x], kept ? Sample(3, x, y) : 255) << x << "," << y;
        }
      }
  }
}

TEST(PsdDamaged, HostileLengthsNeverAllocateOrSeekBeyondTheFile) {
  struct Case {
    const char* name;
    void (*change)(PsdDoc&);
  };
  // Each case gives the layer records a size far beyond the 6 × 5 canvas or the file. The merged
  // image must still load, with and without layers.
  const Case cases[] = {
      {"layer rectangle of 2^31 - 1 rows",
       [](PsdDoc& d) { d.Layers = {ColourLayer(0, 0, 4, 4, 1, 255)}, d.Layers[0].Bottom = 0x7FFFFFFF; }},
      {"layer rectangle of 2^31 - 1 columns, two layers",
       [](PsdDoc& d) {
         d.Layers = {ColourLayer(0, 0, 4, 4, 1, 255), ColourLayer(0, 0, 4, 4, 1, 255)};
         d.Layers[0].Left = -0x7FFFFFFF, d.Layers[0].Right = 1;
       }},
      {"channel length of 4 GB",
       [](PsdDoc& d) { d.Layers = {ColourLayer(0, 0, 4, 4, 1, 255)}, d.Layers[0].Channels[1].Length = 0xFFFFFFF0u; }},
      {"inverted layer rectangle",
       [](PsdDoc& d) { d.Layers = {ColourLayer(0, 0, 4, 4, 1, 255)}, d.Layers[0].Bottom = -5; }},
      {"mask rectangle of 2^31 - 1 rows",
       [](PsdDoc& d) {
         d.Layers = {ColourLayer(0, 0, 4, 4, 1, 255)};
         d.Layers[0].MaskRect = std::array<std::int32_t, 4>{0, 0, 0x7FFFFFFF, 0x7FFFFFFF};
         d.Layers[0].Channels.push_back({-2, {0, 0}, {}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PsdDoc doc = RgbDoc(6, 5, 3, Sample);
    c.change(doc);
    io::TImageIO io;
    // Caps any single buffer at 64 MiB, so a rectangle of 2^31 − 1 rows would go over the limit if
    // the reader ever tried to allocate it.
    io.Params().Limits.MaxBufferBytes = 64 << 20;
    LoadBytes(io, doc.Bytes());
    ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
    EXPECT_EQ(RgbAt(*io.Buffer(), 5, 4).G, Sample(1, 5, 4));
    // Asked for, the layers that can be had reach the view.
    LayerView view;
    io::TImageIO withLayers;
    withLayers.AttachView(&view);
    withLayers.Params().PsdLoadLayers = true;
    withLayers.Params().Limits.MaxBufferBytes = 64 << 20;
    LoadBytes(withLayers, doc.Bytes());
    EXPECT_FALSE(withLayers.Aborting()) << withLayers.Failure().Text;
    // Every layer that does reach the view is no wider than the 6-pixel canvas.
    for (const image::TIELayer& layer : view.layers) EXPECT_LE(layer.Bitmap->Width(), 6);
  }
}

TEST(PsdDamaged, BadFilesFailWithAReason) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    TIEFailureKind kind;
  };
  PsdDoc zip = RgbDoc(4, 4, 3, Sample);
  zip.Compression = 2;
  PsdDoc huge = RgbDoc(1, 1, 3, Sample);
  // Almost no bytes behind a 100000 × 100000 header must give OverLimit, not a huge allocation.
  huge.Width = 100000, huge.Height = 100000;
  PsdDoc tooFewChannels = RgbDoc(4, 4, 1, Sample);
  PsdDoc noPath = RgbDoc(4, 4, 1, Sample);
  noPath.Mode = 0;  // bitmap mode needs depth 1
  PsdDoc zeroSize = RgbDoc(4, 4, 3, Sample);
  zeroSize.Width = 0;
  auto headerOnly = RgbDoc(4, 4, 3, Sample).Bytes();
  headerOnly.resize(26);
  auto cutColourModeData = IndexedDoc(true).Bytes();
  // The indexed document's colour mode data is 768 bytes and starts at offset 30, so cutting the
  // file at 300 bytes ends inside it.
  cutColourModeData.resize(300);
  const Case cases[] = {
      {"ZIP compression", zip.Bytes(), TIEFailureKind::Unsupported},
      {"100000 × 100000 over a few bytes", huge.Bytes(), TIEFailureKind::OverLimit},
      {"RGB with one channel", tooFewChannels.Bytes(), TIEFailureKind::InvalidData},
      {"bitmap mode at depth 8", noPath.Bytes(), TIEFailureKind::Unsupported},
      {"zero width", zeroSize.Bytes(), TIEFailureKind::InvalidData},
      {"header only", headerOnly, TIEFailureKind::Truncated},
      {"cut inside the colour mode data", cutColourModeData, TIEFailureKind::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::TImageIO io;
    LoadBytes(io, c.bytes);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Failure().Kind, c.kind) << io.Failure().Text;
  }
}

TEST(PsdDamaged, LayerCountWithoutRecordsDoesNotHang) {
  PsdDoc doc = RgbDoc(4, 4, 3, Sample);
  doc.Layers = {ColourLayer(0, 0, 2, 2, 1, 255)};
  auto bytes = doc.Bytes();
  // The layer count sits after the header, the two empty sections and the
  // two section lengths.
  const std::size_t countAt = 26 + 4 + 4 + 4 + 4;
  // 0x7FFF claims 32767 layers where there is one record. The view ends with no layers and the
  // merged image still loads.
  bytes[countAt] = 0x7F;
  bytes[countAt + 1] = 0xFF;
  LayerView view;
  io::TImageIO io;
  io.AttachView(&view);
  io.Params().PsdLoadLayers = true;
  LoadBytes(io, bytes);
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  // The one record there is was read; the merged image was not needed.
  EXPECT_EQ(view.layers.size(), 0u);
  EXPECT_EQ(RgbAt(*io.Buffer(), 3, 3).B, Sample(2, 3, 3));
}

// Inputs that once broke the reader under the fuzzer; each loads or fails cleanly.
TEST(PsdDamaged, KeptFuzzInputsLoadOrFailCleanly) {
  // TINTAVO_FIXTURES is the fixture root passed to the build. Every file found is loaded with and
  // without layers.
  const auto dir = std::filesystem::path(TINTAVO_FIXTURES) / "psd" / "fuzz";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    for (bool layers : {false, true}) {
      LayerView view;
      io::TImageIO io;
      io.AttachView(&view);
      io.Params().PsdLoadLayers = layers;
      LoadBytes(io, test::ReadFileBytes(entry.path().string()));
      if (!io.Aborting()) {
        // A load that does not abort must leave either a non-empty buffer or at least one layer.
        EXPECT_FALSE(io.Buffer()->IsEmpty() && view.layers.empty());
      }
    }
  }
  // At least one file must be found, so an empty or wrong folder cannot pass with no checks run.
  EXPECT_GT(files, 0);
}

TEST(PsdTarget, DeviceBitmapGetsAFormatItCanHold) {
  PsdDoc doc = RgbDoc(5, 4, 3, Sample);
  doc.Depth = 16;
  doc.Planes.clear();
  for (int c = 0; c < 3; ++c) doc.Planes.push_back(test::MakePlane(10, 4, [&](int i, int y) { return Sample(c, i, y); }));
  const auto bytes = doc.Bytes();
  io::TIEMemoryStream stream(bytes);
  image::TIEBitmap device;
  // A device bitmap cannot hold ieRGB48, so even with NativePixelFormat the 16-bit RGB must come
  // out as ie24RGB.
  device.SetLocation(image::ieTBitmap);
  image::TIOParamsVals params;
  params.NativePixelFormat = true;
  bool aborting = false;
  io::TIEProgressRec progress;
  progress.Aborting = &aborting;
  PSDReadStream(stream, &device, params, nullptr, false, progress);
  ASSERT_FALSE(aborting);
  ASSERT_EQ(device.Width(), 5);
  EXPECT_EQ(device.PixelFormat(), image::ie24RGB);
  // Only high bytes are kept. Pixel 4 starts at byte 8 of each 16-bit row, so its red is Sample(0,
  // 8, 3).
  EXPECT_EQ(device.GetPixelColor(4, 3), image::MakeColor(static_cast<std::uint8_t>(Sample(0, 8, 3)),
                                                         static_cast<std::uint8_t>(Sample(1, 8, 3)),
                                                         static_cast<std::uint8_t>(Sample(2, 8, 3))));
}

}  // namespace
}  // namespace tintavo::formats
