// The MP2 family on the orbitals an SCF kept after dropping linearly dependent
// directions (water with a ghost copy of one hydrogen) equals its results on plain
// water.

#include <functional>

#include <gtest/gtest.h>

#include "mp2_systems.hpp"
#include "quelix/mp2/laplace.hpp"
#include "quelix/mp2/mp3.hpp"
#include "quelix/mp2/oo_rimp2.hpp"
#include "quelix/mp2/rimp2.hpp"
#include "quelix/ri/ri.hpp"

namespace {

namespace mp2 = quelix::mp2;
using quelix::integrals::Operator;
using quelix::integrals::PreparedBasis;

struct Reference {
  const quelix::core::Molecule& mol;
  const PreparedBasis& basis;
  const PreparedBasis& aux;
  const quelix::scf::ScfResult& scf;
};

struct Method {
  const char* name;
  std::function<double(const Reference&)> energy;
  double tol;  // the two SCF runs agree to 1e-10 in the orbital energies
};

const Method kMethods[] = {
    {"RI-MP2",
     [](const Reference& r) {
       return mp2::ri_mp2(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, {}).e_corr;
     },
     1e-8},
    {"Laplace MP2",
     [](const Reference& r) {
       return mp2::laplace_ri_mp2(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, 7, 0,
                                  std::nullopt)
           .mp2_corr;
     },
     1e-8},
    {"Laplace SOS-MP2 (MO)",
     [](const Reference& r) {
       return mp2::laplace_sos_mp2(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, {},
                                   mp2::SosMo{})
           .e_os;
     },
     1e-8},
    {"Laplace SOS-MP2 (AO)",
     [](const Reference& r) {
       return mp2::laplace_sos_mp2(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, {},
                                   mp2::SosAo{})
           .e_os;
     },
     1e-8},
    {"MP3",
     [](const Reference& r) {
       return mp2::mp3_energy(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, 0, std::nullopt)
           .e_mp3;
     },
     1e-8},
    {"OO-RI-MP2",
     [](const Reference& r) {
       const auto bounds = quelix::jk::SchwarzBounds::compute(Operator::coulomb(), r.basis);
       mp2::OoRiMp2Config cfg;
       cfg.grad_conv = 1e-7;
       return mp2::oo_ri_mp2(r.mol, r.basis, r.aux, Operator::coulomb(), bounds, r.scf, cfg,
                             nullptr)
           .total_energy;
     },
     // Both runs take the same steps to 1e-10 for seven iterations; after the step
     // that raises the energy they part, and each stops at |g| < 1e-7 with energies
     // 1.1e-7 apart.
     5e-7},
};

TEST(DroppedOrbitals, EveryMp2MethodGivesThePlainWaterEnergy) {
  const auto& w = quelix_test::water_rhf();
  const auto& g = quelix_test::ghost_water_rhf();
  ASSERT_EQ(g.scf.eps.size(), w.scf.eps.size() + 5);
  const quelix::scf::ScfResult kept = quelix::ri::kept_orbitals(g.scf);
  ASSERT_EQ(kept.eps.size(), w.scf.eps.size());
  const Reference plain{w.mol, w.basis, w.aux, w.scf}, ghost{g.mol, g.basis, g.aux, kept};
  for (const Method& m : kMethods) EXPECT_NEAR(m.energy(ghost), m.energy(plain), m.tol) << m.name;
}

}  // namespace
