#pragma once

// Four doubles at a time in the compiler's generic vectors: they map onto whatever
// vector registers the target has (two 128-bit halves on plain x86-64, one 256-bit
// register in code built for AVX2), and every lane does the scalar arithmetic of its
// element, so a loop written with them gives the same bits on either.

#include <cstddef>
#include <cstring>

// The vectors stay inside the translation units that use them: the note that their
// passing differs with and without AVX concerns no interface.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quelix::integrals::lanes {

using V4 = double __attribute__((vector_size(32)));
inline constexpr std::size_t kLanes = 4;

[[gnu::always_inline]] inline V4 load4(const double* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void save4(double* p, V4 v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline V4 splat4(double x) { return V4{x, x, x, x}; }
// The lanes summed in a fixed order.
[[gnu::always_inline]] inline double sum4(V4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

}  // namespace quelix::integrals::lanes
