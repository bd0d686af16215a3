#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace morvane::platform {

namespace {
int open_lock_file(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}
}  // namespace

InstanceLock::InstanceLock(std::string path) : _path(std::move(path)) {}

InstanceLock::~InstanceLock() { release(); }

bool InstanceLock::try_acquire(std::string* error) {
  if (_fd >= 0) return true;
  int fd = open_lock_file(_path);
  if (fd < 0) {
    if (error) *error = std::string("cannot open lock file: ") + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (error) *error = err == EWOULDBLOCK ? "held by another instance" : std::string("flock: ") + std::strerror(err);
    return false;
  }
  // The process id is for people looking at the file; the lock is what counts.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)written;
    ::fdatasync(fd);
  }
  _fd = fd;
  return true;
}

void InstanceLock::release() {
  if (_fd < 0) return;
  ::close(_fd);
  _fd = -1;
}

bool InstanceLock::held_elsewhere(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // no file, no holder
  bool held = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    held = errno == EWOULDBLOCK;
  else
    ::flock(fd, LOCK_UN);
  ::close(fd);
  return held;
}

}  // namespace morvane::platform
