// The closed-shell SCF loop on water in cc-pVDZ against psi4, its exits, its
// starting densities, smearing and the refusals of what the loop cannot do
// (what all three spin policies share is in test_spin_policies.cpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/guess.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/jk/screening.hpp"
#include "env_guard.hpp"
#include "text_pattern.hpp"
#include "scf_system.hpp"
#include "molecules.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;

// psi4 1.3.2 (Debian), scf_type pk, basis cc-pVDZ, symmetry c1, no_com,
// no_reorient, e_convergence 1e-11, d_convergence 1e-9, geometry in bohr
// converted from the Angstrom values below with 1.8897261245650618.
constexpr double kWaterRhfCcPvdz = -76.026772053394;

using quelix_test::EnvGuard;
using quelix_test::max_abs_diff;

using quelix_test::charged_water;
using quelix_test::water;

struct System : quelix_test::ScfSystem {
  using ScfSystem::ScfSystem;

  scf::ScfResult run(const scf::RhfConfig& cfg) const {
    return scf::solve_rhf(core::ParallelContext{}, mol, basis, integrals::Operator::coulomb(),
                          bounds, cfg);
  }
};

const System& water_dz() {
  static const System s(water(), "cc-pvdz");
  return s;
}

scf::RhfConfig tight() {
  scf::RhfConfig cfg = quelix_test::tight();
  cfg.sad_guess = false;  // core-Hamiltonian guess
  return cfg;
}

// Every column i of mos solves F c = eps_i S c, and the density is that of the
// first nocc columns.
void expect_consistent_orbitals(const scf::ScfResult& r, const Mat& s, Eigen::Index nocc) {
  ASSERT_EQ(r.eps.size(), static_cast<std::size_t>(r.mos.cols()));
  for (Eigen::Index i = 0; i < r.mos.cols(); ++i) {
    const Eigen::VectorXd c = r.mos.col(i);
    const Eigen::VectorXd res = r.fock * c - r.eps[static_cast<std::size_t>(i)] * (s * c);
    EXPECT_LT(res.cwiseAbs().maxCoeff(), 1e-8) << "column " << i;
  }
  const Mat c_occ = r.mos.leftCols(nocc);
  EXPECT_LT(max_abs_diff(2.0 * c_occ * c_occ.transpose(), r.density), 1e-6);
}

struct EnergyCase {
  const char* name;
  scf::DiisKind diis;
  const char* incremental;  // QUELIX_SCF_INCREMENTAL, null = unset
};

class RhfEnergy : public ::testing::TestWithParam<EnergyCase> {};

TEST_P(RhfEnergy, WaterCcPvdzMatchesPsi4) {
  const EnergyCase& p = GetParam();
  EnvGuard inc("QUELIX_SCF_INCREMENTAL", p.incremental);
  scf::RhfConfig cfg = tight();
  cfg.diis = p.diis;
  const System& w = water_dz();
  const scf::ScfResult r = w.run(cfg);
  ASSERT_TRUE(r.converged);
  EXPECT_EQ(r.exit_reason, scf::ScfExit::Converged);
  EXPECT_EQ(r.spin, scf::Spin::Restricted);
  EXPECT_NEAR(r.energy, kWaterRhfCcPvdz, 1e-8);
  EXPECT_GE(r.iterations, 2u);
  EXPECT_LT(r.iterations, 40u);
  EXPECT_GT(r.computed_quartets, 0u);
  EXPECT_FALSE(r.eps_beta || r.density_beta || r.mos_beta || r.fock_beta);
  EXPECT_TRUE(r.density_alpha == r.density * 0.5);
  const Mat s = integrals::overlap(w.basis);
  EXPECT_NEAR((r.density * s).trace(), 10.0, 1e-8);
  expect_consistent_orbitals(r, s, 5);
}

