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

// The effective Fock matrix whose eigenvectors are the common orbitals: in an
// S-orthonormal orbital basis its closed-closed, open-open, virtual-virtual and
// closed-virtual blocks are Fc = (Fa + Fb) / 2, closed-open is Fb and
// open-virtual is Fa. Symmetric by construction.
Mat roothaan_fock(const Mat& fa, const Mat& fb, const Mat& da, const Mat& db, const Mat& s);

// (Da, Db) of the common orbitals c (n_basis x n_orbitals): Db from the closed
// columns, Da from the closed and the open ones.
std::pair<Mat, Mat> build_rohf_densities(const Mat& c, std::size_t n_closed, std::size_t n_open);

// Eigenpairs of X^T F X (X the canonical orthogonaliser, which drops near-dependent
// combinations): ascending energies and C = X V, padded to n x n with zero columns
// (energy 1.0e6) for the directions dropped. Error: Lapack "F diag: {}".
Orbitals diagonalize(const Mat& f, const Mat& x);

// The restricted open-shell loop. A run that reaches max_iter is a value
// (converged false, exit MaxIter); a diverging or stalled run is ScfConvergence
// {iterations, the previous iteration's energy}. It starts from the core
// Hamiltonian and works in the orthogonalised basis of the canonical orthogonaliser,
// as the other loops do: near-dependent combinations of basis functions are dropped.
// `op` is not consulted: the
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

// The restricted open-shell answer: the lowest solution the starts reach (the natural
// orbitals of a loosely converged unrestricted run from the atomic densities when
// sad_guess is set, the atomic densities, the core Hamiltonian and the generalised
// Wolfsberg-Helmholz guess), each converged loosely, checked and followed along any
// unstable orbital-Hessian mode, and never above an energy the run itself passed; the
// best of them converged to the caller's bounds and checked again, under the rules of
// the open-shell policy (src/scf/open_shell_policy.hpp). A loop that uses up the full
// default budget is retried after a "ROHF warning: no convergence ..." line. The
// converged result's iterations count every run made. Errors: a converged solution
// that stays unstable or whose check does not settle is Convergence "ROHF: ..." saying
// so (after a "ROHF warning: ..." line); no converged solution at all is ScfConvergence
// {the iterations of every run, the lowest energy reached}. The geometry drivers call
// this entry too.
ScfResult solve_rohf(const core::ParallelContext& ctx, const core::Molecule& mol,
                     const integrals::PreparedBasis& basis, integrals::Operator op,
                     const jk::SchwarzBounds& schwarz, const RhfConfig& cfg);

// The loop from the common orbitals `start` (n x n; a geometry step or displacement
// starting from the previous point's solution) with its retries and the same check and
// follow; the answer when the check confirms it, otherwise solve_rohf's. Errors as
// solve_rohf, and General "ROHF: start orbitals of shape ..." for a start of the wrong
// shape.
ScfResult solve_rohf_from(const core::ParallelContext& ctx, const core::Molecule& mol,
                          const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                          const RhfConfig& cfg, const Mat& start);

}  // namespace quelix::scf
