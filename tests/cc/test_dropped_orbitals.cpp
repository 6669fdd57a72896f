// The coupled-cluster drivers on the orbitals an SCF kept after dropping linearly
// dependent directions (water with a ghost copy of one hydrogen) give their energies
// on plain water.

#include <functional>

#include <gtest/gtest.h>

#include "../mp2/mp2_systems.hpp"
#include "quelix/cc/cc.hpp"
#include "quelix/ri/ri.hpp"

namespace {

namespace cc = quelix::cc;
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
  std::function<double(const Reference&, const cc::CcOptions&)> energy;
};

const Method kMethods[] = {
    {"closed-shell CCSD",
     [](const Reference& r, const cc::CcOptions& o) {
       return cc::ccsd_closed_shell(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, o)
           .correlation_energy;
     }},
    {"closed-shell (T)",
     [](const Reference& r, const cc::CcOptions& o) {
       const cc::CcResult t2 =
           cc::ccsd_closed_shell(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, o);
       return cc::ccsd_t_closed_shell(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, t2, o);
     }},
    {"spin-orbital CCD",
     [](const Reference& r, const cc::CcOptions& o) {
       return cc::ccd(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, o).correlation_energy;
     }},
    {"LinLCCD Hh",
     [](const Reference& r, const cc::CcOptions& o) {
       return cc::linlccd(r.mol, r.basis, r.aux, Operator::coulomb(), r.scf, o,
                          cc::LadderVariant::Hh)
           .correlation_energy;
     }},
};

TEST(DroppedOrbitals, EveryCoupledClusterDriverGivesThePlainWaterEnergy) {
  const auto& w = quelix_test::water_rhf();
  const auto& g = quelix_test::ghost_water_rhf();
  const quelix::scf::ScfResult kept = quelix::ri::kept_orbitals(g.scf);
  ASSERT_EQ(kept.eps.size(), w.scf.eps.size());
  const Reference plain{w.mol, w.basis, w.aux, w.scf}, ghost{g.mol, g.basis, g.aux, kept};
  cc::CcOptions o;
  o.e_conv = 1e-11;
  // The two SCF runs agree to 1e-10 in the orbital energies.
  for (const Method& m : kMethods)
    EXPECT_NEAR(m.energy(ghost, o), m.energy(plain, o), 1e-8) << m.name;
}

}  // namespace
