#pragma once
// The projected dielectric matrix with the energy denominator written as a minimax
// Laplace sum: 2Δ/(Δ² + ω²) ≈ 2 Σ_k w_k cos(ω t_k) e^(−t_k Δ) per spin. Above
// t_max ω = π/2 the exact per-pair form is used.

#include <cstdint>
#include <span>

#include "quelix/core/mat.hpp"
#include "quelix/quadrature/minimax.hpp"
#include "quelix/rpa/sternheimer.hpp"

namespace quelix::rpa {

using quadrature::LaplaceQuadrature;

// The quadrature fitted to the range of gaps of these orbital energies.
LaplaceQuadrature build_laplace_for_gaps(std::span<const double> eps_occ,
                                         std::span<const double> eps_vir, std::uint64_t n_points);

Mat dielectric_matrix_laplace(const Mat& v, const Mat& b, std::span<const double> eps_occ,
                              std::span<const double> eps_vir, double omega,
                              const LaplaceQuadrature& q);
void dielectric_matrix_laplace_into(const Mat& v, const Mat& b, std::span<const double> eps_occ,
                                    std::span<const double> eps_vir, double omega,
                                    const LaplaceQuadrature& q, Mat& rhs_scaled, Mat& out);
Mat dielectric_matrix_laplace_unrestricted(const Mat& v, const SpinChannel& alpha,
                                           const LaplaceQuadrature& qa, const SpinChannel& beta,
                                           const LaplaceQuadrature& qb, double omega);

}  // namespace quelix::rpa
