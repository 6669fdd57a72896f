#pragma once
// The unrestricted SCF loop (unrestricted Hartree-Fock; unrestricted Kohn-Sham
// once its exchange-correlation term is supplied), its spin densities and
// <S^2>, and the open-shell Fock assembly it shares with the restricted
// open-shell loop.
//
// overlap -> orthogonaliser -> core guess (beta HOMO/LUMO mixed for equal spin
// counts) -> loop {interrupt check, J and K per spin, energy, commutator errors,
// divergence / stall / convergence tests, one DIIS for both spins, level shift,
// diagonalisation, maximum overlap, densities} -> ScfResult (spin Unrestricted).
//
// Matrices are dense row-major nbf x nbf unless stated. Spin densities carry
// one electron per occupied orbital (no factor 2): the total density is
// D_alpha + D_beta.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/jk/df_j.hpp"
#include "quelix/jk/df_k.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/jk/fock_select.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/setup.hpp"

namespace quelix::scf {

// --- UHF densities and spin expectation ---------------------------------------

// D = C[:, 0..n] C[:, 0..n]^T; the zero matrix for n = 0.
Mat density(const Mat& c, std::size_t n);

// The density with degeneracy-averaged occupations around the Fermi level:
// the HOMO block (orbitals below the HOMO within 0.05 Eh of it) and the LUMO
// block (orbitals above the LUMO within 0.05 Eh of it) form one shell when the
// HOMO-LUMO gap is below 0.05 Eh; the electrons of the HOMO block are spread
// evenly over that shell. Integer occupations otherwise, for n = 0 and for
// n >= nbf. eps holds one energy per column of c.
Mat density_fractional(const Mat& c, const std::vector<double>& eps, std::size_t n);

// sum_ij O_ij^2 with O = (C_alpha[:, 0..n_alpha]^T S) C_beta[:, 0..n_beta], the
// sum running over O in row order; 0 when either count is 0.
double occupied_overlap_sum(const Mat& c_alpha, const Mat& c_beta, const Mat& s,
                            std::size_t n_alpha, std::size_t n_beta);

// <S^2> of the unrestricted determinant: S_z (S_z + 1) + n_beta - sum_ij O_ij^2
// (occupied_overlap_sum); S_z (S_z + 1) alone when either count is 0.
double expectation_s_squared(const Mat& c_alpha, const Mat& c_beta, const Mat& s,
                             std::size_t n_alpha, std::size_t n_beta);

// --- the unrestricted loop -------------------------------------------------------

// Called once per iteration with (F_alpha, F_beta) after the exchange-correlation
// term and before the environment terms; what it leaves in the matrices is
// extrapolated, diagonalised and returned, but never enters the energy.
using FockModifier = std::function<void(Mat& f_alpha, Mat& f_beta)>;

// Starting MO coefficients of both spins, each nbf x nbf.
struct UhfGuess {
  Mat alpha;
  Mat beta;
};

// The unrestricted loop. A run that reaches max_iter is a value (converged
// false, exit MaxIter); a diverging or stalled run is ScfConvergence
// {iterations, the previous iteration's energy}. The converged result holds the
// orbitals of this iteration's Fock matrices; with the maximum-overlap method
// active its first n_alpha / n_beta columns are the selected occupied orbitals
// (the ones the densities were built from), each orbital energy travelling with
// its column.
// Errors: General naming the setting for what this build cannot do yet (a
// functional, soscf_threshold > 0, k_builder "link" / "cosx" without density
// fitting, and the environments prepare() refuses); General "UHF: multiplicity
// must be >= 1", "UHF: incompatible nelec={} and multiplicity={}",
// "solve_uhf_with_guess: initial MO shape mismatch (got {:?}/{:?}, want
// ({},{}))", "unknown k_builder ..."; Libint "Interrupted by user"; the errors of
// the guess check, the orthogonaliser, the builders and the diagonalisations.
ScfResult solve_uhf_fockmod(const core::ParallelContext& ctx, const core::Molecule& mol,
                            const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                            const RhfConfig& cfg, const std::optional<UhfGuess>& guess,
                            const FockModifier& fock_modifier);

// solve_uhf_fockmod without guess and modifier; a result that did not converge
// becomes ScfConvergence {its iterations, its energy}.
ScfResult solve_uhf(const core::ParallelContext& ctx, const core::Molecule& mol,
                    const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                    const RhfConfig& cfg);

// --- what the unrestricted and restricted open-shell loops share ---------------

// The exchange-correlation term of an open-shell Kohn-Sham run (both loops use
// the unrestricted contribution), implemented by the grid code.
class UksXcTerm {
 public:
  virtual ~UksXcTerm() = default;
  // The functional's exchange triple: (sr_fraction, lr_fraction, omega) of a
  // range-separated functional, (c, c, 0) of a global hybrid, (0, 0, 0) of a
  // pure functional.
  virtual ExchangeMix exchange_mix() const = 0;
  // Adds V_xc,alpha into f_alpha and V_xc,beta into f_beta; returns E_xc.
  virtual double add_xc_uks(const Mat& d_alpha, const Mat& d_beta, Mat& f_alpha, Mat& f_beta) = 0;
};

namespace open_shell {

// The Kohn-Sham term of cfg.functional for the loop named `loop`. This build has
// no exchange-correlation grids: General naming the functional.
std::unique_ptr<UksXcTerm> make_uks_xc_term(const char* loop, const core::Molecule& mol,
                                            const integrals::PreparedBasis& basis,
                                            const RhfConfig& cfg);

// Coulomb and per-spin exchange of one open-shell run and their accumulators:
// F_alpha = H + J[D_alpha + D_beta] - x K[D_alpha], likewise for beta. The
// builders, chosen once per run:
//
//   no fitting, no pluggable K, exchange needed   jk::DirectJK (J, K_alpha and K_beta
//                                                 in one pass; incremental builds
//                                                 with QUELIX_SCF_UHF_INCREMENTAL)
//   the same with QUELIX_SCF_COMBINED_JK off      jk::DirectJ + jk::DirectK
//   df_j_aux / df_k_aux (omega = 0)               jk::DfJ (else jk::DirectJ) + jk::DfK per spin
//                                                 (else jk::DirectK when x != 0)
//   pluggable k_builder without fitting           jk::DirectJ + the pluggable builder
//   omega > 0                                     jk::DirectJ + the set-up's short- and
//                                                 long-range fitters per spin
//
// References given to prepare() must outlive the object.
class OpenShellFock {
 public:
  // Validates the builder settings and makes the builders (table above): an
  // unknown k_builder is the General "unknown k_builder" error, raised before
  // anything is built; the errors of the fitting bases, the three-index stores
  // and the pluggable builders pass through. `rsh` is the range-separated pair of
  // the set-up, required when mix.omega > 0 (used by assemble, not owned).
  static OpenShellFock prepare(const core::ParallelContext& ctx, const core::Molecule& mol,
                               const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                               const RhfConfig& cfg, const ExchangeMix& mix,
                               std::uint64_t budget_bytes, jk::RshDfkPair* rsh);

