// The correlated geometry optimisers: the SCF optimiser's BFGS loop with their own step
// table.

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/text_pieces.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/mp2/gradient.hpp"
#include "quelix/mp2/optimize.hpp"
#include "quelix/scf/setup.hpp"

namespace quelix::mp2 {

namespace {

using core::pad;

// "{:4} | {:12.8} | {:+8.1e} | {:8.2e} | {:8.2e}" with exponents written without a plus
// sign or leading zeros.
std::string row(std::uint64_t k, double e, double de, double gmax, double rms) {
  std::string d = core::exp_fixed(de, 1);
  // Negative values bring their own sign, so only the others get a plus: 1.2e-5 becomes +1.2e-5,
  // while -3.4e-6 is left alone.
  if (d.front() != '-') d = "+" + d;
  return pad(std::to_string(k), 4) + " | " + pad(core::fixed(e, 8), 12) + " | " + pad(d, 8) +
         " | " + pad(core::exp_fixed(gmax, 2), 8) + " | " + pad(core::exp_fixed(rms, 2), 8) +
         "\n";
}

}  // namespace

// Gives callers elsewhere the same text as the optimiser's table, since row has internal linkage.
std::string correlated_step_row(std::uint64_t k, double e, double de, double gmax, double rms) {
  return row(k, e, de, gmax, rms);
}

// Nothing here is specific to RI-MP2: the evaluation callback supplies energy and gradient, and
// only the table header and row format differ from a plain scf::run_bfgs call.
RiMp2OptimizeResult run_correlated_bfgs(const core::Molecule& molecule,
                                        const scf::OptimizeConfig& settings,
                                        const scf::MoleculeEvaluation& evaluation) {
  static const scf::StepTable table{kCorrelatedStepHeader, row};
  return scf::run_bfgs(molecule, settings, evaluation, table);
}

// Each evaluation solves the SCF and the RI-MP2 gradient afresh at the trial geometry, with basis
// sets, operator, settings and external potential held fixed. Exceptions, such as the one for an
// unconverged SCF, are not caught here and end the optimisation.
RiMp2OptimizeResult optimize_geometry_rimp2(const core::Molecule& mol,
                                            const core::BasisSet& basis_set,
                                            const core::BasisSet& aux_set,
                                            const integrals::Operator& op, const ri::RiMp2Config& cfg,
                                            const scf::OptimizeConfig& settings,
                                            const core::ExternalPotential* ext) {
  unsigned long long unconverged = 0;
  RiMp2OptimizeResult r = run_correlated_bfgs(mol, settings, [&](const core::Molecule& m) {
    RiMp2GradientResult g = rimp2_energy_and_gradient(m, basis_set, aux_set, op, cfg, ext);
    // An unconverged Z-vector does not stop the run; it is counted so that one closing warning
    // tells how many gradients were approximate.
    if (!g.zvector_converged) ++unconverged;
    return std::make_pair(g.energy, std::move(g.gradient));
  });
  if (unconverged > 0)
    std::fprintf(stderr,
                 "warning: RI-MP2 optimisation: %llu gradient(s) used an unconverged Z-vector\n",
                 unconverged);
  return r;
}

}  // namespace quelix::mp2
