#pragma once
// Geometry optimisation over the analytic RI-MP2 energy and gradient: the quasi-Newton
// loop and step table of the SCF optimiser, with a fresh RHF, RI-MP2 energy and
// relaxed gradient at every geometry.

#include <optional>

#include "quelix/core/basis.hpp"
#include "quelix/core/external_potential.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/scf/optimize.hpp"

namespace quelix::mp2 {

using RiMp2OptimizeResult = scf::ScfOptimizeResult;

// Errors of any energy-and-gradient evaluation end the run unchanged. A geometry
// whose Z-vector did not converge is reported on standard error (by the gradient)
// and counted in the final summary line on standard error.
RiMp2OptimizeResult optimize_geometry_rimp2(const core::Molecule& mol,
                                            const core::BasisSet& basis_set,
                                            const core::BasisSet& aux_set,
                                            const integrals::Operator& op, const ri::RiMp2Config& cfg,
                                            const scf::OptimizeConfig& settings,
                                            const core::ExternalPotential* ext);

}  // namespace quelix::mp2
