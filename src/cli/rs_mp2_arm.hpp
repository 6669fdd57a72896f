#pragma once
// The range-separated MP2 plus long-range RPA arm of the command line: one report
// block per terf cutoff (or one for the erf split).

#include "mp2_arms.hpp"

namespace quelix::cli {

// `report` holds every finished block also when `error_line` is set: the points of a
// sweep computed before a failure stay printed.
ArmOutcome run_rs_mp2_rpa_arm(const Config& config, const core::Molecule& mol,
                              const core::BasisSet& basis_set,
                              const integrals::PreparedBasis& basis,
                              const scf::ScfResult& reference,
                              std::optional<std::uint64_t> budget_bytes);

}  // namespace quelix::cli
