#pragma once
// Amplitude-threshold local MP2 and direct RPA on a ragged pair space: the
// threshold-independent localised basis (Boys-localised active occupied orbitals, a
// given orthonormal virtual space, Fock blocks and undressed (P|ia)), the pair-space
// assembly for one threshold, the pair gate, the Hylleraas energy, the local MP2
// driver, and the direct-RPA drivers (masked Riccati fixed point, canonical plasmon
// reference and threshold scan).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/local/ragged.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::local {

struct AmplitudeLmp2Options {
  std::optional<std::uint64_t> memory_budget_bytes;
  std::optional<double> pair_gate_cal;    // absent: every pair kept
  std::optional<double> aux_tail_kappa;   // per-pair auxiliary truncation at kappa * eps
  std::optional<double> aux_radius_bohr;  // local fits in auxiliary domains; absent: global fit
  double eps = 1e-4;
  std::uint64_t frozen_core = 0;
  double cg_tol = 1e-11;
  std::uint64_t cg_max_iter = 400;
  bool compute_reference = true;
};

// The check each local-MP2 entry makes of its settings before any integral (`label`
// names the entry): eps finite, >= 0 and < 1 (a larger amplitude threshold keeps no
// pair and reports a zero correlation energy); the optional calibrations, kappas and
// radii finite (radii > 0, kappas >= 0); the pair solver's tolerance finite and >= 0.
void validate(const AmplitudeLmp2Options& options, std::string_view label);

struct AmplitudeLmp2Result {
  double e_corr = 0.0;
  double total_energy = 0.0;
  double e_corr_canonical_ri = 0.0;  // NaN without the reference
  double keep_fraction = 0.0;        // kept entries / (o^2 v^2)
  double pair_fraction = 0.0;        // blocks / o^2
  double dom_mean = 0.0;
  std::uint64_t dom_max = 0;
  std::uint64_t cg_iterations = 0;
  double relres = 0.0;
  std::uint64_t n_vv = 0;
  std::uint64_t n_hv = 0;
  std::uint64_t cg_work_per_iter = 0;
  std::uint64_t dense_work = 0;  // 2 o^2 v^2 (o + v)
  std::uint64_t n_pairs_gated = 0;
  double aux_per_pair_mean = 0.0;
  std::uint64_t aux_per_pair_max = 0;
  double t_assemble_s = 0.0;
  double t_solve_s = 0.0;
  double t_reference_s = 0.0;
  bool converged = false;
};

// The local virtual space: localised valence virtuals then hard virtuals, both
// S-orthonormal and together spanning the canonical virtual space.
struct VvhvSpace {
  Mat c_vir;  // nbf x (nbf - nocc)
  std::uint64_t n_vv = 0;
  std::uint64_t n_hv = 0;
};

struct LocalizedBasis {
  std::vector<double> spreads;  // o, bohr
  Mat c_occ;                    // nbf x o, Boys-localised active occupied orbitals
  Mat f_oo;                     // o x o
  Mat f_vv;                     // v x v
  Mat centres;                  // o x 3, bohr
  Mat b;                        // naux x (o*v), undressed (P|ia), column i*v + a
  Mat metric;                   // (P|Q)
  std::uint64_t o = 0;
  std::uint64_t v = 0;
};

// Orthonormality error max|C^T S C - 1| and span error against the canonical
// virtuals of `scf` (largest deviation of P P^T and P^T P from the identity).
struct VvhvCheck {
  double orth = 0.0;
  double span = 0.0;
};
VvhvCheck check_vvhv(const integrals::PreparedBasis& basis, const scf::ScfResult& scf,
                     std::uint64_t nocc, const Mat& c_vir);
// True unless either error exceeds 1e-8; a NaN error refuses.
bool virtual_space_passes(const VvhvCheck& check);

// The localised occupied block, Fock blocks, (P|ia) and the metric. Errors: the
// frozen-core refusal, integral and metric errors.
LocalizedBasis assemble_basis(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                              const integrals::PreparedBasis& aux, const integrals::Operator& op,
                              const scf::ScfResult& scf, std::optional<std::uint64_t> budget,
                              std::uint64_t frozen_core, const Mat& c_vir);

// Pair gate from centres and spreads: (keep mask o x o, number of unordered pairs gated).
std::pair<std::vector<std::uint8_t>, std::uint64_t> pair_gate_keep(
    const Mat& centres, const std::vector<double>& spreads, std::uint64_t o, double eps,
    double cal);

struct AssembledPairs {
  Ragged ragged;
  std::uint64_t n_pairs_gated = 0;
  double aux_per_pair_mean = 0.0;
  std::uint64_t aux_per_pair_max = 0;
};

