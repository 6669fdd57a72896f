#pragma once
// The open-shell SCF policy: how the unrestricted and restricted open-shell entries
// (solve_uhf, solve_rohf and their forms from given orbitals) turn the loops of
// uhf.cpp and rohf.cpp into an answer. The loops hold only what differs between the
// two references; everything below is shared and lives in open_shell_policy.cpp.
//
// The rules, in the order a run meets them:
//   1. Starts. The classic starts (superposition of atomic densities, core
//      Hamiltonian, generalised Wolfsberg-Helmholz; for the restricted open shell
//      also the natural orbitals of an unrestricted run from the atomic densities)
//      each run to convergence, loosely: only as far as telling their solutions
//      apart needs (kScreenEnergyConv, kScreenDensityConv). A start that reaches a
//      state already found (same_state: kSameState, kSameDensity) adds nothing.
//   2. Retries. A loop that uses up the full default iteration budget is run again
//      from the same start with a level shift, with second-order steps (where the run
//      allows them: no range separation, no meta-GGA) and last as a descent (a large
//      shift, no extrapolation). Of the starts, only those that meet no converged
//      solution before them are retried: a competing start exists to find another
//      state, and one that does not converge with the run's own steps finds none (the
//      energies it passed still count, rule 6). A Kohn-Sham run whose energy has
//      converged while its density change stays above the bound is at the grid's
//      floor: no retry can move that, and the run says so instead.
//   3. Check and follow. Each distinct solution, lowest first, is converged tightly
//      from its own orbitals and gets the lowest eigenvalue of its orbital Hessian (a
//      loosely converged point has none worth reading); while that lies below
//      unstable_below, the energy along the mode is searched from small angles (a
//      negative curvature lowers it there), in both senses, and the loop runs again
//      from the lowest point found, then from long rotations; a loop that climbs back
//      to the saddle is followed by a descent from the same point. A solution that is
//      the same state as one already checked is not checked again.
//   4. Broken symmetry. A closed-shell singlet whose starts all fail or meet an
//      unstable solution also runs the restricted solution of the atomic densities
//      (both spins alike) and follows its settled lowest mode.
//   5. Bound. An unrestricted open shell also runs the restricted open-shell loop
//      from the core Hamiltonian once, loosely and quietly; every energy it passes is
//      that of a restricted open-shell determinant, so an unrestricted answer above
//      the lowest of them is an excited state: the loop runs again from those
//      orbitals, and an answer still above is refused.
//   6. The answer. The lowest solution the check confirms. It never lies above an
//      energy the run passed (every iteration's energy is that of a determinant): when
//      it does, a descent runs from the orbitals of that iteration too. A solution that
//      stays unstable, or whose check does not settle, is refused with a message that
//      says so, not as a run that did not converge.
//   7. Fitted first. What only has to show whether it leads anywhere new (a competing
//      start, the unrestricted run behind the natural-orbital start, the bound of rule
//      5, a follow's way down with the caller's steps) runs first with fitted Coulomb
//      and exchange (FittedScreen), and again with the run's own integrals only from
//      where it leads somewhere new. Rules 3 and 6 read the run's own integrals only.
// No check (and one start) with the maximum-overlap method or fractional occupations,
// which keep a chosen occupation rather than the lowest; no check, but every start,
// with range separation, meta-GGA functionals and the solvent and polarisable
// environments, whose response the Hessian products lack.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quelix/scf/config.hpp"
#include "quelix/core/config.hpp"
#include "quelix/scf/open_shell.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::scf {

struct ScfRun;

// ---- thresholds and budgets ------------------------------------------------------

// Whether the starts that compete with an answer in hand, the natural orbitals'
// unrestricted run and the restricted open-shell bound run with fitted Coulomb and
// exchange first (FittedScreen in open_shell_policy.cpp): on unless exactly "0", "off",
// "OFF", "false" or "FALSE"; read at every entry. Off, they run with the run's own
// integrals throughout, which the tests compare against.
inline constexpr core::ConfigVar<bool> SCF_FITTED_SCREEN{
    "QUELIX_SCF_FITTED_SCREEN", &core::parse_on_unless_off_word, &core::accept_any<bool>, true};

