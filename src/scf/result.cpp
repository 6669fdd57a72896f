/*
 * Builds the closed-shell results of an SCF run, names its enumerators, and guards reads of the
 * per-spin fields. The builders take the spin-summed density, store half of it as the alpha
 * density, tag the result Restricted and keep the converged flag in step with the exit reason.
 * They fill no beta field. The restricted accessors test the spin tag, while the beta accessors
 * test that the optional they dereference holds a value.
 */
#include "quelix/scf/result.hpp"

#include <utility>

#include "quelix/core/error.hpp"

namespace quelix::scf {

std::string_view scf_exit_name(ScfExit exit) noexcept {
  switch (exit) {
    case ScfExit::Converged:
      return "Converged";
    case ScfExit::Plateau:
      return "Plateau";
    case ScfExit::Stalled:
      return "Stalled";
    case ScfExit::Diverged:
      return "Diverged";
    case ScfExit::MaxIter:
      return "MaxIter";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "?";
}

std::string_view spin_name(Spin spin) noexcept {
  switch (spin) {
    case Spin::Restricted:
      return "Restricted";
    case Spin::Unrestricted:
      return "Unrestricted";
    case Spin::RestrictedOpen:
      return "RestrictedOpen";
  }
  return "?";
}

const std::vector<double>& ScfResult::eps_r() const {
  QUELIX_ASSERT(spin == Spin::Restricted, "eps_r() called on non-restricted result");
  return eps;
}

const Mat& ScfResult::mos_r() const {
  QUELIX_ASSERT(spin == Spin::Restricted, "mos_r() called on non-restricted result");
  return mos;
}

const Mat& ScfResult::fock_r() const {
  QUELIX_ASSERT(spin == Spin::Restricted, "fock_r() called on non-restricted result");
  return fock;
}

const Mat& ScfResult::density_r() const {
  QUELIX_ASSERT(spin == Spin::Restricted, "density_r() called on non-restricted result");
  return density;
}

const std::vector<double>& ScfResult::eps_b() const {
  QUELIX_ASSERT(eps_beta.has_value(), "eps_b() called on Restricted result");
  return *eps_beta;
}

const Mat& ScfResult::mos_b() const {
  QUELIX_ASSERT(mos_beta.has_value(), "mos_b() called on Restricted result");
  return *mos_beta;
}

ScfResult make_unconverged_result(ScfExit exit, const Mat& density, const Mat& mos,
                                  const std::vector<double>& eps, double energy, const Mat& fock,
                                  std::uint64_t iterations, std::uint64_t computed_quartets,
                                  std::optional<Mat> induced_dipoles) {
  // The flag below is set to false, so a Converged reason would make the two fields contradict
  // each other.
  QUELIX_ASSERT(exit != ScfExit::Converged, "an unconverged result cannot carry Converged");
  ScfResult r;
  r.eps = eps;
  r.density = density;
  // A doubly occupied orbital c adds 2 c c^T to the density and c c^T here.
  r.density_alpha = density * 0.5;
  r.mos = mos;
  r.fock = fock;
  r.energy = energy;
  r.iterations = iterations;
  r.computed_quartets = computed_quartets;
  r.induced_dipoles = std::move(induced_dipoles);
  r.converged = false;
  r.spin = Spin::Restricted;
  r.exit_reason = exit;
  return r;
}

// The energies and orbitals come by value and are moved in, so a caller finished with them can
// avoid a copy; the density and Fock matrix are copied.
ScfResult make_converged_result(const Mat& density, std::vector<double> eps, Mat mos,
                                const Mat& fock, double energy, std::uint64_t iterations,
                                std::uint64_t computed_quartets,
                                std::optional<Mat> induced_dipoles) {
  ScfResult r;
  r.eps = std::move(eps);
  r.density = density;
  r.density_alpha = density * 0.5;
  r.mos = std::move(mos);
  r.fock = fock;
  r.energy = energy;
  r.iterations = iterations;
  r.computed_quartets = computed_quartets;
  r.induced_dipoles = std::move(induced_dipoles);
  r.converged = true;
  r.spin = Spin::Restricted;
  r.exit_reason = ScfExit::Converged;
  return r;
}

// Energy and iteration count are zero and the guess is returned as the density. The energies are
// empty although the zero orbital matrix has nbf columns, so they cannot be indexed by column.
ScfResult make_no_iteration_result(const Mat& guess_density) {
  const Eigen::Index nbf = guess_density.rows();
  const Mat zero = Mat::Zero(nbf, nbf);
  return make_unconverged_result(ScfExit::MaxIter, guess_density, zero, {}, 0.0, zero, 0, 0,
                                 std::nullopt);
}

}  // namespace quelix::scf
