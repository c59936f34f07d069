// jxrlib is opened on first use; its pixel-format constants are data, which
// our own copies stand in for. They must equal the library's, or a format
// would be misread as another.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "formats/hdphoto/jxr_symbols.h"

namespace tintavo::formats {
namespace {

TEST(JxrSymbols, PixelFormatConstantsEqualTheLibrarys) {
  std::string why;
  ASSERT_TRUE(JxrLibraryReady(why)) << why;
  void* glue = ::dlopen(JxrGlueSoname(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ASSERT_NE(glue, nullptr) << "JxrLibraryReady left " << JxrGlueSoname() << " closed";
  ASSERT_GE(JxrPixelFormatConstants().size(), 40u);
  constexpr std::size_t kGuidBytes = 16;
  for (const TJxrConstant& constant : JxrPixelFormatConstants()) {
    const void* theirs = ::dlsym(glue, constant.Name);
    ASSERT_NE(theirs, nullptr) << constant.Name;
    EXPECT_NE(theirs, constant.Ours) << constant.Name << ": the program's copy must not be the library's";
    EXPECT_EQ(std::memcmp(theirs, constant.Ours, kGuidBytes), 0) << constant.Name;
  }
  ::dlclose(glue);
}

}  // namespace
}  // namespace tintavo::formats