// A settled Ritz value theta with residual norm r lies within r^2 / gap of the lowest
// eigenvalue (Kato-Temple, gap to the next eigenvalue): with r below kModeTol that is
// below 1e-7 / gap, a tenth of kUnstableBelow for every gap above 1e-2, so a settled
// value above the threshold is a minimum and one below it a saddle, whatever rounding
// the thread count brings.
inline constexpr double kUnstableBelow = -1e-5;
// A Kohn-Sham Hessian carries the grid's error in its kernel: the rotation within a
// degenerate level comes out near -1e-4 and leads nowhere lower.
inline constexpr double kUnstableBelowKs = -3e-4;
inline constexpr double kModeTol = 3e-4;  // residual norm of a settled eigenpair
// Products of one check: a minimum settles its lowest pair and the two companions in
// 20-35 products on small radicals (more seeds than the three smallest gaps start the
// search); the bound leaves room for larger molecules.
inline constexpr std::uint64_t kMaxModeProducts = 100;
// Follows per solution: each one lowers the energy by at least kLowerBy, and a chain
// of saddles longer than this has not been met.
inline constexpr std::size_t kMaxFollows = 8;
// kLowerBy (quelix/scf/open_shell.hpp): a new solution counts as lower when it lies
// this much below.
// Two solutions within this are one state, or degenerate partners of one: the energy
// error of the loose bounds is well below it on a stiff state, the gap between distinct
// states far above.
inline constexpr double kSameState = 1e-5;
// Two solutions whose alpha and beta densities lie within this (root mean square over
// the elements) are one state, whatever their energies: a loose solution on a flat mode
// (a Hessian eigenvalue near 1e-3) misses its energy by 1e-5 or more, its density by
// little more than the loose bound; distinct states differ by orbitals, 1e-2 and more.
inline constexpr double kSameDensity = 1e-3;
// The loose bounds of the competing starts and of the bound run: an energy error of
// about 1e-8 (quadratic in the density error), enough to order states.
inline constexpr double kScreenEnergyConv = 1e-6;
inline constexpr double kScreenDensityConv = 1e-4;
// A competing start (one run after a solution is in hand) is ended once its energy lies
// more than kAbandonAbove + g over the answer, g the largest element of its orbital
// gradient, while g is below kAbandonError: the energy left to fall near a stationary
// point is about g^2 / 2h, below g for every Hessian eigenvalue h above g / 2 (0.025
// at the largest g let through), so such a loop settles above the answer. A loop that
// has not settled after kCompetingBudget iterations oscillates (a loose solution takes
// 8-25 from a classic start); the energies it passed still count for the answer
// (rule 6).
inline constexpr double kAbandonAbove = 1e-3;
inline constexpr double kAbandonError = 5e-2;
inline constexpr std::uint64_t kCompetingBudget = 30;
// The line search along an unstable mode: angles from kFirstAngle, doubled up to
// kLastAngle. At the first the energy falls by |lambda| kFirstAngle^2 / 2 for a
// curvature lambda; the last rotates an occupied orbital wholly into a virtual one.
inline constexpr double kFirstAngle = 0.05;
inline constexpr double kLastAngle = 1.6;
// A point of that line search counts as lower than the saddle point when it lies this
// much below: its energy is that of a determinant from one Fock build, exact far below
// this, so the fall shows the negative curvature even where the higher terms turn the
// line up again after a few 1e-7 Eh; the loop from that point relaxes the rest.
inline constexpr double kLinePointLowerBy = 1e-8;
// Where the line search finds nothing lower (the line turns up within kFirstAngle on a
// shallow saddle point, its quartic terms above its curvature), the loop runs from the
// orbitals rotated this far along the mode, in both senses: far enough to leave the
// saddle point's basin, short of the full rotation of kLastAngle.
inline constexpr double kLongAngles[] = {0.5, 1.0};
// The retries: a level shift of kRetryLevelShift for a run without one, second-order
// steps from an orbital error of kRetrySoscfThreshold (the orbital error a
// restricted open-shell Kohn-Sham run cycles below), and a descent with a shift of
// at least kDescentLevelShift, no extrapolation and kDescentBudget times the run's
// iterations (every step a short one downhill).
inline constexpr double kRetryLevelShift = 0.5;
inline constexpr double kRetrySoscfThreshold = 5e-2;
inline constexpr double kDescentLevelShift = 1.0;
inline constexpr std::uint64_t kDescentBudget = 3;
// The iteration budget of the bound run, whatever the caller's: it only needs a low
// restricted open-shell energy, not a converged one (every iteration gives one).
inline constexpr std::uint64_t kBoundMaxIter = 100;
// A Kohn-Sham run whose energy change is below energy_conv while its density change
// stays within this factor of density_conv is at the floor the grid sets: a retry
// with other steps cannot move it, so there is none.
inline constexpr double kGridFloorSpan = 100.0;

// ---- rules -----------------------------------------------------------------------

// Whether a run's converged solution is checked: open_shell::stability_checked (the
// loops read it too, to leave a non-aufbau determinant to the check).

// Whether the loops may take second-order steps: no range separation, no meta-GGA.
bool second_order_allowed(const ScfRun& run);

// The orbital-Hessian eigenvalue below which a converged solution of a run with these
// settings is unstable: kUnstableBelowKs for Kohn-Sham, kUnstableBelow for Hartree-Fock.
double unstable_below(const RhfConfig& cfg);

// Whether a run that ended as `r` gets the retries: it used up the full default
// iteration budget (a run the caller cut short stays unconverged).
bool may_retry(const ScfResult& r, const RhfConfig& cfg);

// One retry: its settings and the announcement's "what".
struct Retry {
  RhfConfig cfg;
  std::string what;  // "level_shift = 0.5"
};

// The retries of a run with settings `cfg`, in order: without a level shift of its own
// a shifted run; where second-order steps are allowed and the settings take none, a
// run with them (first for Kohn-Sham); last the descent.
std::vector<Retry> retries(const RhfConfig& cfg, bool second_order);

// A converged unrestricted answer more than kLowerBy above `rohf_energy`, the energy
// of a restricted open-shell determinant of the same molecule, is an excited state: it
// comes back not converged (exit Stalled) after a "UHF warning: the unrestricted
// solution ... lies above the restricted open-shell one ..." line. Anything else is
// left as it is. Returns whether it refused.
bool bound_by_restricted_open_shell(ScfResult& best, double rohf_energy);

}  // namespace quelix::scf
