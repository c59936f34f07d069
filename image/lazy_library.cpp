#include "image/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace tintavo::image {

void TLazyLibrary::Open() noexcept {
  // Local binding: the library's symbols stay out of the program's look-ups,
  // where our own wrappers of the same names already are. It is never closed:
  // its functions may be running on other threads, and some keep handlers.
  void* handle = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::snprintf(error_, sizeof error_, "%s cannot be loaded (%s)", title_, why != nullptr ? why : soname_);
    return;
  }
  for (std::size_t i = 0; i < count_; ++i) {
    ::dlerror();
    addresses_[i] = ::dlsym(handle, names_[i]);
    if (addresses_[i] == nullptr) {
      std::snprintf(error_, sizeof error_, "%s (%s) has no %s", title_, soname_, names_[i]);
      return;
    }
  }
  ready_.store(true, std::memory_order_release);
}

namespace {
thread_local const TLazyLibrary* tMissing = nullptr;
}  // namespace

void TLazyLibrary::NoteMissing() noexcept { tMissing = this; }

const TLazyLibrary* LastMissingLibrary() noexcept { return tMissing; }

void ClearMissingLibrary() noexcept { tMissing = nullptr; }

}  // namespace tintavo::image
