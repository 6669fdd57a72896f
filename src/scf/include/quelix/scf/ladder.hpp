#pragma once
// The ladder of fallback settings: closed-shell SCF attempts tried in order, each
// warm-started from the density of the previous one, until one converges.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/jk/fock_select.hpp"

namespace quelix::scf {

// One attempt of the ladder: the complete settings and whether it ignores the
// previous attempt's density.
struct Rung {
  RhfConfig config;
  bool restart = false;
};

// What one attempt gave: its iteration count, last energy and exit.
struct RungOutcome {
  std::uint64_t iterations = 0;
  double energy = 0.0;
  ScfExit exit = ScfExit::MaxIter;
};

// The chosen attempt and the outcome of every attempt that ran.
struct LadderResult {
  ScfResult result;                   // the first converged attempt, else the lowest energy
  std::vector<RungOutcome> outcomes;  // one per attempt, in rung order
  std::size_t rung = 0;               // index of the rung `result` came from
  bool converged = false;
};

// The built-in Hartree-Fock ladder: each rung adds a convergence aid (energy
// DIIS, level shift, second-order steps, smearing) over copies of `cfg`.
std::vector<Rung> default_ladder_from(const RhfConfig& cfg);

// The auxiliary basis of both fitted builders that the Kohn-Sham ladder names where
// the settings leave them absent.
inline constexpr const char* kKohnShamJkAux = jk::kDefaultJkFit;

// The Kohn-Sham ladder: rung 1 keeps the caller's settings (and iteration limit);
// then energy DIIS, a level shift of at least 0.5, second-order steps with a larger
// shift, and finally Fermi smearing. With a functional, both fitted builders use
// kKohnShamJkAux where the settings name no auxiliary basis.
std::vector<Rung> ksdft_ladder(const RhfConfig& cfg);

// Runs the rungs in order through the closed-shell SCF, each warm-started from
// the density of the previous attempt unless it restarts, and stops at the
// first converged one. An SCF error ends the ladder with that error; an empty
// list is the General error "empty SCF ladder". When no rung converges, the
// lowest finite energy is kept (the earlier of equal ones); the caller reports it.
LadderResult solve_rhf_ladder(const core::ParallelContext& ctx, const core::Molecule& mol,
                              const integrals::PreparedBasis& basis, const integrals::Operator& op,
                              const jk::SchwarzBounds& bounds, const std::vector<Rung>& rungs);

}  // namespace quelix::scf
