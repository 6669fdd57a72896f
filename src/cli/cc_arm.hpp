#pragma once
// The coupled-cluster arm of the command line: density-fitted CCSD on the reference.

#include "mp2_arms.hpp"

namespace quelix::cli {

ArmOutcome run_ccsd_arm(const Config& config, const core::Molecule& mol,
                        const core::BasisSet& basis_set, const integrals::PreparedBasis& basis,
                        const integrals::Operator& op, const scf::ScfResult& reference,
                        std::optional<std::uint64_t> budget_bytes);

}  // namespace quelix::cli
