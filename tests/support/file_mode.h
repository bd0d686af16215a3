#pragma once
// Permission bits of a file or folder (0 when it cannot be stat'ed).
#include <sys/stat.h>

#include <string>

namespace morvane::test {

inline unsigned file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace morvane::test