// The ragged pair space of one threshold: blocks (i, j) then (j, i) for every kept
// i <= j, couplings fitted globally (optionally truncated per pair at kappa * eps)
// or in auxiliary domains of `radius`, every coupling multiplied by bound_scale.
AssembledPairs assemble_ragged_direct_aux(const core::Molecule& mol,
                                          const integrals::PreparedBasis& aux,
                                          const integrals::Operator& op, const LocalizedBasis& lb,
                                          std::optional<double> gate_cal, double eps,
                                          double bound_scale, std::optional<double> radius,
                                          std::optional<double> kappa);

// Sum over the kept entries of (ia|jb)(2 t_ab - t_ba).
double hylleraas_energy(const Ragged& ragged, const BlockList& t);

// Local MP2 on the given virtual space (refused when it fails the space check).
AmplitudeLmp2Result amplitude_lmp2_with_virtuals(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const integrals::PreparedBasis& aux, const integrals::Operator& op, const scf::ScfResult& scf,
    const AmplitudeLmp2Options& options, const VvhvSpace& virtuals);
// Local MP2 on the local virtual space of `build_vvhv`.
AmplitudeLmp2Result amplitude_lmp2(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                   const integrals::PreparedBasis& aux,
                                   const integrals::Operator& op, const scf::ScfResult& scf,
                                   const AmplitudeLmp2Options& options);

// The virtual space of the local methods: the canonical virtuals' space, each
// atom's hard virtuals semicanonical, the valence part Boys-localised.
VvhvSpace build_vvhv(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                     const scf::ScfResult& scf);

// --- direct RPA -----------------------------------------------------------------

struct DrpaAmplitudeOptions {
  std::optional<std::uint64_t> memory_budget;
  std::optional<double> pair_gate;
  std::optional<std::uint64_t> diis;  // Pulay subspace size; absent: plain fixed point
  std::optional<double> eps_rtol_factor;
  double eps = 1e-4;
  std::uint64_t frozen_core = 0;
  double fp_rtol = 1e-12;
  std::uint64_t max_iter = 500;
  bool compute_reference = true;
};

// The check of the amplitude-dRPA settings before any integral: eps finite, >= 0 and
// < 1 (as for local MP2), the pair gate finite, the fixed-point tolerance finite
// and >= 0 and its eps-linked factor finite and > 0 when set.
void validate(const DrpaAmplitudeOptions& options);

struct AmplitudeDrpaResult {
  double e_corr = 0.0;
  double total_energy = 0.0;
  double e_corr_plasmon_canonical = 0.0;  // NaN without the reference
  double keep_fraction = 0.0;
  double pair_fraction = 0.0;
  std::uint64_t iterations = 0;
  double relres = 0.0;
  bool converged = false;
};

struct RiccatiOutcome {
  double e_corr = 0.0;
  std::uint64_t iterations = 0;
  double relres = 0.0;
};

// Solves K + F(T) + K x T + T x K + T x K x T = 0 on the retained elements
// (K the blocks' couplings, x the ring product); e_corr = 1/2 sum K T. Errors:
// General on non-convergence and on a DIIS point that fails the residual check.
RiccatiOutcome riccati_masked_solve(const Ragged& ragged, const Mat& f_oo,
                                    const DrpaAmplitudeOptions& options);
// All block elements, block after block, row-major.
std::vector<double> flatten_blocks(const BlockList& blocks);

// Canonical density-fitted direct RPA by the plasmon formula 1/2 sum (Omega - A_nn).
double canonical_plasmon_drpa(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                              const integrals::PreparedBasis& aux, const integrals::Operator& op,
                              const scf::ScfResult& scf, const DrpaAmplitudeOptions& options);

AmplitudeDrpaResult amplitude_drpa_from_basis(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const integrals::PreparedBasis& aux, const integrals::Operator& op, const scf::ScfResult& scf,
    const DrpaAmplitudeOptions& options, const LocalizedBasis& localized);
AmplitudeDrpaResult amplitude_drpa_with_virtuals(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const integrals::PreparedBasis& aux, const integrals::Operator& op, const scf::ScfResult& scf,
    const DrpaAmplitudeOptions& options, const VvhvSpace& virtuals);
AmplitudeDrpaResult amplitude_drpa(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                   const integrals::PreparedBasis& aux,
                                   const integrals::Operator& op, const scf::ScfResult& scf,
                                   const DrpaAmplitudeOptions& options);

struct DrpaScanResult {
  std::vector<AmplitudeDrpaResult> results;
  double prefix_wall_s = 0.0;
  std::vector<double> wall_s;
};
// One virtual space and localised basis for every threshold of `eps_list`.
DrpaScanResult amplitude_drpa_scan_timed(const core::Molecule& mol,
                                         const integrals::PreparedBasis& basis,
                                         const integrals::PreparedBasis& aux,
                                         const integrals::Operator& op, const scf::ScfResult& scf,
                                         const DrpaAmplitudeOptions& options,
                                         const std::vector<double>& eps_list);

// --- integral-direct local MP2 ----------------------------------------------------

