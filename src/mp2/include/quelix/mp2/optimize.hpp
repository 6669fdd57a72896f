#pragma once
// Geometry optimisation over the analytic RI-MP2 energy and gradient: the correlated
// optimisers' quasi-Newton loop and step table, with a fresh RHF, RI-MP2 energy and
// relaxed gradient at every geometry.

#include <cstdint>
#include <optional>
#include <string>

#include "quelix/core/basis.hpp"
#include "quelix/core/external_potential.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/scf/optimize.hpp"

namespace quelix::mp2 {

using RiMp2OptimizeResult = scf::ScfOptimizeResult;

// The step table of the correlated optimisers (standard output): this header, then one
// row per step, "{:4} | {:12.8} | {:+8.1e} | {:8.2e} | {:8.2e}" (step, energy, signed
// energy change, largest and root-mean-square gradient component), exponents without a
// plus sign or leading zeros.
inline constexpr const char* kCorrelatedStepHeader =
    "Step | Energy (Ha) | Delta E | Max Grad | RMS Grad\n"
    "-----+--------------+----------+----------+---------\n";
std::string correlated_step_row(std::uint64_t k, double e, double de, double gmax, double rms);

// BFGS on the inverse Hessian over the Cartesian positions (bohr), steps capped at the
// trust radius and always accepted, printing the table above. The settings are checked
// as the SCF optimiser checks them; errors of `evaluation` end the run unchanged.
RiMp2OptimizeResult run_correlated_bfgs(const core::Molecule& molecule,
                                        const scf::OptimizeConfig& settings,
                                        const scf::MoleculeEvaluation& evaluation);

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
