#pragma once
// What the unrestricted loop offers the open-shell policy above it: one loop on a
// prepared run and a shared Fock assembly, the classic starts, the lowest
// orbital-Hessian mode of a solution and the orbitals rotated along it.

#include <cstddef>
#include <optional>

#include "fock_assembly.hpp"
#include "kernel.hpp"
#include "open_shell.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/result.hpp"
#include "second_order.hpp"

namespace quelix::scf {

struct UhfGuess;  // quelix/scf/uhf.hpp, which the loop and its callers include

// The unrestricted loop of `run` from `start` (the default start when absent) with
// the assembly `fock` of the same molecule; the beta HOMO and LUMO of the start are
// mixed for equal spin counts when `mix_equal_spins` is set. No spin-contamination
// warning. Errors as solve_uhf_fockmod.
ScfResult run_uhf_loop(const ScfRun& run, FockAssembly& fock, const jk::SchwarzBounds& schwarz,
                       const std::optional<UhfGuess>& start, bool mix_equal_spins,
                       open_shell::LoopRecord* record);

// "UHF warning: spin contamination ..." when <S^2> exceeds its ideal value by 0.1.
void warn_if_contaminated(const Mat& c_alpha, const Mat& c_beta, const Mat& s, std::size_t n_alpha,
                          std::size_t n_beta);

// The orbitals of a classic start; nothing when the atomic densities cannot be formed.
// Errors: those of the core guess check and the diagonalisations.
std::optional<UhfGuess> uhf_start(const ScfRun& run, FockAssembly& fock, open_shell::Start start);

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