// The localised spaces of the integral-direct assembly: Boys-localised active occupied
// orbitals and the given virtuals, with their Fock blocks and centres.
struct LocalizedSpaces {
  std::vector<double> spreads;  // o, bohr
  Mat c_occ;                    // nbf x o
  Mat c_vir;                    // nbf x v, copy of the given virtual space
  Mat f_oo;                     // o x o
  Mat f_vv;                     // v x v
  Mat occ_centres;              // o x 3, bohr
  Mat vir_centres;              // v x 3, bohr: <a|x|a>, <a|y|a>, <a|z|a>
  std::uint64_t o = 0;
  std::uint64_t v = 0;
};

// Errors: the frozen-core refusal and the errors of the one-electron integrals.
LocalizedSpaces localized_spaces(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                 const scf::ScfResult& scf, std::uint64_t frozen_core,
                                 const Mat& c_vir);

// Locality settings of the integral-direct driver.
struct Lmp2DirectConfig {
  std::optional<double> virt_radius_bohr = 12.0;  // absent: every virtual near every orbital
  std::optional<double> virt_schwarz_kappa;       // eps-linked screen of virtual candidates
  double aux_radius_bohr = 10.0;
  double ao_tail = 1e-3;       // coefficient threshold of an orbital's support shells
  // An orbital-shell pair (mu nu) whose bound q_P Q(mu nu), with the largest auxiliary
  // factor q_P, lies below it is computed for no auxiliary shell; <= 0: all; at most 1e-3.
  double schwarz_skip = 1e-5;
  std::uint64_t batch_merge = 4;                     // 0, 1: one orbital batch per atom
  std::uint64_t strip_budget_bytes = 2147483648ULL;  // chunk buffers of the strips being built
};

// The integral-direct settings: radii finite and > 0, the candidate screen's kappa
// finite and >= 0, the orbital tail threshold finite, >= 0 and < 1, the Schwarz
// skip finite (<= 0 computes every triple) and a strip budget of at least one byte.
void validate(const Lmp2DirectConfig& config);

// What the integral-direct assembly did: strips (rows = auxiliary functions, columns =
// virtuals, per occupied orbital), three-centre shell triples evaluated and skipped by
// the Schwarz bound, metric blocks, pair candidates and stage times.
struct Lmp2DirectStats {
  std::uint64_t n_pairs_gated = 0;
  double strip_rows_mean = 0.0;
  std::uint64_t strip_rows_max = 0;
  double strip_cols_mean = 0.0;
  std::uint64_t strip_cols_max = 0;
  std::uint64_t strip_bytes = 0;
  std::uint64_t n_eri3_shell_triples = 0;
  std::uint64_t n_eri3_skipped = 0;
  std::uint64_t n_metric_blocks = 0;
  double virt_cand_mean = 0.0;
  std::uint64_t virt_cand_max = 0;
  double t_maps_s = 0.0;
  double t_eri3_s = 0.0;
  double t_metric_s = 0.0;
  double t_pairs_s = 0.0;
};

struct Lmp2DirectResult : Lmp2DirectStats {
  AmplitudeLmp2Result base;
};

struct DirectAssembly {
  Ragged ragged;
  Lmp2DirectStats stats;
};

// The ragged pair space built without the global three-index tensor: per-orbital strips
// (P i|a) evaluated shell triple by shell triple for each orbital batch, and every kept
// pair fitted in the auxiliary domain of its two orbitals. Couplings are multiplied by
// bound_scale. Errors: the engines' errors, "lmp2_direct: schwarz_skip = ... requires
// shell-pair Schwarz bounds ...", "NaN atom coordinate", the empty-domain and Cholesky
// refusals of the fits, a fitted block that is not finite, "NaN centroid distance" and
// "molecule has no atoms" (General).
DirectAssembly assemble_ragged_direct_local(const core::Molecule& mol,
                                            const integrals::PreparedBasis& basis,
                                            const integrals::PreparedBasis& aux,
                                            const integrals::Operator& op,
                                            const LocalizedSpaces& spaces, double eps,
                                            double bound_scale, std::optional<double> gate_cal,
                                            const Lmp2DirectConfig& config);

// Local MP2 on the pair space of assemble_ragged_direct_local. Errors: those of the
// assembly, the CG refusal and the errors of the reference.
Lmp2DirectResult amplitude_lmp2_direct_with_virtuals(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const integrals::PreparedBasis& aux, const integrals::Operator& op, const scf::ScfResult& scf,
    const AmplitudeLmp2Options& options, const Lmp2DirectConfig& config,
    const VvhvSpace& virtuals);
// The same on the local virtual space of `build_vvhv`, refused when it fails the check.
Lmp2DirectResult amplitude_lmp2_direct(const core::Molecule& mol,
                                       const integrals::PreparedBasis& basis,
                                       const integrals::PreparedBasis& aux,
                                       const integrals::Operator& op, const scf::ScfResult& scf,
                                       const AmplitudeLmp2Options& options,
                                       const Lmp2DirectConfig& config);

}  // namespace quelix::local
