// Readers in codec modules, loaded the way the programs load them: this test
// program links none of those readers, so every read below opens the
// module file (codecs/<name>.so) with the dynamic loader.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "io/codec_module.h"
#include "io/detect.h"
#include "io/file_types.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/support/temp_dir.h"

namespace tintavo::io {
namespace {

const std::filesystem::path kFixtures = TINTAVO_FIXTURES;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (hadOld_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

// Sizes are those of the independent decoders' output beside each fixture
// (see the fixture folders' README files).
TEST(CodecModules, EachModuleReadsThroughTheFront) {
  struct Case {
    const char* module;
    const char* fixture;
    const char* loadAs;  // name the file is copied to ("" = as it is)
    int fileType;
    int width, height;
  };
  const Case cases[] = {
      {"heif", "heif/lossy.heic", "", ftHEIF, 20, 14},            // lossy_heic_convert.pam
      {"jxl", "jxl/lossy.jxl", "", ftJXL, 20, 14},                // lossy_djxl.ppm
      {"video", "video/pal8.avi", "", ftAVI, 32, 24},             // pal8.avi.1.rgb, 32 × 24 × 3 bytes
      {"raw", "raw/linear.dng", "camera.cr2", ftRAW, 32, 24},     // linear_dcraw_emu.ppm
      {"metafile", "metafile/shapes.wmf", "", ftWMF, 200, 100},  // shapes_wmf2gd.png
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    std::string path = (kFixtures / c.fixture).string();
    if (c.loadAs[0] != '\0') {
      const std::filesystem::path copy = dir.Path() / c.loadAs;
      std::filesystem::copy_file(path, copy);
      path = copy.string();
    }
    TImageIO io;
    io.LoadFile(path);
    ASSERT_FALSE(io.Aborting()) << c.fixture << ": " << io.Failure().Text;
    EXPECT_EQ(io.Params().FileType, c.fileType) << c.fixture;
    EXPECT_EQ(io.Buffer()->Width(), c.width) << c.fixture;
    EXPECT_EQ(io.Buffer()->Height(), c.height) << c.fixture;
    // Opened as a file with local binding, not linked into this program.
    const std::string entry = std::string("tintavo_codec_module_") + c.module;
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, entry.c_str()), nullptr) << c.module;
    std::string error;
    EXPECT_NE(FindCodecModuleFormat(c.module, c.fileType, error), nullptr) << error;
  }
}

// Page counts and content tests that need the library go through the module.
TEST(CodecModules, CountsAndContentTestsThroughTheModule) {
  TIEWideFileStream anim((kFixtures / "jxl/anim.jxl").string());
  EXPECT_EQ(ImageCountThroughModule("jxl", ftJXL, anim), 3);  // anim_djxl_0..2.pam
  TIEWideFileStream heic((kFixtures / "heif/lossy.heic").string());
  EXPECT_TRUE(ProbeThroughModule("heif", ftHEIF, heic));
  EXPECT_EQ(DetectStreamFormat(heic), ftHEIF);
}

// A module that is not there, or a file that is not a module: the read fails
// with a missing-codec reason naming what was looked for; nothing crashes.
TEST(CodecModules, MissingOrForeignModuleFailsTheRead) {
  test::TempDir dir;
  dir.Write("foreign.so", std::string("not a shared object"));
  const ScopedEnv env("TINTAVO_CODEC_DIR", dir.Path().string());
  ASSERT_EQ(CodecModuleFolders(), std::vector<std::string>{dir.Path().string()});

  struct Case {
    const char* module;
    const char* reason;  // part of the failure text
  };
  const Case cases[] = {
      {"absent", "absent.so"},
      {"foreign", "cannot open"},
  };
  for (const Case& c : cases) {
    TIEMemoryStream stream(std::vector<std::uint8_t>(64, 0));
    image::TIEBitmap bitmap;
    image::TIOParamsVals params;
    bool aborting = false;
    TIEProgressRec progress;
    progress.Aborting = &aborting;
    progress.Failure = &params.Failure;
    TIEReadContext context{stream, bitmap, params, progress, 0, std::nullopt, nullptr, nullptr, nullptr};
    ReadThroughModule(c.module, ftHEIF, context);
    EXPECT_TRUE(aborting) << c.module;
    EXPECT_EQ(params.Failure.Kind, image::TIEFailureKind::MissingCodec) << c.module;
    EXPECT_NE(params.Failure.Text.find(c.reason), std::string::npos) << params.Failure.Text;
    EXPECT_EQ(ImageCountThroughModule(c.module, ftHEIF, stream), 0) << c.module;
    EXPECT_FALSE(ProbeThroughModule(c.module, ftHEIF, stream)) << c.module;
  }
}

}  // namespace
}  // namespace tintavo::io
