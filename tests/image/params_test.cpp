/*
 * Tests the parameter record TIOParamsVals. Its setters keep several mirror fields in step and
 * forward DPI changes to an owner. The tests also cover the construction defaults taken from the
 * owner and from GlobalSettings, the split between ResetAll and ResetForLoad, and Assign's deep
 * copy. FakeOwner records each forward, and Scribble loads a record with non-default values so
 * that a later reset or copy shows which fields moved. Each test that changes GlobalSettings first
 * creates a SettingsGuard and then edits the settings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "image/params.h"
#include "image/settings.h"
#include "io/file_types.h"
#include "tests/image/image_test_support.h"

namespace tintavo::image {
namespace {

using testing::SettingsGuard;

// Records what the record forwards to its owner.
class FakeOwner : public TIOParamsOwner {
 public:
  // Each forward is appended rather than stored, so a test can check both how many times the
  // record called the owner and with what value.
  void ParamsDpiXChanged(int dpi) override { dpiX.push_back(dpi); }
  void ParamsDpiYChanged(int dpi) override { dpiY.push_back(dpi); }
  // Reports a fixed 640×480 only when hasImage is set. ConstructionDefaults sets it to check that
  // the size comes from the owner. A false return gives the record nothing.
  bool ParamsOwnerImageSize(int& width, int& height) override {
    if (!hasImage) return false;
    width = 640;
    height = 480;
    return true;
  }
  bool hasImage = false;
  std::vector<int> dpiX, dpiY;
};

// Does nothing; only its address is used, compared with GifLzwDecoder to tell a kept or copied
// hook from a cleared one.
void SomeGifDecoder(io::TIEStream&, int, int, std::uint8_t*, bool) {}

// Fills every list and many fields with values that are not defaults.
void Scribble(TIOParamsVals& p) {
  p.FileName = "a.tif";
  p.FileType = io::ftJPEG;
  p.BitsPerSample = 16;
  p.SamplesPerPixel = 1;
  p.Width = 300;
  p.Height = 200;
  p.SourceWidth = 600;
  p.SourceHeight = 400;
  // DPI, index, count, orientation and colour map go through their setters, so both the mirrors
  // and the owner's forward lists are written, as a loaded file would leave them.
  p.SetDpiX(300);
  p.SetDpiY(150);
  p.SetImageIndex(2);
  p.SetImageCount(5);
  p.SetAdjustOrientation(true);
  p.SetWantExifThumbnail(true);
  p.HeaderlessResource = true;
  p.SetOrientation(6);
  p.NativePixelFormat = true;
  const TRGB map[2] = {{1, 2, 3}, {4, 5, 6}};
  p.SetColorMap(map, 2);
  p.IptcInfo.push_back(TIEIPTCInfo{2, 120, {'h', 'i'}});
  p.ImagingAnnot.Data = {1, 2, 3};
  p.XmpText = "<x/>";
  p.JpegMarkers.push_back(TIEMarker{0xE1, {'E', 'x', 'i', 'f', 0, 0}});
  p.JpegMarkers.push_back(TIEMarker{0xFE, {'c'}});
  p.ExifPresent = true;
  p.ExifThumbnail = std::make_unique<TIEBitmap>();
  p.ExifThumbnail->SetLocation(ieInMemory);
  p.ExifThumbnail->Allocate(2, 2, ie8g);
  p.ExifThumbnail->Fill(44);
  p.GifComments = {"made by hand"};
  p.GifVersion = "GIF87a";
  p.GifBackground = 0x00112233;
  p.GifTransparentColor = 0x00445566;
  p.GifDisposal = 1;
  p.GifLzwDecoder = &SomeGifDecoder;
  p.DicomTags.push_back(TIEDICOMTag{0x0010, 0x0010, "PN", {'X', 0}, 1});
  p.PngTextKeys = {"Title"};
  p.PngTextValues = {"T"};
  p.PxmComments = {"# c"};
  p.TiffDocumentName = "doc";
  p.TiffImageDescription = "desc";
  p.TiffPageName = "page";
  p.IcoBackground = 0x00FFFFFF;
  p.CurHotSpotX = 4;
  // The two profiles have different sizes (200 and 150 bytes), so a test can tell from the size
  // alone which one was kept or copied.
  p.InputProfile().LoadFromBuffer(std::vector<std::uint8_t>(200, 7).data(), 200);
  p.OutputProfile().LoadFromBuffer(std::vector<std::uint8_t>(150, 8).data(), 150);
}

TEST(Params, SettersWriteEveryMirror) {
  FakeOwner owner;
  TIOParamsVals p(&owner);
  // The constructor has already forwarded the default DPI to the owner (ConstructionDefaults sees
  // {96}), so the lists are emptied before only the setters below are counted.
  owner.dpiX.clear();
  owner.dpiY.clear();

  p.SetDpiX(300);
  p.SetDpiY(200);
  EXPECT_EQ(p.DpiX, 300);
  EXPECT_EQ(p.DpiY, 200);
  EXPECT_EQ(p.ExifXResolution, 300.0);
  EXPECT_EQ(p.ExifYResolution, 200.0);
  EXPECT_EQ(owner.dpiX, std::vector<int>{300});
  EXPECT_EQ(owner.dpiY, std::vector<int>{200});

  // The float setters truncate for the integer field and keep the exact value in the EXIF one.
  p.SetDpiXFloat(72.9);
  p.SetDpiYFloat(0.5);
  // Truncation goes toward zero, not to the nearest value: 72.9 gives 72 and 0.5 gives 0. The
  // owner receives the truncated integer.
  EXPECT_EQ(p.DpiX, 72);
  EXPECT_EQ(p.ExifXResolution, 72.9);
  EXPECT_EQ(p.DpiY, 0);
  EXPECT_EQ(p.ExifYResolution, 0.5);
  EXPECT_EQ(owner.dpiX.back(), 72);
  EXPECT_EQ(owner.dpiY.back(), 0);

  // One call writes the generic index and all five per-format indexes checked here. SetImageCount
  // below writes the three count fields the same way.
  p.SetImageIndex(2);
  for (int v : {p.ImageIndex, p.TiffImageIndex, p.GifImageIndex, p.DcxImageIndex, p.IcoImageIndex, p.CurImageIndex})
    EXPECT_EQ(v, 2);
  p.SetImageCount(7);
  for (int v : {p.ImageCount, p.TiffImageCount, p.GifImageCount}) EXPECT_EQ(v, 7);

  p.SetAdjustOrientation(true);
  EXPECT_TRUE(p.AdjustOrientation && p.TiffAdjustOrientation && p.JpegAdjustOrientation);
  // Setting false must clear all three flags, so the setter writes every mirror in both
  // directions, not only when turning them on.
  p.SetAdjustOrientation(false);
  EXPECT_FALSE(p.AdjustOrientation || p.TiffAdjustOrientation || p.JpegAdjustOrientation);
  p.SetWantExifThumbnail(true);
  EXPECT_TRUE(p.WantExifThumbnail && p.JpegWantExifThumbnail);
  p.SetOrientation(8);
  EXPECT_EQ(p.TiffOrientation, 8);
  EXPECT_EQ(p.ExifOrientation, 8);

  const TRGB map[3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  // The map's three entries are copied and ColorMapCount follows them; FreeColorMap empties both
  // the entries and the count.
  p.SetColorMap(map, 3);
  EXPECT_EQ(p.ColorMapCount, 3);
  EXPECT_EQ(p.ColorMap[2], (TRGB{7, 8, 9}));
  p.FreeColorMap();
  EXPECT_EQ(p.ColorMapCount, 0);
  EXPECT_TRUE(p.ColorMap.empty());
}

TEST(Params, FloatResolutionsFromFilesCannotOverflow) {
  TIOParamsVals p;
  struct Row {
    double value;
    int dpi;
  };
  // Worked rows: 1e12 clamps to INT_MAX, -1e12 to INT_MIN, NaN gives 0, and 299.99 truncates to
  // 299 rather than rounding to 300.
  const Row rows[] = {{1e12, 2147483647}, {-1e12, -2147483647 - 1}, {std::nan(""), 0}, {299.99, 299}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    p.SetDpiXFloat(r.value);
    p.SetDpiYFloat(r.value);
    EXPECT_EQ(p.DpiX, r.dpi);
    EXPECT_EQ(p.DpiY, r.dpi);
  }
}

TEST(Params, ConstructionDefaults) {
  SettingsGuard guard;
  // The hook installed in GlobalSettings before construction is what the new record's
  // GifLzwDecoder must hold.
  GlobalSettings().GifLzwDecoder = &SomeGifDecoder;
  FakeOwner owner;
  owner.hasImage = true;
  TIOParamsVals p(&owner);
  EXPECT_EQ(p.Owner, &owner);
  EXPECT_EQ(p.Width, 640);  // from the owner's current image
  EXPECT_EQ(p.Height, 480);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.DpiX, 96);
  EXPECT_EQ(p.DpiY, 96);
  // The default of 96 goes through the setter, so the owner sees exactly one forward and the EXIF
  // mirror holds 96.0.
  EXPECT_EQ(owner.dpiX, std::vector<int>{96});
  EXPECT_EQ(p.ExifXResolution, 96.0);
  EXPECT_EQ(p.GifVersion, "GIF89a");
  EXPECT_EQ(p.GifLzwDecoder, &SomeGifDecoder);
  EXPECT_EQ(p.TiffOrientation, 1);
  EXPECT_EQ(p.ExifOrientation, 1);
  EXPECT_FALSE(p.HasInputProfile());
  EXPECT_TRUE(p.OutputProfile().IsSRGB());

  // With no owner there is no image to ask, so width and height stay 0.
  TIOParamsVals alone;
  EXPECT_EQ(alone.Width, 0);
  EXPECT_EQ(alone.Height, 0);
}

TEST(Params, ResetAllRestoresEveryDefault) {
  SettingsGuard guard;
  // 72 differs from the constructor's 96, which shows that ResetAll reads its resolution from
  // GlobalSettings.
  GlobalSettings().DefaultDpiX = 72;  // the pack-wide default resolution
  GlobalSettings().DefaultDpiY = 72;
  FakeOwner owner;
  TIOParamsVals p(&owner);
  Scribble(p);
  // Cleared after Scribble, so the only forward left to count is the one ResetAll makes.
  owner.dpiX.clear();
  p.ResetAll();

  EXPECT_EQ(p.FileName, "");
  EXPECT_EQ(p.FileType, 0);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.Width, 0);
  EXPECT_EQ(p.Height, 0);
  EXPECT_EQ(p.SourceWidth, 0);
  EXPECT_EQ(p.DpiX, 72);
  EXPECT_EQ(p.DpiY, 72);
  EXPECT_EQ(owner.dpiX, std::vector<int>{72});  // through the setter
  EXPECT_EQ(p.ExifXResolution, 72.0);
  EXPECT_FALSE(p.NativePixelFormat);
  for (int v : {p.ImageIndex, p.ImageCount, p.TiffImageIndex, p.GifImageIndex, p.DcxImageIndex, p.IcoImageIndex,
                p.CurImageIndex, p.TiffImageCount, p.GifImageCount})
    EXPECT_EQ(v, 0);
  EXPECT_FALSE(p.WantExifThumbnail || p.HeaderlessResource || p.AdjustOrientation);
  EXPECT_FALSE(p.TiffAdjustOrientation || p.JpegAdjustOrientation || p.JpegWantExifThumbnail);
  EXPECT_EQ(p.TiffOrientation, 1);
  EXPECT_EQ(p.ExifOrientation, 1);
  EXPECT_TRUE(p.ColorMap.empty());
  EXPECT_EQ(p.ColorMapCount, 0);
  EXPECT_TRUE(p.IptcInfo.empty());
  EXPECT_TRUE(p.ImagingAnnot.Data.empty());
  EXPECT_TRUE(p.XmpText.empty());
  EXPECT_TRUE(p.JpegMarkers.empty());
  EXPECT_FALSE(p.ExifPresent);
  EXPECT_EQ(p.ExifThumbnail, nullptr);
  EXPECT_EQ(p.GifVersion, "GIF89a");
  EXPECT_EQ(p.GifBackground, 0u);
  EXPECT_EQ(p.GifDisposal, 2);
  EXPECT_TRUE(p.GifComments.empty());
  EXPECT_EQ(p.GifLzwDecoder, nullptr);  // the pack-wide hook, not installed here
  EXPECT_TRUE(p.DicomTags.empty());
  EXPECT_TRUE(p.PngTextKeys.empty() && p.PngTextValues.empty());
  EXPECT_TRUE(p.PxmComments.empty());
  EXPECT_TRUE(p.TiffDocumentName.empty() && p.TiffImageDescription.empty() && p.TiffPageName.empty());
  EXPECT_EQ(p.IcoBackground, 0xFFFFFFu);  // white under transparent icon pixels
  EXPECT_EQ(p.CurBackground, 0xFFFFFFu);
  // The first icon size and bit count are the only entries of IcoSizes and IcoBitCounts checked
  // after a reset.
  EXPECT_EQ(p.IcoSizes[0], (std::pair{64, 64}));
  EXPECT_EQ(p.IcoBitCounts[0], 8);
  EXPECT_EQ(p.CurHotSpotX, 0);
  EXPECT_FALSE(p.HasInputProfile());
  EXPECT_TRUE(p.OutputProfile().IsSRGB());  // recreated, preset to sRGB
}

TEST(Params, ResetForLoadKeepsGeometryAndSettingsAndClearsFoundData) {
  FakeOwner owner;
  TIOParamsVals p(&owner);
  Scribble(p);
  owner.dpiX.clear();
  p.ResetForLoad();

  // Kept: what the previous load found about the geometry, and every reading setting.
  EXPECT_EQ(p.Width, 300);
  EXPECT_EQ(p.Height, 200);
  EXPECT_EQ(p.BitsPerSample, 16);
  EXPECT_EQ(p.SamplesPerPixel, 1);
  EXPECT_EQ(p.DpiX, 300);
  EXPECT_EQ(p.DpiY, 150);
  // DPI is kept by not touching it at all: no setter runs, so the owner gets no forward.
  EXPECT_TRUE(owner.dpiX.empty());
  EXPECT_EQ(p.ImageIndex, 2);
  EXPECT_EQ(p.TiffImageIndex, 2);
  EXPECT_EQ(p.GifImageIndex, 2);
  EXPECT_TRUE(p.NativePixelFormat);
  EXPECT_TRUE(p.AdjustOrientation && p.TiffAdjustOrientation && p.JpegAdjustOrientation);
  EXPECT_TRUE(p.WantExifThumbnail && p.JpegWantExifThumbnail);
  EXPECT_TRUE(p.HeaderlessResource);
  EXPECT_EQ(p.FileName, "a.tif");
  EXPECT_EQ(p.ColorMapCount, 2);
  EXPECT_EQ(p.OutputProfile().Raw().size(), 150u);

  // Cleared: metadata the reader finds afresh.
  EXPECT_TRUE(p.IptcInfo.empty());
  EXPECT_TRUE(p.ImagingAnnot.Data.empty());
  EXPECT_TRUE(p.XmpText.empty());
  EXPECT_TRUE(p.JpegMarkers.empty());
  EXPECT_FALSE(p.ExifPresent);
  EXPECT_EQ(p.ExifThumbnail, nullptr);
  // Unlike ResetAll, which writes 72.0 through the setter, this leaves the EXIF mirror at -1.0
  // while DpiX keeps 300. The two mirrors differ after this reset.
  EXPECT_EQ(p.ExifXResolution, -1.0);
  EXPECT_EQ(p.ExifOrientation, 1);
  EXPECT_TRUE(p.DicomTags.empty());
  EXPECT_TRUE(p.PngTextKeys.empty() && p.PngTextValues.empty());
  EXPECT_TRUE(p.PxmComments.empty());
  EXPECT_TRUE(p.TiffDocumentName.empty() && p.TiffImageDescription.empty() && p.TiffPageName.empty());
  EXPECT_FALSE(p.HasInputProfile());

  // The GIF group keeps what an earlier read set; only its comments go.
  EXPECT_TRUE(p.GifComments.empty());
  EXPECT_EQ(p.GifVersion, "GIF87a");
  EXPECT_EQ(p.GifBackground, 0x00112233u);
  EXPECT_EQ(p.GifTransparentColor, 0x00445566u);
  EXPECT_EQ(p.GifDisposal, 1);
  EXPECT_EQ(p.GifLzwDecoder, &SomeGifDecoder);
}

TEST(Params, AssignCopiesEverythingButTheOwner) {
  FakeOwner ownerA, ownerB;
  TIOParamsVals a(&ownerA);
  Scribble(a);
  TIOParamsVals b(&ownerB);
  b.Assign(a);

  // Assign copies the values but leaves b attached to its own owner.
  EXPECT_EQ(b.Owner, &ownerB);
  EXPECT_EQ(b.FileName, "a.tif");
  EXPECT_EQ(b.Width, 300);
  EXPECT_EQ(b.DpiX, 300);
  EXPECT_EQ(b.ExifXResolution, 300.0);
  EXPECT_EQ(b.ImageIndex, 2);
  EXPECT_EQ(b.GifImageIndex, 2);
  EXPECT_TRUE(b.NativePixelFormat);
  EXPECT_EQ(b.ColorMap, a.ColorMap);
  EXPECT_EQ(b.ColorMapCount, 2);
  EXPECT_EQ(b.IptcInfo, a.IptcInfo);
  EXPECT_EQ(b.JpegMarkers, a.JpegMarkers);
  EXPECT_EQ(b.DicomTags, a.DicomTags);
  EXPECT_EQ(b.GifComments, a.GifComments);
  EXPECT_EQ(b.GifVersion, "GIF87a");
  EXPECT_EQ(b.TiffPageName, "page");
  EXPECT_EQ(b.XmpText, "<x/>");
  EXPECT_EQ(b.InputProfile().Raw(), a.InputProfile().Raw());
  EXPECT_EQ(b.OutputProfile().Raw(), a.OutputProfile().Raw());
  // The thumbnail is a copy of its own.
  ASSERT_NE(b.ExifThumbnail, nullptr);
  EXPECT_NE(b.ExifThumbnail.get(), a.ExifThumbnail.get());
  EXPECT_EQ(b.ExifThumbnail->Width(), 2);
  EXPECT_EQ(b.ExifThumbnail->Scanline(1)[1], 44);
  // Emptying a's thumbnail and comments leaves b's intact, so neither the bitmap nor the lists are
  // shared.
  a.ExifThumbnail.reset();
  a.GifComments.clear();
  EXPECT_EQ(b.ExifThumbnail->Scanline(0)[0], 44);
  EXPECT_EQ(b.GifComments.size(), 1u);

  // Assigning a record to itself must keep its strings and its thumbnail.
  b.Assign(b);  // self-assignment leaves it whole
  EXPECT_EQ(b.FileName, "a.tif");
  ASSERT_NE(b.ExifThumbnail, nullptr);
}

}  // namespace
}  // namespace tintavo::image
