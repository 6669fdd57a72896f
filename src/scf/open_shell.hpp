#pragma once
// What the unrestricted and restricted open-shell spin policies share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/result.hpp"
#include "fock_assembly.hpp"

namespace quelix::scf::open_shell {

// (n_alpha, n_beta) of nelec electrons in multiplicity m for the loop label
// ("UHF", "ROHF"). Errors: General "{label}: multiplicity must be >= 1",
// "{label}: incompatible nelec={} and multiplicity={}".
std::pair<std::size_t, std::size_t> spin_counts(const char* label, std::int64_t nelec,
                                                std::int64_t multiplicity);

// The Fock assembly of an open-shell run with the exchange its mix asks for.
FockAssembly fock_assembly(const ScfRun& run, const jk::SchwarzBounds& schwarz);

// The spin densities of the superposition-of-atomic-densities guess: the free-atom
// total density, averaged over the orientations of each atom (the blocks of pure
// and s/p shells; cartesian d and higher stay as they are), scaled so that D_alpha
// carries n_alpha and D_beta n_beta electrons (tr D S). Nothing when the guess fails
// or carries no electrons (the caller then starts from the core Hamiltonian).
std::optional<std::pair<Mat, Mat>> atomic_spin_densities(const ScfRun& run, std::size_t n_alpha,
                                                         std::size_t n_beta);

// The result of an open-shell run: total density D_alpha + D_beta, the alpha (or
// common) orbitals, energies and Fock matrix; converged exactly for the exit
// Converged. The unrestricted caller adds its beta members.
ScfResult open_shell_result(Spin spin, ScfExit exit, Mat d_alpha, Mat d_beta,
                            std::vector<double> eps, Mat mos, Mat fock, double energy,
                            std::uint64_t iterations, std::uint64_t quartets,
                            std::optional<Mat> induced_dipoles);

// The unrestricted loop with its retries, without its spin-contamination warning and
// its stability check: the run whose natural orbitals start a restricted open-shell
// loop.
ScfResult solve_uhf_start(const core::ParallelContext& ctx, const core::Molecule& mol,
                          const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                          const RhfConfig& cfg);

// The retries of an open-shell run that did not converge. A run that oscillates
// between occupations (CN near 1.2 Angstrom) settles under a damped shift of the
// virtual space, which fades as the error falls and so changes no converged state;
// one that creeps towards its solution with a tiny error (restricted open-shell
// Kohn-Sham, a follow along an unstable rotation) settles under second-order steps.
struct Retry {
  RhfConfig cfg;
  std::string what;  // "level_shift = 0.5", for the announcement
};

// Whether a run that ended as `r` gets the retries: it used up the full default
// iteration budget (a run the caller cut short stays unconverged).
bool may_retry(const ScfResult& r, const RhfConfig& cfg);

// The retries of a run with settings `cfg`, in order: without a level shift of its
// own a shifted run (kRohfRescueLevelShift); where second-order steps are allowed
// and the settings take none, a run with soscf_threshold = kRoksRescueSoscfThreshold;
// last a descent: a level shift of at least 1 Eh, no DIIS extrapolation and no
// second-order steps, with three times the iteration budget. A Kohn-Sham run tries
// the second-order steps first.
std::vector<Retry> retries(const RhfConfig& cfg, bool second_order_allowed);

// "{label} warning: no convergence in {} iterations; trying again with {what}".
void announce_retry(const char* label, std::uint64_t iterations, const Retry& retry);

// The restricted open-shell loop from the core Hamiltonian with its retries,
// converged to 1e-7 in the energy whatever the settings ask, for the bound an
// unrestricted minimum must lie below; nothing when it does not converge or cannot
// run. `iterations` grows by the iterations of its runs.
std::optional<ScfResult> rohf_core_start(const core::ParallelContext& ctx,
                                         const core::Molecule& mol,
                                         const integrals::PreparedBasis& basis,
                                         const jk::SchwarzBounds& schwarz, const RhfConfig& cfg,
                                         std::uint64_t& iterations);

// Whether the orbital-Hessian products describe the run's energy, so that a
// stability check of its converged solution means something: not for the maximum-
// overlap method or fractional occupations (the run keeps a chosen, not the lowest,
// occupation), range separation and meta-GGA functionals (no response here) and the
// solvent and polarisable environments (their response is not in the products).
bool stability_checked(const ScfRun& run);

// The orbital-Hessian eigenvalue below which a converged solution of a run with these
// settings is unstable: kUnstableBelowKs for Kohn-Sham, kUnstableBelow for Hartree-Fock.
double unstable_below(const RhfConfig& cfg);

// E_1 = 1/2 [sum (H + F_alpha) o D_alpha + sum (H + F_beta) o D_beta].
double open_shell_energy(const Mat& h, const Mat& f_alpha, const Mat& f_beta, const Mat& d_alpha,
                         const Mat& d_beta);

// The damping shift of iteration k: sigma0 * err / (err + 0.001) from the
// second iteration on (0 before, and 0 when sigma0 <= 0).
double damped_shift(double sigma0, std::uint64_t k, double err_max);

// add_virtual_projector of a damped shift; nothing when sigma <= 1e-10.
void add_virtual_shift(Mat& f, const Mat& s, const Mat& c, std::size_t first_virtual, double sigma);

}  // namespace quelix::scf::open_shell
