#pragma once

// Runs a piece of work in a child process of its own, so that a library that
// asserts, aborts, prints or crashes on bad data takes only the child down:
// the caller learns how the child ended and what it printed.

#include <functional>
#include <string>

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

}  // namespace tintavo::formats
