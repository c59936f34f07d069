// Layer documents: the container, the raw image stream, the refusal of
// vector documents, and hostile counts and offsets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "formats/documents/documents.h"
#include "io/file_types.h"
#include "io/image_io.h"

namespace tintavo::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends v as four bytes, least significant first, whatever the host byte order: 0x01020304
// becomes 04 03 02 01.
void PutU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutBytes(Bytes& b, const void* p, std::size_t n) {
  const auto* c = static_cast<const std::uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}

// A picture as the raw stream stores it: rows of `rowBytes` (32-bit aligned),
// top first, then an optional 8-bit alpha plane.
struct RawPicture {
  int width = 0;
  int height = 0;
  image::TIEPixelKind format = image::ie24RGB;
  std::vector<image::TRGB> palette;
  // Height rows of RowBytes(width, bits) bytes each, padding included; WriteRaw copies them as
  // they stand and checks nothing against width, height or format.
  Bytes rows;
  Bytes alpha;  // empty: none
};

// Bytes per stored row with rows aligned to 32 bits: a 5-pixel 24-bit row holds 15 bytes of pixels
// and takes 16, and a 3-pixel 8-bit row takes 4.
int RowBytes(int width, int bits) { return static_cast<int>(image::RowBytesFor(width, bits, 32)); }

// The writer side of the raw image stream, field by field.
Bytes WriteRaw(const RawPicture& p) {
  Bytes b;
  // Exactly 12 bytes are copied, so the literal's terminating zero is left out.
  PutBytes(b, "TIEBITMAPRAW", 12);
  PutU32(b, 1);  // version
  // The palette count is written twice: here before the entries, and again after the opacity flag;
  // both come from palette.size().
  PutU32(b, static_cast<std::uint32_t>(p.palette.size()));
  // Each entry goes out as blue, green, red, three bytes with no padding.
  for (const auto& e : p.palette) b.insert(b.end(), {e.b, e.g, e.r});
  PutU32(b, p.width);
  PutU32(b, p.height);
  b.push_back(p.format);
  b.push_back(1);  // all opaque
  PutU32(b, static_cast<std::uint32_t>(p.palette.size()));
  b.insert(b.end(), 16 + 16 + 1 + 4, 0);  // gray window, further settings
  PutU32(b, 32);                          // row alignment in bits
  PutBytes(b, p.rows.data(), p.rows.size());
  // A flag byte says whether an alpha plane follows; the plane's bytes, then one more zero byte,
  // are written only when alpha is non-empty.
  b.push_back(p.alpha.empty() ? 0 : 1);
  if (!p.alpha.empty()) {
    PutBytes(b, p.alpha.data(), p.alpha.size());
    b.push_back(0);
  }
  return b;
}

// zlib-compresses raw into a buffer sized by compressBound, the worst case, then shrinks it to the
// length compress reports back through size.
Bytes Deflate(const Bytes& raw) {
  uLongf size = compressBound(raw.size());
  Bytes out(size);
  compress(out.data(), &size, raw.data(), raw.size());
  out.resize(size);
  return out;
}

