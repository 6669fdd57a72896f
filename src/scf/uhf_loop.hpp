#pragma once
// What the unrestricted loop offers the open-shell policy above it: one loop on a
// prepared run and a shared Fock assembly from the start its settings choose, the
// classic starts, and (through the loop's own header, unrestricted.hpp) the lowest
// orbital-Hessian mode of a solution and the orbitals rotated along it. The starts
// made here reach the atomic-density guess, which lies below them.

#include <optional>

#include "fock_assembly.hpp"
#include "kernel.hpp"
#include "open_shell.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/scf/uhf.hpp"
#include "unrestricted.hpp"

namespace quelix::scf {

// The unrestricted loop of `run` from `start` (when absent, the start of
// solve_uhf_fockmod: the atomic densities for an open shell with sad_guess, else the
// core Hamiltonian) with the assembly `fock` of the same molecule; the beta HOMO and
// LUMO of the start are mixed for equal spin counts when `mix_equal_spins` is set. No
// spin-contamination warning. Errors as solve_uhf_fockmod.
ScfResult run_uhf_loop(const ScfRun& run, FockAssembly& fock, const jk::SchwarzBounds& schwarz,
                       const std::optional<UhfGuess>& start, bool mix_equal_spins,
                       open_shell::LoopRecord* record);

// The orbitals of a classic start; nothing when the atomic densities cannot be formed.
// Errors: those of the core guess check and the diagonalisations.
std::optional<UhfGuess> uhf_start(const ScfRun& run, FockAssembly& fock, open_shell::Start start);

}  // namespace quelix::scf
