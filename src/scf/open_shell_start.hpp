#pragma once
// The classic starts of the open-shell runs: the superposition of atomic densities, the
// core Hamiltonian and the generalised Wolfsberg-Helmholz guess. They lie above the
// atomic-density guess (sad.hpp), whose free atoms run the loops below it, and serve
// the entries that choose a run's start.

#include <cstddef>
#include <optional>
#include <utility>

#include "fock_assembly.hpp"
#include "kernel.hpp"
#include "open_shell.hpp"
#include "quelix/core/mat.hpp"

namespace quelix::scf::open_shell {

// The spin densities of the superposition-of-atomic-densities guess: the free-atom
// total density, averaged over the orientations of each atom (the blocks of pure
// and s/p shells; cartesian d and higher stay as they are), scaled so that D_alpha
// carries n_alpha and D_beta n_beta electrons (tr D S). Nothing when the guess fails
// or carries no electrons (the caller then starts from the core Hamiltonian).
std::optional<std::pair<Mat, Mat>> atomic_spin_densities(const ScfRun& run, std::size_t n_alpha,
                                                         std::size_t n_beta);

// The spin Fock matrices whose orbitals are the start `start` of a run with n_alpha and
// n_beta electrons: one build of the atomic spin densities, or the core Hamiltonian's
// or the Wolfsberg-Helmholz matrix for both spins. Nothing when the atomic densities
// cannot be formed. Errors: those of the core guess check (the occupied space must fit).
std::optional<std::pair<Mat, Mat>> start_focks(const ScfRun& run, FockAssembly& fock, Start start,
                                               std::size_t n_alpha, std::size_t n_beta);

}  // namespace quelix::scf::open_shell
