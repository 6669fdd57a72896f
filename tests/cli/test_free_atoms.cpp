// The command's free-atom runs: multiplicities, the proatom callback and the free
// volumes of the Tkatchenko-Scheffler ratios.

#include <gtest/gtest.h>

#include <cmath>

#include "../../src/cli/free_atoms.hpp"
#include "iodide_fixture.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"

namespace {

namespace cli = quelix::cli;
namespace core = quelix::core;

// Checks the free-atom helpers against known values: ground-state multiplicities by atomic number,
// one-atom molecules with their core-electron count, proatom densities on a radial grid, and free
// volumes keyed by atomic number. The density and volume tests share Env, which supplies cc-pVDZ
// and default SCF settings. An element the basis set lacks gives an empty result, not an error.
TEST(FreeAtoms, MultiplicityTable) {
  const std::pair<std::int32_t, std::uint64_t> cases[] = {
      {1, 2}, {2, 1}, {6, 3}, {7, 4}, {8, 3}, {9, 2}, {10, 1}, {14, 3}, {15, 4}, {16, 3},
      {26, 1}, {29, 2}, {32, 3}, {33, 4}, {34, 3}, {50, 1}, {51, 2}, {52, 1}, {53, 2}};
  for (const auto& [z, m] : cases) EXPECT_EQ(cli::free_atom_spin_multiplicity(z), m) << z;
}

TEST(FreeAtoms, AtomCarriesTheBasisSetsCorePotential) {
  const core::Molecule i = cli::free_atom(53, quelix_test::def2_svp_hi());
  ASSERT_EQ(i.atoms.size(), 1u);
  // The core potential replaces 28 electrons, leaving 53 - 28 = 25; the odd count still fits the
  // doublet checked next.
  EXPECT_EQ(i.atoms[0].n_core, 28);
  EXPECT_EQ(i.multiplicity, 2u);
  EXPECT_EQ(cli::free_atom(8, core::bundled("cc-pvdz")).atoms[0].n_core, 0);
}

struct Env {
  core::BasisSet basis = core::bundled("cc-pvdz");
  quelix::scf::RhfConfig settings;
  // The result points at this object's members, so the Env must outlive it and whatever keeps
  // those pointers.
  cli::FreeAtomEnv env() const {
    cli::FreeAtomEnv e;
    e.basis_set = &basis;
    e.settings = &settings;
    return e;
  }
};

TEST(FreeAtoms, ProatomOfHydrogenHoldsOneElectron) {
  const Env e;
  const quelix::rpa::ProatomProvider provider = cli::make_proatom_provider(e.env());
  const auto h = provider(1, 0);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->r.size(), 600u);
  EXPECT_DOUBLE_EQ(h->r.front(), 0.05);
  EXPECT_DOUBLE_EQ(h->r.back(), 30.0);
  // 4 pi int r^2 rho dr by the trapezoidal rule from r = 0 (rho(0) ~ rho(0.05)).
  double n = 0.0;
  // 600 points give 599 intervals; testing i + 1 keeps r[i + 1] in range without the unsigned wrap
  // of size() - 1.
  for (std::size_t i = 0; i + 1 < h->r.size(); ++i) {
    const double a = h->r[i], b = h->r[i + 1];
    n += 0.5 * (b - a) * (a * a * h->rho[i] + b * b * h->rho[i + 1]);
  }
  EXPECT_NEAR(4.0 * M_PI * n, 1.0, 5e-3);
  EXPECT_FALSE(provider(1, 1).has_value());
  EXPECT_FALSE(provider(0, 0).has_value());
}

TEST(FreeAtoms, VolumesOfEveryElementOnce) {
  const Env e;
  const core::Molecule water = core::Molecule::parse_xyz(
      "3\n\nO 0 0 0.1173\nH 0 0.7572 -0.4692\nH 0 -0.7572 -0.4692\n", 0, 1);
  const auto v = cli::free_atom_volumes(e.env(), water);
  // Three atoms but two elements: both hydrogens share the key 1.
  ASSERT_EQ(v.size(), 2u);
  // The exact hydrogen atom has <r^3> = 7.5 bohr^3 (analytic); cc-pVDZ's 1s is tighter.
  EXPECT_NEAR(v.at(1), 7.5, 0.75);
  EXPECT_GT(v.at(8), v.at(1));
}

TEST(FreeAtoms, ElementWithoutShellsHasNoVolume) {
  const Env e;
  const core::Molecule xe = core::Molecule::parse_xyz("1\n\nXe 0 0 0\n", 0, 1);
  EXPECT_TRUE(cli::free_atom_volumes(e.env(), xe).empty());
  EXPECT_FALSE(cli::make_proatom_provider(e.env())(54, 0).has_value());
}

}  // namespace
