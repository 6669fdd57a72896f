// The unrestricted SCF loop: its given orbitals, Fock modifier, fractional
// occupations, trace lines and interrupt; the spin densities and <S^2> (the
// energies against psi4 and what all three spin policies share are in
// test_spin_policies.cpp).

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

// psi4 1.3.2 (Debian), reference uhf, scf_type pk, basis cc-pVDZ, symmetry c1,
// no_com, no_reorient, e_convergence 1e-11, d_convergence 1e-9, the hydroxyl of
// open_shell_molecules.hpp in bohr (factor 1.8897261245650618).
constexpr double kOhUhf = -75.393838926556;

using quelix_test::EnvGuard;
using quelix_test::error_of;
using quelix_test::max_abs_diff;
using quelix_test::tight;
using quelix_test::hydroxyl;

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

// --- exchange builders and interrupts ------------------------------------------

TEST(Uhf, LinkExchangeGivesTheDirectEnergy) {
  scf::RhfConfig cfg = tight();
  const scf::ScfResult direct = oh_dz().run(cfg);
  cfg.k_builder = "link";
  const scf::ScfResult link = oh_dz().run(cfg);
  ASSERT_TRUE(direct.converged && link.converged);
  EXPECT_NEAR(link.energy, direct.energy, 1e-9);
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
