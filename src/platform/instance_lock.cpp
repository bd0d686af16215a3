/*
 * Takes, holds and probes an exclusive flock on one file. The open descriptor is the whole state:
 * acquire keeps it only once the lock is taken, and closing it, in release or the destructor,
 * gives the lock up. The file is left on disk, so its presence alone does not mean that the lock
 * is held.
 */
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

InstanceLock::Outcome InstanceLock::acquire(std::string* error) {
  if (_fd >= 0) return Outcome::acquired;
  int fd = open_lock_file(_path);
  if (fd < 0) {
    // Copied first, since building the message may change errno.
    const int err = errno;
    if (error) *error = "cannot create lock file " + _path + ": " + std::strerror(err);
    return Outcome::unusable;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      if (error) *error = "held by another instance";
      return Outcome::held_elsewhere;
    }
    if (error) *error = "cannot lock " + _path + ": " + std::strerror(err);
    return Outcome::unusable;
  }
  // The process id is for people looking at the file; the lock is what counts.
  std::string pid = std::to_string(::getpid()) + "\n";
  // Cut to nothing first, or a longer old id would show through: "123\n" written over "45678\n"
  // leaves "123\n8\n". A failure here does not undo the lock.
  if (::ftruncate(fd, 0) == 0) {
    ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)written;
    ::fdatasync(fd);
  }
  _fd = fd;
  return Outcome::acquired;
}

bool InstanceLock::try_acquire(std::string* error) { return acquire(error) == Outcome::acquired; }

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
