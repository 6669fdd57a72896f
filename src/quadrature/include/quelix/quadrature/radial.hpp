#pragma once
// Treutler-Ahlrichs M4 radial quadrature: radii ascending, weights including
// 4 pi r^2, so that sum_i w_i f(r_i) approximates int 4 pi r^2 f(r) dr.

#include <cstdint>
#include <vector>

namespace quelix::quadrature {

struct RadialRule {
  std::vector<double> radii;
  std::vector<double> weights;
};

// Scale factor xi of element z (1.5 above Z = 99).
double ta_m4_xi(std::uint32_t z) noexcept;

RadialRule treutler_ahlrichs_m4(std::uint32_t z, std::size_t n);

// Bragg radius in bohr (1 Angstrom for every Z outside 1..18).
double bragg_radius_bohr(std::int64_t z) noexcept;

}  // namespace quelix::quadrature
