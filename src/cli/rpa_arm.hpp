#pragma once
// The eigenpotential RPA arm of the command line: the correlation energy on the
// reference, its report, the eigenpotential cube files and the NPZ property bundle.
// `ctx` and `settings` (the reference's SCF settings) drive the free-atom runs.

#include "mp2_arms.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"

namespace quelix::cli {

// `reference` is restricted for a closed-shell molecule and unrestricted otherwise.
ArmOutcome run_pdep_rpa_arm(const Config& config, const core::Molecule& mol,
                            const core::BasisSet& basis_set, const integrals::PreparedBasis& basis,
                            const integrals::Operator& op, const scf::ScfResult& reference,
                            std::optional<std::uint64_t> budget_bytes,
                            const core::ParallelContext& ctx, const scf::RhfConfig& settings);

}  // namespace quelix::cli
