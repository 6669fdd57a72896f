// The MP2 family on the orbitals an SCF kept after dropping linearly dependent
// directions (water with a ghost copy of one hydrogen) equals its results on plain
// water.

#include <gtest/gtest.h>

#include "mp2_systems.hpp"
#include "quelix/mp2/laplace.hpp"
#include "quelix/mp2/mp3.hpp"
#include "quelix/mp2/oo_rimp2.hpp"
#include "quelix/mp2/rimp2.hpp"

namespace {

namespace mp2 = quelix::mp2;
using quelix::integrals::Operator;

using quelix_test::ReferenceView;

struct Method {
  quelix_test::EnergyRoute route;
  double tol;  // the two SCF runs agree to 1e-10 in the orbital energies
};

const Method kMethods[] = {
    {{"RI-MP2",
     [](const ReferenceView& r) {
       return mp2::ri_mp2(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, {}).e_corr;
     }},
     1e-8},
    {{"Laplace MP2",
     [](const ReferenceView& r) {
       return mp2::laplace_ri_mp2(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, 7, 0,
                                  std::nullopt)
           .mp2_corr;
     }},
     1e-8},
    {{"Laplace SOS-MP2 (MO)",
     [](const ReferenceView& r) {
       return mp2::laplace_sos_mp2(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, {},
                                   mp2::SosMo{})
           .e_os;
     }},
     1e-8},
    {{"Laplace SOS-MP2 (AO)",
     [](const ReferenceView& r) {
       return mp2::laplace_sos_mp2(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, {},
                                   mp2::SosAo{})
           .e_os;
     }},
     1e-8},
    {{"MP3",
     [](const ReferenceView& r) {
       return mp2::mp3_energy(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, 0, std::nullopt)
           .e_mp3;
     }},
     1e-8},
    {{"OO-RI-MP2",
     [](const ReferenceView& r) {
       const auto bounds = quelix::jk::SchwarzBounds::compute(Operator::coulomb(), r.basis);
       mp2::OoRiMp2Config cfg;
       cfg.grad_conv = 1e-7;
       return mp2::oo_ri_mp2(r.mol, r.basis, r.aux, Operator::coulomb(), bounds, r.scf, cfg,
                             nullptr)
           .total_energy;
     }},
     // Both runs take the same steps to 1e-10 for seven iterations; after the step
     // that raises the energy they part, and each stops at |g| < 1e-7 with energies
     // 1.1e-7 apart.
     5e-7},
};

TEST(DroppedOrbitals, EveryMp2MethodGivesThePlainWaterEnergy) {
  const ReferenceView plain = quelix_test::plain_water_view();
  const ReferenceView ghost = quelix_test::kept_ghost_water_view();
  ASSERT_EQ(ghost.scf.eps.size(), plain.scf.eps.size());
  for (const Method& m : kMethods)
    EXPECT_NEAR(m.route.energy(ghost), m.route.energy(plain), m.tol) << m.route.name;
}

}  // namespace
