// The percentile figure the load drivers report: nearest rank over the
// sorted samples, 0 when there are none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvane::benchload {

// Sorts `v` in place.
inline double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace corvane::benchload
