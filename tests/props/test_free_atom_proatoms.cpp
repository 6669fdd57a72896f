// Free atoms behind the Hirshfeld proatoms and free volumes: one ground-state table
// for every route, the proatom callback (ECP atoms included) and the free volumes.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <utility>

#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/props/proatom.hpp"
#include "quelix/scf/free_atom.hpp"
#include "quelix/scf/uhf.hpp"
#include "env_guard.hpp"
#include "molecules.hpp"

namespace {

namespace core = quelix::core;
namespace props = quelix::props;
namespace scf = quelix::scf;
using quelix::Mat;

struct Env {
  core::BasisSet basis;
  scf::RhfConfig settings;
  explicit Env(const char* name) : basis(core::bundled(name)) {}
  props::FreeAtomEnv env() const {
    props::FreeAtomEnv e;
    e.basis_set = &basis;
    e.settings = &settings;
    return e;
  }
};

// 4 pi int r^2 rho dr by the trapezoidal rule from r = 0 (rho(0) ~ rho(0.05)).
double electrons(const props::RadialProatom& p) {
  double n = 0.0;
  for (std::size_t i = 0; i + 1 < p.r.size(); ++i) {
    const double a = p.r[i], b = p.r[i + 1];
    n += 0.5 * (b - a) * (a * a * p.rho[i] + b * b * p.rho[i + 1]);
  }
  return 4.0 * M_PI * n;
}

// Ground states: Sb 4S (quartet) and Te 3P (triplet), as for As and Se above them.
TEST(FreeAtoms, OneGroundStateTable) {
  const std::pair<std::int32_t, std::uint64_t> cases[] = {
      {1, 2},  {2, 1},  {6, 3},  {7, 4},  {8, 3},  {14, 3}, {15, 4}, {26, 1}, {29, 2},
      {32, 3}, {33, 4}, {34, 3}, {50, 1}, {51, 4}, {52, 3}, {53, 2}, {54, 1}};
  const core::BasisSet tzvp = core::bundled("def2-tzvp");
  for (const auto& [z, m] : cases) {
    EXPECT_EQ(scf::free_atom_multiplicity(z), m) << z;
    // The atom every route builds (the guess, the proatoms, the free volumes).
    EXPECT_EQ(scf::free_atom_molecule(z, tzvp).multiplicity, m) << z;
  }
}

TEST(FreeAtoms, AtomCarriesTheBasisSetsCorePotential) {
  const core::Molecule i = scf::free_atom_molecule(53, core::bundled("def2-svp"));
  ASSERT_EQ(i.atoms.size(), 1u);
  EXPECT_EQ(i.atoms[0].n_core, 28);
  EXPECT_EQ(i.multiplicity, 2u);
  EXPECT_EQ(scf::free_atom_molecule(8, core::bundled("cc-pvdz")).atoms[0].n_core, 0);
}

// The antimony proatom is that of the quartet: the spherical average of a quartet UHF
// run by hand in the same settings, and not that of the doublet.
TEST(FreeAtoms, AntimonyProatomIsTheQuartet) {
  const Env e("def2-tzvp");
  const auto pro = props::free_atom_proatom_provider(e.env())(51, 28);
  ASSERT_TRUE(pro.has_value());
  EXPECT_NEAR(electrons(*pro), 23.0, 0.05);  // 51 electrons less the 28 of the ECP core
  auto by_hand = [&](std::uint64_t mult) {
    core::Molecule atom = core::Molecule::parse_xyz("1\nSb\nSb 0 0 0\n", 0, mult);
    atom.apply_ecp(e.basis);
    const auto basis = quelix::integrals::PreparedBasis::create(atom, e.basis);
    const auto bounds =
        quelix::jk::SchwarzBounds::compute(quelix::integrals::Operator::coulomb(), basis);
    const Mat d = scf::solve_uhf(core::ParallelContext{0, 1}, atom, basis, bounds,
                                 scf::free_atom_settings(e.settings, mult))
                      .density;
    return props::spherically_averaged_proatom(51, e.basis, d, pro->r);
  };
  const props::RadialProatom quartet = by_hand(4), doublet = by_hand(2);
  double quartet_gap = 0.0, doublet_gap = 0.0;
  for (std::size_t i = 0; i < pro->rho.size(); ++i) {
    quartet_gap = std::max(quartet_gap, std::abs(pro->rho[i] - quartet.rho[i]));
    doublet_gap = std::max(doublet_gap, std::abs(pro->rho[i] - doublet.rho[i]));
  }
  EXPECT_LT(quartet_gap, 1e-8);
  EXPECT_GT(doublet_gap, 1e-4);
}

TEST(FreeAtoms, ProatomOfHydrogenHoldsOneElectron) {
  const Env e("cc-pvdz");
  const props::ProatomProvider provider = props::free_atom_proatom_provider(e.env());
  const auto h = provider(1, 0);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->r.size(), 600u);
  EXPECT_DOUBLE_EQ(h->r.front(), 0.05);
  EXPECT_DOUBLE_EQ(h->r.back(), 30.0);
  EXPECT_NEAR(electrons(*h), 1.0, 5e-3);
  // A core the free atom does not have, and no element at all: no proatom.
  EXPECT_FALSE(provider(1, 1).has_value());
  EXPECT_FALSE(provider(0, 0).has_value());
}

// An ECP atom gets the proatom of its valence electrons when its core is the basis
// set's; asked for an all-electron iodine the provider has none.
TEST(FreeAtoms, EcpAtomsGetTheirValenceProatom) {
  const Env e("def2-svp");
  const props::ProatomProvider provider = props::free_atom_proatom_provider(e.env());
  const auto iodine = provider(53, 28);
  ASSERT_TRUE(iodine.has_value());
  EXPECT_NEAR(electrons(*iodine), 25.0, 0.05);
  EXPECT_FALSE(provider(53, 0).has_value());
}

TEST(FreeAtoms, VolumesOfEveryElementOnce) {
  // Each volume is a cube-grid evaluation planned against the budget (an atom whose plan
  // is refused has no volume): the test sets its own budget.
  const quelix_test::EnvGuard budget("QUELIX_MEM_BUDGET_GB", "1");
  const Env e("cc-pvdz");
  const core::Molecule water = quelix_test::water();
  const auto v = props::free_atom_volumes(e.env(), water);
  ASSERT_EQ(v.size(), 2u);
  // The exact hydrogen atom has <r^3> = 7.5 bohr^3 (analytic); cc-pVDZ's 1s is tighter.
  EXPECT_NEAR(v.at(1), 7.5, 0.75);
  EXPECT_GT(v.at(8), v.at(1));
}

TEST(FreeAtoms, ElementWithoutShellsHasNoVolume) {
  const Env e("cc-pvdz");
  const core::Molecule xe = core::Molecule::parse_xyz("1\n\nXe 0 0 0\n", 0, 1);
  EXPECT_TRUE(props::free_atom_volumes(e.env(), xe).empty());
  EXPECT_FALSE(props::free_atom_proatom_provider(e.env())(54, 0).has_value());
}

}  // namespace
