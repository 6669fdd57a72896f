// The eigenpotential RPA on the orbitals an SCF kept after dropping linearly
// dependent directions (water with a ghost copy of one hydrogen) gives its energy on
// plain water, by the Lanczos and by the seeded Davidson eigensolve.

#include <gtest/gtest.h>

#include "../mp2/mp2_systems.hpp"
#include "quelix/rpa/pdep.hpp"

namespace {

namespace rpa = quelix::rpa;
using quelix::integrals::Operator;

TEST(DroppedOrbitals, EigenpotentialRpaGivesThePlainWaterEnergy) {
  const quelix_test::ReferenceView w = quelix_test::plain_water_view();
  const quelix_test::ReferenceView g = quelix_test::kept_ghost_water_view();
  ASSERT_EQ(g.scf.eps.size(), w.scf.eps.size());
  for (const bool davidson : {false, true}) {
    rpa::PdepRpaOptions o;
    o.use_davidson = davidson;
    const auto plain = rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
    const auto ghost = rpa::run_pdep_rpa(g.mol, g.basis, g.aux, Operator::coulomb(), g.scf, o);
    EXPECT_TRUE(ghost.eigensolver_converged) << davidson;
    EXPECT_EQ(ghost.n_eigenpotentials, plain.n_eigenpotentials) << davidson;
    // The two SCF runs agree to 1e-10 in the orbital energies; the eigenpotentials
    // are converged to the solver's 1e-6 residual.
    EXPECT_NEAR(ghost.e_rpa, plain.e_rpa, 1e-8) << davidson;
  }
}

}  // namespace
