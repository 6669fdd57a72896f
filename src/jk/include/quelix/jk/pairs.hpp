#pragma once
// Shell-pair lists that decide which shell quartets the four-index builders visit.
// All lists use the shell order of the PreparedBasis and read bounds through Bound.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::jk {

// For every shell i, the shells k (ascending, k = i included, both orders of a pair
// present) with threshold < sqrt(estimate(i,k,i,k)) * Q_max, Q_max the largest
// sqrt(estimate(a,b,a,b)). Depends only on the bounds.
struct SignificantPairs {
  std::vector<std::vector<std::size_t>> partners;
  double threshold = 0.0;

  static SignificantPairs build(const Bound& bound, std::size_t nshells, double threshold);
};

// For every shell a, the shells b (ascending) with threshold < D_max(a,b) R(a) R(b):
// D_max the largest |D| over the shell block, R(s) the largest sqrt(estimate(s,k,s,k)).
struct DensityPairs {
  std::vector<std::vector<std::size_t>> partners;

  // D must be at least nbf x nbf. Shells are spread over the pool above 63 shells;
  // the lists are the same either way.
  static DensityPairs build(const Mat& density, const Bound& bound,
                            const integrals::PreparedBasis& basis, double threshold);
  static DensityPairs build(const Mat& density, const Bound& bound,
                            std::span<const std::size_t> offsets,
                            std::span<const std::size_t> counts, double threshold);
};

// Every shell pair (i, j), j <= i, for i = 0 .. nshells-1 and j = 0 .. i in that order.
std::vector<std::pair<std::size_t, std::size_t>> canonical_bra_pairs(std::size_t nshells);

}  // namespace quelix::jk
