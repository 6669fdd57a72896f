// Shared SCF services: nuclear terms of the set-up, diagonalisation through a
// rectangular orthogonaliser, the environment step and the DIIS memory warning.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/scf/setup.hpp"
#include "dense_reference.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;

core::Molecule h2_with_ghost() {
  core::Molecule m;
  m.atoms.push_back({"H", {0.0, 0.0, 0.0}, 1, 0, false});
  m.atoms.push_back({"H", {0.0, 0.0, 1.4}, 1, 0, false});
  m.atoms.push_back({"He", {0.0, 0.0, 3.0}, 2, 0, true});
  return m;
}

TEST(NuclearRepulsion, PairsOfRealAtomsOnly) {
  EXPECT_DOUBLE_EQ(scf::nuclear_repulsion(h2_with_ghost()), 1.0 / 1.4);
  core::Molecule one;
  one.atoms.push_back({"O", {1.0, 2.0, 3.0}, 8, 0, false});
  EXPECT_EQ(scf::nuclear_repulsion(one), 0.0);
  // ECP cores reduce the charges: 2 x 3 / 2.
  core::Molecule ecp;
  ecp.atoms.push_back({"X", {0.0, 0.0, 0.0}, 12, 10, false});
  ecp.atoms.push_back({"Y", {0.0, 0.0, 2.0}, 13, 10, false});
  EXPECT_DOUBLE_EQ(scf::nuclear_repulsion(ecp), 3.0);
}

TEST(Prepare, UniformFieldActsOnTheNucleiAndCoreHamiltonian) {
  const core::Molecule mol = h2_with_ghost();
  const integrals::PreparedBasis basis =
      integrals::PreparedBasis::create(mol, core::bundled("sto-3g"));
  scf::RhfConfig cfg;
  cfg.budget_bytes = 123456789;
  const scf::ScfSetup plain = scf::prepare(core::ParallelContext{}, mol, basis, cfg, {});
  EXPECT_DOUBLE_EQ(plain.nuclear_energy, 1.0 / 1.4);
  EXPECT_EQ(plain.budget_bytes, 123456789u);
  EXPECT_LT((plain.overlap - integrals::overlap(basis)).cwiseAbs().maxCoeff(), 1e-15);

  cfg.external_potential = core::ExternalPotential{};
  cfg.external_potential->field = std::array<double, 3>{0.0, 0.0, 0.01};
  const scf::ScfSetup field = scf::prepare(core::ParallelContext{}, mol, basis, cfg, {});
  // -sum_a Z_a F.R_a over the real atoms: -(1 * 0.01 * 1.4); the ghost adds nothing.
  EXPECT_NEAR(field.nuclear_energy, 1.0 / 1.4 - 0.014, 1e-15);
  EXPECT_GT((field.hcore - plain.hcore).cwiseAbs().maxCoeff(), 1e-4);

  // Without environments the per-iteration terms are zero and F is untouched.
  Mat f = plain.hcore;
  Mat* focks[1] = {&f};
  const scf::SolventTerms t =
      scf::solvent_terms(mol, basis, cfg, plain, Mat::Zero(f.rows(), f.cols()), focks);
  EXPECT_EQ(t.e_cosmo + t.e_pcm + t.e_polarization, 0.0);
  EXPECT_FALSE(t.induced_dipoles);
  EXPECT_TRUE(f == plain.hcore);
}