  // Builds J, K_alpha, K_beta of (d_alpha, d_beta) for iteration k (1-based) and
  // writes f_alpha, f_beta. Incremental (combined builder, incremental on, a
  // previous build, k mod 8 != 1): the accumulators gain the contributions of
  // the density differences; otherwise they are rebuilt from zero. o_alpha /
  // o_beta (nbf x n_sigma, d_sigma = o_sigma o_sigma^T; null for none) let the
  // fitted exchange take its orbital path; a null block takes the density path.
  void assemble(const Mat& h, const Mat& d_alpha, const Mat& d_beta, std::uint64_t k, Mat& f_alpha,
                Mat& f_beta, const Mat* o_alpha = nullptr, const Mat* o_beta = nullptr);

  const Mat& j() const { return j_; }
  const Mat& k_alpha() const { return ka_; }
  const Mat& k_beta() const { return kb_; }
  // Quartets evaluated by the direct and pluggable builders so far.
  std::uint64_t quartets() const { return quartets_; }
  bool combined() const { return combined_.has_value(); }
  bool incremental() const { return incremental_; }
  bool uses_df_j() const { return df_j_.has_value(); }
  bool uses_df_k() const { return df_k_.has_value(); }

  OpenShellFock(OpenShellFock&&) = default;

 private:
  OpenShellFock() = default;

