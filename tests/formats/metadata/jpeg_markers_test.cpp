/*
 * Tests how the JPEG reader handles APP and COM segments: it joins ICC profile chunks, keeps the
 * list of segments, and takes IPTC and XMP from their own segments. Each test builds a file with
 * EncodeJpeg from a list of markers and fixed pixels, reads it back through Read, and checks what
 * JPEGReadStream left in TIOParamsVals. The helpers below build segment bodies byte by byte (ICC
 * chunk headers, big-endian resource blocks, IPTC datasets), so each case decides exactly which
 * bytes the parser sees. ApplyProfilesOn changes a global setting and puts it back when it goes
 * out of scope.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>

#include "formats/jpeg/jpeg.h"
#include "image/settings.h"
#include "tests/formats/jpeg/jpeg_test_codec.h"

namespace tintavo::formats {
namespace {

using image::TIEBitmap;
using image::TIEMarker;
using image::TIOParamsVals;
using io::TIEMemoryStream;
using io::TIEProgressRec;
using test::Bytes;
using test::EncodeJpeg;
using test::JpegEncodeSpec;

// Success is read back from the flag that progress.Aborting points at, so the flag is a local that
// outlives the call. The decoded bitmap is thrown away; only params matter to the callers.
bool Read(const Bytes& file, TIOParamsVals& params, const TJpegReadOptions& options = {}) {
  TIEMemoryStream stream{std::span<const std::uint8_t>(file)};
  TIEBitmap bitmap;
  bool aborting = false;
  TIEProgressRec progress;
  progress.Aborting = &aborting;
  JPEGReadStream(stream, bitmap, params, progress, false, options);
  return !aborting;
}

// Copies the characters without any terminator, so callers that need a NUL add '\0' to the string
// themselves.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// 384 bytes of mid-grey, three per pixel, the 16 × 8 size that the row checks below read.
Bytes Pixels() { return Bytes(16 * 8 * 3, 0x80); }

// Only the marker list is set, so every other field of the spec keeps its default. This includes
// the JFIF header, which the marker-order test turns off by hand.
Bytes WithMarkers(std::vector<std::pair<int, Bytes>> markers) {
  JpegEncodeSpec spec;
  spec.Markers = std::move(markers);
  return EncodeJpeg(spec, Pixels());
}

// Chunk layout: the NUL-terminated ICC_PROFILE tag, then one byte for the sequence number and one
// for the total count, then this chunk's share of the profile. Values above 255 are cut to their
// low byte.
Bytes IccChunk(int sequence, int count, const Bytes& data) {
  Bytes chunk = Text(std::string("ICC_PROFILE") + '\0');
  chunk.push_back(static_cast<std::uint8_t>(sequence));
  chunk.push_back(static_cast<std::uint8_t>(count));
  chunk.insert(chunk.end(), data.begin(), data.end());
  return chunk;
}

// A minimal EXIF block: "Exif", two zero bytes and an empty little-endian TIFF.
const Bytes kExif = Concat({Text("Exif"), Bytes{0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}});

TEST(JpegIcc, ChunksJoinInSequenceOrderOnlyWhenComplete) {
  // 300 bytes of (i * 7 + 1) mod 256, so a wrong join order or a lost chunk changes the bytes
  // compared.
  Bytes profile(300);
  for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // part[n] is the data for sequence n: 100, 150 and 50 bytes for 1..3. part[0] is empty and
  // serves sequence 0.
  const Bytes part[4] = {{},
                         Bytes(profile.begin(), profile.begin() + 100),
                         Bytes(profile.begin() + 100, profile.begin() + 250),
                         Bytes(profile.begin() + 250, profile.end())};
  struct Row {
    const char* name;
    std::vector<std::pair<int, int>> chunks;  // (sequence, count) as stored
    bool complete;
  };
  const Row rows[] = {
      {"in order", {{1, 3}, {2, 3}, {3, 3}}, true},
      {"stored 2, 1, 3", {{2, 3}, {1, 3}, {3, 3}}, true},
      {"stored backwards", {{3, 3}, {2, 3}, {1, 3}}, true},
      {"a repeated chunk is ignored", {{1, 3}, {1, 3}, {2, 3}, {3, 3}}, true},
      {"sequence 0 is ignored", {{0, 3}, {1, 3}, {2, 3}, {3, 3}}, true},
      {"one missing", {{1, 3}, {3, 3}}, false},
      {"counts disagree", {{1, 3}, {2, 4}, {3, 3}}, false},
      {"number beyond the count", {{1, 3}, {2, 3}, {4, 3}}, false},
  };
  // Each row is a fresh file and a fresh params, so a profile from one row cannot leak into the
  // next.
  for (const Row& row : rows) {
    // An EXIF segment first: the scan must step over it by its length.
    std::vector<std::pair<int, Bytes>> markers = {{JPEG_APP0 + 1, kExif}};
    // std::min(sequence, 3) keeps the index inside part[]. A chunk numbered 4 carries part 3's
    // bytes, so the row fails only because of its number.
    for (const auto& [sequence, count] : row.chunks)
      markers.emplace_back(JPEG_APP0 + 2, IccChunk(sequence, count, part[std::min(sequence, 3)]));
    TIOParamsVals params;
    ASSERT_TRUE(Read(WithMarkers(markers), params)) << row.name;
    // Complete rows must give back exactly the 300 original bytes. That proves both the order and
    // that duplicates and chunk 0 added nothing.
    if (row.complete) {
      ASSERT_TRUE(params.HasInputProfile()) << row.name;
      EXPECT_EQ(params.InputProfile().Raw(), profile) << row.name;
    } else {
      EXPECT_FALSE(params.HasInputProfile()) << row.name;
    }
  }
}

// The same file is read twice into the same params: the pre-scan switched off must leave no
// profile, and the default read must then fill it in.
TEST(JpegIcc, NoPreScanNoProfile) {
  const Bytes file = WithMarkers({{JPEG_APP0 + 2, IccChunk(1, 1, Bytes(200, 9))}});
  TIOParamsVals params;
  ASSERT_TRUE(Read(file, params, {.PreScanIcc = false}));
  EXPECT_FALSE(params.HasInputProfile());
  ASSERT_TRUE(Read(file, params));
  EXPECT_EQ(params.InputProfile().Raw(), Bytes(200, 9));
}

// Switches the pack-wide use of embedded profiles on for one test.
class ApplyProfilesOn {
 public:
  // Saves the current value before overwriting it, so the destructor can restore it. This also
  // happens when an ASSERT returns early from the test.
  ApplyProfilesOn() : saved_(image::GlobalSettings().ApplyEmbeddedProfiles) {
    image::GlobalSettings().ApplyEmbeddedProfiles = true;
  }
  ~ApplyProfilesOn() { image::GlobalSettings().ApplyEmbeddedProfiles = saved_; }

 private:
  bool saved_;
};

TEST(JpegIcc, RowsThroughTheTransformAndItsSegmentsReleased) {
  ApplyProfilesOn on;
  // Bytes of (i * 5) mod 256 give each row distinct colours, so a row copied through the wrong
  // path would not match the reference decode.
  Bytes pixels(16 * 8 * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 5);
  JpegEncodeSpec spec;
  spec.Markers = {{JPEG_APP0 + 2, IccChunk(1, 1, Bytes(200, 9))}, {JPEG_COM, Text("note")}};
  const Bytes file = EncodeJpeg(spec, pixels);
  // The reference is decoded to BGR order, the byte order the bitmap's scanlines are compared in
  // below.
  const auto ref = test::ReferenceDecode(file, JCS_EXT_BGR);
  // Both settings of ReleaseIccTransform must give the same pixels. They differ only in whether
  // the APP2 segment stays in JpegMarkers.
  for (const bool release : {true, false}) {
    TIEMemoryStream stream{std::span<const std::uint8_t>(file)};
    TIEBitmap bitmap;
    TIOParamsVals params;
    bool aborting = false;
    TIEProgressRec progress;
    progress.Aborting = &aborting;
    JPEGReadStream(stream, bitmap, params, progress, false, {.ReleaseIccTransform = release});
    ASSERT_FALSE(aborting);
    // The row converter has no transform of its own yet: the colours stay.
    for (int y = 0; y < 8; ++y)
      ASSERT_EQ(0, std::memcmp(bitmap.Scanline(y), ref.Pixels.data() + y * 16 * 3, 16 * 3)) << y;
    // Released: only the COM segment is left. Kept: APP2 and then COM. In both cases COM (0xFE)
    // comes last.
    EXPECT_EQ(params.JpegMarkers.size(), release ? 1u : 2u) << "release " << release;
    EXPECT_EQ(params.JpegMarkers.back().Type, 0xFE);
  }
}

TEST(JpegMarkers, SavedInFileOrderWithoutTheJfifHeader) {
  // An APP0 body that is not JFIF, used to show that only the first APP0 is dropped and a later
  // one is kept.
  const Bytes jfxx = Concat({Text("JFXX"), Bytes{0, 0x10}});
  const Bytes comment = Text("made for a test");
  const Bytes file = WithMarkers({{JPEG_APP0 + 1, kExif}, {JPEG_COM, comment}, {JPEG_APP0, jfxx}});
  TIOParamsVals params;
  ASSERT_TRUE(Read(file, params));
  // Types are 0xE0 + n for APPn and 0xFE for COM. The list follows file order, and the encoder's
  // JFIF APP0 is absent.
  const std::vector<TIEMarker> expected = {{0xE1, kExif}, {0xFE, comment}, {0xE0, jfxx}};
  EXPECT_EQ(params.JpegMarkers, expected);

  // Without a JFIF header the first APP0 is whatever comes first.
  JpegEncodeSpec spec;
  // With no JFIF header written, the JFXX segment becomes the first APP0 and is dropped, so only
  // EXIF is left.
  spec.WriteJfif = false;
  spec.Markers = {{JPEG_APP0 + 1, kExif}, {JPEG_APP0, jfxx}};
  ASSERT_TRUE(Read(EncodeJpeg(spec, Pixels()), params));
  EXPECT_EQ(params.JpegMarkers, (std::vector<TIEMarker>{{0xE1, kExif}}));
}

// Big-endian helpers for the resource and dataset layouts. Bits above 16 (or 32) are dropped.
Bytes Be16(int v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
Bytes Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Layout: 8BIM, the 16-bit id, a length-prefixed name padded to an even length, the 32-bit data
// size, and the data padded to an even length. An empty name is one byte and gets one pad byte;
// "res" is four bytes and gets none.
Bytes Resource(int id, const std::string& name, const Bytes& data) {
  Bytes nameBytes = {static_cast<std::uint8_t>(name.size())};
  nameBytes.insert(nameBytes.end(), name.begin(), name.end());
  if (nameBytes.size() % 2) nameBytes.push_back(0);
  Bytes r = Concat({Text("8BIM"), Be16(id), nameBytes, Be32(static_cast<std::uint32_t>(data.size())), data});
  if (data.size() % 2) r.push_back(0);
  return r;
}

// An IPTC dataset: tag byte 0x1C, record, dataset number, then the 16-bit length of the value and
// the value.
Bytes Dataset(int record, int number, const std::string& value) {
  return Concat({Bytes{0x1C, static_cast<std::uint8_t>(record), static_cast<std::uint8_t>(number)},
                 Be16(static_cast<int>(value.size())), Text(value)});
}

TEST(JpegMetadata, IptcAndXmpComeFromTheirSegments) {
  const Bytes photoshop = Text(std::string("Photoshop 3.0") + '\0');
  const Bytes iptc = Concat({Dataset(2, 5, "Title"), Dataset(2, 120, "A caption")});
  // The first APP13 has no 0x0404 resource, so the datasets can only come from the second one.
  // There they follow a named 0x03ED resource that the parser has to step over.
  const Bytes withoutIptc = Concat({photoshop, Resource(0x03ED, "", Bytes(16, 1))});
  const Bytes withIptc =
      Concat({photoshop, Resource(0x03ED, "res", Bytes(16, 1)), Resource(0x0404, "", iptc)});
  const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
  const Bytes xmp = Concat({Text(std::string("http://ns.adobe.com/xap/1.0/") + '\0'), Text(packet)});
  // A shorter XMP signature with a trailing "ab". Its packet must not be taken, so XmpText holds
  // only the full packet.
  const Bytes tooShort = Text(std::string("http://ns.adobe.com/xap/") + '\0' + "ab");
  const Bytes file = WithMarkers({{JPEG_APP0 + 13, withoutIptc},
                                  {JPEG_APP0 + 13, withIptc},
                                  {JPEG_APP0 + 1, kExif},
                                  {JPEG_APP0 + 1, tooShort},
                                  {JPEG_APP0 + 1, xmp}});
  TIOParamsVals params;
  ASSERT_TRUE(Read(file, params));
  ASSERT_EQ(params.IptcInfo.size(), 2u);
  EXPECT_EQ(params.IptcInfo[0], (image::TIEIPTCInfo{2, 5, Text("Title")}));
  EXPECT_EQ(params.IptcInfo[1], (image::TIEIPTCInfo{2, 120, Text("A caption")}));
  // XmpText is the packet alone, without the signature and its NUL.
  EXPECT_EQ(params.XmpText, packet);

  TIOParamsVals quiet;
  // CollectMetadata off stops the IPTC and XMP parsing, yet all five segments still show up in
  // JpegMarkers.
  ASSERT_TRUE(Read(file, quiet, {.CollectMetadata = false}));
  EXPECT_TRUE(quiet.IptcInfo.empty());
  EXPECT_TRUE(quiet.XmpText.empty());
  EXPECT_EQ(quiet.JpegMarkers.size(), 5u) << "the markers are kept all the same";
}

TEST(JpegMetadata, BrokenResourcesAreSkippedSafely) {
  const Bytes photoshop = Text(std::string("Photoshop 3.0") + '\0');
  struct Row {
    const char* name;
    Bytes app13;
    std::size_t datasets;
  };
  // Each row counts the datasets that survive: one that overruns its resource is dropped but the
  // ones before it stay. A resource that overruns the segment, or a missing APP13 signature, gives
  // none.
  const Row rows[] = {
      {"resource size beyond the segment", Concat({photoshop, Text("8BIM"), Be16(0x0404), Bytes{0, 0}, Be32(5000)}), 0},
      {"dataset size beyond the resource",
       Concat({photoshop, Resource(0x0404, "", Concat({Dataset(2, 5, "ok"), Bytes{0x1C, 2, 6, 0x7F, 0xFF, 'x'}}))}),
       1},
      {"extended size of nine bytes",
       Concat({photoshop, Resource(0x0404, "", Concat({Bytes{0x1C, 2, 6, 0x80, 0x09}, Bytes(12, 1)}))}), 0},
      {"no signature", Concat({Text("Photoshop 2.5"), Resource(0x0404, "", Dataset(2, 5, "x"))}), 0},
  };
  for (const Row& row : rows) {
    TIOParamsVals params;
    ASSERT_TRUE(Read(WithMarkers({{JPEG_APP0 + 13, row.app13}}), params)) << row.name;
    EXPECT_EQ(params.IptcInfo.size(), row.datasets) << row.name;
  }
}

}  // namespace
}  // namespace tintavo::formats
