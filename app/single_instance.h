#pragma once

#include <string>

namespace tintavo::app {

// One running instance per login: an exclusive lock on a file of the given
// name in $XDG_RUNTIME_DIR (else the temporary directory, one file per user).
// The lock belongs to the process and ends with it, however it ends.
class TSingleInstanceGuard {
 public:
  explicit TSingleInstanceGuard(std::string name);
  ~TSingleInstanceGuard();
  TSingleInstanceGuard(const TSingleInstanceGuard&) = delete;
  TSingleInstanceGuard& operator=(const TSingleInstanceGuard&) = delete;

  enum class Result {
    Acquired,       // this is the only instance
    AlreadyRunning, // another process holds the lock
    Unavailable,    // no lock could be taken; the program runs anyway
  };
  Result Acquire();

  // Where the lock file lives.
  std::string LockPath() const;

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace tintavo::app
