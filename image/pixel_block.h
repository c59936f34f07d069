#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "image/owned.h"

namespace tintavo::image {

// One block of memory that its owner then writes from end to end: pixels, or
// a file's data read into it.
//
// A fresh block of many megabytes costs the kernel a page fault and a page
// clear per page on first touch, which would otherwise land on the thread
// that decodes into it. Large blocks therefore ask for huge pages and have
// their pages taken in on a helper thread while the caller starts filling
// them; taking a page in never changes what the caller has written there.
class TPixelBlock {
 public:
  TPixelBlock() = default;
  TPixelBlock(const TPixelBlock&) = delete;
  TPixelBlock& operator=(const TPixelBlock&) = delete;
  ~TPixelBlock() { Reset(); }

  // The order in which the caller will write the block.
  enum class TFillOrder { FrontToBack, BackToFront };

  // A new block of `bytes` bytes in place of the old one; false (and no
  // block) when it cannot be had.
  bool Allocate(std::int64_t bytes, TFillOrder order);
  // Frees the block, after stopping the helper.
  void Reset();

  std::uint8_t* Data() const { return data_.get(); }
  explicit operator bool() const { return data_ != nullptr; }
  void Swap(TPixelBlock& other) noexcept;

 private:
  void StopPopulating();

  TOwned<std::uint8_t[], FreeMallocated> data_;
  std::thread populate_;
  // On the heap, so the helper's pointer to it survives a swap.
  std::unique_ptr<std::atomic<bool>> stop_ = std::make_unique<std::atomic<bool>>(false);
};

// A block for data a reader holds only while it decodes (a file's data read
// whole, say). The last block released is kept, one at most and only up to a
// size, and handed to the next request it suits: a run of pictures then
// reads into pages already in place instead of paying for fresh ones each
// time.
class TScratchBlock {
 public:
  TScratchBlock() = default;
  TScratchBlock(const TScratchBlock&) = delete;
  TScratchBlock& operator=(const TScratchBlock&) = delete;
  ~TScratchBlock();

  // At least `bytes` bytes, written front to back; false when they cannot
  // be had. Only once per object.
  bool Allocate(std::int64_t bytes);
  std::uint8_t* Data() const { return block_.Data(); }

 private:
  TPixelBlock block_;
  std::int64_t size_ = 0;
};

}  // namespace tintavo::image
