// Hirshfeld charges: charge conservation, symmetry, ghost and ECP atoms, the proatom
// provider and its warning, the weights and the refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "iodide_fixture.hpp"
#include "quelix/core/g94.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/props/hirshfeld.hpp"
#include "quelix/props/proatom.hpp"
#include "water.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace props = quelix::props;

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// The Slater model tabulated on a fine radial grid: a provider that reproduces the
// fallback up to interpolation.
props::RadialProatom tabulated_slater(std::int32_t z) {
  const double zeta = 1.0 / props::slater_proatom_radius(z);
  props::RadialProatom p;
  for (int i = 0; i <= 40000; ++i) {
    const double r = 1e-3 * i;
    p.r.push_back(r);
    p.rho.push_back(z * zeta * zeta * zeta / M_PI * std::exp(-2.0 * zeta * r));
  }
  return p;
}

TEST(Hirshfeld, WaterChargesAreConservedAndSymmetric) {
  const quelix_test::WaterScf w("cc-pvdz");
  const std::vector<double> q = props::hirshfeld_charges(w.sys.mol, core::bundled("cc-pvdz"), w.density);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_NEAR(sum(q), 0.0, 1e-10);
  EXPECT_NEAR(q[1], q[2], 1e-10);
  EXPECT_LT(q[0], -0.1);
  EXPECT_GT(q[1], 0.05);
}

TEST(Hirshfeld, ProviderOfTheModelGivesTheModelAndMixedSourcesWarn) {
  const quelix_test::WaterScf w("cc-pvdz");
  const core::BasisSet basis = core::bundled("cc-pvdz");
  const std::vector<double> model = props::hirshfeld_charges(w.sys.mol, basis, w.density);
  const props::ProatomProvider all = [](std::int32_t z, std::int32_t) {
    return std::optional<props::RadialProatom>(tabulated_slater(z));
  };
  testing::internal::CaptureStderr();
  const std::vector<double> q = props::hirshfeld_charges(w.sys.mol, basis, w.density, &all);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR(q[a], model[a], 1e-5);
  const props::ProatomProvider oxygen_only = [](std::int32_t z, std::int32_t) {
    return z == 8 ? std::optional<props::RadialProatom>(tabulated_slater(z)) : std::nullopt;
  };
  testing::internal::CaptureStderr();
  props::hirshfeld_charges(w.sys.mol, basis, w.density, &oxygen_only);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                "[hirshfeld] WARNING: 2 of 3 atoms (indices [1, 2]) had no free-atom SCF proatom "
                "density and fell back to a crude single-Slater model.",
                0),
            0u);
}

TEST(Hirshfeld, WithoutAProviderEveryAtomIsNamed) {
  const quelix_test::WaterScf w("cc-pvdz");
  testing::internal::CaptureStderr();
  const std::vector<double> q = props::hirshfeld_charges(w.sys.mol, core::bundled("cc-pvdz"), w.density);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[hirshfeld] WARNING: 3 of 3 atoms (indices [0, 1, 2]) had no free-atom SCF proatom "
            "density and fell back to a crude single-Slater model. The other atoms used the SCF "
            "density, so these charges mix two different proatom sources and the partitioning is "
            "NOT uniformly converged.\n");
  EXPECT_EQ(q.size(), 3u);
}

TEST(Hirshfeld, GhostAtomsTakeNoShare) {
  core::Molecule mol = quelix_test::water_molecule();
  core::Atom ghost = mol.atoms[1];
  ghost.position = {3.0, 0.0, 0.0};
  ghost.ghost = true;
  mol.atoms.push_back(ghost);
  const quelix_test::ScfSystem sys(mol, "cc-pvdz");
  const Mat d = sys.rhf().density;
  const std::vector<double> q = props::hirshfeld_charges(mol, core::bundled("cc-pvdz"), d);
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[3], 0.0);
  EXPECT_NEAR(sum(q), 0.0, 1e-10);
}

// The converged closed-shell density of `mol` (its ECPs applied) in `basis`.
Mat tight_rhf_density(const core::Molecule& mol, const core::BasisSet& basis) {
  const quelix::integrals::PreparedBasis pb = quelix::integrals::PreparedBasis::create(mol, basis);
  const quelix::jk::SchwarzBounds b =
      quelix::jk::SchwarzBounds::compute(quelix::integrals::Operator::coulomb(), pb);
  quelix::scf::RhfConfig cfg;
  cfg.energy_conv = 1e-10;
  cfg.density_conv = 1e-8;
  return quelix::scf::solve_rhf(core::ParallelContext{}, mol, pb,
                                quelix::integrals::Operator::coulomb(), b, cfg)
      .density;
}

// With an iodine ECP the SCF density holds Z - 28 electrons on iodine: the charges
// count from the valence charge and still sum to the molecular charge.
TEST(Hirshfeld, EcpAtomsCountTheirValenceElectrons) {
  core::Molecule mol = quelix_test::hydrogen_iodide();
  const core::BasisSet basis = quelix_test::def2_svp_hi();
  mol.apply_ecp(basis);
  ASSERT_EQ(mol.atoms[0].n_core, 28);
  const Mat d = tight_rhf_density(mol, basis);
  const std::vector<double> q = props::hirshfeld_charges(mol, basis, d);
  // Counted from Z alone the charges would add up to the 28 core electrons.
  EXPECT_NEAR(sum(q), 0.0, 1e-10);
  EXPECT_LT(std::abs(q[0]), 1.0);
}

