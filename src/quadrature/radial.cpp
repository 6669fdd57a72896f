/*
 * Maps equally spaced angles through x = cos(theta) onto radii from 0 to infinity, stretched by a
 * per-element scale, and folds the Jacobian and the spherical volume factor into the weights.
 */
#include "quelix/quadrature/radial.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include "quelix/core/units.hpp"

namespace quelix::quadrature {
namespace {

constexpr std::array<double, 100> kXi = {
    1.0,  0.8,  0.9,  1.8,  1.4,  1.3,  1.1,  0.9,  0.9,  0.9,   // 0-9
    0.9,  1.4,  1.3,  1.3,  1.2,  1.1,  1.0,  1.0,  1.0,  1.5,   // 10-19
    1.4,  1.3,  1.2,  1.2,  1.2,  1.2,  1.2,  1.2,  1.1,  1.1,   // 20-29
    1.1,  1.1,  1.0,  0.9,  0.9,  0.9,  0.9,  2.0,  1.7,  1.5,   // 30-39
    1.5,  1.35, 1.35, 1.25, 1.2,  1.25, 1.3,  1.5,  1.5,  1.3,   // 40-49
    1.2,  1.2,  1.15, 1.15, 1.15, 2.5,  2.2,  2.5,  1.5,  1.5,   // 50-59
    1.5,  1.5,  1.5,  1.5,  1.5,  1.5,  1.5,  1.5,  1.5,  1.5,   // 60-69
    1.5,  1.5,  1.5,  1.5,  1.5,  1.5,  1.5,  1.5,  1.5,  1.5,   // 70-79
    1.5,  1.5,  1.5,  1.5,  2.5,  2.1,  3.685, 1.5, 1.5,  1.5,   // 80-89
    1.5,  1.5,  1.5,  1.5,  1.5,  1.5,  1.5,  1.5,  1.5,  1.5,   // 90-99
};

// Angstrom values converted with the factor the size adjustment was fitted with.
constexpr std::array<double, 18> kBraggAngstrom = {0.35, 0.30, 1.45, 1.05, 0.85, 0.70,
                                                   0.65, 0.60, 0.50, 0.45, 1.80, 1.50,
                                                   1.25, 1.10, 1.00, 1.00, 1.00, 0.71};

}  // namespace

double ta_m4_xi(std::uint32_t z) noexcept { return z <= 99 ? kXi[z] : 1.5; }

// Entry z - 1 belongs to element z, so z = 8 reads 0.60. The range test comes before the unsigned
// cast, so zero and negative z get the default.
double bragg_radius_bohr(std::int64_t z) noexcept {
  if (z >= 1 && z <= 18) return kBraggAngstrom[static_cast<std::size_t>(z - 1)] * core::kSettingBohrPerAngstrom;
  return core::kSettingBohrPerAngstrom;
}

RadialRule treutler_ahlrichs_m4(std::uint32_t z, std::size_t n) {
  RadialRule rule;
  rule.radii.reserve(n);
  rule.weights.reserve(n);
  // The divisor cancels log(1/2) at x = 0, so the middle node of an odd rule lands at r = xi.
  const double h = ta_m4_xi(z) / 0.6931471805599453;
  const double np1 = static_cast<double>(n + 1);
  for (std::size_t i = 1; i <= n; ++i) {
    // With i from 1 to n over n + 1, theta stays off 0 and pi, where the logarithm or the
    // quotients below are singular.
    const double theta = static_cast<double>(i) * M_PI / np1;
    const double x = std::cos(theta);
    const double p = std::pow(1.0 + x, 0.6);
    const double lg = std::log((1.0 - x) / 2.0);
    const double r = -h * p * lg;
    // Derivative of r with respect to x; both terms are positive because lg < 0.
    const double drdx = h * p * (1.0 / (1.0 - x) - 0.6 * lg / (1.0 + x));
    rule.radii.push_back(r);
    rule.weights.push_back(4.0 * M_PI * (M_PI / np1) * std::sin(theta) * drdx * r * r);
  }
  // Rising theta means falling r, so both arrays are reversed together to keep radii ascending and
  // weights paired.
  std::reverse(rule.radii.begin(), rule.radii.end());
  std::reverse(rule.weights.begin(), rule.weights.end());
  return rule;
}

}  // namespace quelix::quadrature
