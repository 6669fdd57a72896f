#pragma once
// Orbital-optimised RI-MP2 (closed shell): E_HF + E_MP2 minimised over the rotations
// between active occupied and virtual orbitals, by level-shifted diagonal Newton
// steps on one accumulated rotation generator K (the orbitals are the reference's
// rotated by the Cayley transform of K, so they stay orthonormal), DIIS on K and a
// backtracking line search.
//
// Orbital ranges: columns [0, nfrozen) frozen core, [nfrozen, nocc) active occupied
// (i, orbital nfrozen + i), [nocc, nmo) virtual (a, orbital nocc + a). The orbitals
// are not semicanonicalised: the MP2 denominators use the diagonal of Cᵀ F C.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quelix/core/external_potential.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine_pool.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::mp2 {

struct OoRiMp2Config {
  std::optional<std::uint64_t> memory_budget_bytes;  // absent: the process budget
  std::uint64_t max_iter = 100;     // rotation iterations
  double grad_conv = 1e-4;          // Frobenius norm of the orbital gradient
  double energy_conv = 1e-8;        // energy change that triggers the convergence recheck
  double step_size = 0.5;           // kept for callers; the loop does not read it
  std::uint64_t frozen_core = 0;
  double level_shift = 0.1;         // added to every step denominator, hartree
  std::uint64_t diis_size = 6;
  bool use_diis = true;             // extrapolate the rotation generator
  bool verbose = false;             // one progress line per iteration on standard output
};

struct OoRiMp2Result {
  std::vector<double> orbital_energies;  // diag(Cᵀ F C) of the final orbitals
  Mat mo_coefficients;
  double total_energy = 0.0;
  double hf_energy = 0.0;   // nuclear and external terms included
  double mp2_corr = 0.0;    // opposite- plus same-spin, unscaled
  std::uint64_t iterations = 0;
  double grad_norm = 0.0;
  bool converged = false;
};

// The metric factor and the three-index store, held for a whole optimisation; one
// transformation reads the store at a time.
class OoRiMp2AoTensors {
 public:
  // Errors of the metric, its Cholesky factor and the store, in that order.
  static OoRiMp2AoTensors build_with_budget(const integrals::PreparedBasis& basis,
                                            const integrals::PreparedBasis& aux,
                                            const integrals::Operator& op,
                                            std::uint64_t budget_bytes);
  // B[P, p*n + q] for the orbital sets c1 (n_l columns) and c2 (n columns).
  Mat dressed_band(const Mat& c1, const Mat& c2);
  const Mat& metric_inv_sqrt() const { return linv_; }
  std::size_t naux() const { return static_cast<std::size_t>(linv_.rows()); }

 private:
  OoRiMp2AoTensors(Mat linv, integrals::ThreeIndexSource source)
      : linv_(std::move(linv)), source_(std::move(source)) {}
  Mat linv_;
  integrals::ThreeIndexSource source_;
  std::unique_ptr<std::mutex> guard_ = std::make_unique<std::mutex>();
};

// All-pairs dressed factors of the columns of c: naux x (n*n), column p*n + q.
Mat compute_b_full_mo_with(OoRiMp2AoTensors& tensors, const Mat& c);

struct HfEnergy {
  Mat fock;     // AO Fock matrix H + J - K/2 of D
  double energy = 0.0;
  Mat density;  // 2 C_occ C_occᵀ over the first nocc columns
};
// The Hartree-Fock energy of arbitrary orbitals (not tested for orthonormality).
HfEnergy compute_hf_energy(const integrals::PreparedBasis& basis, const jk::SchwarzBounds& bounds,
                           const Mat& c, std::uint64_t nocc, const Mat& hcore, double e_nuc,
                           integrals::EnginePool& pool, std::uint64_t budget_bytes);

// diag(Cᵀ F C).
std::vector<double> orbital_energies(const Mat& c, const Mat& fock);

// (E_MP2, B_ov) of the orbitals c with diagonal orbital energies eps.
std::pair<double, Mat> compute_rimp2_with_orbitals(OoRiMp2AoTensors& tensors, const Mat& c,
                                                   const std::vector<double>& eps,
                                                   std::uint64_t n_act, std::uint64_t nvir,
                                                   std::uint64_t nocc, std::uint64_t nfrozen);

// Makes c semicanonical: its active occupied columns [nfrozen, nocc) and its virtual
// columns [nocc, nmo) are rotated among themselves so that those blocks of cᵀ F c are
// diagonal (ascending); the frozen core and the occupied space are unchanged. Returns
// the two rotations (new columns = old columns times r).
struct SemicanonicalRotation {
  Mat r_occ;  // n_act x n_act
  Mat r_vir;  // nvir x nvir
};
SemicanonicalRotation make_semicanonical(Mat& c, const Mat& fock, std::uint64_t nfrozen,
                                         std::uint64_t nocc);

// 8 (naux nmo^2 + 2 nov^2) bytes (saturating) against the budget; the check_alloc error
// names the stage.
void check_b_full_and_t2_alloc(std::string_view label, std::uint64_t n_act, std::uint64_t nvir,
                               std::uint64_t naux, std::uint64_t nmo, std::uint64_t budget_bytes);

// dE/dkappa[a, i] of E_HF + E_MP2 for the orbitals C exp(kappa) with kappa[nocc+a,
// nfrozen+i] = -kappa[nfrozen+i, nocc+a] (nvir x n_act), for semicanonical orbitals C
// (make_semicanonical), where E_MP2 is the MP2 functional of the rotated reference:
// Fock, fitted-factor and Fock-matrix responses, the latter sum_pq P_pq dF_pq with the
// whole occupied and virtual blocks of the MP2 density, through both the coefficients
// and the density (one Coulomb and exchange build with the pool's engines: the Fock
// matrix holds four-index integrals, so its response must too). f_mo = Cᵀ F C; t2
// from its diagonal. Memory refused with the
// check_alloc error "OO-RI-MP2 gradient intermediates (nocc=...".
Mat compute_orbital_gradient(const Mat& c, const Mat& f_mo, const std::vector<double>& t2,
                             const Mat& b_full, std::uint64_t n_act, std::uint64_t nvir,
                             std::uint64_t nfrozen, std::uint64_t nocc,
                             const integrals::PreparedBasis& basis,
                             const jk::SchwarzBounds& bounds, integrals::EnginePool& pool,
                             std::uint64_t budget_bytes);

// The optimisation from the orbitals of a restricted reference (converged by the
// caller). Errors: General "frozen_core = {} freezes all {} occupied orbitals — nothing
// left to correlate", memory refusals, and the building blocks' errors unchanged.
OoRiMp2Result oo_ri_mp2(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                        const integrals::PreparedBasis& aux, const integrals::Operator& op,
                        const jk::SchwarzBounds& bounds, const scf::ScfResult& reference,
                        const OoRiMp2Config& cfg, const core::ExternalPotential* ext);

}  // namespace quelix::mp2
