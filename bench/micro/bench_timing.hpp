#pragma once
// Wall-clock and option helpers shared by the micro-benchmarks.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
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

using OptionSetters = std::map<std::string, std::function<void(const std::string&)>>;

// "--key value" pairs, applied in command-line order; a key without a value prints the
// usage line and an unknown key says so, both ending the program.
inline void parse_options(int argc, char** argv, const char* usage, const OptionSetters& setters) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: %s\n", usage);
      std::exit(2);
    }
    const auto it = setters.find(argv[i]);
    if (it == setters.end()) {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
    it->second(argv[i + 1]);
  }
}

}  // namespace quelix_bench
