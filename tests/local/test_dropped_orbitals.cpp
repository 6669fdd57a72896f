// Local MP2, amplitude dRPA and amplitude LinLCCD without truncation on the orbitals
// an SCF kept after dropping linearly dependent directions (water with a ghost copy
// of one hydrogen) give their energies on plain water.

#include <functional>

#include <gtest/gtest.h>

#include "../mp2/mp2_systems.hpp"
#include "quelix/local/linlccd_amplitude.hpp"
#include "quelix/local/local.hpp"
#include "quelix/ri/ri.hpp"

namespace {

namespace local = quelix::local;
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
};

const Method kMethods[] = {
    {"local MP2",
     [](const Reference& r) {
       local::AmplitudeLmp2Options o;
       o.eps = 0.0;
       o.compute_reference = false;
       return local::amplitude_lmp2(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, o).e_corr;
     }},
    {"amplitude dRPA",
     [](const Reference& r) {
       local::DrpaAmplitudeOptions o;
       o.eps = 0.0;
       o.compute_reference = false;
       return local::amplitude_drpa(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, o).e_corr;
     }},
    {"amplitude LinLCCD",
     [](const Reference& r) {
       local::LinlccdAmplitudeOptions o;
       o.eps = 0.0;
       return local::amplitude_linlccd(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, o,
                                       quelix::cc::LadderVariant::Hh)
           .e_corr;
     }},
};

TEST(DroppedOrbitals, EveryLocalMethodGivesThePlainWaterEnergy) {
  const auto& w = quelix_test::water_rhf();
  const auto& g = quelix_test::ghost_water_rhf();
  const quelix::scf::ScfResult kept = quelix::ri::kept_orbitals(g.scf);
  ASSERT_EQ(kept.eps.size(), w.scf.eps.size());
  const Reference plain{w.mol, w.basis, w.aux, w.scf}, ghost{g.mol, g.basis, g.aux, kept};
  for (const Method& m : kMethods) EXPECT_NEAR(m.energy(ghost), m.energy(plain), 1e-8) << m.name;
}

}  // namespace
