// Local MP2, amplitude dRPA and amplitude LinLCCD without truncation on the orbitals
// an SCF kept after dropping linearly dependent directions (water with a ghost copy
// of one hydrogen) give their energies on plain water.

#include <gtest/gtest.h>

#include "../mp2/mp2_systems.hpp"
#include "quelix/local/linlccd_amplitude.hpp"
#include "quelix/local/local.hpp"

namespace {

namespace local = quelix::local;
using quelix::integrals::Operator;

using quelix_test::EnergyRoute;
using quelix_test::ReferenceView;

const EnergyRoute kMethods[] = {
    {"local MP2",
     [](const ReferenceView& r) {
       local::AmplitudeLmp2Options o;
       o.eps = 0.0;
       o.compute_reference = false;
       return local::amplitude_lmp2(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, o).e_corr;
     }},
    {"amplitude dRPA",
     [](const ReferenceView& r) {
       local::DrpaAmplitudeOptions o;
       o.eps = 0.0;
       o.compute_reference = false;
       return local::amplitude_drpa(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, o).e_corr;
     }},
    {"amplitude LinLCCD",
     [](const ReferenceView& r) {
       local::LinlccdAmplitudeOptions o;
       o.eps = 0.0;
       return local::amplitude_linlccd(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, o,
                                       quelix::cc::LadderVariant::Hh)
           .e_corr;
     }},
};

TEST(DroppedOrbitals, EveryLocalMethodGivesThePlainWaterEnergy) {
  const ReferenceView plain = quelix_test::plain_water_view();
  const ReferenceView ghost = quelix_test::kept_ghost_water_view();
  ASSERT_EQ(ghost.scf.eps.size(), plain.scf.eps.size());
  for (const EnergyRoute& m : kMethods) EXPECT_NEAR(m.energy(ghost), m.energy(plain), 1e-8) << m.name;
}

}  // namespace
