// The unrestricted SCF loop against psi4 (OH doublet, CH2 triplet, water
// singlet), its exits, builder paths, Fock modifier, maximum overlap, trace
// lines and refusals; the spin densities, fractional occupations and <S^2>.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "orthogonalizer.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/uhf.hpp"
#include "env_guard.hpp"
#include "open_shell_molecules.hpp"
#include "text_pattern.hpp"
#include "dense_reference.hpp"
#include "scf_system.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;

// Reference values: psi4 1.3.2 (Debian), reference uhf, scf_type pk, basis
// cc-pVDZ, symmetry c1, no_com, no_reorient, e_convergence 1e-11,
// d_convergence 1e-9, geometries in bohr converted from the Angstrom values
// below with 1.8897261245650618. <S^2> is the value psi4 prints after the run.
constexpr double kOhUhf = -75.393838926556;
constexpr double kOhS2 = 0.7546034245;
constexpr double kCh2Uhf = -38.922256495866;
constexpr double kCh2S2 = 2.014175284;
// psi4 1.3.2, reference rhf, same settings.
constexpr double kWaterRhf = -76.026772053394;

using quelix_test::EnvGuard;
using quelix_test::RefusalCase;
using quelix_test::error_of;
using quelix_test::max_abs_diff;
using quelix_test::tight;
using quelix_test::atom;
using quelix_test::hydroxyl;
using quelix_test::methylene;
using quelix_test::water;

struct System : quelix_test::ScfSystem {
  using ScfSystem::ScfSystem;

  scf::ScfResult run(const scf::RhfConfig& cfg) const {
    return scf::solve_uhf(core::ParallelContext{}, mol, basis, bounds, cfg);
  }
  scf::ScfResult run_fockmod(const scf::RhfConfig& cfg,
                             const std::optional<scf::UhfGuess>& guess = std::nullopt,
                             const scf::FockModifier& modifier = {}) const {
    return scf::solve_uhf_fockmod(core::ParallelContext{}, mol, basis, bounds, cfg, guess,
                                  modifier);
  }
};

const System& oh_dz() {
  static const System s(hydroxyl(), "cc-pvdz");
  return s;
}
const System& oh_sto() {
  static const System s(hydroxyl(), "sto-3g");
  return s;
}

// Each column i solves F c = eps_i S c and the spin density is that of the
// first n columns.
void expect_consistent_spin(const Mat& fock, const Mat& mos, const std::vector<double>& eps,
                            const Mat& dens, const Mat& s, Eigen::Index n, const char* spin) {
  ASSERT_EQ(eps.size(), static_cast<std::size_t>(mos.cols())) << spin;
  for (Eigen::Index i = 0; i < mos.cols(); ++i) {
    const Eigen::VectorXd c = mos.col(i);
    const Eigen::VectorXd res = fock * c - eps[static_cast<std::size_t>(i)] * (s * c);
    EXPECT_LT(res.cwiseAbs().maxCoeff(), 1e-7) << spin << " column " << i;
  }
  const Mat c_occ = mos.leftCols(n);
  EXPECT_LT(max_abs_diff(c_occ * c_occ.transpose(), dens), 1e-6) << spin;
}

// --- energies against psi4 ----------------------------------------------------

struct EnergyCase {
  const char* name;
  core::Molecule (*molecule)();
  double energy;
  double s2;  // negative: closed shell, <S^2> = 0
  Eigen::Index n_alpha, n_beta;
};

class UhfEnergy : public ::testing::TestWithParam<EnergyCase> {};

