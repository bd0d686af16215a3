#pragma once
// One running instance per user: an exclusive, non-blocking flock on the
// instance lock file. The file is opened close-on-exec, so a child process
// never inherits (and never keeps alive) the lock.
#include <string>

namespace morvane::platform {

class InstanceLock {
 public:
  explicit InstanceLock(std::string path);
  // Releases the lock (closing the file) when held.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  enum class Outcome {
    acquired,        // this object holds the lock (the file then holds our process id)
    held_elsewhere,  // another holder has it
    unusable,        // the lock file cannot be created or locked; `error` says why
  };
  Outcome acquire(std::string* error = nullptr);
  // acquire() == acquired.
  bool try_acquire(std::string* error = nullptr);
  bool held() const { return _fd >= 0; }
  void release();
  const std::string& path() const { return _path; }

  // True when some other open file (another process, or another InstanceLock)
  // holds the lock right now. Takes the lock for an instant when it is free.
  static bool held_elsewhere(const std::string& path);

 private:
  std::string _path;
  int _fd = -1;
};

}  // namespace morvane::platform
