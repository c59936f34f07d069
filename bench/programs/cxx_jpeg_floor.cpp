// The least a C++ program does to read a JPEG: libjpeg-turbo decodes the
// file named on the command line and the rows are dropped. Beside djpeg
// (the same library, in C) it shows what the C++ runtime alone adds to a
// process's start-up: loading and relocating libstdc++ and its companions.
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string name = argv[1];
  std::FILE* file = std::fopen(name.c_str(), "rb");
  if (file == nullptr) return 1;
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  std::vector<JSAMPLE> row(std::size_t(info.output_width) * std::size_t(info.output_components));
  JSAMPROW rows[1] = {row.data()};
  while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, rows, 1);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(file);
  return 0;
}
