#include "app/single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tintavo::app {

namespace {

bool IsPrivateDirectory(const char* path) {
  struct stat st {};
  return path != nullptr && path[0] == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::getuid();
}

}  // namespace

TSingleInstanceGuard::TSingleInstanceGuard(std::string name) : name_(std::move(name)) {}

TSingleInstanceGuard::~TSingleInstanceGuard() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TSingleInstanceGuard::LockPath() const {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (IsPrivateDirectory(runtime)) return std::string(runtime) + "/" + name_;
  // The shared temporary directory: one file per user, so users never block
  // each other.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  return dir + "/" + name_ + "-" + std::to_string(::getuid());
}

TSingleInstanceGuard::Result TSingleInstanceGuard::Acquire() {
  if (fd_ >= 0) return Result::Acquired;
  const std::string path = LockPath();
  // No symlinks followed, never handed to child processes, private to us.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Result::Unavailable;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    // Someone else's file under our name: ignore it rather than obey it.
    ::close(fd);
    return Result::Unavailable;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? Result::AlreadyRunning : Result::Unavailable;
  }
  fd_ = fd;
  return Result::Acquired;
}

}  // namespace tintavo::app
