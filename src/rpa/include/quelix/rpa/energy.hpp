#pragma once
// The frequency stage of the RPA energy: the dielectric matrix at every node of the
// imaginary-frequency rule in the eigenpotential basis V, reduced to trace-log
// summands, eigenvalues or ε⁻¹ − I, and the correlation energy
// E_c = (1/2π) Σ_k w_k Σ_i [ln λ_ki + 1 − λ_ki].

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/rpa/laplace_chi0.hpp"
#include "quelix/rpa/sternheimer.hpp"

namespace quelix::rpa {

using ri::RpaIntermediates;

// Column width of the per-worker scratch for a budget (nov when unpanelled).
std::uint64_t frequency_panel_width(std::uint64_t nov, std::uint64_t m, std::uint64_t workers,
                                    std::optional<std::uint64_t> budget);

std::vector<double> eval_trace_log_summands_budgeted(const Mat& v, const RpaIntermediates& ri,
                                                     std::span<const double> eps_occ,
                                                     std::span<const double> eps_vir,
                                                     std::span<const double> freqs,
                                                     std::optional<std::uint64_t> budget);
Mat eval_eigenvalues_at_frequencies_budgeted(const Mat& v, const RpaIntermediates& ri,
                                             std::span<const double> eps_occ,
                                             std::span<const double> eps_vir,
                                             std::span<const double> freqs,
                                             std::optional<std::uint64_t> budget);
Mat eval_eigenvalues_at_frequencies_laplace(const Mat& v, const RpaIntermediates& ri,
                                            std::span<const double> eps_occ,
                                            std::span<const double> eps_vir,
                                            std::span<const double> freqs,
                                            const LaplaceQuadrature& q);
std::vector<Mat> eval_inv_dielectric_matrices(const Mat& v, const RpaIntermediates& ri,
                                              std::span<const double> eps_occ,
                                              std::span<const double> eps_vir,
                                              std::span<const double> freqs);
Mat eval_eigenvalues_at_frequencies_unrestricted(const Mat& v, const SpinChannel& alpha,
                                                 const SpinChannel& beta,
                                                 std::span<const double> freqs);
Mat eval_eigenvalues_at_frequencies_laplace_unrestricted(const Mat& v, const SpinChannel& alpha,
                                                         const LaplaceQuadrature& qa,
                                                         const SpinChannel& beta,
                                                         const LaplaceQuadrature& qb,
                                                         std::span<const double> freqs);
std::vector<Mat> eval_inv_dielectric_matrices_unrestricted(const Mat& v, const SpinChannel& alpha,
                                                           const SpinChannel& beta,
                                                           std::span<const double> freqs);

// E_c from the weights and the eigenvalue table (one row per node).
double rpa_correlation_energy(std::span<const double> weights, const Mat& table);

}  // namespace quelix::rpa
