#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/native_value.h"
#include "image/params.h"
#include "tests/image/image_test_support.h"

namespace tintavo::image {
namespace {

// A one-pixel-wide, two-pixel buffer of `format` whose pixel 1 holds `bytes`
// exactly as a reader would store them.
struct Case {
  const char* Name;
  TIEPixelKind Format;
  std::vector<std::uint8_t> Bytes;
  std::string Text;  // empty: nothing beyond the 8-bit colour
};

TEST(NativeValue, EachLayoutInTheFilesOwnTerms) {
  const Case cases[] = {
      {"palette index", ie8p, {7}, "index 7"},
      {"gray level", ie8g, {77}, "gray 77"},
      // Words are stored little-endian: 0xC8C8 = 51400.
      {"16-bit gray", ie16gray, {0xC8, 0xC8}, "16-bit gray 51400"},
      {"16-bit RGB", ieRGB48, {0x01, 0x00, 0xFF, 0xFF, 0x34, 0x12}, "16-bit 1,65535,4660"},
      // CMYK is stored inverted: 255 means no ink.
      {"CMYK ink", ieCMYK, {255, 155, 55, 0}, "CMYK 0,100,200,255"},
      // L is stored as 0…255 for 0…100; a and b as signed bytes.
      {"L*a*b*", ieCIELab, {255, 0xEC, 0x14}, "Lab 100,-20,20"},
      {"24-bit RGB", ie24RGB, {1, 2, 3}, ""},
      {"32-bit BGRX", ie32BGRX, {1, 2, 3, 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TIEBitmap b;
    testing::UseMemory(b);
    ASSERT_TRUE(b.Allocate(2, 1, c.Format));
    std::memcpy(b.Scanline(0) + c.Bytes.size(), c.Bytes.data(), c.Bytes.size());
    TIOParamsVals params;
    const auto v = NativeValueAt(b, params, 1, 0);
    if (c.Text.empty()) {
      EXPECT_FALSE(v.has_value());
    } else {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->Text, c.Text);
    }
  }
}

TEST(NativeValue, FloatSample) {
  TIEBitmap b;
  testing::UseMemory(b);
  ASSERT_TRUE(b.Allocate(1, 1, ie32f));
  const float f = 0.25f;
  std::memcpy(b.Scanline(0), &f, 4);
  TIOParamsVals params;
  const auto v = NativeValueAt(b, params, 0, 0);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Text, "float 0.25");
}

TEST(NativeValue, OutsideTheBufferIsNothing) {
  TIEBitmap b;
  testing::UseMemory(b);
  ASSERT_TRUE(b.Allocate(2, 2, ie8p));
  TIOParamsVals params;
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {2, 0}, {0, 2}}) EXPECT_FALSE(NativeValueAt(b, params, x, y));
}

TIEDICOMTag Tag(std::uint16_t element, std::string value) {
  TIEDICOMTag tag;
  tag.Group = 0x0028;
  tag.Element = element;
  tag.Data.assign(value.begin(), value.end());
  tag.Data.push_back(0);
  tag.Length = static_cast<std::uint32_t>(value.size());
  return tag;
}

TEST(NativeValue, DicomStoredAndRescaled) {
  struct Row {
    const char* Name;
    std::vector<TIEDICOMTag> Tags;
    std::uint16_t Stored;
    std::string Text;
  };
  TIEDICOMTag signedPixels = Tag(0x0103, "");
  signedPixels.Data = {1, 0, 0};
  const Row rows[] = {
      // Values padded with spaces and a second value after a backslash, as
      // DS elements may be written.
      {"unsigned", {Tag(0x1052, "-1024 "), Tag(0x1053, "1\\2")}, 1000, "stored 1000 rescaled -24"},
      {"slope only", {Tag(0x1053, " 0.5")}, 9, "stored 9 rescaled 4.5"},
      // Pixel representation 1: the word is two's complement.
      {"signed", {Tag(0x1052, "-1024"), Tag(0x1053, "2"), signedPixels}, 0xFFFB, "stored -5 rescaled -1034"},
      {"no rescale", {}, 1000, "16-bit gray 1000"},
      {"unreadable rescale", {Tag(0x1052, "abc")}, 1000, "16-bit gray 1000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TIEBitmap b;
    testing::UseMemory(b);
    ASSERT_TRUE(b.Allocate(1, 1, ie16gray));
    b.Scanline(0)[0] = static_cast<std::uint8_t>(r.Stored & 0xFF);
    b.Scanline(0)[1] = static_cast<std::uint8_t>(r.Stored >> 8);
    TIOParamsVals params;
    params.DicomTags = r.Tags;
    const auto v = NativeValueAt(b, params, 0, 0);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->Text, r.Text);
  }
}

}  // namespace
}  // namespace tintavo::image