TEST_P(UhfEnergy, CcPvdzMatchesPsi4) {
  const EnergyCase& c = GetParam();
  const System sys(c.molecule(), "cc-pvdz");
  const scf::ScfResult r = sys.run(tight());
  ASSERT_TRUE(r.converged);
  EXPECT_EQ(r.exit_reason, scf::ScfExit::Converged);
  EXPECT_EQ(r.spin, scf::Spin::Unrestricted);
  EXPECT_NEAR(r.energy, c.energy, 1e-8);
  const double s2 =
      scf::expectation_s_squared(r.mos, r.mos_b(), sys.s, static_cast<std::size_t>(c.n_alpha),
                                 static_cast<std::size_t>(c.n_beta));
  if (c.s2 >= 0.0) {
    EXPECT_NEAR(s2, c.s2, 1e-6);
  } else {
    EXPECT_NEAR(s2, 0.0, 1e-8);
  }
  ASSERT_TRUE(r.fock_beta && r.density_beta && r.eps_beta);
  expect_consistent_spin(r.fock, r.mos, r.eps, r.density_alpha, sys.s, c.n_alpha, "alpha");
  expect_consistent_spin(*r.fock_beta, r.mos_b(), r.eps_b(), *r.density_beta, sys.s, c.n_beta,
                         "beta");
  EXPECT_LT(max_abs_diff(r.density, r.density_alpha + *r.density_beta), 1e-14);
  EXPECT_GT(r.computed_quartets, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Psi4, UhfEnergy,
    ::testing::Values(EnergyCase{"OhDoublet", hydroxyl, kOhUhf, kOhS2, 5, 4},
                      EnergyCase{"Ch2Triplet", methylene, kCh2Uhf, kCh2S2, 5, 3},
                      // A closed shell leaves the mixed start and returns to RHF.
                      EnergyCase{"WaterSinglet", water, kWaterRhf, -1.0, 5, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Uhf, OneElectronDoubletIsTheLowestCoreLevel) {
  // One electron feels no two-electron term (J = K for its own density), so
  // the energy is the lowest eigenvalue of the core Hamiltonian; no beta
  // electron, so the beta density is zero and <S^2> = 3/4.
  core::Molecule h;
  h.atoms = {atom("H", 1, 0, 0, 0)};
  h.multiplicity = 2;
  const System sys(h, "cc-pvdz");
  const scf::ScfResult r = sys.run(tight());
  const Mat hc =
      integrals::hcore_ecp_with_external(sys.basis, sys.mol, sys.basis.basis_set, nullptr);
  EXPECT_NEAR(r.energy, quelix_test::generalized_eigenvalues(hc, sys.s)(0), 1e-10);
  EXPECT_TRUE(r.density_beta->isZero());
  EXPECT_EQ(scf::expectation_s_squared(r.mos, r.mos_b(), sys.s, 1, 0), 0.75);
}

TEST(Uhf, SeparateBuildersAndIncrementalBuildsGiveTheSameEnergy) {
  const System& oh = oh_dz();
  const double combined = oh.run(tight()).energy;
  {
    EnvGuard off("QUELIX_SCF_COMBINED_JK", "0");
    EXPECT_NEAR(oh.run(tight()).energy, combined, 1e-9);
  }
  {
    EnvGuard inc("QUELIX_SCF_UHF_INCREMENTAL", "1");
    const scf::ScfResult r = oh.run(tight());
    EXPECT_NEAR(r.energy, combined, 1e-9);
  }
}

TEST(Uhf, SameResultForOneAndEightThreads) {
  const System& sys = oh_dz();
  const scf::RhfConfig cfg = tight();
  const scf::ScfResult one = core::pool::with_threads(1, [&] { return sys.run(cfg); });
  const scf::ScfResult eight = core::pool::with_threads(8, [&] { return sys.run(cfg); });
  EXPECT_EQ(one.energy, eight.energy);
  EXPECT_EQ(one.iterations, eight.iterations);
  EXPECT_TRUE(one.density_alpha == eight.density_alpha);
  EXPECT_TRUE(*one.density_beta == *eight.density_beta);
  EXPECT_TRUE(one.fock == eight.fock);
}

// --- exits --------------------------------------------------------------------

TEST(Uhf, NoIterationIsMaxIterValueAndConvergenceError) {
  const System& oh = oh_sto();
  scf::RhfConfig cfg = tight();
  cfg.max_iter = 0;
  cfg.sad_guess = false;  // the core start: no Fock build before the loop
  const scf::ScfResult r = oh.run_fockmod(cfg);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.exit_reason, scf::ScfExit::MaxIter);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(r.energy, 0.0);
  EXPECT_EQ(r.computed_quartets, 0u);
  EXPECT_FALSE(r.induced_dipoles.has_value());
  // The core-Hamiltonian Fock matrices and orbital energies, the starting densities.
  const Mat h = integrals::hcore_ecp_with_external(oh.basis, oh.mol, oh.basis.basis_set, nullptr);
  EXPECT_LT(max_abs_diff(r.fock, h), 1e-14);
  EXPECT_LT(max_abs_diff(*r.fock_beta, h), 1e-14);
  EXPECT_EQ(r.eps, *r.eps_beta);
  const Mat ca = r.mos.leftCols(5);
  const Mat cb = r.mos_b().leftCols(4);
  EXPECT_LT(max_abs_diff(r.density_alpha, ca * ca.transpose()), 1e-12);
  EXPECT_LT(max_abs_diff(*r.density_beta, cb * cb.transpose()), 1e-12);

  const QuelixError e = error_of(oh, cfg);
  EXPECT_EQ(e.kind(), quelix::ErrorKind::ScfConvergence);
  EXPECT_EQ(std::string(e.what()),
            "SCF did not converge after 0 iterations (last energy: 0.0000000000)");
}

TEST(Uhf, IterationLimitKeepsTheLastOrbitals) {
  const System& oh = oh_sto();
  scf::RhfConfig cfg = tight();
  cfg.max_iter = 3;
  const scf::ScfResult r = oh.run_fockmod(cfg);
  EXPECT_EQ(r.exit_reason, scf::ScfExit::MaxIter);
  EXPECT_EQ(r.iterations, 3u);
  EXPECT_LT(r.energy, -70.0);
  const Mat ca = r.mos.leftCols(5);
  EXPECT_LT(max_abs_diff(r.density_alpha, ca * ca.transpose()), 1e-12);
  const QuelixError e = error_of(oh, cfg);
  EXPECT_EQ(e.kind(), quelix::ErrorKind::ScfConvergence);
  EXPECT_NE(std::string(e.what()).find("after 3 iterations"), std::string::npos);
}

TEST(Uhf, DivergenceAndStallAreConvergenceErrors) {
  const System& oh = oh_sto();
  {
    // With a huge negative tolerance every iteration counts as a rise; the third
    // ends the run, reporting the energy of the second.
    scf::RhfConfig cfg = tight();
    cfg.divergence_tol = -1e9;
    scf::RhfConfig two = tight();
    two.max_iter = 2;
    const double e2 = oh.run_fockmod(two).energy;
    try {
      oh.run_fockmod(cfg);
      ADD_FAILURE() << "a diverging run must fail";
    } catch (const QuelixError& e) {
      EXPECT_EQ(e.kind(), quelix::ErrorKind::ScfConvergence);
      EXPECT_EQ(std::string(e.what()), "SCF did not converge after 3 iterations (last energy: " +
                                           core::fixed(e2, 10) + ")");
    }
  }
  {
    // Plain Roothaan steps (a history of one) with a window of one stall as soon
    // as the error fails to drop by 10%.
    scf::RhfConfig cfg = tight();
    cfg.diis_size = 1;
    cfg.stall_window = 1;
    cfg.max_iter = 200;
    cfg.sad_guess = false;  // plain Roothaan steps from the core start
    try {
      const scf::ScfResult r = oh_dz().run_fockmod(cfg);
      ADD_FAILURE() << "expected a stall, got exit " << scf::scf_exit_name(r.exit_reason)
                    << " after " << r.iterations;
    } catch (const QuelixError& e) {
      // The stall fires in iteration 2 and reports the energy of iteration 1.
      scf::RhfConfig one = tight();
      one.max_iter = 1;
      one.sad_guess = false;
      EXPECT_EQ(std::string(e.what()), "SCF did not converge after 2 iterations (last energy: " +
                                           core::fixed(oh_dz().run_fockmod(one).energy, 10) + ")");
    }
  }
}

// --- inputs -------------------------------------------------------------------

TEST(Uhf, ElectronCountsAreChecked) {
  struct Case {
    std::uint64_t multiplicity;
    std::int32_t charge;
    const char* message;
  };
  const Case cases[] = {
      {0, 0, "General error: UHF: multiplicity must be >= 1"},
      {1, 0, "General error: UHF: incompatible nelec=9 and multiplicity=1"},
      {12, 0, "General error: UHF: incompatible nelec=9 and multiplicity=12"},
  };
  for (const Case& c : cases) {
    core::Molecule m = hydroxyl();
    m.multiplicity = c.multiplicity;
    m.charge = c.charge;
    const System sys(m, "sto-3g");
    EXPECT_EQ(std::string(error_of(sys, tight()).what()), c.message);
  }
}

TEST(Uhf, GivenOrbitalsStartTheRunAndAreShapeChecked) {
  const System& oh = oh_sto();
  const scf::ScfResult ref = oh.run(tight());
  // Starting from the converged orbitals converges in a couple of iterations.
  const scf::ScfResult r = oh.run_fockmod(tight(), scf::UhfGuess{ref.mos, ref.mos_b()});
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, ref.energy, 1e-9);
  EXPECT_LE(r.iterations, 4u);

  const auto n = static_cast<Eigen::Index>(oh.basis.nbasis);
  try {
    oh.run_fockmod(tight(), scf::UhfGuess{Mat::Zero(n, n - 1), Mat::Zero(n, n)});
    ADD_FAILURE() << "a wrong shape must be refused";
  } catch (const QuelixError& e) {
    EXPECT_EQ(std::string(e.what()),
              "General error: solve_uhf_with_guess: initial MO shape mismatch (got (6, 5)/(6, "
              "6), want (6,6))");
  }
}

TEST(Uhf, FockModifierRunsEveryIterationAndStaysOutOfTheEnergy) {
  const System& oh = oh_sto();
  const scf::ScfResult plain = oh.run_fockmod(tight());
  std::uint64_t calls = 0;
  const scf::ScfResult noop = oh.run_fockmod(tight(), std::nullopt, [&](Mat&, Mat&) { ++calls; });
  EXPECT_EQ(calls, noop.iterations);
  EXPECT_EQ(noop.energy, plain.energy);

  // A constant shift of both Fock matrices by c S moves every orbital energy by
  // c and changes neither orbitals nor energy.
  const Mat s = oh.s;
  const scf::ScfResult shifted = oh.run_fockmod(tight(), std::nullopt, [&](Mat& fa, Mat& fb) {
    fa += 0.25 * s;
    fb += 0.25 * s;
  });
  ASSERT_TRUE(shifted.converged);
  EXPECT_NEAR(shifted.energy, plain.energy, 1e-9);
  EXPECT_NEAR(shifted.eps[0], plain.eps[0] + 0.25, 1e-7);
  EXPECT_LT(max_abs_diff(shifted.fock, plain.fock + 0.25 * s), 1e-6);
}

// --- maximum overlap and level shift ----------------------------------------

TEST(Uhf, MaximumOverlapStateKeepsItsOccupationAtConvergence) {
  const System& oh = oh_dz();
  scf::RhfConfig cfg = tight();
  cfg.mom_after_iter = 2;
  const scf::ScfResult r = oh.run(cfg);
  ASSERT_TRUE(r.converged);
  // The occupied columns are those the densities were built from, and every
  // orbital energy belongs to its column.
  expect_consistent_spin(r.fock, r.mos, r.eps, r.density_alpha, oh.s, 5, "alpha");
  expect_consistent_spin(*r.fock_beta, r.mos_b(), r.eps_b(), *r.density_beta, oh.s, 4, "beta");
}

// Hydrogen fluoride in 6-31G from the core-Hamiltonian guess: with the
// maximum-overlap method from iteration 1 on, the occupied sets of the first
// update are kept and the run converges to an excited determinant far above
// the ground state, whose occupied orbitals are not the lowest ones.
TEST(Uhf, MaximumOverlapExcitedStateKeepsItsOccupation) {
  const System hf(core::Molecule::parse_xyz("2\n\nH 0 0 0\nF 0 0 0.917\n", 0, 1), "6-31g");
  const scf::ScfResult ground = hf.run(tight());
  scf::RhfConfig cfg = tight();
  cfg.mom_after_iter = 1;
  testing::internal::CaptureStderr();
  const scf::ScfResult r = hf.run(cfg);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.converged);
  EXPECT_GT(r.energy, ground.energy + 0.5);
  // The determinant is spin-contaminated, which the loop reports.
  const double s2 = scf::expectation_s_squared(r.mos, r.mos_b(), hf.s, 5, 5);
  EXPECT_EQ(err, "UHF warning: spin contamination \u27e8S\u00b2\u27e9 = " + core::fixed(s2, 4) +
                     " (ideal 0.0000)\n");
  const double highest_occ = *std::max_element(r.eps.begin(), r.eps.begin() + 5);
  const double lowest_virt = *std::min_element(r.eps.begin() + 5, r.eps.end());
  EXPECT_LT(lowest_virt, highest_occ);
  expect_consistent_spin(r.fock, r.mos, r.eps, r.density_alpha, hf.s, 5, "alpha");
  expect_consistent_spin(*r.fock_beta, r.mos_b(), r.eps_b(), *r.density_beta, hf.s, 5, "beta");
}

