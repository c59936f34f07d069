// The HEIF reader (HEIC and AVIF) through the loading front, checked against
// heif-convert's decode of the same files.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#if defined(__SANITIZE_ADDRESS__)
#define TINTAVO_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TINTAVO_LEAK_CHECKS 1
#endif
#endif
#ifdef TINTAVO_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "formats/heif/heif.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/file_types.h"
#include "io/image_io.h"
#include "io/registry.h"
#include "io/stream.h"
#include "tests/support/rgba_pixels.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats {
namespace {

using io::TImageIO;
using test::ExpectSamePixels;
using test::FromBuffer;

std::string FixturePath(const std::string& name) { return std::string(TINTAVO_FIXTURES) + "/heif/" + name; }

struct StillCase {
  const char* File;
  const char* Expected;  // heif-convert's decode
  bool Avif;
  bool Alpha;
  int Bits;
};

class HeifStill : public ::testing::TestWithParam<StillCase> {};

// Deep samples keep their top 8 bits, as the top byte of heif-convert's
// 16-bit output.
TEST_P(HeifStill, DecodesAsHeifConvert) {
  const StillCase& c = GetParam();
  TImageIO io;
  io.LoadFile(FixturePath(c.File));
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  const image::TIOParamsVals& p = io.Params();
  EXPECT_EQ(p.FileType, io::ftHEIF);
  EXPECT_EQ(p.HeifAvif, c.Avif);
  EXPECT_EQ(p.HeifHasAlpha, c.Alpha);
  EXPECT_EQ(p.HeifBitsPerSample, c.Bits);
  EXPECT_EQ(p.BitsPerSample, c.Bits);
  EXPECT_EQ(p.ImageCount, 1);
  EXPECT_EQ(p.SamplesPerPixel, c.Alpha ? 4 : 3);
  image::TIEBitmap& buffer = *io.Buffer();
  EXPECT_EQ(buffer.PixelFormat(), image::ie24RGB);
  EXPECT_EQ(buffer.HasAlphaPlane(), c.Alpha);
  EXPECT_EQ(p.Width, buffer.Width());
  EXPECT_EQ(p.Height, buffer.Height());
  ExpectSamePixels(FromBuffer(buffer), test::ReadNetpbm(FixturePath(c.Expected)), c.File);
}

INSTANTIATE_TEST_SUITE_P(Files, HeifStill,
                         ::testing::Values(StillCase{"lossy.heic", "lossy_heic_convert.pam", false, false, 8},
                                           StillCase{"lossy.avif", "lossy_avif_convert.pam", true, false, 8},
                                           StillCase{"alpha.heic", "alpha_heic_convert.pam", false, true, 8},
                                           StillCase{"deep10.heic", "deep10_heic_convert.pam", false, false, 10},
                                           StillCase{"deep10.avif", "deep10_avif_convert.pam", true, false, 10},
                                           StillCase{"deep12.avif", "deep12_avif_convert.pam", true, false, 12}),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param.File; *c != '\0'; ++c) name += *c == '.' ? '_' : *c;
                           return name;
                         });

TEST(HeifDeep, NativePixelFormatKeepsTheWholeSample) {
  TImageIO narrow;
  narrow.LoadFile(FixturePath("deep10.avif"));
  TImageIO native;
  native.SetNativePixelFormat(true);
  native.LoadFile(FixturePath("deep10.avif"));
  ASSERT_FALSE(narrow.Aborting()) << narrow.Failure().Text;
  ASSERT_FALSE(native.Aborting()) << native.Failure().Text;
  image::TIEBitmap& wide = *native.Buffer();
  ASSERT_EQ(wide.PixelFormat(), image::ieRGB48);
  // Each 16-bit sample's top byte is the 8-bit decode's sample, and its low
  // 6 bits repeat the 10-bit value's top bits.
  const test::RgbaPixels w = FromBuffer(wide);
  const test::RgbaPixels n = FromBuffer(*narrow.Buffer());
  ASSERT_EQ(w.Samples.size(), n.Samples.size());
  for (std::size_t i = 0; i < w.Samples.size(); i += 4)
    for (std::size_t c = 0; c < 3; ++c) {
      ASSERT_EQ(w.Samples[i + c] >> 8, n.Samples[i + c]) << i;
      ASSERT_EQ(w.Samples[i + c] & 0x3F, w.Samples[i + c] >> 10) << i;
    }
}

