/*
 * Stores a time stamp in a small text file and turns it back into an age. Opening for writing
 * empties the file first, so a reader may find it blank and gets no age.
 */
#include "foundation/heartbeat.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "common/atomic_file.h"

namespace morvane {

bool write_heartbeat(const std::string& path, double epoch_seconds) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::string text = std::to_string(static_cast<long long>(std::floor(epoch_seconds)));
  bool ok = std::fputs(text.c_str(), f) >= 0;
  // fclose stands first so that it runs even after a failed write; it also reports errors from
  // flushing the buffer.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

std::optional<double> read_heartbeat_age(const std::string& path, double now) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::string text;
  if (!read_file(path, text)) return std::nullopt;
  auto first = text.find_first_not_of(" \t\r\n");
  auto last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  double stamp = 0;
  const char* begin = text.data() + first;
  const char* end = text.data() + last + 1;
  auto [ptr, err] = std::from_chars(begin, end, stamp);
  // The number must fill the trimmed text, so "12x" is refused; from_chars also accepts "inf" and
  // "nan", hence the finite test.
  if (err != std::errc() || ptr != end || !std::isfinite(stamp)) return std::nullopt;
  return now - stamp;
}

void delete_heartbeat(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace morvane