INSTANTIATE_TEST_SUITE_P(
    DiisAndIncremental, RhfEnergy,
    ::testing::Values(EnergyCase{"PulayIncremental", scf::DiisKind::Pulay, nullptr},
                      EnergyCase{"PulayFull", scf::DiisKind::Pulay, "off"},
                      EnergyCase{"AdiisIncremental", scf::DiisKind::Adiis, nullptr},
                      EnergyCase{"AdiisFull", scf::DiisKind::Adiis, "0"},
                      EnergyCase{"EdiisIncremental", scf::DiisKind::Ediis, nullptr},
                      EnergyCase{"EdiisFull", scf::DiisKind::Ediis, "FALSE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rhf, DroppedOverlapDirectionsComeLastWithTheirPlaceholderEnergy) {
  // A ghost copy of one hydrogen repeats its five functions exactly: the
  // orthogonaliser drops the five null directions, the function space and so
  // the energy are those of plain water.
  core::Molecule mol = water();
  mol.atoms.push_back({"H", mol.atoms[1].position, 1, 0, true});
  const System w(mol, "cc-pvdz");
  const scf::ScfResult r = w.run(tight());
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, kWaterRhfCcPvdz, 1e-8);
  const std::size_t n = w.basis.nbasis;
  ASSERT_EQ(r.eps.size(), n);
  for (std::size_t i = n - 5; i < n; ++i) EXPECT_EQ(r.eps[i], 1.0e6);
  EXPECT_LT(r.eps[n - 6], 1e3);
  EXPECT_TRUE(r.mos.rightCols(5) == Mat::Zero(r.mos.rows(), 5));
  EXPECT_NEAR((r.density * integrals::overlap(w.basis)).trace(), 10.0, 1e-8);
}

TEST(Rhf, NoIterationReturnsTheGuess) {
  const System& w = water_dz();
  scf::RhfConfig cfg = tight();
  cfg.max_iter = 0;
  const scf::ScfResult r = w.run(cfg);
  EXPECT_EQ(r.exit_reason, scf::ScfExit::MaxIter);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(r.energy, 0.0);
  EXPECT_EQ(r.computed_quartets, 0u);
  EXPECT_TRUE(r.eps.empty());
  const Eigen::Index n = static_cast<Eigen::Index>(w.basis.nbasis);
  EXPECT_TRUE(r.mos == Mat::Zero(n, n));
  EXPECT_TRUE(r.fock == Mat::Zero(n, n));
  const Mat s = integrals::overlap(w.basis);
  const Mat h = integrals::hcore_ecp(w.basis, w.mol, w.basis.basis_set);
  EXPECT_LT(max_abs_diff(r.density, scf::hcore_guess(s, h, 5)), 1e-12);
  EXPECT_TRUE(r.density_alpha == r.density * 0.5);
}

TEST(Rhf, OneIterationNeverConverges) {
  const System& w = water_dz();
  scf::RhfConfig cfg = tight();
  cfg.max_iter = 1;
  cfg.energy_conv = 1e3;
  cfg.density_conv = 1e3;
  const scf::ScfResult r = w.run(cfg);
  EXPECT_EQ(r.exit_reason, scf::ScfExit::MaxIter);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_EQ(r.eps.size(), w.basis.nbasis);
  EXPECT_LT(r.energy, -60.0);  // the energy of the core-Hamiltonian density
  EXPECT_GT(r.computed_quartets, 0u);
  // The density is the one built from the returned orbitals.
  const Mat c_occ = r.mos.leftCols(5);
  EXPECT_LT(max_abs_diff(2.0 * c_occ * c_occ.transpose(), r.density), 1e-12);
}

TEST(Rhf, InitialDensityStartsTheRun) {
  const System& w = water_dz();
  scf::RhfConfig cfg = tight();
  const scf::ScfResult first = w.run(cfg);
  ASSERT_TRUE(first.converged);
  scf::RhfConfig warm = tight();
  warm.sad_guess = true;  // an initial density takes precedence over any guess
  warm.initial_density = first.density;
  const scf::ScfResult r = w.run(warm);
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, kWaterRhfCcPvdz, 1e-8);
  EXPECT_LE(r.iterations, 3u);
}

// Hydrogen fluoride in 6-31G from the core-Hamiltonian guess: with the
// maximum-overlap method from iteration 1 on, the occupied set of the first
// update is kept and the run converges to an excited determinant about 1.1 Eh
// above the ground state, whose occupied orbitals are not the lowest ones.
const System& hydrogen_fluoride() {
  static const System s(core::Molecule::parse_xyz("2\n\nH 0 0 0\nF 0 0 0.917\n", 0, 1), "6-31g");
  return s;
}

TEST(Rhf, SmearedOccupationsFollowTheirColumnsUnderMaximumOverlap) {
  // Fermi occupations belong to orbital energies, and the energies travel with
  // their columns, so a reordering cannot move electrons: with a gap of many
  // widths the smeared run finds the ground state, not the state above.
  const System& hf = hydrogen_fluoride();
  const scf::ScfResult ground = hf.run(tight());
  scf::RhfConfig cfg = tight();
  cfg.mom_after_iter = 1;
  cfg.smearing_sigma = 0.01;
  const scf::ScfResult r = hf.run(cfg);
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, ground.energy, 1e-8);
  EXPECT_NEAR((r.density * integrals::overlap(hf.basis)).trace(), 10.0, 1e-8);
}