  std::optional<jk::DirectJK> combined_;    // J, K_alpha and K_beta in one pass
  std::optional<jk::DirectJ> direct_j_;     // Coulomb without fitting
  std::optional<jk::DirectK> direct_k_;     // exchange without fitting or pluggable builder
  std::optional<jk::DfJ> df_j_;             // fitted Coulomb
  std::optional<jk::DfK> df_k_;             // fitted exchange, one build per spin
  std::unique_ptr<jk::KBuilder> pluggable_;  // LinK or COSX
  jk::RshDfkPair* rsh_ = nullptr;           // range-separated pair (omega > 0)
  Mat j_, ka_, kb_;        // accumulators, kept for incremental builds
  Mat last_da_, last_db_;  // densities of the last combined build
  bool have_last_ = false;
  bool incremental_ = false;
  bool exchange_ = true;  // exact exchange needed (x != 0 or omega > 0)
  double x_ = 1.0;        // exact-exchange weight of K in the Fock matrices
  double beta_ = 1.0;     // long-range exchange fraction (omega > 0)
  double omega_ = 0.0;
  std::uint64_t quartets_ = 0;
};

// The open-shell loops have no second-order step in this build: General
// "{loop}: second-order steps (soscf_threshold = {}) are not available in this
// build; set soscf_threshold to 0" when soscf_threshold > 0.
void refuse_second_order(const char* loop, const RhfConfig& cfg);

// What both open-shell loops set up before they count their electrons.
struct Start {
  std::unique_ptr<UksXcTerm> xc;  // the Kohn-Sham term of cfg.functional; null without one
  ExchangeMix mix;                // its exchange triple; (1, 1, 0) for Hartree-Fock
  bool metagga = false;           // cfg.functional is a meta-GGA
  double level_shift = 0.0;       // effective_level_shift(cfg)
  ScfSetup setup;                 // prepare() with mix
};

// The Kohn-Sham term (make_uks_xc_term for `loop`), then the loop's own refusal of
// the settings this build cannot run, then the set-up, in this order, so that a
// refused setting costs no integral work. Errors: those three steps'.
Start start(const char* loop, void (*refuse_unavailable_settings)(const RhfConfig&),
            const core::ParallelContext& ctx, const core::Molecule& mol,
            const integrals::PreparedBasis& basis, const RhfConfig& cfg);

// (n_alpha, n_beta) of nelec electrons in multiplicity m for the loop label
// ("UHF", "ROHF"). Errors: General "{label}: multiplicity must be >= 1",
// "{label}: incompatible nelec={} and multiplicity={}".
std::pair<std::size_t, std::size_t> spin_counts(const char* label, std::int64_t nelec,
                                                std::int64_t multiplicity);

// E_1 = 1/2 [sum (H + F_alpha) o D_alpha + sum (H + F_beta) o D_beta].
double open_shell_energy(const Mat& h, const Mat& f_alpha, const Mat& f_beta, const Mat& d_alpha,
                         const Mat& d_beta);

// The damping shift of iteration k: sigma0 * err / (err + 0.001) from the
// second iteration on (0 before, and 0 when sigma0 <= 0).
double damped_shift(double sigma0, std::uint64_t k, double err_max);

// add_virtual_projector (setup.hpp) of a damped shift; nothing when
// sigma <= 1e-10.
void add_virtual_shift(Mat& f, const Mat& s, const Mat& c, std::size_t first_virtual, double sigma);

}  // namespace open_shell

}  // namespace quelix::scf
