#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <type_traits>

// Codec libraries opened on first use. A program that never reads a JPEG 2000,
// JPEG-LS, WebP or HD Photo file, or never converts a colour profile, never
// maps OpenJPEG, CharLS, libwebp, jxrlib or LittleCMS: their load-time cost
// (mapping, relocations, static initialisers) no longer lands on every start.
//
// Each library gets a file of wrapper functions named and typed exactly as
// the library's C functions (the library's own header checks the signatures),
// so the readers call the library as if it were linked. A wrapper forwards
// through a table of addresses that the library's first use fills, once and
// under a lock, for every function of the list at the same time: a forked
// child (the HD Photo reader's) never needs the dynamic loader's locks.
//
// The wrappers live in their own archive that the link keeps out of the
// program's exported symbols, so another library that uses the same codec
// library (a Qt image plug-in, a codec module's dependency) still binds to
// the real one.

namespace tintavo::image {

class TLazyLibrary {
 public:
  // `soname` is the one of the file the build found; `title` names the library in
  // failure texts; `names` lists `count` functions to resolve.
  constexpr TLazyLibrary(const char* soname, const char* title, const char* const* names, void** addresses,
                         std::size_t count)
      : soname_(soname), title_(title), names_(names), addresses_(addresses), count_(count) {}
  TLazyLibrary(const TLazyLibrary&) = delete;
  TLazyLibrary& operator=(const TLazyLibrary&) = delete;

  // Opens the library and resolves its list, the first time only; true when
  // every entry was found. Safe from any thread.
  bool Load() noexcept {
    std::call_once(once_, [this] { Open(); });
    return ready_.load(std::memory_order_acquire);
  }
  // Why Load failed ("" before the first attempt or after success).
  const char* Error() const noexcept { return error_; }
  const char* Soname() const noexcept { return soname_; }

  // The address of entry `index`, or null (noted for this thread, see
  // LastMissingLibrary) when the library cannot be used.
  void* Find(std::size_t index) noexcept {
    if (Load()) return addresses_[index];
    NoteMissing();
    return nullptr;
  }

 private:
  void Open() noexcept;
  void NoteMissing() noexcept;

  const char* soname_;
  const char* title_;
  const char* const* names_;
  void** addresses_;
  std::size_t count_;
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  char error_[320] = {};
};

// What a wrapper returns when its library is missing.
template <class T>
T LazyFallback() noexcept {
  if constexpr (!std::is_void_v<T>) return T{};
}

// The library a wrapper called on this thread last found missing, or null.
// The loading front clears it before a read and, when the read fails after a
// wrapper met a missing library, reports the read as a missing codec with
// the library's reason: a reader only sees the library's own failure value
// (a null decoder), which it would report as something else.
const TLazyLibrary* LastMissingLibrary() noexcept;
void ClearMissingLibrary() noexcept;

}  // namespace tintavo::image

// Defines the wrappers of one library from an X-macro list whose lines read
//   X(L, name, result, (parameters), (arguments))
// (the list takes X and L and passes L through): adding a function is one
// line. TINTAVO_LAZY_LIBRARY(Library, "libfoo.so.1", "libfoo", LIST) defines
// `Library` (a TLazyLibrary) and one extern "C" wrapper per line, in the
// enclosing namespace. When the library cannot be used a wrapper returns a
// value-initialised result (null, 0, false) as the library's own failure
// would, never throws (C libraries call some of them back, and some are
// declared noexcept) and notes the library for the loading front.
#define TINTAVO_LAZY_INDEX_(library, name, result, params, args) k_##name,
#define TINTAVO_LAZY_NAME_(library, name, result, params, args) #name,
#define TINTAVO_LAZY_WRAPPER_(library, name, result, params, args)                                   \
  extern "C" result name params {                                                                    \
    const auto target = reinterpret_cast<decltype(&::name)>(library.Find(library##Index::k_##name)); \
    if (target == nullptr) return ::tintavo::image::LazyFallback<result>();                             \
    return target args;                                                                              \
  }

#define TINTAVO_LAZY_LIBRARY(library, soname, title, list)                                      \
  struct library##Index {                                                                       \
    enum : std::size_t { list(TINTAVO_LAZY_INDEX_, library) kCount };                           \
  };                                                                                            \
  constexpr const char* library##Names[] = {list(TINTAVO_LAZY_NAME_, library)};                 \
  constinit void* library##Addresses[library##Index::kCount] = {};                              \
  constinit ::tintavo::image::TLazyLibrary library(soname, title, library##Names, library##Addresses, \
                                                library##Index::kCount);                        \
  list(TINTAVO_LAZY_WRAPPER_, library)
