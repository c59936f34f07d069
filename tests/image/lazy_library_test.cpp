// Codec libraries opened on first use: the handle that opens them, and the
// programs' link, which must no longer name them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <string>
#include <thread>
#include <vector>

#include "image/lazy_library.h"

namespace tintavo::image {
namespace {

struct LazyCase {
  const char* Name;
  const char* Soname;
  std::vector<const char*> Functions;
  bool Ready;
  const char* ErrorPart;  // part of Error() when not ready
};

// zlib is linked into every program, so its functions also show through
// RTLD_DEFAULT for comparison.
const LazyCase kLazyCases[] = {
    {"every_function_found", "libz.so.1", {"zlibVersion", "crc32"}, true, ""},
    {"library_absent", "libtintavo-absent.so.9", {"zlibVersion"}, false, "cannot be loaded"},
    {"one_function_absent", "libz.so.1", {"zlibVersion", "tintavo_no_such_function"}, false,
     "has no tintavo_no_such_function"},
};

class LazyLibraryCases : public ::testing::TestWithParam<LazyCase> {};

TEST_P(LazyLibraryCases, ResolvesAllOrReportsWhy) {
  const LazyCase& c = GetParam();
  std::vector<void*> addresses(c.Functions.size());
  TLazyLibrary library(c.Soname, "the test library", c.Functions.data(), addresses.data(), c.Functions.size());
  ClearMissingLibrary();
  EXPECT_EQ(library.Load(), c.Ready);
  EXPECT_EQ(library.Load(), c.Ready);  // the second call asks nothing new
  for (std::size_t i = 0; i < c.Functions.size(); ++i) {
    void* found = library.Find(i);
    if (c.Ready) {
      EXPECT_EQ(found, ::dlsym(RTLD_DEFAULT, c.Functions[i])) << c.Functions[i];
    } else {
      EXPECT_EQ(found, nullptr);
    }
  }
  if (c.Ready) {
    EXPECT_STREQ(library.Error(), "");
    EXPECT_EQ(LastMissingLibrary(), nullptr);
  } else {
    // Every wrapper returns null: none may be left half-resolved.
    EXPECT_NE(std::string(library.Error()).find(c.ErrorPart), std::string::npos) << library.Error();
    EXPECT_NE(std::string(library.Error()).find("the test library"), std::string::npos) << library.Error();
    EXPECT_EQ(LastMissingLibrary(), &library);
    ClearMissingLibrary();
    EXPECT_EQ(LastMissingLibrary(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LazyLibraryCases, ::testing::ValuesIn(kLazyCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Background workers and the JPEG reader's helper thread may make the first
// call at the same moment: one opening, one answer for all.
TEST(LazyLibrary, ConcurrentFirstUseResolvesOnce) {
  const char* names[] = {"zlibVersion"};
  void* addresses[1] = {};
  TLazyLibrary library("libz.so.1", "zlib", names, addresses, 1);
  std::vector<void*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = library.Find(0); });
  for (std::thread& t : threads) t.join();
  for (void* s : seen) EXPECT_EQ(s, ::dlsym(RTLD_DEFAULT, "zlibVersion"));
}

// The note is per thread: a missing library met by another thread's read
// does not turn this thread's read into a missing codec.
TEST(LazyLibrary, MissingNoteStaysOnItsThread) {
  const char* names[] = {"zlibVersion"};
  void* addresses[1] = {};
  TLazyLibrary library("libtintavo-absent.so.9", "absent", names, addresses, 1);
  ClearMissingLibrary();
  std::thread([&] { EXPECT_EQ(library.Find(0), nullptr); }).join();
  EXPECT_EQ(LastMissingLibrary(), nullptr);
}

// The libraries opened on first use, by the start of their file names.
const char* const kLazySonames[] = {"libcharls.so", "libopenjp2.so", "libwebp.so", "libwebpdemux.so",
                                    "libjxrglue.so", "libjpegxr.so", "liblcms2.so"};

// The programs' link names none of them (linking one again, say through a
// pkg-config target, would bring its start-up cost back unnoticed).
TEST(LazyLibrary, ProgramDoesNotNeedTheLazyLibraries) {
  std::vector<std::string> needed;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* out = static_cast<std::vector<std::string>*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
          const auto* dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          ElfW(Addr) strtab = 0;
          for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
          // The loader may or may not have relocated the table's address.
          if (strtab < info->dlpi_addr) strtab += info->dlpi_addr;
          for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_NEEDED) out->emplace_back(reinterpret_cast<const char*>(strtab + d->d_un.d_val));
        }
        return 1;  // the program itself comes first; its libraries are not asked
      },
      &needed);
  ASSERT_FALSE(needed.empty());
  for (const std::string& name : needed)
    for (const char* lazy : kLazySonames) EXPECT_NE(name.rfind(lazy, 0), 0u) << name << " is linked";
}

}  // namespace
}  // namespace tintavo::image
