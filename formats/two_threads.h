#pragma once

// Two-thread decoding of run-length pictures whose rows are a fixed number of
// decoded units: the loading thread decodes rows from the start while a
// helper counts its way over the first part of the data, without decoding
// it; then the helper decodes the rows after that part and the loading thread
// the rows before. Rows differ in cost (a flat sky is cheap, texture dear),
// so the part is measured in data rather than rows. Each thread reads the
// data from the stream in pieces, so memory stays the picture's buffer and a
// few windows whatever the file's size.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>

#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::formats {

// Pictures with at least this many pixel bytes are worth a second thread.
constexpr std::int64_t kTwoThreadPixelBytes = std::int64_t(4) << 20;
// The loading thread's share of the data, in sixteenths: more than half,
// since the helper first counts its way over that share.
constexpr std::size_t kCallerSixteenths = 9;

inline bool WorthTwoThreads(std::int64_t pixelBytes) {
  return pixelBytes >= kTwoThreadPixelBytes && std::thread::hardware_concurrency() > 1;
}

// The picture's data, `bytes` bytes of the stream from `start` on, read by
// the loading thread and the helper each at its own place in pieces: the
// stream is shared, so each read seeks to its place under a lock. Nothing
// holds more of the data than the pieces being worked on.
class TSharedData {
 public:
  TSharedData(io::TIEStream& stream, std::int64_t start, std::int64_t bytes)
      : stream_(stream), start_(start), size_(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0))) {}

  // The data's length; it shrinks to where the stream really ends once a
  // read has come up short there.
  std::uint64_t Size() {
    std::lock_guard lock(mutex_);
    return size_;
  }

  // Reads up to out.size() bytes from `offset` on into `out`; fewer only at
  // the data's end. Returns how many.
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::lock_guard lock(mutex_);
    if (offset >= size_) return 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
    stream_.SetPosition(start_ + static_cast<std::int64_t>(offset));
    std::size_t got = 0;
    while (got < want) {
      const auto ask = static_cast<std::int64_t>(want - got);
      const std::int64_t n = std::clamp<std::int64_t>(stream_.Read(out.data() + got, ask), 0, ask);
      if (n == 0) {
        size_ = offset + got;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  std::mutex mutex_;
  io::TIEStream& stream_;
  const std::int64_t start_;
  std::uint64_t size_;
};

// Each thread works on the data through a window of this many bytes.
constexpr std::size_t kDataWindowBytes = std::size_t(1) << 20;
// Room for the longest token of any format using it, with plenty to spare.
constexpr std::size_t kSmallestDataWindow = 4096;

// A bounded window on the data from some place on: the bytes it holds, which
// Advance moves on.
class TDataWindow {
 public:
  // Small data gets a window of its own size (a byte more, so that the
  // first read sees the end), taken at the first Advance.
  TDataWindow(TSharedData& data, std::uint64_t from)
      : data_(data),
        capacity_(static_cast<std::size_t>(std::clamp<std::uint64_t>(data.Size() - std::min(from, data.Size()) + 1,
                                                                     kSmallestDataWindow, kDataWindowBytes))),
        start_(from) {}

  std::span<const std::uint8_t> Bytes() const { return {bytes_.get(), fill_}; }
  // The data offset of the window's first byte.
  std::uint64_t Start() const { return start_; }
  // Whether the window holds the data up to its end.
  bool AtEnd() const { return atEnd_; }

  // Drops the window's first `done` bytes and reads on after the rest.
  // Returns whether more came.
  bool Advance(std::size_t done) {
    done = std::min(done, fill_);
    if (done > 0) std::memmove(bytes_.get(), bytes_.get() + done, fill_ - done);
    start_ += done;
    fill_ -= done;
    if (atEnd_) return false;
    if (!bytes_) bytes_.reset(new std::uint8_t[capacity_]);
    const std::size_t got = data_.ReadAt(start_ + fill_, {bytes_.get() + fill_, capacity_ - fill_});
    fill_ += got;
    // A read fills the room it is given unless the data ends.
    atEnd_ = fill_ < capacity_;
    return got > 0;
  }

 private:
  TSharedData& data_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_;
  std::uint64_t start_;
  std::size_t fill_ = 0;
  bool atEnd_ = false;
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

// Calls `pass(window, position, until)` over the data a window at a time
// from its start, where `pass` passes over whole tokens lying inside the
// window from `position` while before `until` and returns the position
// reached, until the caller's share of the data is passed or the data ends.
// A token is at most `lookAhead` bytes: before the data's end, tokens are
// passed only up to that many bytes before the window's end, so that one
// starting there lies inside. Returns the data offset reached.
template <typename Pass>
std::uint64_t PassShare(TSharedData& data, std::size_t lookAhead, Pass pass, const std::stop_token& stop) {
  const std::uint64_t share = data.Size() / 16 * kCallerSixteenths;
  TDataWindow window(data, 0);
  std::size_t position = 0;
  for (;;) {
    window.Advance(position);
    const std::uint64_t start = window.Start();
    const std::size_t fill = window.Bytes().size();
    const std::uint64_t until =
        window.AtEnd() ? share : std::min<std::uint64_t>(share, start + (fill > lookAhead ? fill - lookAhead : 0));
    const std::size_t reached = pass(window.Bytes(), 0, static_cast<std::size_t>(until > start ? until - start : 0));
    const bool stuck = reached == 0 && window.AtEnd();
    position = reached;
    if (start + position >= share || stuck || stop.stop_requested()) return start + position;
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
