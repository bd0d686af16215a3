#pragma once
// Atomic replacement of a file: a temporary file in the same folder, written,
// flushed to disk, renamed over the target, then the folder flushed. A failed
// write leaves the previous file as it was and no temporary file behind.
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace morvane {

struct AtomicWriteOptions {
  std::string temp_prefix = ".tmp_";   // temporary name: prefix + random + suffix
  std::string temp_suffix = ".tmp";
  unsigned mode = 0600;                // permissions of the new file
  // Test seam: replaces write(2) on the temporary file.
  std::function<ssize_t(int fd, const void* data, size_t size)> write_fn;
};

// Returns true on success; on failure `error` (when given) says why.
bool atomic_write(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {},
                  std::string* error = nullptr);

// Whole file as text; false when it cannot be read.
bool read_file(const std::string& path, std::string& out);

}  // namespace morvane
