/*
 * Picks tabulated exponents and weights by the ratio of the largest to the smallest energy gap,
 * then rescales them from the unit-based range [1, R] to the actual gaps.
 */
#include "quelix/quadrature/minimax.hpp"

#include <array>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

namespace quelix::quadrature {

namespace {

template <std::size_t K>
struct MinimaxRow {
  double r_max;
  double error;
  std::array<double, K> exponents;
  std::array<double, K> weights;
};

#include "minimax_tables.inc"

// The views hold spans into the namespace-scope tables, so they outlive this call; iterating by
// value would leave them pointing at a dead local.
template <std::size_t K, std::size_t N>
std::vector<MinimaxRowView> views(const MinimaxRow<K> (&rows)[N]) {
  std::vector<MinimaxRowView> out;
  for (const auto& row : rows)
    out.push_back({row.r_max, row.error, std::span<const double>(row.exponents),
                   std::span<const double>(row.weights)});
  return out;
}

}  // namespace

std::vector<MinimaxRowView> minimax_rows(std::size_t n_quad) {
  switch (n_quad) {
    case 3: return views(kMinimaxRows3);
    case 5: return views(kMinimaxRows5);
    case 7: return views(kMinimaxRows7);
    default: return {};
  }
}

// Takes the first row that covers r, which relies on rows sorted by ascending r_max. The factor
// 0.99 tolerates a slight overshoot: a row with r_max = 100 accepts r = 101 (99.99) but not 102
// (100.98).
MinimaxPoints select_minimax_points(std::size_t n_quad, double r) {
  const std::vector<MinimaxRowView> rows = minimax_rows(n_quad);
  if (rows.empty()) {
    throw QuelixError::general(fmt::format(
        "minimax quadrature: n_quad={} is not tabulated (supported: 3, 5, 7); set n_quad to "
        "one of them (the nearest is {})",
        n_quad, nearest_supported_n_quad(n_quad)));
  }
  for (const MinimaxRowView& row : rows) {
    if (0.99 * r <= row.r_max) {
      return {std::vector<double>(row.exponents.begin(), row.exponents.end()),
              std::vector<double>(row.weights.begin(), row.weights.end())};
    }
  }
  throw QuelixError::general(fmt::format(
      "minimax quadrature: requested R={} (ymax/ymin) exceeds the largest tabulated range "
      "R_max={} for n_quad={}; the energy-gap spread is too wide for this quadrature table",
      core::shortest(r), core::shortest(rows.back().r_max), n_quad));
}

// Assumes 0 < e_min <= e_max. With y = e_min * x, exp(-t x) = exp(-(t / e_min) y) and 1/y = (1/x)
// / e_min, so exponents and weights are both divided by e_min.
LaplaceQuadrature LaplaceQuadrature::create(std::size_t n_quad, double e_min, double e_max) {
  MinimaxPoints p = select_minimax_points(n_quad, e_max / e_min);
  LaplaceQuadrature q;
  q.n_quad = n_quad;
  for (double t : p.exponents) q.points.push_back(t / e_min);
  for (double w : p.weights) q.weights.push_back(w / e_min);
  return q;
}

std::size_t nearest_supported_n_quad(std::size_t n) {
  if (n <= 3) return 3;
  if (n <= 5) return 5;
  return 7;
}

}  // namespace quelix::quadrature
