#pragma once
// Lebedev-Laikov quadratures on the unit sphere (octahedrally invariant rules
// built from symmetry orbits). Weights sum to 1: a spherical average is
// sum_i w_i f(p_i), an integral over the sphere 4 pi times that.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace quelix::quadrature {

using Point3 = std::array<double, 3>;

struct LebedevRule {
  std::vector<Point3> points;
  std::vector<double> weights;
};

// The orders (numbers of points) with a rule.
inline constexpr std::array<std::uint32_t, 6> kLebedevOrders{6, 14, 26, 50, 110, 302};

// True when `order` has a rule.
bool lebedev_supported(std::uint64_t order) noexcept;

// The rule with `order` points. An unsupported order is a General error
// "lebedev: unsupported order {} (try 6, 14, 26, 50, 110, 302)".
LebedevRule lebedev(std::uint64_t order);

// Orbit generators: (point, weight) pairs sharing the weight v.
using Orbit = std::vector<std::pair<Point3, double>>;
Orbit class_a3(double v);                    // 12 points (+-c, +-c, 0), c = 1/sqrt 2
Orbit class_b(double a, double v);           // 24 points (a, a, b)
Orbit class_c(double a, double v);           // 24 points (a, b, 0)
Orbit class_d(double a, double b, double v); // 48 points (a, b, c)

}  // namespace quelix::quadrature
