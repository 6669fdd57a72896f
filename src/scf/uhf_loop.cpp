// The unrestricted loop from the start its settings choose: solve_uhf_fockmod for the
// callers of the component, run_uhf_loop and the classic starts for the open-shell
// policy.

#include "uhf_loop.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "open_shell_start.hpp"
#include "orthogonalizer.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/scf/setup.hpp"

namespace quelix::scf {

namespace {

namespace os = open_shell;

// An open shell whose settings ask for the atomic densities starts from them: the core
// Hamiltonian's orbitals often lead to an excited state that the loop then converges
// to. Equal spin counts start from the core Hamiltonian (with the beta HOMO and LUMO
// mixed).
std::optional<std::pair<Mat, Mat>> settings_start(const ScfRun& run, std::size_t n_alpha,
                                                  std::size_t n_beta) {
  if (!run.cfg.sad_guess || n_alpha == n_beta) return std::nullopt;
  return os::atomic_spin_densities(run, n_alpha, n_beta);
}

}  // namespace

ScfResult run_uhf_loop(const ScfRun& run, FockAssembly& fock, const jk::SchwarzBounds& schwarz,
                       const std::optional<UhfGuess>& start, bool mix_equal_spins,
                       open_shell::LoopRecord* record) {
  return run_unrestricted_loop(run, fock, schwarz, start, settings_start, mix_equal_spins,
                               record);
}

std::optional<UhfGuess> uhf_start(const ScfRun& run, FockAssembly& fock, open_shell::Start start) {
  const auto [n_alpha, n_beta] =
      os::spin_counts("UHF", run.mol.nelec(), static_cast<std::int64_t>(run.mol.multiplicity));
  const auto f = os::start_focks(run, fock, start, n_alpha, n_beta);
  if (!f) return std::nullopt;
  const Mat x = canonical_orthogonalizer(run.setup.overlap);
  return UhfGuess{diagonalize_rect(f->first, x).c, diagonalize_rect(f->second, x).c};
}

ScfResult solve_uhf_fockmod(const core::ParallelContext& ctx, const core::Molecule& mol,
                            const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                            const RhfConfig& cfg, const std::optional<UhfGuess>& guess,
                            const FockModifier& fock_modifier) {
  return solve_unrestricted(ctx, mol, basis, schwarz, cfg, guess, fock_modifier, settings_start);
}

}  // namespace quelix::scf
