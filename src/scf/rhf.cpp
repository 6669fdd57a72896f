// The closed-shell entry point: the loop (restricted.hpp) from the start the settings
// choose, the superposition of atomic densities included.

#include "quelix/scf/rhf.hpp"

#include <cstdint>

#include "quelix/core/error.hpp"
#include "quelix/core/phase_times.hpp"
#include "restricted.hpp"
#include "sad.hpp"

namespace quelix::scf {

namespace {

// The starting density: the caller's, else the superposition of atomic densities
// (the loop's own start when it fails; its error is dropped), else the core guess.
Mat starting_density(const ScfRun& run, std::uint64_t nocc) {
  // The free-atom SCFs of the guess count as guess time, not as Fock builds.
  const core::ScopedPhase phase("guess");
  const core::PhaseMute inner;
  if (!run.cfg.initial_density && run.cfg.sad_guess) {
    try {
      return minao_projection_guess(run.mol, run.basis, run.basis.basis_set);
    } catch (const QuelixError&) {
      // The core guess follows.
    }
  }
  return given_or_core_density(run, nocc);
}

}  // namespace

ScfResult solve_rhf(const core::ParallelContext& ctx, const core::Molecule& mol,
                    const integrals::PreparedBasis& basis, integrals::Operator op,
                    const jk::SchwarzBounds& schwarz, const RhfConfig& cfg) {
  return run_closed_shell(ctx, mol, basis, op, schwarz, cfg, starting_density);
}

}  // namespace quelix::scf