// A layer document of `version` whose layers are stored as `format`: each
// layer's data is length-prefixed for the raw formats, a file otherwise.
// Positions go into the record's second and third 32-bit properties.
Bytes WriteLayerDocument(std::int32_t version, std::int32_t format, const std::vector<Bytes>& images,
                         std::vector<std::string> names = {}, std::vector<std::pair<int, int>> positions = {}) {
  // Thirteen signature bytes; with version, format and layer count the header is 25 bytes, which
  // the hostile test relies on when it patches bytes 21 to 24.
  const std::uint8_t signature[13] = {0x49, 0x4D, 0x41, 0x47, 0x45, 0x45, 0x4E, 0x4C, 0x41, 0x59, 0x45, 0x52, 0x53};
  Bytes b(signature, signature + 13);
  PutU32(b, version);
  PutU32(b, static_cast<std::uint32_t>(format));
  PutU32(b, static_cast<std::uint32_t>(images.size()));
  // Where each record's image offset sits, so it can be patched once the images have been appended
  // and their positions are known.
  std::vector<std::size_t> offsetAt;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::size_t record = b.size();
    // The fixed part of a record, 26 zero bytes; a position, when given, overwrites bytes 6 to 13
    // of it, just after two single bytes and one 32-bit field.
    b.insert(b.end(), 1 + 1 + 4 + 4 + 4 + 1 + 1 + 1 + 8 + 1, 0);
    if (i < positions.size()) {
      const std::int32_t xy[2] = {positions[i].first, positions[i].second};
      // memcpy writes in host byte order, whereas PutU32 always writes the least significant byte
      // first.
      std::memcpy(&b[record + 6], xy, sizeof xy);
    }
    // From version 3 on one more byte sits here; with the bytes below, records of versions 1, 3
    // and 6 differ in length, which the loading test covers.
    if (version >= 3) b.push_back(0);
    b.insert(b.end(), 1 + 4 + 4, 0);
    if (version >= 3) {
      b.insert(b.end(), {0, 0});
      // A missing name is written as a zero-length string: a 32-bit length of 0 and no bytes.
      const std::string name = i < names.size() ? names[i] : "";
      PutU32(b, static_cast<std::uint32_t>(name.size()));
      PutBytes(b, name.data(), name.size());
      // A 32-bit length of 2, then the two bytes it counts.
      PutU32(b, 2);
      b.insert(b.end(), {0xAB, 0xCD});  // user data
      b.push_back(0);                    // native pixel format
    }
    // Versions 4 and 6 each add one more zero byte, so a version-6 record carries both.
    if (version >= 4) b.push_back(0);
    if (version >= 6) b.push_back(0);
    // Eight zero bytes follow; the first four receive the image offset in the second loop.
    offsetAt.push_back(b.size());
    PutU32(b, 0);
    PutU32(b, 0);
  }
  for (std::size_t i = 0; i < images.size(); ++i) {
    // Offsets are absolute positions from the start of the document, taken as each image is
    // appended, so the first image lands right after the last record.
    const std::uint32_t offset = static_cast<std::uint32_t>(b.size());
    std::memcpy(&b[offsetAt[i]], &offset, 4);
    // A negative format stores raw streams, each behind a 32-bit length; any other format stores
    // the image bytes bare, as a file of that format.
    if (format < 0) PutU32(b, static_cast<std::uint32_t>(images[i].size()));
    PutBytes(b, images[i].data(), images[i].size());
  }
  return b;
}

// Fills a width × height 24-bit picture with one colour, copying three bytes of color per pixel;
// pad bytes at row ends stay 0 and format keeps its ie24RGB default.
RawPicture Solid(int width, int height, image::TRGB color) {
  RawPicture p;
  p.width = width;
  p.height = height;
  const int rowBytes = RowBytes(width, 24);
  p.rows.assign(std::size_t(rowBytes) * height, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) std::memcpy(&p.rows[std::size_t(y) * rowBytes + 3 * x], &color, 3);
  return p;
}

struct Loaded {
  io::TImageIO io;
  // A fileType of 0 lets LoadStream find the format from the bytes; any other value makes
  // LoadStreamAs read them as that type.
  void Load(const Bytes& bytes, int fileType = 0) {
    io::TIEMemoryStream stream(bytes);
    if (fileType == 0)
      io.LoadStream(stream);
    else
      io.LoadStreamAs(stream, fileType);
  }
};

