/*
 * Tests content detection on in-memory bytes, and file detection that weighs content against the
 * file name. DetectBytes runs detection on a stream and also checks that detection puts the stream
 * back at position 0, so a reader can start from the beginning afterwards. The table fixes the
 * minimum lengths and signature details at which each built-in test accepts or rejects, with 0
 * meaning no format found.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "io/detect.h"
#include "io/registry.h"
#include "tests/support/temp_dir.h"

namespace tintavo::io {
namespace {

int DetectBytes(const std::string& bytes) {
  TIEMemoryStream stream(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  stream.SetPosition(0);
  const int code = DetectStreamFormat(stream);
  EXPECT_EQ(stream.Position(), 0);
  return code;
}

// Builds the 12-byte stream header: the signature at the start and the length little-endian in
// bytes 8 to 11; a length of 4 puts 04 00 00 00 there, covering the four JPEG marker bytes that
// follow.
std::string StreamHeader(const char* signature, std::uint32_t length) {
  std::string h(12, '\0');
  std::copy(signature, signature + std::strlen(signature), h.begin());
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return h;
}

// Neighbouring rows sit on either side of one limit: 14 bytes make a GIF and 13 do not, BM needs
// 15 bytes, PCX accepts version byte 5 but not 6, and RIFF counts as AVI only with AVI at offset
// 8.
TEST(Detect, BuiltInTests) {
  struct Row {
    const char* name;
    std::string bytes;
    int code;
  } rows[] = {
      {"jfif stream header", StreamHeader("JFIF", 4) + "\xFF\xD8\xFF\xD9", ftJPEG},
      {"pcx2 stream header", StreamHeader("PCX2", 0) + "x", ftPCX},
      {"tiff stream header", StreamHeader("TIFF", 0) + "x", ftTIFF},
      {"14-byte gif", "GIF89a" + std::string(8, '\0'), ftGIF},
      {"13-byte gif is too short", "GIF89a" + std::string(7, '\0'), 0},
      {"bm needs 15 bytes", "BM" + std::string(13, '\0'), ftBMP},
      {"bm of 14 bytes", "BM" + std::string(12, '\0'), 0},
      {"pcx header", std::string("\x0A\x05", 2) + std::string(127, '\0'), ftPCX},
      {"pcx version 6 is not pcx", std::string("\x0A\x06", 2) + std::string(127, '\0'), 0},
      {"png signature", std::string("\x89PNG\r\n\x1a\n", 8) + "x", ftPNG},
      {"avi", std::string("RIFF\0\0\0\0AVI LIST", 16), ftAVI},
      {"riff wave is not avi", std::string("RIFF\0\0\0\0WAVELIST", 16), 0},
      {"nothing", std::string(40, 'q'), 0},
      {"empty", "", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(DetectBytes(r.bytes), r.code) << r.name;
}

TEST(Detect, FileFormatCombinesContentAndExtension) {
  test::TempDir dir;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20, '\0');
  EXPECT_EQ(DetectFileFormat(dir.Write("a.png", png), true), ftPNG);
  EXPECT_EQ(DetectFileFormat(dir.Write("a.bmp", png), false), ftPNG);
  EXPECT_EQ(DetectFileFormat(dir.Write("b.bmp", png), true), 0);  // content and name disagree
  EXPECT_EQ(DetectFileFormat(dir.Write("a.xyz", png), true), 0);
  EXPECT_EQ(DetectFileFormat(dir.Path().string(), true), 0);  // a folder is no file
  EXPECT_EQ(DetectFileFormat("", true), 0);
  EXPECT_EQ(DetectFileFormat(dir.Write("a.ps", "%!PS"), true), ftPS);  // entries without a loader
}

}  // namespace
}  // namespace tintavo::io
