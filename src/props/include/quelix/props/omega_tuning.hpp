#pragma once
// Ionisation-potential tuning of the range-separation parameter omega (bohr^-1): the
// omega of a bracket that minimises J = |eps_HOMO(N) + E(N-1) - E(N)|, found by a
// golden-section search over complete SCF runs of the neutral closed-shell molecule and
// its doublet cation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::props {

struct OmegaTuneConfig {
  scf::RhfConfig scf;         // every evaluation's settings; omega replaced per evaluation
  double omega_lo = 0.1;      // bracket, bohr^-1
  double omega_hi = 1.0;
  double omega_tol = 0.005;   // bracket width at which the search stops
  std::uint64_t max_evals = 24;  // evaluation budget (at least two are made)
};

struct OmegaEval {
  double omega = 0.0;
  double eps_homo = 0.0;  // neutral HOMO energy, hartree
  double ip = 0.0;        // E(cation) - E(neutral), hartree
  double j = 0.0;         // eps_homo + ip, signed
};

struct OmegaTuneResult {
  std::vector<OmegaEval> evals;  // evaluation order
  double omega = 0.0;            // of the evaluation with the smallest |j| (earliest of equals)
  double j = 0.0;                // its signed j
  bool converged = false;        // the bracket narrowed below omega_tol within the budget
};

// Errors: General "tune_omega: closed-shell (even-electron) neutral references only",
// "tune_omega: invalid bracket [{}, {}]" (both before any SCF); an SCF error of either
// calculation unchanged; a calculation that does not converge as ScfConvergence. The
// search also stops, not converged, once the bracket no longer narrows (an omega_tol
// below the resolution of doubles, 0 or less, or NaN).
OmegaTuneResult tune_omega(const core::ParallelContext& ctx, const core::Molecule& mol,
                           const integrals::PreparedBasis& basis,
                           const jk::SchwarzBounds& schwarz, const OmegaTuneConfig& config);

}  // namespace quelix::props
