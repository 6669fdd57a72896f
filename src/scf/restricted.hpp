#pragma once
// The closed-shell loop: the restricted spin policy of the SCF kernel, run from the
// start density its caller forms. It lies below the atomic-density guess (sad.hpp),
// which runs it on free atoms from their own start, and below the closed-shell entry
// (solve_rhf, rhf.cpp), which chooses the start of a molecule, the atomic densities
// included.

#include <cstdint>

#include "kernel.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::scf {

// The spin-summed start density (2 C_occ C_occ^T convention, nbf x nbf) of a
// closed-shell run, formed once the run is set up and its electron count checked:
// the run and its number of doubly occupied orbitals.
using ClosedShellStart = Mat (*)(const ScfRun& run, std::uint64_t nocc);

// The start a closed-shell run has of its own: the caller's initial density, else the
// core guess. Errors: General "solve_rhf: the initial density is {} x {} but the basis
// has {} functions"; those of the core guess.
Mat given_or_core_density(const ScfRun& run, std::uint64_t nocc);

// The closed-shell SCF of solve_rhf (quelix/scf/rhf.hpp) from the density `start`
// forms; its results and errors are those of solve_rhf, the start's errors passing
// through.
ScfResult run_closed_shell(const core::ParallelContext& ctx, const core::Molecule& mol,
                           const integrals::PreparedBasis& basis, integrals::Operator op,
                           const jk::SchwarzBounds& schwarz, const RhfConfig& cfg,
                           ClosedShellStart start);

}  // namespace quelix::scf
