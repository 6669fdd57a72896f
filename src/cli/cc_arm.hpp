#pragma once
// The coupled-cluster arms of the command line: density-fitted CCSD and LinLCCD on the
// reference, and the LinLCCD double hybrid on its own Kohn-Sham reference.

#include <vector>

#include "mp2_arms.hpp"
#include "quelix/cc/cc.hpp"

namespace quelix::cli {

ArmOutcome run_ccsd_arm(const ArmInputs& in);

// LinLCCD(hh) on the restricted reference of the run.
ArmOutcome run_linlccd_arm(const ArmInputs& in);

// The wB97X-L-V double hybrid: its Kohn-Sham reference through `rungs`, then
// LinLCCD(hh) with erfc attenuation; lambda and omega from [dft] (0.6 and 0.1 bohr^-1
// when unset).
ArmOutcome run_wb97x_l_v_arm(const Config& config, const core::ParallelContext& ctx,
                             const core::Molecule& mol, const core::BasisSet& basis_set,
                             const integrals::PreparedBasis& basis,
                             const jk::SchwarzBounds& schwarz, const std::vector<scf::Rung>& rungs,
                             std::optional<std::uint64_t> budget_bytes);

}  // namespace quelix::cli