TEST(Prepare, EnvironmentSettingsAreCheckedWhenTheRunIsPrepared) {
  const core::Molecule mol = h2_with_ghost();
  const integrals::PreparedBasis basis =
      integrals::PreparedBasis::create(mol, core::bundled("sto-3g"));
  struct Case {
    void (*apply)(scf::RhfConfig&);
    const char* fragment;
  };
  const Case cases[] = {
      // The continuum models are built here, so their settings are checked here.
      {[](scf::RhfConfig& c) { c.cosmo = scf::CosmoConfig{0.5}; }, "cosmo: epsilon must be"},
      {[](scf::RhfConfig& c) { c.pcm = scf::PcmConfig{78.4, 1.0, 7}; },
       "build_cavity: unsupported lebedev_order 7"},
      // The polarisable sites' p functions are built here too.
      {[](scf::RhfConfig& c) {
         c.polarizable = scf::PolarizableSites{};
         c.polarizable->sites.push_back({{0.0, 0.0, 5.0}, 1.0});
         c.polarizable->dipole_exponent = -1.0;
       },
       "non-positive or non-finite zeta"},
  };
  for (const Case& cs : cases) {
    scf::RhfConfig cfg;
    cs.apply(cfg);
    try {
      scf::prepare(core::ParallelContext{}, mol, basis, cfg, {});
      ADD_FAILURE() << cs.fragment;
    } catch (const QuelixError& e) {
      EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
      EXPECT_NE(std::string(e.what()).find(cs.fragment), std::string::npos) << e.what();
    }
  }
  // Polarisable settings without sites build nothing and are accepted.
  scf::RhfConfig empty_sites;
  empty_sites.polarizable = scf::PolarizableSites{};
  EXPECT_NO_THROW(scf::prepare(core::ParallelContext{}, mol, basis, empty_sites, {}));
  // omega > 0 brings the range-separated fitted exchange pair; omega = 0 none.
  EXPECT_TRUE(scf::prepare(core::ParallelContext{}, mol, basis, scf::RhfConfig{}, {0.2, 1.0, 0.3})
                  .rsh_dfk);
  EXPECT_FALSE(scf::prepare(core::ParallelContext{}, mol, basis, scf::RhfConfig{}, {}).rsh_dfk);
}

TEST(DiagonalizeRect, DroppedDirectionsArePaddedAtTheEnd) {
  // A 4 x 4 symmetric F and an orthonormal x of 2 columns.
  Mat f(4, 4);
  f << 1.0, 0.2, 0.0, 0.1, 0.2, 2.0, 0.3, 0.0, 0.0, 0.3, 3.0, 0.4, 0.1, 0.0, 0.4, 4.0;
  Mat x = Mat::Zero(4, 2);
  x(0, 0) = 1.0;
  x(2, 1) = 1.0;
  const scf::Orbitals o = scf::diagonalize_rect(f, x);
  ASSERT_EQ(o.eps.size(), 4u);
  EXPECT_EQ(o.eps[2], 1.0e6);
  EXPECT_EQ(o.eps[3], 1.0e6);
  EXPECT_TRUE(o.c.rightCols(2) == Mat::Zero(4, 2));
  // The kept block is the eigenproblem of [[1, 0], [0, 3]].
  EXPECT_NEAR(o.eps[0], 1.0, 1e-14);
  EXPECT_NEAR(o.eps[1], 3.0, 1e-14);
  EXPECT_NEAR(std::abs(o.c(0, 0)), 1.0, 1e-14);
  EXPECT_NEAR(std::abs(o.c(2, 1)), 1.0, 1e-14);

  // Full x: the eigenpairs of F itself.
  const scf::Orbitals full = scf::diagonalize_rect(f, Mat::Identity(4, 4));
  const Eigen::VectorXd eigenvalues = quelix_test::symmetric_eigenvalues(f);
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(full.eps[static_cast<std::size_t>(i)], eigenvalues(i), 1e-13);
  for (int i = 0; i < 4; ++i) {
    const Eigen::VectorXd c = full.c.col(i);
    EXPECT_LT((f * c - full.eps[static_cast<std::size_t>(i)] * c).cwiseAbs().maxCoeff(), 1e-13);
  }
}

TEST(DiisHistoryWarning, ComparesAgainstAQuarterOfTheBudget) {
  // 2 x 8 x 100^2 x 8 bytes = 1.28 MB against a quarter of 8 MB: silent.
  testing::internal::CaptureStderr();
  scf::warn_if_diis_history_large("RHF", 100, 8, false, false, 8'000'000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Twice the matrices per entry and a budget of 4 MB: 2.56 MB > 1 MB.
  testing::internal::CaptureStderr();
  scf::warn_if_diis_history_large("RHF", 100, 8, true, false, 4'000'000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quelix WARNING [RHF]: projected DIIS history 0.00 GB (diis_size=8, nbf=100) exceeds "
            "25% of the 0.00 GB memory budget (observability only \u2014 DIIS will still run; if "
            "this recurs, lower [scf] diis_size or raise [memory] budget_gb / "
            "QUELIX_MEM_BUDGET_GB)\n");
  // diis_size 0 estimates one entry but prints 0; a 3-byte budget has a 1-byte share.
  testing::internal::CaptureStderr();
  scf::warn_if_diis_history_large("UHF", 1, 0, false, false, 3);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[UHF]: projected DIIS history 0.00 GB "
                                                        "(diis_size=0, nbf=1)"),
            std::string::npos);
}

}  // namespace
