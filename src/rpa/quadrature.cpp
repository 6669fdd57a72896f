/*
 * Builds nodes and weights for integrals over the half-line from 0 to infinity, with u0 setting
 * the scale. build_quadrature picks one of two constructions: Gauss-Legendre roots found by Newton
 * iteration and mapped rationally, or evenly spaced angles mapped through a tangent. The
 * Gauss-Legendre rule lists its nodes in ascending order, the tangent rule in descending order.
 * Both return an empty rule for n = 0.
 */
#include "quelix/rpa/quadrature.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "quelix/core/parallel.hpp"

namespace quelix::rpa {

namespace {

struct Legendre {
  double p = 0, p_prev = 0, dp = 0;
};

// Runs the three-term recurrence upward, then gets the derivative from the last two values. x must
// not be ±1, where the derivative formula divides by zero. For n = 2, x = 0.5: p = -0.125, p_prev
// = 0.5, dp = 1.5.
Legendre legendre(std::uint64_t n, double x) {
  double p0 = 1.0, p1 = x;
  for (std::uint64_t k = 2; k <= n; ++k) {
    const double kd = static_cast<double>(k);
    const double p2 = ((2 * kd - 1) * x * p1 - (kd - 1) * p0) / kd;
    p0 = p1;
    p1 = p2;
  }
  // For n = 1 the previous polynomial is P₀ = 1.
  const double pn = n == 0 ? 1.0 : p1;
  const double pm = n <= 1 ? 1.0 : p0;
  return {pn, pm, static_cast<double>(n) * (x * pn - pm) / (x * x - 1.0)};
}

double newton_root(std::uint64_t n, double x) {
  for (int step = 0; step < 100; ++step) {
    const Legendre l = legendre(n, x);
    const double d = -l.p / l.dp;
    x += d;
    if (std::abs(d) < 1e-15) break;
  }
  return x;
}

}  // namespace

FrequencyRule gauss_legendre_nodes(std::uint64_t n, double u0) {
  FrequencyRule rule;
  if (n == 0) return rule;
  std::vector<double> x(n, 0.0), w(n, 0.0);
  if (n == 1) {
    x[0] = newton_root(1, std::cos(3 * std::numbers::pi / 6));
    w[0] = 2.0 / (1.0 - x[0] * x[0]);
  } else {
    // Roots are symmetric about 0, so only the non-negative half is solved. For n = 5, m is 3 and
    // the last pass writes the middle slot twice.
    const std::uint64_t m = n - n / 2;
    // Each Newton step costs O(n) recurrence steps, so a huge n runs for hours: stop on
    // Ctrl-C. Tricomi's start, cos θ_i corrected to O(n⁻³), leaves two or three steps.
    const core::ParallelContext ctx{};
    const double nd = static_cast<double>(n);
    const double shrink = 1.0 - (nd - 1.0) / (8.0 * nd * nd * nd);
    for (std::uint64_t i = 0; i < m; ++i) {
      ctx.check_interrupted();
      const double theta =
          std::numbers::pi * (4.0 * static_cast<double>(i) + 3.0) / (4.0 * nd + 2.0);
      const double start = shrink * std::cos(theta);
      const double r = newton_root(n, start);
      // Newton moves x after its last evaluation, so the derivative is taken afresh at the final
      // root.
      const Legendre l = legendre(n, r);
      const double weight = 2.0 / ((1.0 - r * r) * l.dp * l.dp);
      x[i] = -r;
      x[n - 1 - i] = r;
      w[i] = weight;
      w[n - 1 - i] = weight;
    }
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // strong_order is a total order even with NaN, which a plain < would not give the sort.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::strong_order(x[a], x[b]) < 0;
  });
  rule.nodes.reserve(n);
  rule.weights.reserve(n);
  for (const std::size_t k : order) {
    // Maps x = -1, 0, 1 to 0, u0, infinity; the weight gains the derivative 2·u0/(1-x)².
    rule.nodes.push_back(u0 * (1.0 + x[k]) / (1.0 - x[k]));
    rule.weights.push_back(2.0 * u0 * w[k] / ((1.0 - x[k]) * (1.0 - x[k])));
  }
  return rule;
}

FrequencyRule chebyshev_tan_nodes(std::uint64_t n, double u0) {
  FrequencyRule rule;
  rule.nodes.reserve(n);
  rule.weights.reserve(n);
  const double pi = std::numbers::pi;
  const double h = pi / static_cast<double>(n + 1);
  for (std::uint64_t i = 1; i <= n; ++i) {
    const double theta = static_cast<double>(i) * h;
    const double phi = (std::cos(theta) + 1.0) * pi / 4.0;
    const double c = std::cos(phi);
    rule.nodes.push_back(u0 * std::tan(phi));
    // Step h times |dω/dθ| for ω = u0·tan φ. With n = 1, φ is π/4 and the node is u0.
    rule.weights.push_back(h * (u0 * pi / 4.0) * std::sin(theta) / (c * c));
  }
  return rule;
}

double minimax_u0(std::uint64_t n_quad) noexcept {
  if (n_quad >= 1 && n_quad <= 8) return 0.3;
  if (n_quad >= 9 && n_quad <= 16) return 0.4;
  return 0.5;
}

FrequencyRule build_quadrature(const QuadratureSettings& s) {
  switch (s.quadrature) {
    case QuadratureScheme::ChebyshevTan: return chebyshev_tan_nodes(s.n_quad, s.u0);
    // Minimax ignores s.u0 and takes its scale from the point count.
    case QuadratureScheme::Minimax: return gauss_legendre_nodes(s.n_quad, minimax_u0(s.n_quad));
    case QuadratureScheme::GaussLegendre: return gauss_legendre_nodes(s.n_quad, s.u0);
  }
  return {};
}

}  // namespace quelix::rpa