TEST(LayerDocument, ThreeLayersLoadWithTheThirdCurrentAndLayerZeroInTheBuffer) {
  const image::TRGB red{0, 0, 255}, green{0, 255, 0}, blue{255, 0, 0};
  // Versions 1, 3 and 6 give three record layouts; names are stored only from version 3, so only
  // then is layer 1's name checked.
  for (std::int32_t version : {1, 3, 6}) {
    Loaded l;
    l.Load(WriteLayerDocument(version, -2, {WriteRaw(Solid(4, 3, red)), WriteRaw(Solid(2, 2, green)),
                                            WriteRaw(Solid(1, 5, blue))},
                              {"back", "middle", "top"}));
    ASSERT_FALSE(l.io.Aborting()) << version << " " << l.io.Failure().Text;
    EXPECT_EQ(l.io.Params().FileType, io::ftLYR);
    auto& layers = l.io.Layers();
    ASSERT_EQ(layers.Count(), 3) << version;
    // The last layer becomes current, while Params and Buffer describe layer 0: 4 × 3 red, not the
    // current 1 × 5 blue.
    EXPECT_EQ(layers.CurrentIndex(), 2);
    EXPECT_EQ(layers.Current()->Bitmap->Width(), 1);
    // (0, 4) is the bottom pixel of the 1 × 5 blue layer.
    EXPECT_EQ(layers.Current()->Bitmap->GetPixelColor(0, 4), image::RGBToColor(blue));
    if (version >= 3) {
      EXPECT_EQ(layers.At(1).Name, "middle");
    }
    // The record and the buffer: layer 0.
    EXPECT_EQ(l.io.Params().Width, 4);
    EXPECT_EQ(l.io.Params().Height, 3);
    EXPECT_EQ(l.io.Params().SourceWidth, 4);
    EXPECT_EQ(l.io.Buffer()->Width(), 4);
    EXPECT_EQ(l.io.Buffer()->GetPixelColor(3, 2), image::RGBToColor(red));
  }
}

// The picture shown and picked is the stack: layer 0 spans it, the others
// lie over it at their positions (one partly off the picture), each through
// its alpha. Expected colours worked out by hand.
TEST(LayerDocument, PicturePicksWhatTheStackShows) {
  const image::TRGB red{0, 0, 255}, green{0, 255, 0}, blue{255, 0, 0};
  RawPicture top = Solid(3, 1, blue);
  // The top layer's single alpha row takes RowBytes(3, 8) = 4 bytes, three pixels and a pad byte,
  // all 128.
  top.alpha.assign(std::size_t(RowBytes(3, 8)), 128);
  Loaded l;
  // The background differs from every layer colour; layer 0 spans the whole 6 × 4 picture, so no
  // probe expects it.
  l.io.SetBackground(image::MakeColor(1, 2, 3));
  // Layer 1, 2 × 2 green at (3, 1), covers x 3–4 and y 1–2; layer 2, 3 × 1 blue at (-1, 3), covers
  // x -1 to 1 of row 3, so one pixel falls off the picture and two are blended.
  l.Load(WriteLayerDocument(3, -2, {WriteRaw(Solid(6, 4, red)), WriteRaw(Solid(2, 2, green)), WriteRaw(top)}, {},
                            {{0, 0}, {3, 1}, {-1, 3}}));
  ASSERT_FALSE(l.io.Aborting()) << l.io.Failure().Text;
  ASSERT_EQ(l.io.Layers().Count(), 3);
  EXPECT_EQ(l.io.Layers().CurrentIndex(), 2);
  EXPECT_EQ(l.io.Layers().At(1).PosX, 3);
  EXPECT_EQ(l.io.Layers().At(2).PosY, 3);
  EXPECT_EQ(l.io.Params().Width, 6);
  EXPECT_EQ(l.io.Params().Height, 4);
  image::TIEBitmap& b = *l.io.Buffer();
  ASSERT_EQ(b.Width(), 6);
  ASSERT_EQ(b.Height(), 4);
  // Blue at alpha 128 over red: (255·127 + 127) / 255 and (255·128 + 127) / 255.
  const image::TColor blueOverRed = image::MakeColor(127, 0, 128);
  struct Probe {
    int X, Y;
    image::TColor Want;
  };
  // Probes just outside each layer, such as (5, 1) and (2, 3), must still show red.
  for (const Probe& p : {Probe{0, 0, image::RGBToColor(red)}, Probe{5, 0, image::RGBToColor(red)},
                         Probe{3, 1, image::RGBToColor(green)}, Probe{4, 2, image::RGBToColor(green)},
                         Probe{5, 1, image::RGBToColor(red)}, Probe{2, 0, image::RGBToColor(red)},
                         Probe{0, 3, blueOverRed}, Probe{1, 3, blueOverRed}, Probe{2, 3, image::RGBToColor(red)},
                         Probe{5, 3, image::RGBToColor(red)}})
    EXPECT_EQ(b.GetPixelColor(p.X, p.Y) & 0xFFFFFF, p.Want) << p.X << "," << p.Y;
}

