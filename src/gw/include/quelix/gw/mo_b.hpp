#pragma once
// The dressed three-index tensor over every active MO pair that GW, the BSE and
// the screened-exchange response work on, and the small operations every method
// builds on it: the exchange self-energy diagonal, the eigenpotentials expressed in
// the tensor's dressing and the tensor projected onto them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::gw {

// A dense row-major (n0, n1, n2) array of f64: fields naux (first axis), np, nq.
using Tensor3 = ri::Mo3Array;

// b_full[P, p, q] = sum_Q (L^-1)_PQ (Q | phi_{fc+p} phi_{fc+q}) over the active MOs
// frozen_core ... nao-1; tensor indices below n_active_occ are occupied.
struct MoB {
  std::vector<double> eps;  // energies of the active MOs
  Tensor3 b_full;           // (naux, nmo_active, nmo_active)
  Mat metric_inv_sqrt;      // L^-1 of V = L L^T
  std::size_t naux = 0;
  std::size_t nmo_active = 0;
  std::size_t frozen_core = 0;
  std::size_t n_active_occ = 0;
  // Exchange with the frozen core orbitals, -sum_{c<fc} sum_P b[P, c, p]^2, per
  // active MO (empty without a frozen core): the exchange self-energy sums over every
  // occupied orbital, a frozen core limits only the correlation.
  std::vector<double> core_exchange;
};

// L^-1 of the lower Cholesky factor of the metric. Errors: General
// "V cholesky failed: {}".
Mat cholesky_inverse_sqrt(const Mat& metric);

// Closed-shell tensor. Errors: General "build_full_b: closed-shell only — use
// build_full_b_spin for U/RO/UKS", the refusals of build_mo_b_from_source and the
// errors of the metric and the three-index store.
MoB build_full_b(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                 const integrals::PreparedBasis& aux, const integrals::Operator& op,
                 const scf::ScfResult& scf, std::size_t frozen_core,
                 std::optional<std::uint64_t> memory_budget);
MoB build_full_b_with_mos(const integrals::PreparedBasis& basis,
                          const integrals::PreparedBasis& aux, const integrals::Operator& op,
                          const Mat& mos, const std::vector<double>& eps, std::size_t nocc,
                          std::size_t frozen_core, std::optional<std::uint64_t> memory_budget);
// The streaming build from a three-index store; refuses frozen_core > nocc, a store
// whose auxiliary count differs from the factor's and a tensor over the budget.
MoB build_mo_b_from_source(integrals::ThreeIndexSource& source, const Mat& metric_inv_sqrt,
                           const Mat& mos, const std::vector<double>& eps, std::size_t nocc,
                           std::size_t frozen_core, std::optional<std::uint64_t> memory_budget);
// Alpha and beta tensors of an Unrestricted or RestrictedOpen reference, sharing one
// metric and one store.
std::pair<MoB, MoB> build_full_b_both_spins(const core::Molecule& mol,
                                            const integrals::PreparedBasis& basis,
                                            const integrals::PreparedBasis& aux,
                                            const integrals::Operator& op,
                                            const scf::ScfResult& scf, std::size_t frozen_core,
                                            std::optional<std::uint64_t> memory_budget);

// Sigma_x[n] = -sum_{i occ} sum_P b_full[P, n, i]^2 over the tensor's occupied MOs,
// plus the frozen-core exchange.
std::vector<double> sigma_x_diag(const MoB& mob);

// The eigenpotentials (naux x M, raw auxiliary basis c = L^-T u) in the dressing of
// the tensor: V' = L^T V with L recovered from metric_inv_sqrt by a triangular solve. The check
// value is max_alpha |‖V'_alpha‖² − 1|. Errors: General "triangular solve(v_inv_sqrt)
// failed: {}".
std::pair<Mat, double> redress_with_check(const Mat& metric_inv_sqrt, const Mat& eigenpotentials);
Mat redress_eigenpotentials(const Mat& metric_inv_sqrt, const Mat& eigenpotentials);

// M[alpha, p, q] = sum_P V'[P, alpha] b_full[P, p, q], refused (General
// "project_b_into_pdep: ...") when M and b_full together exceed the budget.
Tensor3 project_b_into_pdep(const MoB& mob, const Mat& redressed,
                            std::optional<std::uint64_t> memory_budget);

}  // namespace quelix::gw
