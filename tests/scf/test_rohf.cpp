// The restricted open-shell SCF loop against psi4 (CH2 and O2 triplets, NO
// doublet, water singlet), its exits, trace lines and refusals; the effective
// Fock matrix and the spin densities of common orbitals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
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
#include "quelix/scf/rohf.hpp"
#include "quelix/jk/screening.hpp"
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

// Reference values: psi4 1.3.2 (Debian), reference rohf (water: rhf), scf_type
// pk, basis cc-pVDZ, symmetry c1, no_com, no_reorient, e_convergence 1e-11,
// d_convergence 1e-9, geometries in bohr converted from the Angstrom values
// below with 1.8897261245650618.
constexpr double kCh2Rohf = -38.917773087296;
constexpr double kO2Rohf = -149.608181589162;
constexpr double kNoRohf = -129.253611154209;
constexpr double kWaterRhf = -76.026772053394;

using quelix_test::EnvGuard;
using quelix_test::RefusalCase;
using quelix_test::error_of;
using quelix_test::max_abs_diff;
using quelix_test::tight;
using quelix_test::atom;
using quelix_test::methylene;
using quelix_test::water;

core::Molecule oxygen() {
  core::Molecule m;
  m.atoms = {atom("O", 8, 0, 0, 0), atom("O", 8, 0, 0, 1.207)};
  m.multiplicity = 3;
  return m;
}

core::Molecule nitric_oxide() {
  core::Molecule m;
  m.atoms = {atom("N", 7, 0, 0, 0), atom("O", 8, 0, 0, 1.151)};
  m.multiplicity = 2;
  return m;
}

struct System : quelix_test::ScfSystem {
  using ScfSystem::ScfSystem;

  scf::ScfResult run(const scf::RhfConfig& cfg) const {
    return scf::solve_rohf(core::ParallelContext{}, mol, basis, integrals::Operator::coulomb(),
                           bounds, cfg);
  }
  scf::ScfResult best_effort(const scf::RhfConfig& cfg,
                             core::ParallelContext ctx = core::ParallelContext{}) const {
    return scf::solve_rohf_best_effort(ctx, mol, basis, integrals::Operator::coulomb(), bounds,
                                       cfg);
  }
};

const System& ch2_sto() {
  static const System s(methylene(), "sto-3g");
  return s;
}
const System& ch2_dz() {
  static const System s(methylene(), "cc-pvdz");
  return s;
}

// The result's orbitals are eigenvectors of its effective Fock matrix and its
// densities those of its first closed and open columns.
void expect_consistent(const scf::ScfResult& r, const Mat& s, Eigen::Index n_closed,
                       Eigen::Index n_open) {
  ASSERT_EQ(r.eps.size(), static_cast<std::size_t>(r.mos.cols()));
  for (Eigen::Index i = 0; i < r.mos.cols(); ++i) {
    const Eigen::VectorXd c = r.mos.col(i);
    const Eigen::VectorXd res = r.fock * c - r.eps[static_cast<std::size_t>(i)] * (s * c);
    EXPECT_LT(res.cwiseAbs().maxCoeff(), 1e-7) << "column " << i;
  }
  const Mat cc = r.mos.leftCols(n_closed);
  const Mat co = r.mos.middleCols(n_closed, n_open);
  ASSERT_TRUE(r.density_beta.has_value());
  EXPECT_LT(max_abs_diff(*r.density_beta, cc * cc.transpose()), 1e-10);
  EXPECT_LT(max_abs_diff(r.density_alpha, cc * cc.transpose() + co * co.transpose()), 1e-10);
  EXPECT_LT(max_abs_diff(r.density, r.density_alpha + *r.density_beta), 1e-14);
}

// --- energies against psi4 ----------------------------------------------------

struct EnergyCase {
  const char* name;
  core::Molecule (*molecule)();
  double energy;
  Eigen::Index n_closed, n_open;
};

class RohfEnergy : public ::testing::TestWithParam<EnergyCase> {};

