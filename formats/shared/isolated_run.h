#pragma once

// Runs a piece of work in a child process of its own, so that a library that
// asserts, aborts, prints or crashes on bad data takes only the child down:
// the caller learns how the child ended and what it printed.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "io/progress.h"

namespace tintavo::formats {

struct TIsolatedOutcome {
  enum class TEnd { Exited, Crashed, TimedOut, NotStarted };
  TEnd End = TEnd::NotStarted;
  // The exit status (Exited) or the signal (Crashed).
  int Code = 0;
  // The first few hundred bytes the child wrote to its standard output and
  // error, which never reach the caller's terminal.
  std::string Output;
};

// Forks, runs `work` in the child with standard output and error going to a
// pipe and the default action for crash signals, and waits at most
// `timeoutMs` for it (then kills it). `work` returns the child's exit
// status; the child leaves with _exit, running no destructors or exit
// handlers of the parent's.
TIsolatedOutcome RunIsolated(const std::function<int()>& work, int timeoutMs);

// What a reader tells the user for each way its child can end without a
// result. The library's name goes into each text ("LibRaw stopped on
// damaged data").
struct TIsolatedTexts {
  // The child could not be started (missing codec).
  std::string NotStarted;
  // The child was killed when its time ran out (invalid data).
  std::string TimedOut;
  // The child ended on a signal (invalid data); " (signal N)" follows.
  std::string Crashed;
  // When not empty: a child that stopped on SIGPROF ran out of the CPU-time
  // budget it set itself, and this is said instead of Crashed.
  std::string OverCpuBudget;
  // The child exited with a status other than 0 (invalid data).
  std::string Failed;
  // Put after Crashed and Failed: what the library printed, if it helps.
  std::string Said;
};

// Fails the load with the text for how the child ended; true when it
// exited with status 0.
bool IsolatedRunSucceeded(const TIsolatedOutcome& outcome, const TIsolatedTexts& texts,
                          io::TIEProgressRec& progress);

// An owned file descriptor: the memory file a child writes its results
// into, say.
struct TFd {
  int Fd = -1;
  explicit TFd(int fd) : Fd(fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
};

// Memory mapped for a child to hand its results back in, unmapped on every
// exit unless released to a new owner.
class TSharedMapping {
 public:
  // `bytes` of anonymous memory, shared with every child forked after.
  explicit TSharedMapping(std::size_t bytes);
  // The first `bytes` of the file `fd` (which a child has written), all of
  // its pages taken in at once.
  TSharedMapping(std::size_t bytes, int fd);
  TSharedMapping(const TSharedMapping&) = delete;
  TSharedMapping& operator=(const TSharedMapping&) = delete;
  ~TSharedMapping();

  bool Ok() const { return address_ != nullptr; }
  std::uint8_t* Data() const { return address_; }
  std::size_t Size() const { return bytes_; }
  // Hands the pages over to a new owner, which unmaps them.
  void Release() { address_ = nullptr; }

 private:
  std::uint8_t* address_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace tintavo::formats
