#pragma once
// The aufbau test of a converged determinant: its occupied orbitals, those that carry
// the density its Fock matrix was built from, lie below its empty ones.
//
// A loop that extrapolates its Fock matrices can settle where the density is
// self-consistent but occupies orbitals of its own Fock matrix above empty ones (a
// stretched bond that puts both electrons on one atom): the commutator error is zero
// and the energy stationary, yet the orbitals the loop would occupy next are others.
// Such a determinant is a stationary point of the energy, not the ground state.

#include <cstddef>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/scf/setup.hpp"

namespace quelix::scf {

// An occupied orbital may lie this far (hartree) above an empty one: orbitals of one
// degenerate level are split by rounding only.
inline constexpr double kAufbauTol = 1e-4;

struct AufbauCheck {
  bool aufbau = true;
  // The highest occupied orbital energy less the lowest empty one (negative for a gap;
  // -inf when either set is empty).
  double overlap = 0.0;
};

// Whether the first `nocc` of `eps` lie below the rest within tol.
AufbauCheck aufbau_check(const std::vector<double>& eps, std::size_t nocc,
                         double tol = kAufbauTol);

// Reorders `orb` (the orbitals of a Fock matrix, ascending) so that its first `nocc`
// columns are the orbitals that carry the spin density `d` (electrons per orbital at
// most one: occupation c^T S d S c), their energies with them and each set in its
// energy order, then tests the aufbau order. Nothing moves when the lowest `nocc`
// orbitals carry the density (a degenerate level it shares with the next ones included).
AufbauCheck occupy_as_density(Orbitals& orb, const Mat& s, const Mat& d, std::size_t nocc,
                              double tol = kAufbauTol);

// occupy_as_density for both spins of an unrestricted determinant; whether both are
// aufbau.
bool occupy_as_densities(Orbitals& alpha, Orbitals& beta, const Mat& s, const Mat& d_alpha,
                         const Mat& d_beta, std::size_t n_alpha, std::size_t n_beta,
                         double tol = kAufbauTol);

}  // namespace quelix::scf