TEST_P(RohfEnergy, CcPvdzMatchesPsi4) {
  const EnergyCase& c = GetParam();
  const System sys(c.molecule(), "cc-pvdz");
  const scf::ScfResult r = sys.run(tight());
  ASSERT_TRUE(r.converged);
  EXPECT_EQ(r.exit_reason, scf::ScfExit::Converged);
  EXPECT_EQ(r.spin, scf::Spin::RestrictedOpen);
  EXPECT_NEAR(r.energy, c.energy, 1e-8);
  EXPECT_FALSE(r.eps_beta.has_value());
  EXPECT_FALSE(r.mos_beta.has_value());
  EXPECT_FALSE(r.fock_beta.has_value());
  EXPECT_GT(r.computed_quartets, 0u);
  expect_consistent(r, sys.s, c.n_closed, c.n_open);
}

INSTANTIATE_TEST_SUITE_P(Psi4, RohfEnergy,
                         ::testing::Values(EnergyCase{"Ch2Triplet", methylene, kCh2Rohf, 3, 2},
                                           EnergyCase{"O2Triplet", oxygen, kO2Rohf, 7, 2},
                                           EnergyCase{"NoDoublet", nitric_oxide, kNoRohf, 7, 1},
                                           // A closed shell runs through the same path as RHF.
                                           EnergyCase{"WaterSinglet", water, kWaterRhf, 5, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rohf, OneElectronDoubletIsTheLowestCoreLevel) {
  // No closed orbital: Db = 0 and the energy is the lowest core level.
  core::Molecule h;
  h.atoms = {atom("H", 1, 0, 0, 0)};
  h.multiplicity = 2;
  const System sys(h, "cc-pvdz");
  const scf::ScfResult r = sys.run(tight());
  const Mat hc =
      integrals::hcore_ecp_with_external(sys.basis, sys.mol, sys.basis.basis_set, nullptr);
  EXPECT_NEAR(r.energy, quelix_test::generalized_eigenvalues(hc, sys.s)(0), 1e-10);
  EXPECT_TRUE(r.density_beta->isZero());
  expect_consistent(r, sys.s, 0, 1);
}

TEST(Rohf, BuilderPathsShiftAndMaximumOverlapReachTheSameState) {
  const System& ch2 = ch2_dz();
  {
    EnvGuard off("QUELIX_SCF_COMBINED_JK", "0");
    EXPECT_NEAR(ch2.run(tight()).energy, kCh2Rohf, 1e-8);
  }
  {
    EnvGuard inc("QUELIX_SCF_UHF_INCREMENTAL", "1");
    EXPECT_NEAR(ch2.run(tight()).energy, kCh2Rohf, 1e-8);
  }
  scf::RhfConfig shifted = tight();
  shifted.level_shift = 0.3;
  EXPECT_NEAR(ch2.run(shifted).energy, kCh2Rohf, 1e-8);

  scf::RhfConfig mom = tight();
  mom.mom_after_iter = 2;
  const scf::ScfResult r = ch2.run(mom);
  EXPECT_NEAR(r.energy, kCh2Rohf, 1e-8);
  expect_consistent(r, ch2.s, 3, 2);
}

// Hydrogen fluoride in 6-31G from the core-Hamiltonian guess: with the
// maximum-overlap method from iteration 1 on, the closed set of the first
// update is kept and the run converges to an excited determinant whose closed
// orbitals are not the lowest ones.
TEST(Rohf, MaximumOverlapExcitedStateKeepsItsOccupation) {
  const System hf(core::Molecule::parse_xyz("2\n\nH 0 0 0\nF 0 0 0.917\n", 0, 1), "6-31g");
  const scf::ScfResult ground = hf.run(tight());
  scf::RhfConfig cfg = tight();
  cfg.mom_after_iter = 1;
  const scf::ScfResult r = hf.run(cfg);
  ASSERT_TRUE(r.converged);
  EXPECT_GT(r.energy, ground.energy + 0.5);
  const double highest_occ = *std::max_element(r.eps.begin(), r.eps.begin() + 5);
  const double lowest_virt = *std::min_element(r.eps.begin() + 5, r.eps.end());
  EXPECT_LT(lowest_virt, highest_occ);
  expect_consistent(r, hf.s, 5, 0);
}

TEST(Rohf, SameResultForOneAndEightThreads) {
  const System& sys = ch2_dz();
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

TEST(Rohf, NoIterationIsMaxIterValueAndConvergenceError) {
  const System& ch2 = ch2_sto();
  scf::RhfConfig cfg = tight();
  cfg.max_iter = 0;
  const scf::ScfResult r = ch2.best_effort(cfg);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.exit_reason, scf::ScfExit::MaxIter);
  EXPECT_EQ(r.spin, scf::Spin::RestrictedOpen);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(r.energy, 0.0);
  EXPECT_FALSE(r.induced_dipoles.has_value());
  // The orbitals of the diagonalised zero matrix; the core-guess densities.
  EXPECT_TRUE(r.fock.isZero());
  for (double e : r.eps) EXPECT_EQ(e, 0.0);
  EXPECT_NEAR((r.density_alpha * ch2.s).trace(), 5.0, 1e-10);
  EXPECT_NEAR((*r.density_beta * ch2.s).trace(), 3.0, 1e-10);

  const QuelixError e = error_of(ch2, cfg);
  EXPECT_EQ(e.kind(), quelix::ErrorKind::ScfConvergence);
  EXPECT_EQ(std::string(e.what()),
            "SCF did not converge after 0 iterations (last energy: 0.0000000000)");
}

TEST(Rohf, IterationLimitAndDivergence) {
  const System& ch2 = ch2_sto();
  // From the core start, whose first iterations the stall and rise tests count.
  scf::RhfConfig two = tight();
  two.sad_guess = false;
  two.max_iter = 2;
  const scf::ScfResult r2 = ch2.best_effort(two);
  EXPECT_EQ(r2.exit_reason, scf::ScfExit::MaxIter);
  EXPECT_EQ(r2.iterations, 2u);
  EXPECT_LT(r2.energy, -37.0);
  {
    const QuelixError e = error_of(ch2, two);
    EXPECT_EQ(std::string(e.what()), "SCF did not converge after 2 iterations (last energy: " +
                                         core::fixed(r2.energy, 10) + ")");
  }
  // Every iteration a "rise": the third ends the run with the second's energy.
  scf::RhfConfig cfg = tight();
  cfg.sad_guess = false;
  cfg.divergence_tol = -1e9;
  try {
    ch2.best_effort(cfg);
    ADD_FAILURE() << "a diverging run must fail";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::ScfConvergence);
    EXPECT_EQ(std::string(e.what()), "SCF did not converge after 3 iterations (last energy: " +
                                         core::fixed(r2.energy, 10) + ")");
  }  // Plain Roothaan steps (a history of one) with a window of one stall as soon
  // as the error fails to drop by 10%.
  scf::RhfConfig stall = tight();
  stall.sad_guess = false;
  stall.diis_size = 1;
  stall.stall_window = 1;
  stall.max_iter = 200;
  try {
    const scf::ScfResult r = ch2_dz().best_effort(stall);
    ADD_FAILURE() << "expected a stall, got exit " << scf::scf_exit_name(r.exit_reason) << " after "
                  << r.iterations;
  } catch (const QuelixError& e) {
    // The stall fires in iteration 3 and reports the energy of iteration 2.
    EXPECT_EQ(std::string(e.what()), "SCF did not converge after 3 iterations (last energy: " +
                                         core::fixed(ch2_dz().best_effort(two).energy, 10) + ")");
  }
}

TEST(Rohf, OneIterationNeverConverges) {
  scf::RhfConfig cfg;
  cfg.max_iter = 1;
  cfg.energy_conv = 1e10;
  cfg.density_conv = 1e10;
  EXPECT_FALSE(ch2_sto().best_effort(cfg).converged);
  cfg.max_iter = 2;
  EXPECT_TRUE(ch2_sto().best_effort(cfg).converged);
}

// --- inputs -------------------------------------------------------------------

TEST(Rohf, OccupationsAreChecked) {
  struct Case {
    std::uint64_t multiplicity;
    const char* message;
  };
  const Case cases[] = {
      {0, "General error: ROHF: multiplicity must be >= 1"},
      {2, "General error: ROHF: incompatible nelec=8 and multiplicity=2"},
      {11, "General error: ROHF: incompatible nelec=8 and multiplicity=11"},
  };
  for (const Case& c : cases) {
    core::Molecule m = methylene();
    m.multiplicity = c.multiplicity;
    const System sys(m, "sto-3g");
    EXPECT_EQ(std::string(error_of(sys, tight()).what()), c.message);
  }
}

// --- output -------------------------------------------------------------------

TEST(Rohf, TraceAndProgressLines) {
  EnvGuard trace("QUELIX_ROHF_TRACE", "1");
  scf::RhfConfig cfg = tight();
  cfg.max_iter = 2;
  cfg.verbose = true;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ch2_sto().best_effort(cfg);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  // 3 closed, 2 open, 2 virtual orbitals: the window runs from orbital 1 to 6.
  const std::string e = R"(-?\d+\.\d{4})";
  const std::string x = R"(\d\.\d{3}e-?\d+)";
  const std::string trace_lines("^ROHFTRACE it=  1 E=-\\d+\\.\\d{10} dE=\\d\\.\\d{3}e1 err=" + x +
                                " \\|g\\|vc=" + x + " \\|g\\|vo=" + x + " \\|g\\|oc=" + x +
                                "  eps:\\[1 D " + e + "\\] \\[2 D " + e + "\\] \\[3 S " + e +
                                "\\] \\[4 S " + e + "\\] \\[5 V " + e + "\\] \\[6 V " + e +
                                "\\]\nROHFTRACE it=  2 E=[^\n]*\n$");
  EXPECT_TRUE(quelix_test::regex_search(err, trace_lines)) << err;
  const std::string progress(
      R"(^ROHF iter=   1  E=-\d+\.\d{10}  dE=\d\.\d{3}e1  dp_rms=inf  err_max=\d\.\d{3}e-?\d+\n)"
      R"(ROHF iter=   2  E=-\d+\.\d{10}  dE=\d\.\d{3}e-?\d+  dp_rms=\d\.\d{3}e-?\d+  )"
      R"(err_max=\d\.\d{3}e-?\d+\n$)");
  EXPECT_TRUE(quelix_test::regex_search(out, progress)) << out;

  // A closed shell has no open block: |g|vo and |g|oc print 0. Rank 1 prints no
  // progress line.
  const System w(water(), "sto-3g");
  cfg.max_iter = 1;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  w.best_effort(cfg, core::ParallelContext{1, 2});
  const std::string closed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(closed.find("|g|vo=0.000e0 |g|oc=0.000e0  eps:[3 D "), std::string::npos) << closed;
  EXPECT_NE(closed.find("[5 V "), std::string::npos) << closed;
  EXPECT_EQ(closed.find("[7 "), std::string::npos) << closed;
}

// --- refusals -------------------------------------------------------------------

class RohfRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RohfRefusal, NamesTheSetting) {
  scf::RhfConfig cfg = tight();
  GetParam().apply(cfg);
  const QuelixError e = error_of(ch2_sto(), cfg);
  EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
  EXPECT_NE(std::string(e.what()).find(GetParam().fragment), std::string::npos) << e.what();
}

