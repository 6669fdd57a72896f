#pragma once
// Node and weight sets for integrals over the positive imaginary frequency axis,
// ∫₀^∞ f(ω) dω ≈ Σ_k w_k f(ω_k), mapped from [−1, 1] with one scale u0 (hartree).

#include <cstdint>
#include <vector>

#include "quelix/rpa/options.hpp"

namespace quelix::rpa {

struct FrequencyRule {
  std::vector<double> nodes;
  std::vector<double> weights;
};

struct QuadratureSettings {
  std::uint64_t n_quad = 0;
  double u0 = 0.5;
  QuadratureScheme quadrature = QuadratureScheme::GaussLegendre;
};

// Gauss–Legendre under ω = u0 (1 + x)/(1 − x); nodes ascending.
FrequencyRule gauss_legendre_nodes(std::uint64_t n, double u0);
// Gauss–Chebyshev of the second kind under ω = u0 tan(π(1 + x)/4); nodes descending.
FrequencyRule chebyshev_tan_nodes(std::uint64_t n, double u0);
// The rule of the settings; the minimax scheme picks u0 from the node count.
FrequencyRule build_quadrature(const QuadratureSettings& settings);
// The scale the minimax scheme uses for `n_quad` nodes.
double minimax_u0(std::uint64_t n_quad) noexcept;

}  // namespace quelix::rpa