TEST(LayerDocument, CompressedRawAndFileLayersRead) {
  RawPicture paletted;
  paletted.width = 3;
  paletted.height = 2;
  paletted.format = image::ie8p;
  // Entries list blue, green, red, as WriteRaw writes them: index 1 is blue 40, green 50, red 60,
  // which MakeColor(60, 50, 40) at pixel (1, 0) expects.
  paletted.palette = {{10, 20, 30}, {40, 50, 60}};
  paletted.rows = {0, 1, 0, 0, 1, 1, 0, 0};  // rows padded to 4 bytes
  // Alpha rows are padded like pixel rows: row 0 is 255, 128, 0 and row 1 is 7, 8, 9, each
  // followed by a pad byte.
  paletted.alpha = {255, 128, 0, 0, 7, 8, 9, 0};
  Loaded compressed;
  // Format -1 marks deflated raw streams, length-prefixed like -2.
  compressed.Load(WriteLayerDocument(3, -1, {Deflate(WriteRaw(paletted))}));
  ASSERT_FALSE(compressed.io.Aborting()) << compressed.io.Failure().Text;
  image::TIEBitmap& b = *compressed.io.Layers().At(0).Bitmap;
  EXPECT_EQ(b.PixelFormat(), image::ie8p);
  EXPECT_EQ(b.GetPixelColor(1, 0), image::MakeColor(60, 50, 40));
  ASSERT_TRUE(b.HasAlphaPlane());
  EXPECT_EQ(b.AlphaPlane()->Scanline(1)[2], 9);
  EXPECT_EQ(b.AlphaPlane()->Scanline(0)[1], 128);

  // Layers stored as files of another format go through that format's reader.
  const std::string ppm = std::string("P6\n2 1\n255\n") + std::string("\xFF\x00\x00\x00\x00\xFF", 6);
  Loaded files;
  // Two PPM files stored under ftPXM go in without length prefixes; both load, and the second
  // layer's pixel 1 is the blue of the file's second pixel.
  files.Load(WriteLayerDocument(3, io::ftPXM, {Bytes(ppm.begin(), ppm.end()), Bytes(ppm.begin(), ppm.end())}));
  ASSERT_FALSE(files.io.Aborting()) << files.io.Failure().Text;
  ASSERT_EQ(files.io.Layers().Count(), 2);
  EXPECT_EQ(files.io.Layers().At(1).Bitmap->GetPixelColor(1, 0), image::MakeColor(0, 0, 255));
}

TEST(LayerDocument, RawStreamRoundTripsThroughTheReader) {
  RawPicture p = Solid(5, 3, {1, 2, 3});
  // Pixels take three bytes, so byte 7 of row 0 is 3 × 2 + 1, the middle byte of pixel 2.
  p.rows[7] = 200;  // one byte of pixel (2, 0)
  p.alpha.assign(std::size_t(RowBytes(5, 8)) * 3, 77);
  const Bytes raw = WriteRaw(p);
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  bool aborting = false;
  io::TIEProgressRec progress;
  // ReadRawImage is called directly, so the abort flag it is given is a local bool.
  progress.Aborting = &aborting;
  ASSERT_TRUE(ReadRawImage(raw, bitmap, params, progress));
  ASSERT_EQ(bitmap.Width(), 5);
  for (int y = 0; y < 3; ++y)
    EXPECT_EQ(0, std::memcmp(bitmap.Scanline(y), &p.rows[std::size_t(y) * RowBytes(5, 24)], 15)) << y;
  ASSERT_TRUE(bitmap.HasAlphaPlane());
  EXPECT_EQ(bitmap.AlphaPlane()->Scanline(2)[4], 77);
}

