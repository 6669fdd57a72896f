#pragma once
// The direct-RPA correlation energy in the projective dielectric eigenpotential form:
// the leading eigenvectors of the static RI dielectric matrix span a small basis in
// which the dielectric matrix is evaluated on an imaginary-frequency grid.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/rpa/options.hpp"
#include "quelix/rpa/quadrature.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::rpa {

// How χ0 is evaluated: per occupied–virtual pair, or through a Laplace sum of
// `n_points` terms fitted to the gap range.
struct Chi0Laplace {
  std::uint64_t n_points = 0;
};
using Chi0Backend = std::variant<std::monostate, Chi0Laplace>;  // monostate: dense

struct PdepRpaOptions {
  Chi0Backend chi0_backend{};
  std::optional<std::uint64_t> memory_budget;
  Chi0Sparsity chi0_sparsity = Chi0Dense{};
  std::uint64_t n_quad = 40;
  double u0 = 0.5;
  QuadratureScheme quadrature = QuadratureScheme::GaussLegendre;
  std::uint64_t frozen_core = 0;
  double trunc_thresh = 1e-4;
  std::uint64_t n_eigenpotentials = 0;  // 0: from the budget
  double eigensolver_conv_thresh = 1e-6;
  std::uint64_t max_iter = 50;
  double tol = 1e-8;
  bool run_diagnostics = false;
  bool use_davidson = false;
  bool keep_inverse_dielectric = false;
  bool keep_freq_eigenvalues = false;
  bool verbose = false;

  QuadratureSettings quadrature_settings() const { return {n_quad, u0, quadrature}; }
};

// The check every PDEP-RPA entry makes of its settings before any integral (`label`
// names the entry): at least 1 frequency point (the memory preflight bounds the
// count from above, before any integral); u0, the
// scale of the frequency map, finite and > 0 (its sign flips the energy, zero or
// infinity collapses the grid); trunc_thresh finite, >= 0 and < 1 (the eigenvalues of the dielectric
// matrix depart from 1 by less than that, so a larger threshold keeps none of them);
// the convergence thresholds finite and >= 0 (zero: iterate to the limit).
void validate(const PdepRpaOptions& o, std::string_view label);

struct PdepRpaResult {
  double e_rpa = 0.0;
  std::uint64_t n_eigenpotentials = 0;
  bool eigensolver_converged = true;
  std::optional<double> e_rpa_dft_diag;
  std::vector<double> eigenvalues_static;  // largest first
  Mat eigenpotentials;                     // naux x M, raw auxiliary basis
  Mat eigenvectors_static;                 // naux x M, metric-orthonormalised basis
  std::vector<double> quad_freqs;
  std::vector<double> quad_weights;
  Mat eigenvalues_freq;  // N x M, ascending per row; 0 x 0 on the trace-log path
  std::optional<std::vector<Mat>> inv_dielectric_freq;
};

// The eigenpair count the iterative solvers take when none is given.
std::uint64_t eigenpair_count(std::uint64_t n_eigenpotentials, std::uint64_t naux,
                              std::uint64_t budget_bytes) noexcept;

PdepRpaResult run_pdep_rpa_from_intermediates(const ri::RpaIntermediates& ri,
                                              const core::Molecule& mol,
                                              const integrals::PreparedBasis& basis,
                                              const integrals::PreparedBasis& aux,
                                              const integrals::Operator& op,
                                              const scf::ScfResult& scf,
                                              const PdepRpaOptions& options);

// From a restricted reference.
PdepRpaResult run_pdep_rpa(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                           const integrals::PreparedBasis& aux, const integrals::Operator& op,
                           const scf::ScfResult& scf, const PdepRpaOptions& options);
// From an unrestricted or restricted open-shell reference.
PdepRpaResult run_u_pdep_rpa(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                             const integrals::PreparedBasis& aux, const integrals::Operator& op,
                             const scf::ScfResult& scf, const PdepRpaOptions& options);

}  // namespace quelix::rpa
