#pragma once
// Water W and its converged RHF density for the exchange-correlation tests.

#include "open_shell_molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::dft::testing {

// Water W: the shared water of molecules.hpp.
using quelix_test::water;

struct WaterRhf {
  core::Molecule mol;
  core::BasisSet basis;
  Mat density;  // total RHF density, cc-pVDZ
};

// Converged RHF of water in cc-pVDZ (direct J/K), computed once.
inline const WaterRhf& water_rhf() {
  static const WaterRhf w = [] {
    WaterRhf out;
    out.mol = water();
    out.basis = core::bundled("cc-pvdz");
    const integrals::PreparedBasis pb = integrals::PreparedBasis::create(out.mol, out.basis);
    const jk::SchwarzBounds bounds =
        jk::SchwarzBounds::compute(integrals::Operator::coulomb(), pb);
    scf::RhfConfig cfg;
    cfg.energy_conv = 1e-11;
    cfg.density_conv = 1e-9;
    const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, out.mol, pb,
                                            integrals::Operator::coulomb(), bounds, cfg);
    out.density = r.density;
    return out;
  }();
  return w;
}

}  // namespace quelix::dft::testing
