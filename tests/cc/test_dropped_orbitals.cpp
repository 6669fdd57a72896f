// The coupled-cluster drivers on the orbitals an SCF kept after dropping linearly
// dependent directions (water with a ghost copy of one hydrogen) give their energies
// on plain water.

#include <gtest/gtest.h>

#include "../mp2/mp2_systems.hpp"
#include "quelix/cc/cc.hpp"

namespace {

namespace cc = quelix::cc;
using quelix::integrals::Operator;

using quelix_test::EnergyRoute;
using quelix_test::ReferenceView;

// Tight enough that the amplitude iteration adds nothing to the comparison.
cc::CcOptions tight() {
  cc::CcOptions o;
  o.e_conv = 1e-11;
  return o;
}

const EnergyRoute kMethods[] = {
    {"closed-shell CCSD",
     [](const ReferenceView& r) {
       const cc::CcOptions o = tight();
       return cc::ccsd_closed_shell(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, o)
           .correlation_energy;
     }},
    {"closed-shell (T)",
     [](const ReferenceView& r) {
       const cc::CcOptions o = tight();
       const cc::CcResult t2 =
           cc::ccsd_closed_shell(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, o);
       return cc::ccsd_t_closed_shell(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, t2, o);
     }},
    {"spin-orbital CCD",
     [](const ReferenceView& r) {
       const cc::CcOptions o = tight();
       return cc::ccd(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, o).correlation_energy;
     }},
    {"LinLCCD Hh",
     [](const ReferenceView& r) {
       const cc::CcOptions o = tight();
       return cc::linlccd(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, o,
                          cc::LadderVariant::Hh)
           .correlation_energy;
     }},
};

TEST(DroppedOrbitals, EveryCoupledClusterDriverGivesThePlainWaterEnergy) {
  const ReferenceView plain = quelix_test::plain_water_view();
  const ReferenceView ghost = quelix_test::kept_ghost_water_view();
  ASSERT_EQ(ghost.scf.eps.size(), plain.scf.eps.size());
  // The two SCF runs agree to 1e-10 in the orbital energies.
  for (const EnergyRoute& m : kMethods) EXPECT_NEAR(m.energy(ghost), m.energy(plain), 1e-8) << m.name;
}

}  // namespace
