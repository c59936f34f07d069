/*
 * Tests the file-format registry: the order of the built-in entries, the fields of single entries,
 * lookup by code and by extension, and indexed access to a format's extension list. The last test
 * registers an entry at run time and then removes it, so the other tests still see only the
 * built-in list.
 */
#include <gtest/gtest.h>

#include "io/registry.h"

namespace tintavo::io {
namespace {

TEST(Registry, EntriesInRegistrationOrder) {
  const int original[] = {ftTIFF, ftGIF, ftJPEG, ftPCX, ftBMP, ftRawBitmap, ftICO, ftCUR, ftPNG, ftDICOM, ftWMF,
                          ftEMF, ftTGA, ftPXM, ftWBMP, ftJP2, ftJ2K, ftPS, ftPDF, ftDCX, ftRAW, ftPSD, ftIEV,
                          ftLYR, ftALL, ftHDP};  // HD Photo: jxrlib is linked
  // Strictly greater, so the second loop must see at least one format added beyond this list.
  ASSERT_GT(FileFormatCount(), static_cast<int>(std::size(original)));
  for (int i = 0; i < static_cast<int>(std::size(original)); ++i)
    EXPECT_EQ(FileFormatAt(i)->FileType, original[i]) << i;
  // Formats this program adds come after the original entries, each with a
  // code of its own past the original ones and a reader.
  for (int i = static_cast<int>(std::size(original)); i < FileFormatCount(); ++i) {
    // ftWEBP is taken as the lowest code an added format may use.
    EXPECT_GE(FileFormatAt(i)->FileType, ftWEBP) << i;
    EXPECT_TRUE(FileFormatAt(i)->InternalFormat) << i;
  }
  for (int added : {ftWEBP, ftJXL, ftHEIF}) EXPECT_NE(FindByCode(added), nullptr) << added;
  ASSERT_NE(FindByCode(ftHDP), nullptr);
  EXPECT_EQ(FindByCode(ftHDP)->Extensions, "WDP;HDP;JXR");
  // ftAVI has a code but no registry entry, so the lookup by code gives null.
  EXPECT_EQ(FindByCode(ftAVI), nullptr);
}

TEST(Registry, EntryFields) {
  const TIEFileFormatInfo* tiff = FindByCode(ftTIFF);
  ASSERT_NE(tiff, nullptr);
  EXPECT_EQ(tiff->FullName, "TIFF Bitmap");
  EXPECT_EQ(tiff->Extensions, "TIF;TIFF;FAX;G3N;G3F;XIF");
  EXPECT_TRUE(tiff->InternalFormat);
  EXPECT_EQ(tiff->DialogPage, 8);
  EXPECT_NE(tiff->WriteFunction, nullptr);
  EXPECT_EQ(FindByCode(ftCUR)->WriteFunction, nullptr);
  EXPECT_EQ(FindByCode(ftPS)->ReadFunction, nullptr);
  EXPECT_FALSE(FindByCode(ftPDF)->InternalFormat);
  // An empty list means this format matches no file name; the empty-extension row below expects no
  // match.
  EXPECT_EQ(FindByCode(ftRawBitmap)->Extensions, "");
}

TEST(Registry, FindByExtension) {
  struct Row {
    const char* extension;
    int type;
  } rows[] = {{"tif", ftTIFF}, {".TIF", ftTIFF}, {"Jpeg", ftJPEG}, {".v2", ftDICOM},   {"pix", ftTGA},
              {"sr2", ftRAW},  {".eps", ftPS},   {"all", ftALL},   {"..tif", 0},       {"avi", 0},
              {"", 0},         {"mpg", 0},       {"wdp", ftHDP},   {".JXR", ftHDP},  {"tif;jpg", 0}};
  // Matching ignores case and one leading dot, so "..tif" fails, and a whole ";"-joined list is
  // not split, so "tif;jpg" fails too.
  for (const Row& r : rows) {
    const TIEFileFormatInfo* e = FindByExtension(r.extension);
    EXPECT_EQ(e ? e->FileType : 0, r.type) << r.extension;
  }
}

TEST(Registry, ExtensionsByIndex) {
  // The original thirteen, then the names today's cameras write.
  EXPECT_EQ(ExtensionCount(ftRAW), 26);
  // Indices run 0 to 25; index 26 is past the end and gives an empty string, and an unknown code
  // counts 0 extensions.
  EXPECT_EQ(ExtensionAt(ftRAW, 0), "CRW");
  EXPECT_EQ(ExtensionAt(ftRAW, 12), "SR2");
  EXPECT_EQ(ExtensionAt(ftRAW, 13), "DNG");
  EXPECT_EQ(ExtensionAt(ftRAW, 25), "CR3");
  EXPECT_EQ(ExtensionAt(ftRAW, 26), "");
  EXPECT_EQ(ExtensionCount(ftRawBitmap), 0);
  EXPECT_EQ(ExtensionCount(999), 0);
}

TEST(Registry, FirstMatchWinsAndUnregisterRemovesOne) {
  TIEFileFormatInfo late;
  late.FileType = 5001;
  late.Extensions = "BMP;ZZQ";
  RegisterFileFormat(late);
  // Both entries claim BMP, and the built-in one is met first in the lookup.
  EXPECT_EQ(FindByExtension("bmp")->FileType, ftBMP);  // later entries never override
  EXPECT_EQ(FindByExtension("zzq")->FileType, 5001);
  // Removing the entry by code leaves both lookups as they were before registration, for later
  // tests.
  UnregisterFileFormat(5001);
  EXPECT_EQ(FindByExtension("zzq"), nullptr);
  EXPECT_EQ(FindByCode(5001), nullptr);
}

}  // namespace
}  // namespace tintavo::io
