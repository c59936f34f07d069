#include "image/pixel_block.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>

namespace tintavo::image {
namespace {

constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
// From this size up a block is rounded up to whole huge pages.
constexpr std::int64_t kHugeBlockBytes = std::int64_t(1) << 20;
// Below this a block is not worth a helper thread.
constexpr std::int64_t kLargeBlockBytes = 8 * 1024 * 1024;

// The whole huge pages inside [start, start + bytes), as [first, last).
std::pair<std::uintptr_t, std::uintptr_t> WholeHugePages(const std::uint8_t* start, std::int64_t bytes) {
  const auto begin = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + static_cast<std::uintptr_t>(bytes)) & ~(kHugePage - 1);
  return {first, std::max(first, last)};
}

std::int64_t RoundUpToHugePage(std::int64_t bytes) {
  const auto page = static_cast<std::int64_t>(kHugePage);
  return bytes > std::numeric_limits<std::int64_t>::max() - (page - 1) ? bytes : (bytes + page - 1) / page * page;
}

}  // namespace

bool TPixelBlock::Allocate(std::int64_t bytes, TFillOrder order) {
  Reset();
  if (bytes <= 0 || static_cast<std::uint64_t>(bytes) > SIZE_MAX) return false;
  // Blocks of a megabyte or more take whole huge pages: they start on a
  // huge-page boundary and their size is rounded up to the next 2 MiB. A
  // fresh 4 KiB page costs a fault, and on a virtual machine a fault costs
  // as much as zeroing tens of kilobytes, so even the last part of a block
  // (a 1.5-megapixel picture ends 300 KB past its second huge page) is
  // cheaper as one huge page; it costs at most 2 MiB of memory per block.
  const bool huge = bytes >= kHugeBlockBytes;
  const std::size_t alignment = huge ? kHugePage : alignof(std::max_align_t);
  const std::int64_t reserved = huge ? RoundUpToHugePage(bytes) : bytes;
  void* memory = nullptr;
  if (::posix_memalign(&memory, alignment, static_cast<std::size_t>(reserved)) != 0) return false;
  data_.reset(static_cast<std::uint8_t*>(memory));

  // A block starts cleared, never with what the heap held before: a picture
  // whose reader stops early shows black, not an earlier picture's pixels.
  // Whole pages are handed back to the kernel, which maps cleared pages in on
  // first touch at no more cost than a fresh block; only the rest is cleared
  // here.
  const auto [first, last] = WholeHugePages(data_.get(), reserved);
  if (last == first) {
    std::memset(data_.get(), 0, static_cast<std::size_t>(reserved));
    return true;
  }
  std::uint8_t* const begin = data_.get();
  std::uint8_t* const end = begin + reserved;
  auto* const firstPage = reinterpret_cast<std::uint8_t*>(first);
  auto* const lastPage = reinterpret_cast<std::uint8_t*>(last);
  if (::madvise(firstPage, last - first, MADV_DONTNEED) != 0) {
    std::memset(firstPage, 0, last - first);
  }
  std::memset(begin, 0, static_cast<std::size_t>(firstPage - begin));
  std::memset(lastPage, 0, static_cast<std::size_t>(end - lastPage));
#ifdef MADV_HUGEPAGE
  // Only a hint; failure changes nothing. Even a few megabytes (a
  // 1.5-megapixel picture) otherwise cost a page fault per 4 KiB, more than
  // the decode itself.
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
  if (bytes < kLargeBlockBytes) return true;
#ifdef MADV_POPULATE_WRITE
  stop_->store(false, std::memory_order_relaxed);
  try {
    populate_ = std::thread([stop = stop_.get(), first = first, last = last, order] {
      // A huge page at a time, in the caller's order so that the helper stays
      // ahead of its writes, and so that a block freed early stops the helper
      // quickly. A kernel without the request refuses the first piece and the
      // caller's writes fault the pages in as usual.
      const std::size_t pages = (last - first) / kHugePage;
      for (std::size_t i = 0; i < pages && !stop->load(std::memory_order_relaxed); ++i) {
        const std::size_t page = order == TFillOrder::FrontToBack ? i : pages - 1 - i;
        if (::madvise(reinterpret_cast<void*>(first + page * kHugePage), kHugePage, MADV_POPULATE_WRITE) != 0) break;
      }
    });
  } catch (const std::system_error&) {
    // No thread to spare: the pages come in on first touch.
  }
#endif
  return true;
}

void TPixelBlock::Swap(TPixelBlock& other) noexcept {
  data_.swap(other.data_);
  populate_.swap(other.populate_);
  stop_.swap(other.stop_);
}

void TPixelBlock::StopPopulating() {
  if (!populate_.joinable()) return;
  stop_->store(true, std::memory_order_relaxed);
  populate_.join();
}

void TPixelBlock::Reset() {
  StopPopulating();
  data_.reset();
}

namespace {

// The scratch block kept between uses. A kept block serves requests from half
// its size up, so a much smaller picture does not sit on a large block.
constexpr std::int64_t kMostKeptScratchBytes = std::int64_t(256) << 20;

struct KeptScratch {
  std::mutex Mutex;
  TPixelBlock Block;
  std::int64_t Size = 0;
};

KeptScratch& Kept() {
  static KeptScratch kept;
  return kept;
}

}  // namespace

bool TScratchBlock::Allocate(std::int64_t bytes) {
  if (bytes <= 0 || block_) return false;
  {
    auto& kept = Kept();
    std::lock_guard lock(kept.Mutex);
    if (kept.Block && kept.Size >= bytes && kept.Size / 2 <= bytes) {
      block_.Swap(kept.Block);
      size_ = kept.Size;
      kept.Size = 0;
      return true;
    }
  }
  if (!block_.Allocate(bytes, TPixelBlock::TFillOrder::FrontToBack)) return false;
  size_ = bytes;
  return true;
}

TScratchBlock::~TScratchBlock() {
  if (!block_ || size_ > kMostKeptScratchBytes) return;
  TPixelBlock older;
  auto& kept = Kept();
  std::lock_guard lock(kept.Mutex);
  older.Swap(kept.Block);
  kept.Block.Swap(block_);
  kept.Size = size_;
  // `older` is freed after the lock is released, as it goes out of scope.
}

}  // namespace tintavo::image