TEST(HeifMetadata, IccNclxAndExifReachTheRecord) {
  TImageIO icc;
  icc.LoadFile(FixturePath("icc.heic"));
  ASSERT_FALSE(icc.Aborting()) << icc.Failure().Text;
  ASSERT_TRUE(icc.Params().HasInputProfile());
  EXPECT_EQ(icc.Params().InputProfile().Raw(),
            test::ReadFileBytes(std::string(TINTAVO_FIXTURES) + "/webp/srgb.icc"));

  TImageIO nclx;
  nclx.LoadFile(FixturePath("deep10.avif"));
  ASSERT_FALSE(nclx.Aborting()) << nclx.Failure().Text;
  EXPECT_TRUE(nclx.Params().HeifNclx);
  EXPECT_FALSE(nclx.Params().HasInputProfile());

  TImageIO exif;
  exif.LoadFile(FixturePath("exif.heic"));
  ASSERT_FALSE(exif.Aborting()) << exif.Failure().Text;
  // Pillow's block starts with "Exif\0\0"; the record holds the TIFF structure.
  const std::vector<std::uint8_t> block = test::ReadFileBytes(FixturePath("exif_tiff.bin"));
  EXPECT_EQ(exif.Params().HeifExif, std::vector<std::uint8_t>(block.begin() + 6, block.end()));
  // The block also fills the EXIF group; its orientation is metadata only,
  // since HEIF turns pictures by its own transform properties.
  EXPECT_TRUE(exif.Params().ExifPresent);
  EXPECT_EQ(exif.Params().ExifOrientation, 6);
}

// A picture coded by libheif with an orientation of 6 (turn 90° clockwise),
// which libheif writes as a rotation property; empty when no HEVC encoder is
// at hand.
std::vector<std::uint8_t> OrientedHeic() {
#ifdef TINTAVO_LEAK_CHECKS
  // x265 keeps a block of its own after its encoder is released: the
  // library's, not the reader's, so the leak checker looks away here.
  const __lsan::ScopedDisabler encoderKeepsABlock;
#endif
  constexpr int kWidth = 24, kHeight = 16;
  heif_image* picture = nullptr;
  if (heif_image_create(kWidth, kHeight, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &picture).code !=
      heif_error_Ok)
    return {};
  heif_image_add_plane(picture, heif_channel_interleaved, kWidth, kHeight, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
  // Flat blocks of distinct colours, so every corner tells where it went.
  for (int y = 0; plane != nullptr && y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* p = plane + y * stride + 3 * x;
      p[0] = x < kWidth / 2 ? 230 : 20;
      p[1] = y < kHeight / 2 ? 200 : 40;
      p[2] = 120;
    }
  std::vector<std::uint8_t> file;
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_encoding_options* options = heif_encoding_options_alloc();
  if (plane != nullptr && options != nullptr && options->version >= 5 &&
      heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok) {
    heif_encoder_set_lossy_quality(encoder, 95);
    options->image_orientation = heif_orientation_rotate_90_cw;
    heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* userdata) {
                         auto* out = static_cast<std::vector<std::uint8_t>*>(userdata);
                         const auto* bytes = static_cast<const std::uint8_t*>(data);
                         out->assign(bytes, bytes + size);
                         return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                       }};
    if (heif_context_encode_image(context, picture, encoder, options, nullptr).code != heif_error_Ok ||
        heif_context_write(context, &writer, &file).code != heif_error_Ok)
      file.clear();
    heif_encoder_release(encoder);
  }
  heif_encoding_options_free(options);
  heif_context_free(context);
  heif_image_release(picture);
  return file;
}

// What libheif decodes when told to ignore the file's transforms: the
// picture as coded, before any turn.
test::RgbaPixels UnturnedDecode(const std::vector<std::uint8_t>& file) {
  test::RgbaPixels out;
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* decoded = nullptr;
  heif_decoding_options* options = heif_decoding_options_alloc();
  options->ignore_transformations = 1;
  if (heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
      heif_decode_image(handle, &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options).code ==
          heif_error_Ok) {
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    out.Width = heif_image_get_width(decoded, heif_channel_interleaved);
    out.Height = heif_image_get_height(decoded, heif_channel_interleaved);
    for (int y = 0; y < out.Height; ++y)
      for (int x = 0; x < out.Width; ++x)
        for (int c = 0; c < 4; ++c) out.Samples.push_back(c < 3 ? plane[y * stride + 3 * x + c] : 255);
  }
  if (decoded != nullptr) heif_image_release(decoded);
  if (handle != nullptr) heif_image_handle_release(handle);
  heif_decoding_options_free(options);
  heif_context_free(context);
  return out;
}

