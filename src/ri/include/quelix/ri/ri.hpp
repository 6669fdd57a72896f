#pragma once
// The density-fitting layer every correlated method reads its integrals through:
// the shared RI settings, the metric inverse square root, MO transformations of
// three-index integrals, the dressed band streamed from the three-index store and
// the per-spin hand-over record for later methods.
//
// Layouts: matrices are quelix::Mat (row-major). A three-index array (naux, np, nq)
// is a flat row-major buffer, element [P][p][q] at (P*np + p)*nq + q. A dressed band
// is an naux x (np*nq) matrix whose column p*nq + q belongs to the orbital pair (p, q);
// the occupied-virtual band has column i*nvir + a and
// (ia|jb) ~= sum_P b[P][i*nvir + a] * b[P][j*nvir + b].

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::ri {

// Settings of the RI drivers; callers fill every field.
struct RiMp2Config {
  std::optional<std::uint64_t> memory_budget_bytes;  // absent or 0: the process budget
  std::optional<double> kappa;                       // regulariser of small gaps; absent: plain MP2
  std::optional<integrals::Operator> op;             // overrides the driver's default operator
  std::uint64_t frozen_core = 0;                     // lowest occupied orbitals left out (per spin)
};

// nocc - frozen_core; General "frozen_core = {} freezes all {} occupied orbitals —
// nothing left to correlate" when frozen_core > 0 and frozen_core >= nocc.
std::uint64_t active_occ(std::uint64_t nocc, std::uint64_t frozen_core);

// Occupied counts of a reference: closed shell floor(nelec/2); open shell
// (nelec + mult - 1)/2 and (nelec - mult + 1)/2.
std::uint64_t closed_shell_nocc(const core::Molecule& mol);
std::pair<std::uint64_t, std::uint64_t> open_shell_nocc(const core::Molecule& mol);

// The reference as correlated methods see it: the SCF result with the orbitals its
// orthogonaliser dropped for linear dependence (exactly zero coefficient columns,
// which carry a placeholder energy) removed, columns and energies alike, for both
// spins. The other members are copied unchanged. Every method then counts its
// virtual orbitals as the coefficient columns from nocc on, so no placeholder
// energy enters a denominator, a quadrature range or a span test.
scf::ScfResult kept_orbitals(const scf::ScfResult& scf);
// Number of orbitals kept by the SCF: the columns of `c` that are not exactly zero.
std::uint64_t kept_orbital_count(const Mat& c);

// Copies of the active occupied columns [frozen_core, nocc) and the virtual columns
// [nocc, end) of a coefficient matrix.
struct OrbitalBlocks {
  Mat occ;
  Mat vir;
};
OrbitalBlocks orbital_blocks(const Mat& c, std::uint64_t nocc, std::uint64_t frozen_core);

// Symmetric inverse square root with modes below 1e-10 dropped (canonical
// orthogonalisation); prints a NOTE when an eigenvalue is below -1e-10.
// Errors: Lapack "eigh on (P|Q): {}".
Mat eigh_inverse_sqrt(const Mat& metric);
// L^-1 of the lower Cholesky factor V = L L^T. Errors: Lapack "Cholesky on (P|Q): {}".
Mat cholesky_inverse_sqrt(const Mat& metric);
// The eigen form for ErfCoulomb and Terf operators, the Cholesky form otherwise.
Mat metric_inverse_sqrt(const Mat& metric, const integrals::Operator& op);
// The byte budget of three-index tensors: resolve_budget_bytes(explicit_bytes).
std::uint64_t eri3_budget_bytes(std::optional<std::uint64_t> explicit_bytes);

// A flat (naux, np, nq) array.
struct Mo3Array {
  std::size_t naux = 0;
  std::size_t np = 0;
  std::size_t nq = 0;
  std::vector<double> data;

  double operator()(std::size_t p_aux, std::size_t p, std::size_t q) const {
    return data[(p_aux * np + p) * nq + q];
  }
  // The array viewed as an naux x (np*nq) matrix.
  Eigen::Map<const Mat> as_matrix() const {
    return {data.data(), static_cast<Eigen::Index>(naux), static_cast<Eigen::Index>(np * nq)};
  }
};

// (C1^T X_P) C2 for every auxiliary row P of `eri3` (in parallel over P).
Mo3Array transform_3center(const integrals::Eri3Array& eri3, const Mat& c1, const Mat& c2);
Mo3Array transform_3center_oo(const integrals::Eri3Array& eri3, const Mat& c_occ);
Mo3Array transform_3center_ov(const integrals::Eri3Array& eri3, const Mat& c_occ,
                              const Mat& c_vir);
// m * mo3 with mo3 viewed as naux x (np*nq); m must have naux rows and columns.
Mo3Array dress_3index(const Mo3Array& mo3, const Mat& m);
// Undressed (P|pq) of `op` computed in auxiliary blocks whose atomic-orbital
// integrals fit `budget_bytes`; the result does not depend on the budget.
Mo3Array eri3_mo_ov_blocked(const integrals::Operator& op, const integrals::PreparedBasis& basis,
                            const integrals::PreparedBasis& aux, const Mat& c_left,
                            const Mat& c_right, std::uint64_t budget_bytes);

// Refusals before the MO-side arrays of the RI-MP2 drivers are allocated (the
// check_alloc error with a description of the blocks).
void check_mo_side_alloc(std::string_view label, std::uint64_t naux, std::uint64_t nocc,
                         std::uint64_t nvir, bool with_vv, std::uint64_t budget_bytes);
void check_u_mo_side_alloc(std::string_view label, std::uint64_t naux, std::uint64_t nocc_alpha,
                           std::uint64_t nvir_alpha, std::uint64_t nocc_beta,
                           std::uint64_t nvir_beta, std::uint64_t amplitude_sets,
                           std::uint64_t budget_bytes);

// Auxiliary rows folded together when streaming a band of `width` columns.
// Budgeted: clamp(floor(floor(budget/8) / (16*width)), 32, 256), made even;
// unbudgeted: 256.
std::size_t stream_chunk_rows(std::size_t width, bool budgeted, std::uint64_t budget_bytes);

// B[P][p*nq + q] = sum_Q M[P][Q] (C1^T X_Q C2)[p][q] over the auxiliary band the
// store covers, for the output rows `aux_rows` (absent: all rows). Holds at most one
// block of atomic-orbital integrals beyond the store. Store errors are returned.
Mat stream_dressed_mo_band_budgeted(integrals::ThreeIndexSource& source,
                                    const Mat& metric_inv_sqrt, const Mat& c1, const Mat& c2,
                                    std::optional<std::pair<std::size_t, std::size_t>> aux_rows,
                                    bool budgeted, std::uint64_t budget_bytes);
Mat stream_dressed_mo_band(integrals::ThreeIndexSource& source, const Mat& metric_inv_sqrt,
                           const Mat& c1, const Mat& c2,
                           std::optional<std::pair<std::size_t, std::size_t>> aux_rows);

// What later methods receive instead of redoing the RI set-up.
struct RpaIntermediates {
  Mat b_ov;             // naux x (n_active_occ*nvir), column i*nvir + a
  Mat metric_inv_sqrt;  // naux x naux, the M of the dressing
  std::uint64_t n_active_occ = 0;
  std::uint64_t nvir = 0;
  std::uint64_t nocc = 0;  // frozen orbitals included
  std::uint64_t frozen_core = 0;
  std::uint64_t naux = 0;
};

// Restricted reference; reads memory_budget_bytes and frozen_core of `cfg` only.
RpaIntermediates compute_rpa_intermediates(const core::Molecule& mol,
                                           const integrals::PreparedBasis& basis,
                                           const integrals::PreparedBasis& aux,
                                           const integrals::Operator& op,
                                           const scf::ScfResult& scf, const RiMp2Config& cfg);
// One spin of an unrestricted or restricted open-shell reference. Errors: General
// "compute_rpa_intermediates_spin: use compute_rpa_intermediates for Restricted results".
RpaIntermediates compute_rpa_intermediates_spin(const core::Molecule& mol,
                                                const integrals::PreparedBasis& basis,
                                                const integrals::PreparedBasis& aux,
                                                const integrals::Operator& op,
                                                const scf::ScfResult& scf,
                                                const RiMp2Config& cfg, bool alpha);

}  // namespace quelix::ri