// Hydrogen iodide in the bundled def2-SVP (iodine with its 28-electron ECP): iodine's
// proatom is its free atom's valence density, so no atom falls back. The one-Slater
// model of iodine, far too compact for 25 valence electrons, gave hydrogen +0.41.
TEST(Hirshfeld, EcpAtomsTakeTheirFreeAtomProatoms) {
  core::Molecule mol = quelix_test::hydrogen_iodide();
  const core::BasisSet basis = core::bundled("def2-svp");
  mol.apply_ecp(basis);
  const Mat d = tight_rhf_density(mol, basis);
  props::FreeAtomEnv env;
  env.basis_set = &basis;
  const quelix::scf::RhfConfig cfg;
  env.settings = &cfg;
  const props::ProatomProvider provider = props::free_atom_proatom_provider(env);
  testing::internal::CaptureStderr();
  const std::vector<double> q = props::hirshfeld_charges(mol, basis, d, &provider);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NEAR(sum(q), 0.0, 1e-10);
  // q(H) = +0.0584 (atom 1): psi4 1.3.2 RHF and UHF free-atom densities (I doublet
  // ground state, E = -296.6496065) in def2-SVP, Hirshfeld-integrated by hand on psi4's
  // 150 x 590 grid; the 75 x 110 grid and the fitted free atoms here give 3e-4 less.
  EXPECT_NEAR(q[1], 0.0584, 1e-3);
  testing::internal::CaptureStderr();
  const std::vector<double> model = props::hirshfeld_charges(mol, basis, d);
  testing::internal::GetCapturedStderr();
  EXPECT_GT(model[1], 0.3);
}

TEST(Hirshfeld, WeightsShareEquallyBetweenEqualAtoms) {
  core::Molecule h2;
  h2.atoms = {{"H", {0.0, 0.0, 0.0}, 1, 0, false}, {"H", {0.0, 0.0, 1.4}, 1, 0, false}};
  const props::Proatoms pro = props::resolve_proatoms(h2, nullptr);
  EXPECT_EQ(pro.fallback, (std::vector<std::size_t>{0, 1}));
  const Mat w = props::hirshfeld_weights(props::proatom_densities(h2, pro, {{0.3, 0.0, 0.7}, {0.0, 0.0, -0.5}}));
  EXPECT_DOUBLE_EQ(w(0, 0), w(1, 0));
  EXPECT_NEAR(w(0, 0), 0.5, 1e-10);  // the 1e-12 guard of the denominator
  EXPECT_NEAR(w(0, 1) + w(1, 1), 1.0, 1e-10);
  EXPECT_GT(w(0, 1), w(1, 1));
  // Hydrogen's radius: 0.25 angstrom with the model's own conversion factor.
  EXPECT_DOUBLE_EQ(props::slater_proatom_radius(1), 0.25 * 1.8897259886);
  EXPECT_DOUBLE_EQ(props::slater_proatom_radius(36), 1.8897259886);
}

TEST(Hirshfeld, RefusesADensityOfTheWrongShape) {
  const core::Molecule mol = quelix_test::water_molecule();
  try {
    props::hirshfeld_charges(mol, core::bundled("cc-pvdz"), Mat::Zero(3, 3));
    FAIL();
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.message(), "hirshfeld_charges: density (3, 3) != nbf 24");
  }
}

}  // namespace

namespace {

// One normalised s Gaussian exp(-a r^2) on a lone hydrogen: rho = (2a/pi)^{3/2}
// exp(-2a r^2) holds one electron and its r^3 moment is 4 / (sqrt(pi) (2a)^{3/2})
// (analytic), the free volume the cube quadrature must reproduce.
core::BasisSet single_s(double a) {
  return core::parse_g94("****\nH 0\nS 1 1.00\n  " + std::to_string(a) + " 1.0\n****\n", "one-s");
}

}  // namespace

// The volumes evaluate the whole cube grid at once, planned against the memory budget:
// the tests set their own rather than take 0.8 of whatever RAM the machine has free.
TEST(HirshfeldVolumes, LoneAtomGivesTheAnalyticR3Moment) {
  const quelix_test::EnvGuard budget("QUELIX_MEM_BUDGET_GB", "1");
  const core::Molecule h = core::Molecule::parse_xyz("1\n\nH 0.1 -0.2 0.3\n", 0, 2);
  for (double a : {0.3, 0.5, 1.2}) {
    const std::vector<double> v =
        props::atomic_effective_volumes_hirshfeld(h, single_s(a), Mat::Identity(1, 1));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NEAR(v[0], 4.0 / (std::sqrt(M_PI) * std::pow(2.0 * a, 1.5)), 2e-3 * v[0]) << a;
  }
}

TEST(HirshfeldVolumes, WaterVolumesAreSymmetricAndATooFineGridIsRefused) {
  // About 0.13 GB at the default spacing.
  const quelix_test::EnvGuard budget("QUELIX_MEM_BUDGET_GB", "2");
  const quelix_test::WaterScf w("cc-pvdz");
  const core::BasisSet basis = core::bundled("cc-pvdz");
  const std::vector<double> v = props::atomic_effective_volumes_hirshfeld(w.sys.mol, basis, w.density);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_NEAR(v[1], v[2], 1e-3 * v[1]);  // the cube grid is not mirror-symmetric
  EXPECT_GT(v[0], v[1]);
  EXPECT_GT(v[1], 0.0);
  quelix_test::EnvGuard fine("QUELIX_HIRSHFELD_SPACING", "0.002");
  EXPECT_THROW(props::atomic_effective_volumes_hirshfeld(w.sys.mol, basis, w.density), quelix::QuelixError);
}
