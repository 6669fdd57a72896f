#pragma once
// The unrestricted loop: the unrestricted spin policy of the SCF kernel (uhf.cpp), run
// from the orbitals or the start densities its caller hands it, with the lowest
// orbital-Hessian mode of a solution and the orbitals rotated along it. It lies below
// the atomic-density guess (sad.hpp), which runs it on free atoms from the core
// Hamiltonian, and below the entries that choose a molecule's start (uhf_loop.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "fock_assembly.hpp"
#include "kernel.hpp"
#include "open_shell.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/scf/uhf_inputs.hpp"
#include "second_order.hpp"

namespace quelix::scf {

// The spin densities (D_alpha, D_beta) an unrestricted run without start orbitals
// begins from, formed once the run is set up and the occupied space checked; nothing
// (or no function at all) leaves the core Hamiltonian's orbitals.
using SpinDensityStart = std::optional<std::pair<Mat, Mat>> (*)(const ScfRun& run,
                                                                std::size_t n_alpha,
                                                                std::size_t n_beta);

// The unrestricted loop of `run` from the orbitals `start`, else from the densities
// `density_start` forms, else from the core Hamiltonian's orbitals, with the assembly
// `fock` of the same molecule; the beta HOMO and LUMO of the start are mixed for equal
// spin counts when `mix_equal_spins` is set. No spin-contamination warning. Errors as
// solve_uhf_fockmod.
ScfResult run_unrestricted_loop(const ScfRun& run, FockAssembly& fock,
                                const jk::SchwarzBounds& schwarz,
                                const std::optional<UhfGuess>& start,
                                SpinDensityStart density_start, bool mix_equal_spins,
                                open_shell::LoopRecord* record);

// solve_uhf_fockmod (quelix/scf/uhf.hpp) with the start without orbitals that
// `density_start` forms: its own set-up and assembly, the beta HOMO and LUMO mixed for
// equal spin counts, the spin-contamination warning. Results and errors as there.
ScfResult solve_unrestricted(const core::ParallelContext& ctx, const core::Molecule& mol,
                             const integrals::PreparedBasis& basis,
                             const jk::SchwarzBounds& schwarz, const RhfConfig& cfg,
                             const std::optional<UhfGuess>& guess,
                             const FockModifier& fock_modifier, SpinDensityStart density_start);

// "UHF warning: spin contamination ..." when <S^2> exceeds its ideal value by 0.1.
void warn_if_contaminated(const Mat& c_alpha, const Mat& c_beta, const Mat& s, std::size_t n_alpha,
                          std::size_t n_beta);

// The lowest orbital-Hessian mode of a converged solution over the orbitals of the
// orthogonalised basis (the first n columns).
struct UhfMode {
  HessianMode mode;
  Eigen::Index n = 0;
  std::size_t n_alpha = 0, n_beta = 0;
};
// The search stops early once a Ritz value falls below `stop_below`, settles at a
// residual norm `tol`, and forms at most `max_products` products. Errors: FxcRefusal
// when the Kohn-Sham response kernel does not fit the memory budget; the builders'.
// A fitted run's products come from `fock`, the run's own assembly.
UhfMode uhf_lowest_mode(const ScfRun& run, const jk::SchwarzBounds& schwarz, FockAssembly& fock,
                        const ScfResult& r, double stop_below, double tol,
                        std::uint64_t max_products);

// The converged orbitals of `r` rotated by `length` (radians) along the mode.
UhfGuess uhf_rotated(const ScfResult& r, const UhfMode& u, double length);

}  // namespace quelix::scf
