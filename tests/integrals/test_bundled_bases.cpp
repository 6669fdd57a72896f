// The bridge over the built-in basis library: orbital and auxiliary bases against psi4.

#include <cmath>

#include <gtest/gtest.h>

#include "quelix/core/bundled.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

// psi4 1.3.2, water in bohr (1.8897261245650618 bohr/Angstrom), symmetry c1, no_com,
// no_reorient, basis cc-pvdz, auxiliary BasisSet.build(mol, "DF_BASIS_MP2", "cc-pvdz-ri",
// "RIFIT"): Frobenius norms of MintsHelper.ao_eri(zero, aux, bs, bs) and
// ao_eri(zero, aux, zero, aux); 84 auxiliary functions.
TEST(BundledBases, DensityFittingNormsMatchPsi4) {
  const core::Molecule mol = testing::water();
  const PreparedBasis orb = PreparedBasis::create(mol, core::bundled("cc-pvdz"));
  const PreparedBasis aux = PreparedBasis::create(mol, core::bundled("cc-pvdz-ri"));
  ASSERT_EQ(orb.nbasis, 24u);
  ASSERT_EQ(aux.nbasis, 84u);
  Engine e3 = Engine::new_3center(Operator::coulomb(), orb, aux, kNoScreening);
  Engine e2 = Engine::new_2center(Operator::coulomb(), aux, kNoScreening);
  double s3 = 0.0, s2 = 0.0;
  for (std::size_t P = 0; P < aux.nshells; ++P) {
    for (std::size_t Q = 0; Q < aux.nshells; ++Q)
      for (double v : e2.compute_eri2(aux, P, Q)) s2 += v * v;
    for (std::size_t a = 0; a < orb.nshells; ++a)
      for (std::size_t b = 0; b < orb.nshells; ++b)
        for (double v : e3.compute_eri3(orb, aux, P, a, b)) s3 += v * v;
  }
  EXPECT_NEAR(std::sqrt(s3), 58.867561363427, 1e-9);
  EXPECT_NEAR(std::sqrt(s2), 142.029532205506, 1e-9);
}

}  // namespace
}  // namespace quelix::integrals
