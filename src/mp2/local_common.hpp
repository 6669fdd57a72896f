#pragma once
// Helpers shared by the local MP2 and direct-RPA drivers (private).

#include <chrono>
#include <cstdint>

#include "quelix/mp2/ragged.hpp"

namespace quelix::mp2 {

double seconds_since(std::chrono::steady_clock::time_point start);

struct LocalStats {
  double keep_fraction = 0.0;  // kept elements / (o v)^2
  double pair_fraction = 0.0;  // blocks / o^2
};
inline LocalStats local_stats(const Ragged& ragged, std::uint64_t o, std::uint64_t v) {
  const double ov = static_cast<double>(o) * static_cast<double>(v);
  const double oo = static_cast<double>(o) * static_cast<double>(o);
  return {static_cast<double>(ragged.kept_elements()) / (ov * ov),
          static_cast<double>(ragged.blocks.size()) / oo};
}

}  // namespace quelix::mp2
