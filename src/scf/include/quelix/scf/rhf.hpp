#pragma once
// The closed-shell SCF loop: restricted Hartree-Fock (and, once its
// exchange-correlation term is supplied, restricted Kohn-Sham).
//
// overlap -> orthogonaliser -> guess -> loop {interrupt check, Fock build,
// energy, commutator error, divergence / stall / convergence tests, DIIS with
// level shift, diagonalisation, occupations (maximum overlap, Fermi smearing),
// density} -> ScfResult.

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::scf {

// Runs the closed-shell SCF of `mol` in `basis` with the direct builders over
// `schwarz` (computed by the caller for `op`). Every outcome of the iteration
// is a result: Converged, Stalled, Diverged or MaxIter (converged false).
// Errors:
//  - General naming the setting for what this build cannot do yet: a
//    functional (Kohn-Sham term), soscf_threshold > 0 (second-order steps),
//    density fitting, the LinK and COSX exchange builders, solvation and
//    embedding;
//  - General for a negative electron count, for more doubly occupied orbitals
//    than the orthogonalised basis holds, and for an initial density whose shape
//    is not nbf x nbf;
//  - ScfConvergence {0 iterations, energy 0} for an odd electron count;
//  - the interrupt error ("libint error: Interrupted by user") once the flag is set;
//  - the errors of the integrals, the guess, the orthogonaliser, the builders,
//    the diagonalisation and the smearing, unchanged.
// The starting density is the initial density when given, else with sad_guess
// the superposition of atomic densities (the core guess when it fails), else
// the core guess.
// Orbital energies travel with their columns: after a maximum-overlap
// reordering (also of the final diagonalisation of a converged run) eps[i]
// belongs to column i of mos, and the first nocc columns are the occupied ones.
ScfResult solve_rhf(const core::ParallelContext& ctx, const core::Molecule& mol,
                    const integrals::PreparedBasis& basis, integrals::Operator op,
                    const jk::SchwarzBounds& schwarz, const RhfConfig& cfg);

}  // namespace quelix::scf