TEST(LayerDocument, HostileCountsSizesAndOffsetsFailWithoutAllocating) {
  struct Case {
    const char* name;
    Bytes bytes;
    image::TIEFailureKind kind;
  };
  Bytes hugeCount = WriteLayerDocument(1, -2, {WriteRaw(Solid(1, 1, {}))});
  // Bytes 21 to 24 hold the layer count after 13 signature bytes, version and format; least
  // significant first, they now read 0x7FFFFFFF while the file holds one layer.
  hugeCount[21] = 0xFF, hugeCount[22] = 0xFF, hugeCount[23] = 0xFF, hugeCount[24] = 0x7F;
  Bytes farOffset = WriteLayerDocument(1, -2, {WriteRaw(Solid(1, 1, {}))});
  // 25 header bytes plus 35 bytes of a version-1 record (26 fixed, then 9) reach the image offset
  // slot that the writer patched.
  farOffset[25 + 35] = 0xFF;  // high word of the first image offset
  RawPicture giant = Solid(1, 1, {});
  // Each dimension is 2^31 − 1, so the picture claims about 2^62 pixels while its rows still hold
  // three bytes.
  giant.width = 0x7FFFFFFF;
  giant.height = 0x7FFFFFFF;
  // A layer format of ftLYR makes each layer a layer document itself; the layer data is 30 zero
  // bytes.
  Bytes selfReference = WriteLayerDocument(1, io::ftLYR, {Bytes(30, 0)});
  const Case cases[] = {
      {"layer count beyond the file", hugeCount, image::TIEFailureKind::InvalidData},
      {"image offset beyond the file", farOffset, image::TIEFailureKind::InvalidData},
      {"raw picture of 2^62 pixels", WriteLayerDocument(1, -2, {WriteRaw(giant)}), image::TIEFailureKind::OverLimit},
      {"compressed data that is not zlib", WriteLayerDocument(1, -1, {Bytes(40, 0x55)}),
       image::TIEFailureKind::InvalidData},
      {"layer format naming a layer document", selfReference, image::TIEFailureKind::Unsupported},
  };
  for (const auto& c : cases) {
    Loaded l;
    // The type is forced, so each case reaches the layer reader whatever detection would make of
    // the damaged bytes.
    l.Load(c.bytes, io::ftLYR);
    EXPECT_TRUE(l.io.Aborting()) << c.name;
    EXPECT_EQ(l.io.Failure().Kind, c.kind) << c.name << ": " << l.io.Failure().Text;
  }
}

TEST(VectorDocument, RecognisedThenRefusedSinceObjectsCannotBeDrawn) {
  const std::string iev1 = "IEV1" + std::string(40, '\0');
  const std::string ievS = "IEVS" + std::string(40, '\0');
  io::TIEMemoryStream v1(Bytes(iev1.begin(), iev1.end()));
  io::TIEMemoryStream vS(Bytes(ievS.begin(), ievS.end()));
  EXPECT_TRUE(IsIEVStream(v1));
  EXPECT_FALSE(IsIEVStream(vS)) << "versions run from 1 to R";

  Bytes all;
  const Bytes layers = WriteLayerDocument(1, -2, {WriteRaw(Solid(1, 1, {}))});
  // 4 + layers.size() is exactly the offset where the vector part begins, since the leading 32-bit
  // field counts itself.
  PutU32(all, static_cast<std::uint32_t>(4 + layers.size()));
  all.insert(all.end(), layers.begin(), layers.end());
  all.insert(all.end(), iev1.begin(), iev1.end());
  // A bare vector document and the combined file are each recognised, so FileType is set, and then
  // refused as Unsupported.
  for (const auto& [bytes, type] : {std::pair{Bytes(iev1.begin(), iev1.end()), io::ftIEV}, std::pair{all, io::ftALL}}) {
    Loaded l;
    l.Load(bytes);
    EXPECT_EQ(l.io.Params().FileType, type);
    EXPECT_TRUE(l.io.Aborting());
    EXPECT_EQ(l.io.Failure().Kind, image::TIEFailureKind::Unsupported);
  }
}

}  // namespace
}  // namespace tintavo::formats