TEST(HeifOrientation, TheFilesRotationIsApplied) {
  const std::vector<std::uint8_t> file = OrientedHeic();
  if (file.empty()) GTEST_SKIP() << "libheif has no HEVC encoder here";
  const test::RgbaPixels coded = UnturnedDecode(file);
  ASSERT_EQ(coded.Width, 24);
  ASSERT_EQ(coded.Height, 16);
  // Turned 90° clockwise: the coded picture's bottom-left corner comes to
  // the top left, so row y, column x shows the coded pixel (y, H - 1 - x).
  test::RgbaPixels turned;
  turned.Width = coded.Height;
  turned.Height = coded.Width;
  for (int y = 0; y < turned.Height; ++y)
    for (int x = 0; x < turned.Width; ++x)
      for (int c = 0; c < 4; ++c)
        turned.Samples.push_back(coded.Samples[(std::size_t(coded.Height - 1 - x) * coded.Width + y) * 4 + c]);

  const test::TempDir dir;
  const std::string path = dir.Write("oriented.heic", file);
  TImageIO io;
  io.LoadFile(path);
  ASSERT_FALSE(io.Aborting()) << io.Failure().Text;
  EXPECT_EQ(io.Params().Width, 16);
  EXPECT_EQ(io.Params().Height, 24);
  ExpectSamePixels(FromBuffer(*io.Buffer()), turned, "oriented.heic");
}

TEST(HeifCount, TopLevelImages) {
  for (const char* name : {"lossy.heic", "lossy.avif", "alpha.heic"}) {
    io::TIEMemoryStream stream(test::ReadFileBytes(FixturePath(name)));
    EXPECT_EQ(HEIFImageCount(stream), 1) << name;
    EXPECT_EQ(stream.Position(), 0) << name;
  }
  io::TIEMemoryStream other(test::ReadFileBytes(FixturePath("source.ppm")));
  EXPECT_EQ(HEIFImageCount(other), 0);

  TImageIO beyond;
  beyond.Params().SetImageIndex(1);
  beyond.LoadFile(FixturePath("lossy.heic"));
  EXPECT_TRUE(beyond.Aborting());
}

TEST(HeifDetect, BothBrandsAndTheirExtensions) {
  for (const char* name : {"lossy.heic", "lossy.avif", "deep10.avif"}) {
    io::TIEMemoryStream stream(test::ReadFileBytes(FixturePath(name)));
    EXPECT_EQ(io::DetectStreamFormat(stream), io::ftHEIF) << name;
  }
  for (const char* ext : {"heic", "heif", "avif"}) {
    const io::TIEFileFormatInfo* entry = io::FindByExtension(ext);
    ASSERT_NE(entry, nullptr) << ext;
    EXPECT_EQ(entry->FileType, io::ftHEIF) << ext;
  }
}

TEST(HeifFailures, CutDamagedAndOverLimitFilesAbortWithAReason) {
  for (const char* name : {"truncated.heic", "truncated.avif"}) {
    TImageIO io;
    io.LoadFileAs(FixturePath(name), io::ftHEIF);
    EXPECT_TRUE(io.Aborting()) << name;
    EXPECT_NE(io.Failure().Kind, image::TIEFailureKind::None) << name;
    EXPECT_EQ(io.Failure().Text.rfind("libheif: ", 0), 0u) << name << ": " << io.Failure().Text;
  }
  {
    // A grid item whose own header asks for a 26742 × 25393 picture behind a
    // 20 × 14 one: refused before libheif allocates the grid's 2 GB.
    TImageIO io;
    io.LoadFileAs(std::string(TINTAVO_FIXTURES) + "/../../fuzz/regressions/heif/oom-grid-26742x25393-behind-20x14.heic",
                  io::ftHEIF);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Failure().Kind, image::TIEFailureKind::OverLimit) << io.Failure().Text;
  }
  // Identity items derived from no item, or from one libheif does not
  // decode: libheif 1.15 asserts on them, ending the process.
  for (const char* name : {"crash-iden-from-missing-item.heic", "crash-iden-from-unknown-type.heic"}) {
    TImageIO io;
    io.LoadFileAs(std::string(TINTAVO_FIXTURES) + "/../../fuzz/regressions/heif/" + name, io::ftHEIF);
    EXPECT_TRUE(io.Aborting()) << name;
    EXPECT_EQ(io.Failure().Kind, image::TIEFailureKind::InvalidData) << name;
  }
  {
    TImageIO io;
    io.Params().Limits.MaxWidth = 19;
    io.LoadFile(FixturePath("lossy.avif"));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Failure().Kind, image::TIEFailureKind::OverLimit);
  }
}

}  // namespace
}  // namespace tintavo::formats

namespace tintavo::formats {
namespace {

// Files the fuzz target found; each must load or fail cleanly, with nothing
// left allocated (the sanitizer build checks for leaks).
TEST(HeifFuzzFinds, LoadOrFailCleanly) {
  // An AVIF whose nclx box holds a value libheif refuses: libheif still
  // hands over the profile it allocated.
  for (const char* name : {"fuzz/nclx_refused_leak.heic"}) {
    io::TImageIO io;
    io.LoadFileAs(FixturePath(name), io::ftHEIF);
    if (io.Aborting()) {
      EXPECT_NE(io.Failure().Kind, image::TIEFailureKind::None) << name;
    }
  }
}

}  // namespace
}  // namespace tintavo::formats
