#pragma once

// Test-side JPEG writing and reference decoding, straight through libjpeg.
// Fixtures are encoded here from pixels the test chose, and the reader's
// output is compared with those pixels or with a bare libjpeg decode.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace tintavo::formats::test {

using Bytes = std::vector<std::uint8_t>;

struct JpegEncodeSpec {
  int Width = 16;
  int Height = 8;
  int InputComponents = 3;
  J_COLOR_SPACE InputSpace = JCS_RGB;
  // Colour space stored in the file; JCS_UNKNOWN keeps the library's default.
  J_COLOR_SPACE FileSpace = JCS_UNKNOWN;
  int Quality = 100;
  bool Progressive = false;
  bool Arithmetic = false;
  // Every component at full resolution, so flat colours survive exactly.
  bool FullChroma = true;
  bool WriteJfif = true;
  int DensityUnit = 0;
  int XDensity = 1;
  int YDensity = 1;
  // Markers written right after the JFIF/Adobe headers, in this order.
  std::vector<std::pair<int, Bytes>> Markers = {};
};

namespace detail {
[[noreturn]] inline void ThrowingErrorExit(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  // Fixture code only: the test stops if its own encoder is misused.
  std::fprintf(stderr, "libjpeg in test: %s\n", text);
  std::abort();
}
}  // namespace detail

// Encodes `pixels` (Width × Height × InputComponents bytes, top row first).
inline Bytes EncodeJpeg(const JpegEncodeSpec& spec, const Bytes& pixels) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  err.error_exit = detail::ThrowingErrorExit;
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&info, &out, &outSize);
  info.image_width = static_cast<JDIMENSION>(spec.Width);
  info.image_height = static_cast<JDIMENSION>(spec.Height);
  info.input_components = spec.InputComponents;
  info.in_color_space = spec.InputSpace;
  jpeg_set_defaults(&info);
  if (spec.FileSpace != JCS_UNKNOWN || spec.InputSpace == JCS_UNKNOWN) jpeg_set_colorspace(&info, spec.FileSpace);
  jpeg_set_quality(&info, spec.Quality, TRUE);
  if (spec.FullChroma)
    for (int c = 0; c < info.num_components; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  if (spec.Progressive) jpeg_simple_progression(&info);
  info.arith_code = spec.Arithmetic ? TRUE : FALSE;
  info.write_JFIF_header = spec.WriteJfif ? TRUE : FALSE;
  info.density_unit = static_cast<UINT8>(spec.DensityUnit);
  info.X_density = static_cast<UINT16>(spec.XDensity);
  info.Y_density = static_cast<UINT16>(spec.YDensity);
  jpeg_start_compress(&info, TRUE);
  for (const auto& [code, data] : spec.Markers)
    jpeg_write_marker(&info, code, data.data(), static_cast<unsigned>(data.size()));
  const std::size_t stride = static_cast<std::size_t>(spec.Width) * spec.InputComponents;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes result(out, out + outSize);
  std::free(out);
  return result;
}

// A tables-only datastream and the abbreviated image that needs it.
inline std::pair<Bytes, Bytes> EncodeAbbreviatedJpeg(const JpegEncodeSpec& spec, const Bytes& pixels) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  err.error_exit = detail::ThrowingErrorExit;
  jpeg_create_compress(&info);
  info.image_width = static_cast<JDIMENSION>(spec.Width);
  info.image_height = static_cast<JDIMENSION>(spec.Height);
  info.input_components = spec.InputComponents;
  info.in_color_space = spec.InputSpace;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, spec.Quality, TRUE);
  info.write_JFIF_header = FALSE;

  unsigned char* tables = nullptr;
  unsigned long tablesSize = 0;
  jpeg_mem_dest(&info, &tables, &tablesSize);
  jpeg_write_tables(&info);

  unsigned char* image = nullptr;
  unsigned long imageSize = 0;
  jpeg_mem_dest(&info, &image, &imageSize);
  jpeg_suppress_tables(&info, TRUE);
  jpeg_start_compress(&info, FALSE);
  const std::size_t stride = static_cast<std::size_t>(spec.Width) * spec.InputComponents;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::pair<Bytes, Bytes> result{Bytes(tables, tables + tablesSize), Bytes(image, image + imageSize)};
  std::free(tables);
  std::free(image);
  return result;
}

struct ReferenceImage {
  int Width = 0;
  int Height = 0;
  int Components = 0;
  Bytes Pixels;  // rows packed, top first
  std::uint8_t At(int x, int y, int c) const {
    return Pixels[(static_cast<std::size_t>(y) * Width + x) * Components + c];
  }
};

// A bare libjpeg decode of a whole, valid file.
inline ReferenceImage ReferenceDecode(const Bytes& file, J_COLOR_SPACE outSpace, J_DCT_METHOD dct = JDCT_ISLOW,
                                      unsigned scaleDenom = 1) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  err.error_exit = detail::ThrowingErrorExit;
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = outSpace;
  info.dct_method = dct;
  info.scale_num = 1;
  info.scale_denom = scaleDenom;
  jpeg_start_decompress(&info);
  ReferenceImage image;
  image.Width = static_cast<int>(info.output_width);
  image.Height = static_cast<int>(info.output_height);
  image.Components = info.output_components;
  const std::size_t stride = static_cast<std::size_t>(image.Width) * image.Components;
  image.Pixels.resize(stride * image.Height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image.Pixels.data() + info.output_scanline * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return image;
}

}  // namespace tintavo::formats::test
