#pragma once

// Memory for the large buffers a DICOM frame passes through (a compressed
// frame gathered from its fragments, decoded samples).

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace tintavo::formats::dicom_detail {

// A vector allocator that puts blocks of 2 MiB and more on huge-page
// boundaries and asks for huge pages: a fresh 8 MiB block otherwise costs
// two thousand page faults on first touch, more than decoding into it in a
// one-shot process.
template <typename T>
struct THugePageAllocator {
  using value_type = T;
  static constexpr std::size_t kHugePage = 2 * 1024 * 1024;

  THugePageAllocator() = default;
  template <typename U>
  THugePageAllocator(const THugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
    void* memory = nullptr;
    if (::posix_memalign(&memory, kHugePage, bytes) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Only a hint; without it the pages come in 4 KiB at a time.
    ::madvise(memory, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
#endif
    return static_cast<T*>(memory);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHugePage) ::operator delete(p);
    else std::free(p);
  }
  template <typename U>
  bool operator==(const THugePageAllocator<U>&) const noexcept { return true; }
};

template <typename T>
using THugeVector = std::vector<T, THugePageAllocator<T>>;

}  // namespace tintavo::formats::dicom_detail
