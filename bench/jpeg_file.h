#pragma once
// The JPEG files the benchmarks load, written with libjpeg row by row so that
// a huge picture never sits in memory whole.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace tintavo::bench {

// The photo-like picture the JPEG benchmarks share: smooth shading with fine
// texture, so the entropy decoder and the IDCT both have real work. Rows
// come in order, three bytes (red, green, blue) per pixel.
class TPhotoRows {
 public:
  TPhotoRows(int width, int height) : width_(width), height_(height) {}
  void operator()(int y, std::uint8_t* row) {
    for (int x = 0; x < width_; ++x) {
      noise_ = noise_ * 1664525u + 1013904223u;
      const int n = static_cast<int>(noise_ >> 28);
      row[3 * x] = static_cast<std::uint8_t>((x * 255 / width_ + n) & 0xFF);
      row[3 * x + 1] = static_cast<std::uint8_t>((y * 255 / height_ + n) & 0xFF);
      row[3 * x + 2] = static_cast<std::uint8_t>(((x + y) / 40 * 9 + n) & 0xFF);
    }
  }

 private:
  int width_;
  int height_;
  std::uint32_t noise_ = 12345;
};

// A quality-90 JPEG of `components` bytes per pixel in `space`, asking
// `makeRow(y, row)` for each row in order, written through `destination`
// (which sets libjpeg's destination manager); `app1`, when given, goes into
// an APP1 marker (an EXIF block).
template <typename Destination, typename MakeRow>
void EncodeJpeg(Destination destination, int width, int height, int components, J_COLOR_SPACE space,
                bool progressive, MakeRow makeRow, const std::vector<std::uint8_t>& app1 = {}) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  destination(info);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = space;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  if (!app1.empty()) jpeg_write_marker(&info, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * components);
  while (info.next_scanline < info.image_height) {
    makeRow(static_cast<int>(info.next_scanline), row.data());
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&info, &p, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
}

// Writes such a JPEG at `path`. Aborts when the file cannot be made: a
// benchmark without its input has nothing to do.
template <typename MakeRow>
void WriteJpeg(const std::string& path, int width, int height, int components, J_COLOR_SPACE space, bool progressive,
               MakeRow makeRow, const std::vector<std::uint8_t>& app1 = {}) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  EncodeJpeg([out](jpeg_compress_struct& info) { jpeg_stdio_dest(&info, out); }, width, height, components, space,
             progressive, makeRow, app1);
  std::fclose(out);
}

// Such a JPEG in memory.
template <typename MakeRow>
std::vector<std::uint8_t> JpegBytes(int width, int height, int components, J_COLOR_SPACE space, MakeRow makeRow) {
  unsigned char* bytes = nullptr;
  unsigned long size = 0;
  EncodeJpeg([&](jpeg_compress_struct& info) { jpeg_mem_dest(&info, &bytes, &size); }, width, height, components,
             space, false, makeRow);
  std::vector<std::uint8_t> out(bytes, bytes + size);
  std::free(bytes);
  return out;
}

// libjpeg alone decoding the JPEG at `path` into blue-green-red rows at
// 1/`scaleDenom` of its size, with the accurate integer IDCT: `rowFor(y,
// width)` says where output row y of `width` pixels goes. The floor the
// loading front's JPEG reads are measured against.
template <typename RowFor>
void BareLibjpegDecode(const std::string& path, int scaleDenom, RowFor rowFor) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) std::abort();
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, in);
  jpeg_read_header(&info, TRUE);
  info.scale_num = 1;
  info.scale_denom = static_cast<unsigned>(scaleDenom);
  info.out_color_space = JCS_EXT_BGR;
  info.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&info);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rowFor(static_cast<int>(info.output_scanline), static_cast<int>(info.output_width));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(in);
}

}  // namespace tintavo::bench
