#pragma once
// The command-line arms of the GW family and the linear-response kinds: GW
// quasiparticle tables, BSE-TDA excitations, TDA/Casida excitations and the
// screened-exchange static polarisability.

#include <cstdint>
#include <optional>
#include <string>

#include "mp2_arms.hpp"
#include "quelix/quadrature/grid.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::cli {

// The [gw] and screening domains read before the reference SCF: the error line of a
// value outside them, else nullopt.
std::optional<std::string> gw_input_problem(const Config& config);

ArmOutcome run_gw_arm(const ArmInputs& in);

ArmOutcome run_bse_tda_arm(const ArmInputs& in);

// xc_grid: the grid of the reference SCF (absent = the default grid), on which the
// exchange–correlation kernel of a [tddft] xc functional is integrated.
ArmOutcome run_tddft_arm(const Config& config, const core::Molecule& mol,
                         const integrals::PreparedBasis& basis, const scf::ScfResult& reference,
                         std::optional<std::uint64_t> budget_bytes,
                         std::optional<quadrature::AtomicGridSpec> xc_grid);

ArmOutcome run_tdhf_polarizability_arm(const ArmInputs& in);

}  // namespace quelix::cli