TEST(Uhf, LevelShiftReachesTheSameState) {
  const System& oh = oh_dz();
  scf::RhfConfig cfg = tight();
  cfg.level_shift = 0.3;
  const scf::ScfResult r = oh.run(cfg);
  EXPECT_NEAR(r.energy, kOhUhf, 1e-8);
}

TEST(Uhf, FractionalOccupationLeavesANonDegenerateStateAlone) {
  // The OH ground state has HOMO-LUMO gaps far above 0.05 Eh in both spins, so
  // the fractional densities are the integer ones and psi4's state is reached.
  scf::RhfConfig cfg = tight();
  cfg.fractional_occupation = true;
  const scf::ScfResult r = oh_dz().run(cfg);
  EXPECT_NEAR(r.energy, kOhUhf, 1e-8);
  const Mat ps = *r.density_beta * oh_dz().s;
  EXPECT_LT(max_abs_diff(ps * ps, ps), 1e-8);
}

// --- output -------------------------------------------------------------------

TEST(Uhf, TraceAndVerboseLines) {
  const System& oh = oh_sto();
  EnvGuard trace("QUELIX_SCF_TRACE", "1");
  scf::RhfConfig cfg = tight();
  cfg.max_iter = 2;
  cfg.verbose = true;
  cfg.sad_guess = false;  // no free-atom runs, whose lines the trace would show too
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  oh.run_fockmod(cfg);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string trace_lines(
      R"(^UHF iter=   1  E=-\d+\.\d{12}  dE=\d\.\d{3}e1  dp_rms=inf  dp_max=inf  )"
      R"(err_max=\d\.\d{3}e-?\d+\n)"
      R"(UHF iter=   2  E=-\d+\.\d{12}  dE=\d\.\d{3}e-?\d+  dp_rms=\d\.\d{3}e-?\d+  )"
      R"(dp_max=\d\.\d{3}e-?\d+  err_max=\d\.\d{3}e-?\d+\n$)");
  EXPECT_TRUE(quelix_test::regex_search(err, trace_lines)) << err;
  const std::string verbose(
      R"(^UHF iter=   1  E=-\d+\.\d{10}  dE=\d\.\d{3}e1  dp_rms=inf  err_max=\d\.\d{3}e-?\d+\n)"
      R"(UHF iter=   2  E=-\d+\.\d{10}  dE=\d\.\d{3}e-?\d+  dp_rms=\d\.\d{3}e-?\d+  )"
      R"(err_max=\d\.\d{3}e-?\d+\n$)");
  EXPECT_TRUE(quelix_test::regex_search(out, verbose)) << out;

  // Only rank 0 prints the verbose line.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  scf::solve_uhf_fockmod(core::ParallelContext{1, 2}, oh.mol, oh.basis, oh.bounds, cfg,
                         std::nullopt, {});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// --- refusals -------------------------------------------------------------------

class UhfRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(UhfRefusal, NamesTheSetting) {
  scf::RhfConfig cfg = tight();
  GetParam().apply(cfg);
  const QuelixError e = error_of(oh_sto(), cfg);
  EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
  EXPECT_NE(std::string(e.what()).find(GetParam().fragment), std::string::npos) << e.what();
}

INSTANTIATE_TEST_SUITE_P(
    Unavailable, UhfRefusal,
    ::testing::Values(
        RefusalCase{"UnknownFunctional", [](scf::RhfConfig& c) { c.functional = "nonsense"; },
                    "KsXcUks init for nonsense: Libxc(UnknownName(\"nonsense\"))"},
        RefusalCase{"UnknownBuilder", [](scf::RhfConfig& c) { c.k_builder = "LinK"; },
                    "General error: unknown k_builder 'LinK': valid options are 'direct', "
                    "'link', 'cosx'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Uhf, LinkExchangeGivesTheDirectEnergy) {
  scf::RhfConfig cfg = tight();
  const scf::ScfResult direct = oh_dz().run(cfg);
  cfg.k_builder = "link";
  const scf::ScfResult link = oh_dz().run(cfg);
  ASSERT_TRUE(direct.converged && link.converged);
  EXPECT_NEAR(link.energy, direct.energy, 1e-9);
}

TEST(Uhf, DirectBuilderNameAndSadGuessSettingAreAccepted) {
  // The loop always starts from the core Hamiltonian; the guess setting of the
  // closed-shell loop is not its business.
  scf::RhfConfig cfg = tight();
  cfg.k_builder = "direct";
  cfg.sad_guess = true;
  EXPECT_TRUE(oh_sto().run(cfg).converged);
}

TEST(Uhf, InterruptStopsTheRun) {
  core::INTERRUPT.store(true);
  const QuelixError e = error_of(oh_sto(), tight());
  core::INTERRUPT.store(false);
  EXPECT_EQ(e.kind(), quelix::ErrorKind::Interrupted);
  EXPECT_EQ(std::string(e.what()), "libint error: Interrupted by user");
}

// --- densities and <S^2> ------------------------------------------------------------

TEST(UhfDensity, IntegerAndEmptyOccupations) {
  const Mat c = Mat::Identity(4, 4);
  EXPECT_TRUE(scf::density(c, 0).isZero());
  EXPECT_EQ(scf::density(c, 0).rows(), 4);
  EXPECT_TRUE(scf::density_fractional(c, {0, 1, 2, 3}, 0).isZero());
  const Mat d2 = scf::density(c, 2);
  EXPECT_EQ(d2.diagonal().sum(), 2.0);
  EXPECT_EQ(d2(1, 1), 1.0);
  EXPECT_EQ(d2(2, 2), 0.0);
  // No empty orbital: integer occupations.
  EXPECT_EQ(scf::density_fractional(c, {0, 0, 0, 0}, 4), Mat::Identity(4, 4));
}

struct FractionalCase {
  const char* name;
  std::vector<double> eps;
  std::size_t n;
  std::vector<double> occupations;
};

class UhfFractional : public ::testing::TestWithParam<FractionalCase> {};

TEST_P(UhfFractional, Occupations) {
  const FractionalCase& fc = GetParam();
  const auto n = static_cast<Eigen::Index>(fc.eps.size());
  const Mat d = scf::density_fractional(Mat::Identity(n, n), fc.eps, fc.n);
  for (Eigen::Index i = 0; i < n; ++i)
    EXPECT_NEAR(d(i, i), fc.occupations[static_cast<std::size_t>(i)], 1e-15) << i;
  EXPECT_NEAR(d.trace(), static_cast<double>(fc.n), 1e-14);
}

INSTANTIATE_TEST_SUITE_P(
    Shells, UhfFractional,
    ::testing::Values(
        FractionalCase{"ThreeDegenerateTwoOccupied",
                       {-1.0, -0.5, -0.49, -0.48, 0.3},
                       3,
                       {1.0, 2.0 / 3, 2.0 / 3, 2.0 / 3, 0.0}},
        FractionalCase{
            "TwoAndTwo", {-1.0, -0.5, -0.49, -0.48, -0.47, 0.3}, 3, {1.0, 0.5, 0.5, 0.5, 0.5, 0.0}},
        FractionalCase{"GapOfExactlyTheWindow", {-1.0, 0.0, 0.05, 0.3}, 2, {1.0, 1.0, 0.0, 0.0}},
        // 0.04 above the LUMO joins the upper block although it lies 0.06 above the HOMO.
        FractionalCase{"UpperBlockFromTheLumo",
                       {-1.0, -0.5, -0.48, -0.44, 0.3},
                       2,
                       {1.0, 1.0 / 3, 1.0 / 3, 1.0 / 3, 0.0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UhfDensity, SpinExpectationLimits) {
  const System& oh = oh_sto();
  const Mat x = scf::canonical_orthogonalizer(oh.s);  // S-orthonormal columns
  ASSERT_EQ(x.cols(), 6);
  // Identical closed-shell orbitals: <S^2> = 0.
  EXPECT_NEAR(scf::expectation_s_squared(x, x, oh.s, 4, 4), 0.0, 1e-12);
  // One alpha electron, none beta: 3/4.
  EXPECT_EQ(scf::expectation_s_squared(x, x, oh.s, 1, 0), 0.75);
  // A triplet of identical spatial orbitals: S_z (S_z + 1) = 2 exactly.
  EXPECT_NEAR(scf::expectation_s_squared(x, x, oh.s, 5, 3), 2.0, 1e-12);
}

}  // namespace
