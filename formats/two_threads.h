#pragma once

// Two-thread decoding of run-length pictures whose rows are a fixed number of
// decoded units: the loading thread reads the data into one block while a
// helper counts its way over the first part as it arrives, without decoding
// it; then the helper decodes the rows after that part and the loading thread
// the rows before. Rows differ in cost (a flat sky is cheap, texture dear),
// so the part is measured in data rather than rows.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>

#include "io/progress.h"

namespace tintavo::formats {

// Pictures with at least this many pixel bytes are worth a second thread.
constexpr std::int64_t kTwoThreadPixelBytes = std::int64_t(4) << 20;
// The loading thread's share of the data, in sixteenths: more than half,
// since the helper first counts its way over that share.
constexpr std::size_t kCallerSixteenths = 9;

inline bool WorthTwoThreads(std::int64_t pixelBytes) {
  return pixelBytes >= kTwoThreadPixelBytes && std::thread::hardware_concurrency() > 1;
}

// The picture's data while the caller's thread reads it into one block,
// front to back, so that the helper can count its way over what has arrived
// meanwhile.
class TDataFeed {
 public:
  struct Arrival {
    std::size_t Bytes;
    bool Ended;  // no more will come
  };

  // Waits until at least `bytes` bytes have arrived or the data has ended.
  Arrival WaitFor(std::size_t bytes) {
    const std::size_t now = arrived_.load(std::memory_order_acquire);
    if (now >= bytes) return {now, false};
    std::unique_lock lock(mutex_);
    arrivedOrEnded_.wait(lock, [&] { return ended_ || arrived_.load(std::memory_order_relaxed) >= bytes; });
    return {arrived_.load(std::memory_order_relaxed), ended_};
  }
  void Arrived(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      arrived_.store(bytes, std::memory_order_release);
    }
    arrivedOrEnded_.notify_all();
  }
  void End() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    arrivedOrEnded_.notify_all();
  }

 private:
  std::atomic<std::size_t> arrived_{0};
  std::mutex mutex_;
  std::condition_variable arrivedOrEnded_;
  bool ended_ = false;
};

// Where the caller's rows end. The helper sets it once it knows; if the
// caller has already gone past that row, the helper leaves every row to it.
// A helper that fails hands its rows back.
class TRowSplit {
 public:
  explicit TRowSplit(int height) : height_(height), end_(height) {}
  // The caller asks before each row.
  bool CallerMayDecode(int row) {
    std::lock_guard lock(mutex_);
    if (row >= end_) return false;
    callerNext_ = row + 1;
    return true;
  }
  bool HelperTakesFrom(int row) {
    std::lock_guard lock(mutex_);
    if (callerNext_ > row) return false;
    end_ = row;
    return true;
  }
  void HelperGivesBack() {
    std::lock_guard lock(mutex_);
    end_ = height_;
  }
  // The row the caller would decode next.
  int CallerNext() {
    std::lock_guard lock(mutex_);
    return callerNext_;
  }

 private:
  std::mutex mutex_;
  const int height_;
  int end_;
  int callerNext_ = 0;
};

// Starts `body` (called with a std::stop_token) on a helper thread; an empty
// thread when none can be had, and the loading thread then does all.
template <typename Body>
std::jthread StartHelper(Body body) {
  try {
    return std::jthread(std::move(body));
  } catch (const std::system_error&) {
    return {};
  }
}

// Reads `block` a piece at a time through `readSome` (which fills the span it
// is given and returns how many bytes it put there, 0 at the end) and tells
// the feed of each piece, and of the end however reading ends. Returns the
// bytes read.
template <typename ReadSome>
std::size_t ReadInPieces(std::span<std::uint8_t> block, TDataFeed& feed, ReadSome readSome) {
  struct EndOnExit {
    TDataFeed& Feed;
    ~EndOnExit() { Feed.End(); }
  } endOnExit{feed};
  constexpr std::size_t kReadPiece = std::size_t(1) << 20;
  std::size_t got = 0;
  while (got < block.size()) {
    const std::size_t n = readSome(block.subspan(got, std::min(kReadPiece, block.size() - got)));
    if (n == 0) break;
    got += n;
    feed.Arrived(got);
  }
  return got;
}

// Calls `pass(arrived, position, until)` over the data as it arrives, where
// `pass` passes over whole tokens lying inside `arrived` from `position` while
// before `until` and returns the position reached, until the caller's share
// is passed or the data ends. `lookAhead` bytes past `until` must have
// arrived for a token that starts before it to lie inside. Returns the
// position reached.
template <typename Pass>
std::size_t PassAsItArrives(std::span<const std::uint8_t> block, TDataFeed& feed, std::size_t lookAhead, Pass pass,
                            const std::stop_token& stop) {
  constexpr std::size_t kFeedStep = std::size_t(1) << 20;
  const std::size_t share = block.size() / 16 * kCallerSixteenths;
  std::size_t position = 0;
  for (;;) {
    const auto arrival = feed.WaitFor(std::min(share, position + kFeedStep) + lookAhead);
    const std::size_t until = arrival.Ended ? share : std::min(share, arrival.Bytes - lookAhead);
    const std::size_t reached = pass(block.first(arrival.Bytes), position, until);
    const bool stuck = reached == position && arrival.Ended;
    position = reached;
    if (position >= share || stuck || stop.stop_requested()) return position;
  }
}

// The loading thread's rows: `decodeRows(first, last, keepGoing)` decodes
// rows from `first` on, calling `keepGoing(row)` before each and stopping
// where it returns false. Progress is reported, and Aborting looked at, on
// this thread only; its rows end where the helper's begin. Then it waits for
// the helper, and decodes on from there when a failed helper gave its rows
// back.
template <typename DecodeRows>
void DecodeCallerRows(io::TIEProgressRec& progress, TRowSplit& split, const std::atomic<int>& helperRows,
                      int height, std::jthread& helper, DecodeRows decodeRows) {
  progress.StepPercent = 100.0 / height;
  int lastPercent = -1;
  bool aborted = false;
  auto keepGoing = [&](int row) {
    const int percent = static_cast<int>((row + helperRows.load(std::memory_order_relaxed)) * progress.StepPercent);
    if (percent != lastPercent) {
      progress.Report(percent);
      lastPercent = percent;
    }
    aborted = progress.IsAborting();
    return !aborted && split.CallerMayDecode(row);
  };
  decodeRows(0, height, keepGoing);
  if (aborted) helper.request_stop();
  if (helper.joinable()) helper.join();
  if (!aborted) decodeRows(split.CallerNext(), height, keepGoing);
}

}  // namespace tintavo::formats
