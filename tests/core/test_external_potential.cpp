/*
 * Checks the interaction of nuclei with external point charges, smeared charges and a uniform
 * field, in atomic units. The error functions are compared with libm first, since smeared charges
 * interact through erf(r / w) / r. Small systems with results worked out by hand then fix the
 * signs, the reduced charge of an ECP core and the treatment of ghosts. Last, the analytic
 * gradients, for moving nuclei and for moving smeared sites, are compared with central differences
 * of the energy.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "quelix/core/external_potential.hpp"

namespace core = quelix::core;
using core::Atom;
using core::ExternalPotential;
using core::Molecule;

namespace {

// The label is the same for all atoms, so results here depend on z, n_core and ghost. The third
// coordinate is called zc because z is the atomic number.
Atom atom(int z, double x, double y, double zc, int n_core = 0, bool ghost = false) {
  Atom a;
  a.label = "X";
  a.z = z;
  a.position = {x, y, zc};
  a.n_core = n_core;
  a.ghost = ghost;
  return a;
}

Molecule molecule(std::vector<Atom> atoms) {
  Molecule m;
  m.atoms = std::move(atoms);
  return m;
}

}  // namespace

TEST(ExternalPotential, OwnErfMatchesLibm) {
  for (double x : {-6.0, -2.5, -0.7, -1e-3, 0.0, 1e-8, 0.3, 0.9, 1.7, 3.2, 5.5, 9.0, 27.0}) {
    EXPECT_NEAR(core::erf_chebyshev(x), std::erf(x), 2e-16 + 2e-16 * std::fabs(std::erf(x))) << x;
    // The tolerance is relative because erfc(9) is about 4e-37 and would pass any ordinary
    // absolute bound. The 1e-300 floor is for x = 27, where the result is subnormal and has lost
    // digits.
    EXPECT_NEAR(core::erfc_chebyshev(x), std::erfc(x), 1e-14 * std::erfc(x) + 1e-300) << x;
  }
}

TEST(ExternalPotential, HydrogenAndPointCharge) {
  const Molecule mol = molecule({atom(1, 0, 0, 0)});
  ExternalPotential pot;
  // A proton and a charge of -1 at distance 2 give -1/2. Moving the nucleus towards the charge
  // lowers the energy, so the z gradient is -1/2^2 = -0.25; the result is the derivative, not the
  // force.
  pot.point_charges.push_back({-1.0, {0.0, 0.0, 2.0}});
  EXPECT_DOUBLE_EQ(core::charge_nuclear_energy(pot, mol), -0.5);
  const quelix::Mat g = core::charge_nuclear_gradient(pot, mol);
  EXPECT_DOUBLE_EQ(g(0, 0), 0.0);
  EXPECT_DOUBLE_EQ(g(0, 1), 0.0);
  EXPECT_DOUBLE_EQ(g(0, 2), -0.25);
  // No charges: nothing, even with a field.
  ExternalPotential field_only;
  field_only.field = std::array<double, 3>{0.0, 0.0, 0.01};
  EXPECT_EQ(core::charge_nuclear_energy(field_only, mol), 0.0);
}

TEST(ExternalPotential, FieldGradientGhostsAndCores) {
  const Molecule mol =
      molecule({atom(8, 0, 0, 0), atom(1, 1, 1, 1, 0, true), atom(26, 0, 3, 0, 10)});
  ExternalPotential pot;
  // Without a field the result is still a full matrix of zeros with one row per atom, ghosts
  // included.
  EXPECT_EQ(core::field_nuclear_gradient(pot, mol), quelix::Mat::Zero(3, 3));
  pot.field = std::array<double, 3>{0.0, 0.0, 0.01};
  const quelix::Mat g = core::field_nuclear_gradient(pot, mol);
  // Each row is minus the effective nuclear charge times the field, wherever the atom sits: -8 *
  // 0.01 for oxygen and -(26 - 10) * 0.01 for iron with its 10 core electrons.
  EXPECT_DOUBLE_EQ(g(0, 2), -0.08);
  EXPECT_EQ(g.row(1), quelix::Mat::Zero(1, 3));
  EXPECT_DOUBLE_EQ(g(2, 2), -0.16);

  // A ghost adds nothing and keeps a zero row; an ECP core reduces the charge.
  pot.point_charges.push_back({0.5, {0.0, 0.0, 4.0}});
  const Molecule iron = molecule({atom(26, 0, 0, 0, 10), atom(1, 0, 0, 3.0, 0, true)});
  // The ghost is one bohr from the charge and would add 0.5 if it counted. The field still set in
  // pot does not enter this energy either.
  EXPECT_DOUBLE_EQ(core::charge_nuclear_energy(pot, iron), 16.0 * 0.5 / 4.0);
  const quelix::Mat gc = core::charge_nuclear_gradient(pot, iron);
  EXPECT_EQ(gc.row(1), quelix::Mat::Zero(1, 3));
}

TEST(ExternalPotential, NarrowSmearedChargeActsLikePointCharge) {
  const Molecule mol = molecule({atom(1, 0.1, -0.2, 0.3), atom(6, 1.5, 0.4, -0.8)});
  ExternalPotential point, smeared;
  point.point_charges.push_back({-0.7, {0.5, 0.5, 2.0}});
  // The nearer nucleus is about 1.9 bohr away, some 1900 widths, so erf(r / w) is 1 to double
  // precision and both potentials must agree.
  smeared.smeared_charges.push_back({-0.7, {0.5, 0.5, 2.0}, 1e-3});
  EXPECT_NEAR(core::charge_nuclear_energy(smeared, mol), core::charge_nuclear_energy(point, mol),
              1e-15);
  const quelix::Mat gp = core::charge_nuclear_gradient(point, mol);
  const quelix::Mat gs = core::charge_nuclear_gradient(smeared, mol);
  EXPECT_LT((gp - gs).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(ExternalPotential, GradientsMatchFiniteDifferences) {
  Molecule mol = molecule({atom(8, 0.0, 0.0, 0.2), atom(1, 1.4, 0.0, -0.9),
                           atom(1, -1.4, 0.3, -0.9), atom(2, 5.0, 5.0, 5.0, 0, true)});
  ExternalPotential pot;
  pot.point_charges.push_back({0.4, {2.5, 1.0, 1.5}});
  pot.point_charges.push_back({-0.8, {-3.0, 0.5, -2.0}});
  pot.smeared_charges.push_back({0.6, {0.5, -2.0, 1.0}, 1.2});
  pot.smeared_charges.push_back({-0.3, {-1.0, 2.0, 0.5}, 0.4});
  // The step balances two errors: truncation grows as h^2 and rounding as 1 / h. At 1e-5 both stay
  // well below the 1e-8 tolerance.
  const double h = 1e-5;
  const quelix::Mat g = core::charge_nuclear_gradient(pot, mol);
  for (std::size_t a = 0; a < mol.atoms.size(); ++a) {
    for (int k = 0; k < 3; ++k) {
      // Fresh copies for each coordinate keep displacements from adding up. The loop includes the
      // ghost, whose row and difference must both be zero.
      Molecule plus = mol, minus = mol;
      plus.atoms[a].position[k] += h;
      minus.atoms[a].position[k] -= h;
      const double fd =
          (core::charge_nuclear_energy(pot, plus) - core::charge_nuclear_energy(pot, minus)) /
          (2 * h);
      EXPECT_NEAR(g(static_cast<Eigen::Index>(a), k), fd, 1e-8) << a << " " << k;
    }
  }
  const auto site = core::smeared_charge_nuclear_site_gradient(pot, mol);
  // Only smeared charges get an entry, in their own order, so the two point charges do not count.
  ASSERT_EQ(site.size(), 2u);
  for (std::size_t c = 0; c < site.size(); ++c) {
    for (int k = 0; k < 3; ++k) {
      ExternalPotential plus = pot, minus = pot;
      // Here the site moves and the nuclei stay fixed, so this derivative is tested independently
      // of the nuclear one.
      plus.smeared_charges[c].position[k] += h;
      minus.smeared_charges[c].position[k] -= h;
      const double fd =
          (core::charge_nuclear_energy(plus, mol) - core::charge_nuclear_energy(minus, mol)) /
          (2 * h);
      EXPECT_NEAR(site[c][k], fd, 1e-8) << c << " " << k;
    }
  }
}
