// Metafiles written by real programs (Inkscape, LibreOffice, and the clip
// art LibreOffice ships) rendered beside pictures of the same drawing made
// by other renderers: the source drawing through librsvg, and libwmf's
// wmf2gd for Windows metafiles. How each fixture and reference was made is
// in tests/fixtures/metafile/README.md.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/metafile/metafile.h"
#include "image/bitmap.h"
#include "image/params.h"
#include "io/image_io.h"
#include "io/progress.h"
#include "io/stream.h"
#include "tests/formats/metafile/metafile_compare.h"

namespace tintavo::formats {
namespace {

std::string Fixture(const char* name) { return std::string(TINTAVO_FIXTURES) + "/metafile/" + name; }

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MetafileExported, RendersLikeTheSourceDrawing) {
  using test::TArea;
  // Where the drawing's text line lies, at each reference's size: a text
  // record drawn wrongly or not at all shows there long before it shows in
  // the share of the whole picture.
  constexpr TArea kTextAt320{70, 155, 250, 192};
  constexpr TArea kTextAtCrop{60, 145, 240, 182};
  constexpr TArea kNoText{};
  struct Row {
    const char* metafile;
    const char* reference;
    // The size the reference was made at; the metafile is drawn at it.
    int width, height;
    // Shares of the pixels allowed to have no pixel of close colour within
    // one pixel of their place in the other picture: ours against the
    // reference (our extra or misplaced drawing) and the reference against
    // ours (what we leave out; the smoothed edges of librsvg's rendering,
    // which antialiasing-free rendering cannot match, make its floor).
    double oursTolerance, referenceTolerance;
    TArea text;
  };
  const Row rows[] = {
      // Inkscape writes Béziers as paths, its dashes as a user-style
      // geometric pen and the embedded picture as a 32-bit StretchDIBits;
      // by default text becomes paths, in the _text files it stays text
      // (ExtTextOutW, and ExtTextOut in the WMF).
      {"drawing_inkscape.emf", "drawing_rsvg.png", 320, 200, 0.005, 0.03, kTextAt320},
      {"drawing_inkscape.wmf", "drawing_rsvg.png", 320, 200, 0.008, 0.03, kTextAt320},
      {"drawing_inkscape.wmf", "drawing_inkscape_wmf2gd.png", 320, 200, 0.008, 0.015, kTextAt320},
      {"drawing_inkscape_text.emf", "drawing_rsvg.png", 320, 200, 0.005, 0.03, kTextAt320},
      {"drawing_inkscape_text.wmf", "drawing_rsvg.png", 320, 200, 0.008, 0.03, kTextAt320},
      // A group clipped to a circle (BeginPath … SelectClipPath) and text
      // turned 30 degrees (the font's escapement).
      {"clip_inkscape.emf", "clip_rsvg.png", 200, 120, 0.005, 0.025, TArea{95, 55, 180, 112}},
      // LibreOffice flattens curves into polygons, keeps text as text
      // (ExtTextOutW in an EMF+ dual file whose plain records we play;
      // TextOut in the WMF) and crops the picture to the drawing's bounds,
      // which the references' view boxes follow. Its EMF's frame is
      // slightly larger than the drawing on the reference device it names.
      {"drawing_libreoffice.emf", "drawing_libreoffice_emf_rsvg.png", 300, 180, 0.006, 0.045, kTextAtCrop},
      {"drawing_libreoffice.wmf", "drawing_libreoffice_rsvg.png", 300, 180, 0.005, 0.035, kTextAtCrop},
      // A Draw document of its own (80 × 50 mm page, drawn edge to edge):
      // a double-hatched rectangle (LibreOffice writes the hatch as lines,
      // each with its end pixel set apart), a dashed line and text, against
      // LibreOffice's own picture of the document, which smooths the hatch.
      {"hatch_libreoffice.emf", "hatch_libreoffice.png", 302, 189, 0.025, 0.08, TArea{150, 20, 230, 50}},
      {"hatch_libreoffice.wmf", "hatch_libreoffice.png", 302, 189, 0.025, 0.08, TArea{150, 20, 230, 50}},
      // Clip art from LibreOffice's SDK examples: filled polygons on a
      // window whose y axis points up.
      {"beef.wmf", "beef_wmf2gd.png", 268, 209, 0.003, 0.003, kNoText},
      {"fish.wmf", "fish_wmf2gd.png", 288, 211, 0.003, 0.003, kNoText},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.metafile) + " against " + row.reference);
    io::TIEMemoryStream stream(ReadAll(Fixture(row.metafile)));
    const TMetafile metafile = LoadMetafile(stream);
    image::TIEBitmap ours;
    image::TIOParamsVals params;
    bool aborting = false;
    io::TIEProgressRec progress;
    progress.Aborting = &aborting;
    MetafileRasterize(metafile, ours, params, progress, row.width, row.height, false, image::MakeColor(255, 255, 255));
    ASSERT_FALSE(aborting);
    io::TImageIO reference;
    reference.LoadFile(Fixture(row.reference));
    ASSERT_FALSE(reference.Aborting());
    ASSERT_EQ(reference.Buffer()->Width(), row.width);
    ASSERT_EQ(reference.Buffer()->Height(), row.height);
    ASSERT_EQ(ours.Width(), row.width);
    ASSERT_EQ(ours.Height(), row.height);
    image::TIEBitmap& theirs = *reference.Buffer();
    EXPECT_LE(test::UnmatchedShare(ours, theirs), row.oursTolerance);
    EXPECT_LE(test::UnmatchedShare(theirs, ours), row.referenceTolerance);
    // The text line: at most a few stray edge pixels.
    EXPECT_LE(test::UnmatchedShare(ours, theirs, row.text), 0.03);
    EXPECT_LE(test::UnmatchedShare(theirs, ours, row.text), 0.08);

    // Into a device bitmap the picture's last rows are drawn apart from the
    // others (only about three quarters of them fit in its memory as Cairo's
    // 32-bit pixels): the same pixels must come out, text and clipping
    // across the seam included.
    image::TIEBitmap device;
    device.SetLocation(image::ieTBitmap);
    MetafileRasterize(metafile, device, params, progress, row.width, row.height, false,
                      image::MakeColor(255, 255, 255));
    ASSERT_FALSE(aborting);
    ASSERT_EQ(device.Width(), row.width);
    ASSERT_EQ(device.Height(), row.height);
    int differing = 0;
    for (int y = 0; y < row.height; ++y)
      for (int x = 0; x < row.width; ++x) differing += ours.GetPixelColor(x, y) != device.GetPixelColor(x, y);
    EXPECT_EQ(differing, 0);
  }
}

}  // namespace
}  // namespace tintavo::formats
