#pragma once
// The orbital-optimised RI-MP2 arm of the command line: the auxiliary basis from
// [mp2], the optimisation from the converged reference and its report.

#include <cstdint>
#include <optional>

#include "mp2_arms.hpp"
#include "quelix/cli/config.hpp"
#include "quelix/core/basis.hpp"
#include "quelix/core/external_potential.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::cli {

// A run that stops at its iteration limit is reported with "converged  = false" and
// still succeeds; errors become the one error line.
ArmOutcome run_oo_rimp2_arm(const ArmInputs& in, const jk::SchwarzBounds& bounds,
                            const core::ExternalPotential* ext, bool verbose);

}  // namespace quelix::cli
