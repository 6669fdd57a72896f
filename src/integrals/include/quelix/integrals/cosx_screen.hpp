#pragma once
// Rigorous upper bounds of |A_mu,nu(r_g)| = |<mu| 1/|r - r_g| |nu>| per shell pair as a
// function of the point r_g, so that seminumerical exchange can skip negligible pairs:
// one term per primitive pair (spherical and angular parts around the product centre)
// and one coarse bound per shell pair (a near value, and a far coefficient over the
// distance from the sphere holding every product centre).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quelix/integrals/basis_bridge.hpp"

namespace quelix::integrals {

// Bound of one primitive pair: B(d) = w0 + w1 for d <= r0, else
// w0 (r0/d) + w1 min(r1/d, 1), d the distance from `center`.
struct PrimTerm {
  std::array<double, 3> center{};
  double w0 = 0.0;
  double w1 = 0.0;
  double r0 = 0.0;
  double r1 = 0.0;
  double at(double d) const { return d <= r0 ? w0 + w1 : w0 * (r0 / d) + w1 * std::min(r1 / d, 1.0); }
};

// Bound of one shell pair: `near` everywhere; far/D at distance D > 0 from the sphere
// (centre, radius).
struct Coarse {
  std::array<double, 3> center{};
  double radius = 0.0;
  double near = 0.0;
  double far = 0.0;
};

struct PairBounds {
  // Pair (i, j), j <= i, has index i(i+1)/2 + j; its terms are
  // terms[offsets[f] .. offsets[f+1]), sorted by falling w0 + w1.
  std::vector<std::uint32_t> offsets;
  std::vector<PrimTerm> terms;
  std::vector<Coarse> coarse;

  // Errors (Basis): "cosx_screen: shell {} has l={} (supported 0..={})" and
  // "cosx_screen: shell {} exponent/coefficient length mismatch".
  static PairBounds build(const PreparedBasis& basis);

  static std::size_t pair_index(std::size_t i, std::size_t j) { return i * (i + 1) / 2 + j; }
};

}  // namespace quelix::integrals
