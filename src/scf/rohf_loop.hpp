#pragma once
// What the restricted open-shell loop offers the open-shell policy above it: one loop
// on a prepared run and a shared Fock assembly, the classic starts, natural orbitals
// of a density, the lowest orbital-Hessian mode of a solution and the orbitals rotated
// along it.

#include <cstddef>
#include <optional>

#include "fock_assembly.hpp"
#include "kernel.hpp"
#include "open_shell.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/result.hpp"
#include "second_order.hpp"

namespace quelix::scf {

// The restricted open-shell loop of `run` from the common orbitals `start` (the core
// Hamiltonian's when null) with the assembly `fock` of the same molecule; `record`
// also receives the spin Fock matrices of the last iteration and whether the converged
// determinant is not the aufbau one, which the loop then leaves unsaid. Errors as
// solve_rohf_best_effort.
ScfResult run_rohf_loop(const ScfRun& run, FockAssembly& fock, const jk::SchwarzBounds& schwarz,
                        const Mat* start, open_shell::LoopRecord* record);

// "ROHF warning: the converged determinant (E = ...) is not the aufbau one of its
// effective Fock matrix ..." (a loop with a record notes it there instead).
void warn_non_aufbau(double energy);

// The common orbitals of a classic start (the atomic densities through the mean of
// their two spin Fock matrices); nothing when the atomic densities cannot be formed.
std::optional<Mat> rohf_start(const ScfRun& run, FockAssembly& fock, open_shell::Start start);

// The natural orbitals of a total density (nbf x nbf, descending occupation, zero
// columns for the directions the orthogonaliser drops).
Mat natural_orbitals(const ScfRun& run, const Mat& density);

// The lowest orbital-Hessian mode of the converged solution `r`, whose last iteration
// built the spin Fock matrices fa and fb; the search stops early once a Ritz value
// falls below `stop_below` (tol and max_products as for uhf_lowest_mode). Errors:
// FxcRefusal when the Kohn-Sham response kernel does not fit the memory budget; the
// builders'.
RohfHessianMode rohf_lowest_mode(const ScfRun& run, const jk::SchwarzBounds& schwarz,
                                 FockAssembly& fock, const ScfResult& r, const Mat& fa,
                                 const Mat& fb,
                                 double stop_below, double tol,
                                 std::uint64_t max_products);

// The converged orbitals of `r` rotated by `length` (radians) along the mode.
Mat rohf_rotated(const ScfResult& r, const RohfHessianMode& mode, std::size_t n_closed,
                 std::size_t n_open, double length);

}  // namespace quelix::scf
