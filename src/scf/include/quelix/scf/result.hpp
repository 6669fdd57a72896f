#pragma once
// What every SCF loop returns and every later method consumes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelix/core/mat.hpp"

namespace quelix::integrals {
class ThreeIndexSource;
}

namespace quelix::scf {

// Why a loop stopped. The display name of each value is its enumerator name.
enum class ScfExit : std::uint8_t {
  Converged = 0,
  Plateau = 1,  // no loop returns it; consumers still print and compare it
  Stalled = 2,
  Diverged = 3,
  MaxIter = 4,
};

// Which kind of loop produced a result. The display name is the enumerator name.
enum class Spin : std::uint8_t {
  Restricted = 0,
  Unrestricted = 1,
  RestrictedOpen = 2,
};

std::string_view scf_exit_name(ScfExit exit) noexcept;
std::string_view spin_name(Spin spin) noexcept;

// What a fitted Coulomb term of the SCF leaves for its gradient, over every function of
// the fitting basis `aux` under the plain Coulomb operator: gamma_P = sum (P|mu nu) D_mu nu
// with the fingerprint (core::fingerprint) of the D it was formed from, and, when the run
// asked to keep it (RhfConfig::keep_fitting_store), the raw store of (P|mu nu) itself. A
// gradient of the same fit reads them instead of recomputing the three-centre integrals.
struct CoulombFit {
  std::string aux;
  std::vector<double> gamma;
  std::uint64_t density_fingerprint = 0;
  std::shared_ptr<integrals::ThreeIndexSource> store;  // shared with copies of the result
};

// All matrices are dense row-major, nbf x nbf unless stated. Open-shell results
// keep their alpha (or effective) quantities in the plain fields.
struct ScfResult {
  // Orbital energies (hartree), one per column of `mos`, in column order.
  // Ascending as the eigensolver returns them, unless the maximum-overlap method
  // moved columns, in which case each energy travelled with its column.
  // Empty when no orbital update happened.
  std::vector<double> eps;
  std::optional<std::vector<double>> eps_beta;  // absent for Restricted results
  Mat density;                                  // total (alpha + beta) AO density
  Mat density_alpha;                            // alpha density; Restricted: density * 0.5
  Mat mos;                                      // MO coefficients, one orbital per column
  Mat fock;                                     // AO Fock matrix (alpha / effective)
  double energy = 0.0;                          // total energy, hartree
  std::optional<Mat> density_beta;              // absent for Restricted results
  std::optional<Mat> mos_beta;                  // absent for Restricted results
  std::optional<Mat> fock_beta;                 // absent for Restricted results
  std::uint64_t iterations = 0;                 // SCF iterations run
  std::uint64_t computed_quartets = 0;          // quartets evaluated by direct builders
  std::optional<Mat> induced_dipoles;           // n_sites x 3, polarisable embedding only
  std::optional<CoulombFit> coulomb_fit;        // from a fitted J over the whole fitting basis
  bool converged = false;                       // true exactly when exit_reason is Converged
  Spin spin = Spin::Restricted;
  ScfExit exit_reason = ScfExit::MaxIter;

  // Views of a closed-shell result; asking a result of another kind is a
  // broken invariant of the caller (fatal).
  const std::vector<double>& eps_r() const;
  const Mat& mos_r() const;
  const Mat& fock_r() const;
  const Mat& density_r() const;
  // Beta views; fatal when the result carries no beta member.
  const std::vector<double>& eps_b() const;
  const Mat& mos_b() const;
};

// The non-converged closed-shell result (Stalled, Diverged, MaxIter): copies of
// everything read, density_alpha = density * 0.5, no beta members.
ScfResult make_unconverged_result(ScfExit exit, const Mat& density, const Mat& mos,
                                  const std::vector<double>& eps, double energy, const Mat& fock,
                                  std::uint64_t iterations, std::uint64_t computed_quartets,
                                  std::optional<Mat> induced_dipoles);

// The converged closed-shell result from the orbitals of the final
// diagonalisation of `fock` (after any maximum-overlap reordering the loop
// applies to it, energies permuted with their columns).
ScfResult make_converged_result(const Mat& density, std::vector<double> eps, Mat mos,
                                const Mat& fock, double energy, std::uint64_t iterations,
                                std::uint64_t computed_quartets,
                                std::optional<Mat> induced_dipoles);

// The result of a closed-shell run with max_iter = 0: the guess density, zero
// MOs and Fock matrix (nbf x nbf), no orbital energies, energy 0.
ScfResult make_no_iteration_result(const Mat& guess_density);

}  // namespace quelix::scf
