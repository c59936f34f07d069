/*
 * Forks a child to run one piece of work, gathers the first bytes it writes to standard output and
 * error through a pipe, and sorts its end into exited, crashed or timed out. The parent reads the
 * pipe until the child has closed its end or the deadline passes, then reaps the child, killing it
 * first on a timeout. IsolatedRunSucceeded turns that outcome into a load failure. The mapping
 * class wraps mmap so that a child can leave results in memory the parent keeps.
 */
#include "formats/shared/isolated_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

namespace tintavo::formats {
namespace {

// Output past this is still read from the pipe, so a talkative child never blocks on a full pipe,
// but it is dropped.
constexpr std::size_t kKeptOutputBytes = 512;

void ChildSetUp(int pipeWrite) {
  // A crash ends the child with its signal; no handler of the parent's (a
  // sanitizer's or a fuzzer's report) runs in its place.
  for (int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGPIPE})
    ::signal(signal, SIG_DFL);
  ::dup2(pipeWrite, STDOUT_FILENO);
  ::dup2(pipeWrite, STDERR_FILENO);
  // When the write end already is descriptor 1 or 2, closing it would close the redirected output.
  if (pipeWrite != STDOUT_FILENO && pipeWrite != STDERR_FILENO) ::close(pipeWrite);
}

}  // namespace

TIsolatedOutcome RunIsolated(const std::function<int()>& work, int timeoutMs) {
  TIsolatedOutcome outcome;
  int fds[2];
  // Without a pipe the outcome stays NotStarted.
  if (::pipe2(fds, O_CLOEXEC) != 0) return outcome;
  // What the parent has buffered must not be written twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return outcome;
  }
  // In the child an exception out of work counts as status 1, and stdio is flushed because _exit
  // drops its buffers.
  if (pid == 0) {
    ::close(fds[0]);
    ChildSetUp(fds[1]);
    int status = 1;
    try {
      status = work();
    } catch (...) {
      status = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
  ::close(fds[1]);

  // The parent has closed its write end, so the read below sees end of file once the child's
  // copies are gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  char chunk[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Each poll waits at most a second, so the deadline is checked again; EINTR retries.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the child has closed its end: it is gone
    if (outcome.Output.size() < kKeptOutputBytes)
      outcome.Output.append(chunk, std::min<std::size_t>(static_cast<std::size_t>(got), kKeptOutputBytes - outcome.Output.size()));
  }
  ::close(fds[0]);
  // On a timeout the child is killed; waitpid then reaps it in every case, retrying when
  // interrupted.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    outcome.End = TIsolatedOutcome::TEnd::TimedOut;
  } else if (WIFEXITED(status)) {
    outcome.End = TIsolatedOutcome::TEnd::Exited;
    outcome.Code = WEXITSTATUS(status);
  } else {
    outcome.End = TIsolatedOutcome::TEnd::Crashed;
    outcome.Code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return outcome;
}

bool IsolatedRunSucceeded(const TIsolatedOutcome& outcome, const TIsolatedTexts& texts,
                          io::TIEProgressRec& progress) {
  switch (outcome.End) {
    case TIsolatedOutcome::TEnd::NotStarted:
      progress.Fail(image::TIEFailureKind::MissingCodec, texts.NotStarted);
      return false;
    case TIsolatedOutcome::TEnd::TimedOut:
      progress.Fail(image::TIEFailureKind::InvalidData, texts.TimedOut);
      return false;
    case TIsolatedOutcome::TEnd::Crashed:
      // SIGPROF is reported as the CPU budget running out only when the reader gave a text for it;
      // otherwise it is a crash, e.g. signal 11 gives Crashed + " (signal 11)" + Said.
      if (outcome.Code == SIGPROF && !texts.OverCpuBudget.empty())
        progress.Fail(image::TIEFailureKind::InvalidData, texts.OverCpuBudget);
      else
        progress.Fail(image::TIEFailureKind::InvalidData,
                      texts.Crashed + " (signal " + std::to_string(outcome.Code) + ")" + texts.Said);
      return false;
    case TIsolatedOutcome::TEnd::Exited:
      break;
  }
  // Any exit status other than 0, including a throwing work, fails with the Failed text.
  if (outcome.Code != 0) {
    progress.Fail(image::TIEFailureKind::InvalidData, texts.Failed + texts.Said);
    return false;
  }
  return true;
}

namespace {

std::uint8_t* Map(std::size_t bytes, int flags, int fd) {
  // A zero length is treated as a failed map, so Ok() is false.
  if (bytes == 0) return nullptr;
  void* address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, fd, 0);
  return address == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(address);
}

}  // namespace

TSharedMapping::TSharedMapping(std::size_t bytes)
    : address_(Map(bytes, MAP_SHARED | MAP_ANONYMOUS, -1)), bytes_(bytes) {}

TSharedMapping::TSharedMapping(std::size_t bytes, int fd)
    : address_(Map(bytes, MAP_SHARED | MAP_POPULATE, fd)), bytes_(bytes) {}

// Release() nulls the address, so released pages outlive this object.
TSharedMapping::~TSharedMapping() {
  if (address_ != nullptr) ::munmap(address_, bytes_);
}

}  // namespace tintavo::formats
