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
  double omega_tol = 0.005;   // bracket width at which the search stops; > 0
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

// The refusal of a bracket width that no search reaches (0 or less, NaN), naming the
// argument: "omega_tol must be > 0 (got {}); ...". None when it can be met.
std::optional<std::string> omega_tol_problem(double omega_tol);

// Errors: General "tune_omega: closed-shell (even-electron) neutral references only",
// "tune_omega: invalid bracket [{}, {}]", "tune_omega: " + omega_tol_problem (all before
// any SCF); an SCF error of either calculation unchanged; a calculation that does not
// converge as ScfConvergence. The search also stops, not converged, once the bracket
// no longer narrows (a positive omega_tol below the resolution of doubles).
OmegaTuneResult tune_omega(const core::ParallelContext& ctx, const core::Molecule& mol,
                           const integrals::PreparedBasis& basis,
                           const jk::SchwarzBounds& schwarz, const OmegaTuneConfig& config);

}  // namespace quelix::props