TEST(Rhf, SmearingWithMaximumOverlapConverges) {
  const System& w = water_dz();
  scf::RhfConfig cfg = tight();
  cfg.mom_after_iter = 2;
  cfg.smearing_sigma = 0.01;  // the gap is ~0.7 Eh: occupations stay 1 and 0
  const scf::ScfResult r = w.run(cfg);
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, kWaterRhfCcPvdz, 1e-8);
  const Mat s = integrals::overlap(w.basis);
  EXPECT_NEAR((r.density * s).trace(), 10.0, 1e-8);
}

TEST(Rhf, StallAndDivergenceEndTheRunAsResults) {
  const System& w = water_dz();
  {
    // Plain Roothaan steps (a DIIS history of one) from the core guess: err_max
    // 1.229 at iteration 2 and 1.416 at iteration 3, so a window of one stalls.
    scf::RhfConfig cfg = tight();
    cfg.stall_window = 1;
    cfg.diis_size = 1;
    const scf::ScfResult r = w.run(cfg);
    EXPECT_EQ(r.exit_reason, scf::ScfExit::Stalled);
    EXPECT_EQ(r.iterations, 3u);
    EXPECT_FALSE(r.converged);
    EXPECT_TRUE(r.density_alpha == r.density * 0.5);
    // The orbitals are those of the update that made the density of iteration 3.
    const Mat c_occ = r.mos.leftCols(5);
    EXPECT_LT(max_abs_diff(2.0 * c_occ * c_occ.transpose(), r.density), 1e-12);
  }
  {
    // Every iteration after the first lies far above the previous energy only
    // when a rise counts at all: with a huge negative tolerance every iteration
    // is a "rise" and the third one ends the run.
    scf::RhfConfig cfg = tight();
    cfg.divergence_tol = -1e9;
    const scf::ScfResult r = w.run(cfg);
    EXPECT_EQ(r.exit_reason, scf::ScfExit::Diverged);
    EXPECT_EQ(r.iterations, 3u);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.eps.size(), w.basis.nbasis);
  }
}

TEST(Rhf, TraceAndVerboseLines) {
  const System w(water(), "sto-3g");
  EnvGuard trace("QUELIX_SCF_TRACE", "1");
  scf::RhfConfig cfg = tight();
  cfg.max_iter = 2;
  cfg.verbose = true;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  w.run(cfg);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string first_trace(
      R"(SCF iter=   1  E=-\d+\.\d{12}  dE=\d\.\d{3}e1  dp_rms=inf  dp_max=inf  )"
      R"(\|g\|_rms=\d\.\d{3}e-?\d+  err_max=\d\.\d{3}e-?\d+\n)");
  EXPECT_TRUE(quelix_test::regex_search(err, first_trace)) << err;
  EXPECT_NE(err.find("SCF iter=   2  E="), std::string::npos) << err;
  const std::string verbose(
      R"(^SCF iter=   1  E=-\d+\.\d{10}  dE=\d\.\d{3}e1  dp_rms=inf  err_max=\d\.\d{3}e-?\d+\n)"
      R"(SCF iter=   2  E=-\d+\.\d{10}  dE=\d\.\d{3}e-?\d+  dp_rms=\d\.\d{3}e-?\d+  )"
      R"(err_max=\d\.\d{3}e-?\d+\n$)");
  EXPECT_TRUE(quelix_test::regex_search(out, verbose)) << out;

  // Only rank 0 prints the verbose line.
  testing::internal::CaptureStdout();
  scf::solve_rhf(core::ParallelContext{1, 2}, w.mol, w.basis, integrals::Operator::coulomb(),
                 w.bounds, cfg);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Rhf, LargeDiisHistoryOnlyWarns) {
  const System w(water(), "sto-3g");
  scf::RhfConfig cfg = tight();
  cfg.diis = scf::DiisKind::Ediis;
  cfg.budget_bytes = 4096;  // far below the 4 x 8 x 7^2 x 8 bytes of the history
  testing::internal::CaptureStderr();
  const scf::ScfResult r = w.run(cfg);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.converged);
  EXPECT_NE(err.find("quelix WARNING [RHF]: projected DIIS history 0.00 GB (diis_size=8, nbf=7)"),
            std::string::npos)
      << err;
}

TEST(Rhf, OddElectronCountIsAConvergenceError) {
  const System ion(charged_water(1), "sto-3g");
  try {
    ion.run(tight());
    FAIL() << "an odd electron count must be refused";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::ScfConvergence);
    EXPECT_EQ(e.iterations(), 0u);
    EXPECT_EQ(e.last_energy(), 0.0);
  }
}

std::string general_error_of(const System& sys, const scf::RhfConfig& cfg) {
  try {
    sys.run(cfg);
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::General) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "expected a General error";
  return {};
}

