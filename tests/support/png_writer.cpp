/*
 * Writes PNG files for tests through libpng's write API, and decodes them through its simplified
 * read API as a reference. WritePng turns a PngPicture into row pointers and libpng structs held
 * in its own locals, bundled as a PreparedPng. WriteGuarded then makes every libpng call under one
 * setjmp; a libpng error longjmps back to it, the structs are destroyed, and WritePng returns an
 * empty vector. Output reaches the byte vector through AppendBytes.
 */
#include "tests/support/png_writer.h"

#include <png.h>

#include <cstring>

namespace tintavo::test {
namespace {

// libpng's write callback; its io pointer is the output vector that png_set_write_fn registered.
void AppendBytes(png_structp png, png_bytep data, std::size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void FlushNothing(png_structp) {}

// Must not return to libpng: it jumps back to the setjmp in WriteGuarded. Warnings are dropped.
[[noreturn]] void WriteError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void WriteWarning(png_structp, png_const_charp) {}

// Everything the C-style writer needs, prepared beforehand so that the
// setjmp frame holds no C++ object.
struct PreparedPng {
  const PngPicture* Picture;
  png_bytep* Rows;
  png_colorp Palette;
  int PaletteCount;
  png_textp Before;
  int BeforeCount;
  png_textp After;
  int AfterCount;
  std::vector<std::uint8_t>* Out;
};

// Returns false if a struct cannot be created or libpng reports an error; any bytes already
// appended are left for the caller to clear.
bool WriteGuarded(const PreparedPng& p) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, WriteError, WriteWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // setjmp returns nonzero only after WriteError's longjmp; both structs are freed there.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const PngPicture& s = *p.Picture;
  png_set_write_fn(png, p.Out, AppendBytes, FlushNothing);
  // The compression buffer size caps the length of each IDAT chunk, so small values split the data
  // over many chunks.
  if (s.IdatChunkSize > 0) png_set_compression_buffer_size(png, static_cast<std::size_t>(s.IdatChunkSize));
  png_set_IHDR(png, info, png_uint_32(s.Width), png_uint_32(s.Height), s.BitDepth, s.ColorType,
               s.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (p.PaletteCount > 0) png_set_PLTE(png, info, p.Palette, p.PaletteCount);
  png_color_16 trnsColor{};
  // A tRNS colour serves grey and RGB images, with grey taking the first component; otherwise
  // TrnsAlpha gives one alpha per palette entry.
  if (s.TrnsColor) {
    trnsColor.red = (*s.TrnsColor)[0];
    trnsColor.green = (*s.TrnsColor)[1];
    trnsColor.blue = (*s.TrnsColor)[2];
    trnsColor.gray = (*s.TrnsColor)[0];
    png_set_tRNS(png, info, nullptr, 0, &trnsColor);
  } else if (!s.TrnsAlpha.empty()) {
    png_set_tRNS(png, info, s.TrnsAlpha.data(), static_cast<int>(s.TrnsAlpha.size()), nullptr);
  }
  if (s.Background) {
    png_color_16 bg{};
    // The index and the grey value both take the first component, so one triple serves palette,
    // grey and colour images.
    bg.index = static_cast<png_byte>((*s.Background)[0]);
    bg.red = (*s.Background)[0];
    bg.green = (*s.Background)[1];
    bg.blue = (*s.Background)[2];
    bg.gray = (*s.Background)[0];
    png_set_bKGD(png, info, &bg);
  }
  if (s.Phys) png_set_pHYs(png, info, (*s.Phys)[0], (*s.Phys)[1], static_cast<int>((*s.Phys)[2]));
  // Fixed point, gamma × 100000.
  if (s.Gamma) png_set_gAMA_fixed(png, info, static_cast<png_fixed_point>(*s.Gamma));
  if (!s.IccProfile.empty())
    png_set_iCCP(png, info, "icc", PNG_COMPRESSION_TYPE_BASE, s.IccProfile.data(),
                 static_cast<png_uint_32>(s.IccProfile.size()));
  if (s.Srgb) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  // Texts set before png_write_info are written ahead of the image data; those set afterwards are
  // written by png_write_end, after it.
  if (p.BeforeCount > 0) png_set_text(png, info, p.Before, p.BeforeCount);
  png_write_info(png, info);
  png_write_image(png, p.Rows);
  if (p.AfterCount > 0) png_set_text(png, info, p.After, p.AfterCount);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The key and text pointers borrow from texts, which must outlive the result.
std::vector<png_text> MakeTexts(const std::vector<PngText>& texts) {
  std::vector<png_text> out(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out[i].compression = texts[i].Compressed ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE;
    out[i].key = const_cast<char*>(texts[i].Key.c_str());
    out[i].text = const_cast<char*>(texts[i].Text.c_str());
    out[i].text_length = texts[i].Text.size();
  }
  return out;
}

}  // namespace

// Grey and palette images have one channel. For example, width 3 RGB at 8 bits needs 72 bits,
// which is 9 bytes; width 5 grey at 1 bit needs 5 bits, which rounds up to 1 byte.
int PngStoredRowBytes(const PngPicture& pic) {
  const int channels = pic.ColorType == kPngRgb        ? 3
                       : pic.ColorType == kPngGrayAlpha ? 2
                       : pic.ColorType == kPngRgba      ? 4
                                                         : 1;
  return (pic.Width * channels * pic.BitDepth + 7) / 8;
}

std::vector<std::uint8_t> WritePng(const PngPicture& pic) {
  const std::size_t rowBytes = static_cast<std::size_t>(PngStoredRowBytes(pic));
  std::vector<std::uint8_t> samples = pic.Samples;
  // Short sample data is zero-filled and extra data is dropped, so every row pointer has rowBytes
  // bytes behind it.
  samples.resize(rowBytes * static_cast<std::size_t>(pic.Height));
  std::vector<png_bytep> rows(static_cast<std::size_t>(pic.Height));
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = samples.data() + y * rowBytes;
  std::vector<png_color> palette;
  for (const auto& entry : pic.Palette) palette.push_back(png_color{entry[0], entry[1], entry[2]});
  std::vector<png_text> before = MakeTexts(pic.TextsBeforeImage);
  std::vector<png_text> after = MakeTexts(pic.TextsAfterImage);
  std::vector<std::uint8_t> out;
  const PreparedPng prepared{&pic,
                             rows.data(),
                             palette.data(),
                             static_cast<int>(palette.size()),
                             before.data(),
                             static_cast<int>(before.size()),
                             after.data(),
                             static_cast<int>(after.size()),
                             &out};
  // On failure the caller gets an empty vector rather than a partial file.
  if (!WriteGuarded(prepared)) out.clear();
  return out;
}

// Returns 4 BGRA bytes per pixel. width and height are set only on success; on failure the result
// is empty and they are left unchanged.
std::vector<std::uint8_t> ReferenceDecodeBGRA(std::span<const std::uint8_t> file, int& width, int& height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) return {};
  image.format = PNG_FORMAT_BGRA;
  // The buffer is sized for tightly packed rows, which matches the row stride of 0 passed below.
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // The simplified reader frees its structures itself when it fails.
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return {};
  }
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return pixels;
}

}  // namespace tintavo::test
