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

// The options every molecule benchmark takes; the programs set their own defaults.
struct RunOptions {
  std::string xyz;
  std::string basis = "cc-pvdz";
  int threads = 8;
  int reps = 3;
};

// Setters of --xyz, --basis, --threads and --reps, for a program to add its own to.
inline OptionSetters run_option_setters(RunOptions& o) {
  return {
      {"--xyz", [&o](const std::string& v) { o.xyz = v; }},
      {"--basis", [&o](const std::string& v) { o.basis = v; }},
      {"--threads", [&o](const std::string& v) { o.threads = std::stoi(v); }},
      {"--reps", [&o](const std::string& v) { o.reps = std::stoi(v); }},
  };
}

}  // namespace quelix_bench
