#pragma once
// Percentiles of measured samples, shared by the benchmarks that report them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace morvane::bench {

// A percentile only from enough samples to hold it: at least ten beyond it
// (p50 from 20, p99 from 1000); NaN otherwise, never a maximum under its name.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty() || static_cast<double>(v.size()) * (1.0 - p) < 10.0) return std::nan("");
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace morvane::bench