TEST(Rhf, ElectronCountsTheBasisCannotHoldAreRefused) {
  // Charge +12 leaves -2 electrons.
  const System cation(charged_water(12), "sto-3g");
  const std::string neg = general_error_of(cation, tight());
  EXPECT_NE(neg.find("negative electron count"), std::string::npos) << neg;
  EXPECT_NE(neg.find("charge 12"), std::string::npos) << neg;

  // Charge -6 gives 16 electrons, 8 doubly occupied orbitals in 7 functions.
  const System anion(charged_water(-6), "sto-3g");
  const std::string guess = general_error_of(anion, tight());
  EXPECT_NE(guess.find("nocc = 8 exceeds the orthogonalized basis dimension 7 (nbasis = 7)"),
            std::string::npos)
      << guess;
  // With a starting density the guess is skipped; the loop refuses on its own.
  scf::RhfConfig cfg = tight();
  cfg.initial_density = Mat::Zero(7, 7);
  const std::string own = general_error_of(anion, cfg);
  EXPECT_NE(own.find("8 doubly occupied orbitals"), std::string::npos) << own;
  EXPECT_NE(own.find("charge -6"), std::string::npos) << own;
  EXPECT_NE(own.find("\"sto-3g\""), std::string::npos) << own;
}

TEST(Rhf, InitialDensityOfTheWrongShapeIsRefused) {
  const System w(water(), "sto-3g");
  scf::RhfConfig cfg = tight();
  cfg.initial_density = Mat::Zero(6, 6);
  const std::string msg = general_error_of(w, cfg);
  EXPECT_NE(msg.find("6 x 6"), std::string::npos) << msg;
}

TEST(Rhf, TheLargestLevelShiftStillReachesTheGroundState) {
  // The bound on the shift leaves room for the shifts hard cases need: the loop
  // still reaches psi4's energy.
  scf::RhfConfig cfg = tight();
  cfg.level_shift = 10.0;
  const scf::ScfResult r = water_dz().run(cfg);
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, kWaterRhfCcPvdz, 1e-8);
}

TEST(Rhf, SettingsNoLoopCanUseAreRefusedByTheLoopItself) {
  // The fronts refuse these first; a settings record built anywhere else meets the
  // same check. A shift of 1e6 would freeze the orbitals and end the run
  // "converged" 33 mEh above the ground state after three iterations.
  const System w(water(), "sto-3g");
  struct Case {
    void (*set)(scf::RhfConfig&);
    const char* text;
  };
  const Case cases[] = {
      {[](scf::RhfConfig& c) { c.level_shift = 1e6; },
       "solve_rhf: level_shift = 1000000: must be at most 10 (a larger shift holds the "
       "orbitals still, so the run stops far from its energy)"},
      {[](scf::RhfConfig& c) { c.level_shift = -1.0; },
       "solve_rhf: level_shift = -1: must be a finite value >= 0"},
      {[](scf::RhfConfig& c) { c.energy_conv = std::nan(""); },
       "solve_rhf: energy_conv = NaN: must be a finite value >= 0"},
      {[](scf::RhfConfig& c) { c.smearing_sigma = 2.0; },
       "solve_rhf: smearing_sigma = 2: must be at most 1 (a wider Fermi width spreads the "
       "electrons over the whole virtual space)"},
      // Water/STO-3G with COSX lost 4.7 Eh at 0.5 and all its exchange from 0.99 up.
      {[](scf::RhfConfig& c) {
         c.k_builder = "cosx";
         c.cosx.screen_thresh = 0.5;
       },
       "solve_rhf: cosx_screen_thresh = 0.5: must be at most 0.001 (a larger screening "
       "threshold drops exchange the energy needs)"},
      {[](scf::RhfConfig& c) { c.cosx.screen_thresh = -1e-7; },
       "solve_rhf: cosx_screen_thresh = -0.0000001: must be a finite value >= 0"},
  };
  for (const Case& c : cases) {
    scf::RhfConfig cfg = tight();
    c.set(cfg);
    const std::string msg = general_error_of(w, cfg);
    EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
  }
}

TEST(Rhf, CosmoPermittivityIsChecked) {
  const System w(water(), "sto-3g");
  scf::RhfConfig cfg = tight();
  cfg.cosmo = scf::CosmoConfig{1.0};
  const std::string msg = general_error_of(w, cfg);
  EXPECT_NE(msg.find("cosmo: epsilon must be finite and > 1.0, got 1"), std::string::npos) << msg;
}

TEST(Rhf, InterruptStopsTheRun) {
  const System w(water(), "sto-3g");
  core::INTERRUPT.store(true);
  try {
    w.run(tight());
    ADD_FAILURE() << "an interrupted run must fail";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::Interrupted);
    EXPECT_EQ(std::string(e.what()), "libint error: Interrupted by user");
  }
  // The process never lowers the flag; the test does, so later tests can run.
  core::INTERRUPT.store(false);
}

}  // namespace