INSTANTIATE_TEST_SUITE_P(
    Unavailable, RohfRefusal,
    ::testing::Values(
        RefusalCase{"UnknownFunctional", [](scf::RhfConfig& c) { c.functional = "nonsense"; },
                    "KsXcUks init for nonsense: Libxc(UnknownName(\"nonsense\"))"},
        RefusalCase{"UnknownBuilder", [](scf::RhfConfig& c) { c.k_builder = "jk"; },
                    "General error: unknown k_builder 'jk': valid options are 'direct', "
                    "'link', 'cosx'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rohf, CosxExchangeIsWithinTheGridError) {
  scf::RhfConfig cfg = tight();
  const scf::ScfResult direct = ch2_sto().run(cfg);
  cfg.k_builder = "cosx";
  const scf::ScfResult cosx = ch2_sto().run(cfg);
  ASSERT_TRUE(direct.converged && cosx.converged);
  EXPECT_NEAR(cosx.energy, direct.energy, 1e-4);
}

// --- effective Fock matrix and densities -----------------------------------------

Mat random_symmetric(Eigen::Index n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat a(n, n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j) a(i, j) = u(rng);
  return 0.5 * (a + a.transpose());
}

TEST(RohfFock, BlocksInTheOrbitalBasis) {
  // Common orbitals C = X Q (X the orthogonaliser of a real overlap, Q a random
  // rotation) are S-orthonormal; in their basis the effective Fock matrix has
  // Fc in the closed, open and virtual diagonal blocks and closed-virtual, Fb
  // closed-open and Fa open-virtual.
  const System& ch2 = ch2_sto();
  const Mat& s = ch2.s;
  const Eigen::Index n = s.rows();
  std::mt19937 rng(7);
  const Mat q = quelix_test::householder_q(random_symmetric(n, rng));
  const Mat c = scf::canonical_orthogonalizer(s) * q;
  ASSERT_LT(max_abs_diff(c.transpose() * s * c, Mat::Identity(n, n)), 1e-10);
  const Mat fa = random_symmetric(n, rng);
  const Mat fb = random_symmetric(n, rng);

  struct Split {
    Eigen::Index closed, open;
  };
  for (const Split sp : {Split{3, 2}, Split{0, 1}, Split{2, 0}, Split{4, 3}}) {
    const auto [da, db] = scf::build_rohf_densities(c, static_cast<std::size_t>(sp.closed),
                                                    static_cast<std::size_t>(sp.open));
    const Mat f = scf::roothaan_fock(fa, fb, da, db, s);
    EXPECT_LT(max_abs_diff(f, f.transpose()), 1e-13);
    const Mat fm = c.transpose() * f * c;
    const Mat fam = c.transpose() * fa * c;
    const Mat fbm = c.transpose() * fb * c;
    const Mat fcm = 0.5 * (fam + fbm);
    const Eigen::Index a = sp.closed + sp.open;
    auto block = [&](Eigen::Index i) { return i < sp.closed ? 0 : (i < a ? 1 : 2); };
    for (Eigen::Index i = 0; i < n; ++i) {
      for (Eigen::Index j = 0; j < n; ++j) {
        const int bi = block(i), bj = block(j);
        double want = fcm(i, j);
        if ((bi == 0 && bj == 1) || (bi == 1 && bj == 0)) want = fbm(i, j);
        if ((bi == 1 && bj == 2) || (bi == 2 && bj == 1)) want = fam(i, j);
        EXPECT_NEAR(fm(i, j), want, 1e-10)
            << sp.closed << "/" << sp.open << " at " << i << "," << j;
      }
    }
  }
  // No open shell and Fa = Fb: the common Fock matrix itself.
  const auto [da, db] = scf::build_rohf_densities(c, 3, 0);
  EXPECT_LT(max_abs_diff(da, db), 0.0 + 1e-300);
  EXPECT_LT(max_abs_diff(scf::roothaan_fock(fa, fa, da, db, s), fa), 1e-10);
}

TEST(RohfFock, DensitiesOfCommonOrbitals) {
  const Mat c = Mat::Identity(4, 4);
  const auto [da, db] = scf::build_rohf_densities(c, 0, 1);
  EXPECT_TRUE(db.isZero());
  EXPECT_EQ(da(0, 0), 1.0);
  EXPECT_EQ(da.sum(), 1.0);
  const auto [da2, db2] = scf::build_rohf_densities(c, 2, 1);
  EXPECT_EQ(db2.diagonal().sum(), 2.0);
  EXPECT_EQ(da2.diagonal().sum(), 3.0);
  EXPECT_EQ(da2(2, 2), 1.0);
  EXPECT_EQ(db2(2, 2), 0.0);
}

TEST(RohfFock, DiagonalizeGivesOrthonormalEigenvectors) {
  const System& ch2 = ch2_sto();
  const Eigen::Index n = ch2.s.rows();
  const quelix_test::EigenPairs es = quelix_test::symmetric_eigen(ch2.s);
  const Mat x = es.vectors * es.values.cwiseInverse().cwiseSqrt().asDiagonal() *
                es.vectors.transpose();
  std::mt19937 rng(3);
  const Mat f = random_symmetric(n, rng);
  const scf::Orbitals o = scf::diagonalize(f, x);
  EXPECT_LT(max_abs_diff(o.c.transpose() * ch2.s * o.c, Mat::Identity(n, n)), 1e-10);
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::VectorXd ci = o.c.col(i);
    EXPECT_LT((f * ci - o.eps[static_cast<std::size_t>(i)] * (ch2.s * ci)).cwiseAbs().maxCoeff(),
              1e-10);
    if (i > 0) {
      EXPECT_LE(o.eps[static_cast<std::size_t>(i - 1)], o.eps[static_cast<std::size_t>(i)]);
    }
  }
}

}  // namespace
