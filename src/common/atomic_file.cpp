/*
 * Replaces a file through a temporary sibling, and reads whole files back. Failures after the
 * temporary file exists pass through errno: each exit saves it, removes the temporary file,
 * restores it and lets fail() turn it into text. Only rename() touches the target, so it comes
 * after the data is written, flushed and closed.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace morvane {

namespace {
bool fail(std::string* error, const std::string& what) {
  if (error) *error = what + ": " + std::strerror(errno);
  return false;
}
}  // namespace

bool atomic_write(const std::string& path, std::string_view data, const AtomicWriteOptions& options,
                  std::string* error) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string templ = (dir / (options.temp_prefix + "XXXXXX" + options.temp_suffix)).string();
  // mkstemps() overwrites the six X's in place, so it needs a writable, NUL-terminated buffer and
  // the suffix length to find them.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = mkstemps(name.data(), static_cast<int>(options.temp_suffix.size()));
  if (fd < 0) return fail(error, "cannot create temporary file");
  std::string tmp(name.data());
  auto cleanup = [&](const std::string& what) {
    // close() and unlink() may overwrite errno, which fail() still has to read.
    int saved = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = saved;
    return fail(error, what);
  };
  if (::fchmod(fd, static_cast<mode_t>(options.mode)) != 0) return cleanup("cannot set permissions");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = options.write_fn ? options.write_fn(fd, data.data() + off, data.size() - off)
                                 : ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup("write failed");
    }
    if (n == 0) {
      // A write of 0 bytes sets no errno, so one is supplied; looping on would never end.
      errno = EIO;
      return cleanup("write failed");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return cleanup("fsync failed");
  // cleanup() is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return fail(error, "close failed");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return fail(error, "rename failed");
  }
  // The folder flush is best effort: the new file is already in place, so its result does not
  // change the return value.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets failbit on `ss` only, so it still reads as true with empty text. `out` is
  // untouched on failure.
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

}  // namespace morvane
