#pragma once
// The restricted open-shell SCF loop (ROHF; ROKS once its exchange-correlation
// term is supplied) and the small operations it is built from: the Roothaan
// (Guest-Saunders) effective Fock matrix, the spin densities of common orbitals
// and the diagonalisation through the symmetric orthogonaliser.
//
// One set of orbitals serves both spins: closed [0, n_closed), open
// [n_closed, n_closed + n_open), virtual the rest, with n_open = multiplicity - 1
// and n_closed = (N - n_open) / 2. Matrices are dense row-major n x n (n basis
// functions); coefficient matrices hold one orbital per column. Spin densities
// carry occupation 1 per spin orbital: the total density is Da + Db.

#include <cstddef>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/setup.hpp"

namespace quelix::scf {

// The level shift (hartree) of the second attempt solve_rohf makes when a run
// without a shift of its own runs out of iterations.
inline constexpr double kRohfRescueLevelShift = 0.5;
// The second-order threshold of the second attempt of a restricted open-shell
// Kohn-Sham run without second-order steps of its own.
inline constexpr double kRoksRescueSoscfThreshold = 5e-2;

// The effective Fock matrix whose eigenvectors are the common orbitals: in an
// S-orthonormal orbital basis its closed-closed, open-open, virtual-virtual and
// closed-virtual blocks are Fc = (Fa + Fb) / 2, closed-open is Fb and
// open-virtual is Fa. Symmetric by construction.
Mat roothaan_fock(const Mat& fa, const Mat& fb, const Mat& da, const Mat& db, const Mat& s);

// (Da, Db) of the common orbitals c (n_basis x n_orbitals): Db from the closed
// columns, Da from the closed and the open ones.
std::pair<Mat, Mat> build_rohf_densities(const Mat& c, std::size_t n_closed, std::size_t n_open);

// Eigenpairs of X F X (X the symmetric orthogonaliser): ascending energies and
// C = X V. Error: Lapack "F diag: {}".
Orbitals diagonalize(const Mat& f, const Mat& x);

// The restricted open-shell loop. A run that reaches max_iter is a value
// (converged false, exit MaxIter); a diverging or stalled run is ScfConvergence
// {iterations, the previous iteration's energy}. `op` is not consulted: the
// builders use the operator the Schwarz bounds were computed for; fitted
// exchange (df_k_aux) is built from each spin density. The
// converged result holds the orbitals of the last effective Fock matrix; with
// the maximum-overlap method active its closed and open columns are the
// selected ones (those the densities are built from), each orbital energy
// travelling with its column. No beta orbital energies, MOs or Fock matrix.
// With QUELIX_ROHF_TRACE on, each iteration writes a "ROHFTRACE it=..." line to
// standard error.
// Errors: the settings and environments prepare() refuses; General
// "ROHF: multiplicity must be >= 1", "ROHF: incompatible nelec={} and
// multiplicity={}", "ROHF: nocc_a + nocc_b != nelec", "unknown k_builder ...";
// Lapack "S diag: {}", "H' diag: {}", "F diag: {}"; Libint "Interrupted by
// user"; the errors of the guess check and the builders.
ScfResult solve_rohf_best_effort(const core::ParallelContext& ctx, const core::Molecule& mol,
                                 const integrals::PreparedBasis& basis, integrals::Operator op,
                                 const jk::SchwarzBounds& schwarz, const RhfConfig& cfg);

// solve_rohf_best_effort. A run that reaches max_iter (at least the default 100)
// is tried once more after a "ROHF warning: " line on standard error: a Kohn-Sham
// run without second-order steps of its own with soscf_threshold =
// kRoksRescueSoscfThreshold, any other run without a level shift of its own with
// level_shift = kRohfRescueLevelShift. With the default start (sad_guess) the loop
// runs from the natural orbitals of an unrestricted run and from the core
// Hamiltonian and keeps the lower converged energy. The converged result's
// iterations count every run made: the unrestricted start, each loop and each retry.
// Otherwise a result that did not converge becomes ScfConvergence {the first
// attempt's iterations, its energy}. The geometry drivers call this entry too.
ScfResult solve_rohf(const core::ParallelContext& ctx, const core::Molecule& mol,
                     const integrals::PreparedBasis& basis, integrals::Operator op,
                     const jk::SchwarzBounds& schwarz, const RhfConfig& cfg);

}  // namespace quelix::scf
