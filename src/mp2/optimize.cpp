#include <cstdio>

#include "quelix/mp2/gradient.hpp"
#include "quelix/mp2/optimize.hpp"

namespace quelix::mp2 {

RiMp2OptimizeResult optimize_geometry_rimp2(const core::Molecule& mol,
                                            const core::BasisSet& basis_set,
                                            const core::BasisSet& aux_set,
                                            const integrals::Operator& op, const ri::RiMp2Config& cfg,
                                            const scf::OptimizeConfig& settings,
                                            const core::ExternalPotential* ext) {
  unsigned long long unconverged = 0;
  RiMp2OptimizeResult r = scf::run_bfgs(mol, settings, [&](const core::Molecule& m) {
    RiMp2GradientResult g = rimp2_energy_and_gradient(m, basis_set, aux_set, op, cfg, ext);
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
