#pragma once
// Wall-clock helpers shared by the micro-benchmarks.

#include <algorithm>
#include <chrono>
#include <vector>

namespace quelix_bench {

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The middle repetition; the upper middle one for an even count.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace quelix_bench
