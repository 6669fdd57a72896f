// The restricted open-shell SCF loop: its first iteration, trace lines and COSX
// exchange; the effective Fock matrix and the spin densities of common orbitals
// (the energies against psi4 and what all three spin policies share are in
// test_spin_policies.cpp).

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

using quelix_test::EnvGuard;
using quelix_test::max_abs_diff;
using quelix_test::tight;
using quelix_test::methylene;
using quelix_test::water;

// Binds both solver entries to one molecule, basis and set of Schwarz bounds, so a test varies
// only the configuration. The inherited constructor takes the molecule and the basis name.
struct System : quelix_test::ScfSystem {
  using ScfSystem::ScfSystem;

  scf::ScfResult run(const scf::RhfConfig& cfg) const {
    return scf::solve_rohf(core::ParallelContext{}, mol, basis, integrals::Operator::coulomb(),
                           bounds, cfg);
  }
  // Unlike run, this entry is used where a loop stops at max_iter: the result comes back with
  // converged false and can still be inspected. The context parameter lets a test pose as another
  // rank.
  scf::ScfResult best_effort(const scf::RhfConfig& cfg,
                             core::ParallelContext ctx = core::ParallelContext{}) const {
    return scf::solve_rohf_best_effort(ctx, mol, basis, integrals::Operator::coulomb(), bounds,
                                       cfg);
  }
};

const System& ch2_sto() {
  // Built on first use and then shared by the tests below, which only read it.
  static const System s(methylene(), "sto-3g");
  return s;
}

// --- exits --------------------------------------------------------------------

TEST(Rohf, OneIterationNeverConverges) {
  scf::RhfConfig cfg;
  cfg.max_iter = 1;
  // Thresholds this loose accept practically any finite change, so the iteration count alone
  // decides the outcome. The first iteration has no earlier density to compare with (its progress
  // line prints dp_rms=inf), hence false after one and true after two.
  cfg.energy_conv = 1e10;
  cfg.density_conv = 1e10;
  EXPECT_FALSE(ch2_sto().best_effort(cfg).converged);
  cfg.max_iter = 2;
  EXPECT_TRUE(ch2_sto().best_effort(cfg).converged);
}

// --- output -------------------------------------------------------------------

TEST(Rohf, TraceAndProgressLines) {
  EnvGuard trace("QUELIX_ROHF_TRACE", "1");
  scf::RhfConfig cfg = tight();
  cfg.max_iter = 2;
  cfg.verbose = true;
  // Trace lines go to stderr and progress lines to stdout, so each stream is captured and matched
  // separately.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ch2_sto().best_effort(cfg);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  // 3 closed, 2 open, 2 virtual orbitals: the window runs from orbital 1 to 6.
  const std::string e = R"(-?\d+\.\d{4})";
  // The exponent carries neither a plus sign nor padding: 1.234e1 matches, 1.234e+01 does not.
  const std::string x = R"(\d\.\d{3}e-?\d+)";
  // The pattern is anchored at both ends, so an extra line fails it. The fixed e1 puts the first
  // dE in the tens of hartree, the size of the total energy itself; the second line is left open
  // after E=.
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
  // The trace variable is still set here, so this rank writes its trace to stderr while stdout
  // stays empty.
  w.best_effort(cfg, core::ParallelContext{1, 2});
  const std::string closed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Orbital labels count from 0. Water has five closed orbitals, so the window starts at 5 - 2 =
  // 3, the first virtual is 5 and the last label is 6.
  EXPECT_NE(closed.find("|g|vo=0.000e0 |g|oc=0.000e0  eps:[3 D "), std::string::npos) << closed;
  EXPECT_NE(closed.find("[5 V "), std::string::npos) << closed;
  EXPECT_EQ(closed.find("[7 "), std::string::npos) << closed;
}

// --- exchange builders ------------------------------------------------------------

TEST(Rohf, CosxExchangeIsWithinTheGridError) {
  scf::RhfConfig cfg = tight();
  const scf::ScfResult direct = ch2_sto().run(cfg);
  cfg.k_builder = "cosx";
  const scf::ScfResult cosx = ch2_sto().run(cfg);
  // Both runs must have converged, otherwise the difference below would mix convergence error with
  // grid error.
  ASSERT_TRUE(direct.converged && cosx.converged);
  EXPECT_NEAR(cosx.energy, direct.energy, 1e-4);
}

// --- effective Fock matrix and densities -----------------------------------------

Mat random_symmetric(Eigen::Index n, std::mt19937& rng) {
  // The generator comes in by reference, so successive calls with one seeded generator give
  // different matrices, yet the same ones on each run.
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
  // The block comparison below holds only for S-orthonormal orbitals, so the test stops here if
  // they are not.
  ASSERT_LT(max_abs_diff(c.transpose() * s * c, Mat::Identity(n, n)), 1e-10);
  // Two independent matrices keep Fa, Fb and their mean distinct; with equal ones a swapped block
  // would go unnoticed.
  const Mat fa = random_symmetric(n, rng);
  const Mat fb = random_symmetric(n, rng);

  struct Split {
    Eigen::Index closed, open;
  };
  // With the 7 functions of CH2 in STO-3G these splits cover all three blocks (3/2/2), no closed
  // orbitals (0/1/6), no open ones (2/0/5) and no virtuals (4/3/0).
  for (const Split sp : {Split{3, 2}, Split{0, 1}, Split{2, 0}, Split{4, 3}}) {
    const auto [da, db] = scf::build_rohf_densities(c, static_cast<std::size_t>(sp.closed),
                                                    static_cast<std::size_t>(sp.open));
    // The function receives densities and the overlap but no orbitals, so the blocks checked below
    // have to come out of da, db and s alone.
    const Mat f = scf::roothaan_fock(fa, fb, da, db, s);
    EXPECT_LT(max_abs_diff(f, f.transpose()), 1e-13);
    const Mat fm = c.transpose() * f * c;
    const Mat fam = c.transpose() * fa * c;
    const Mat fbm = c.transpose() * fb * c;
    const Mat fcm = 0.5 * (fam + fbm);
    const Eigen::Index a = sp.closed + sp.open;
    // For 3 closed and 2 open, indices 0 to 2 give 0, 3 and 4 give 1, and 5 and 6 give 2.
    auto block = [&](Eigen::Index i) { return i < sp.closed ? 0 : (i < a ? 1 : 2); };
    for (Eigen::Index i = 0; i < n; ++i) {
      for (Eigen::Index j = 0; j < n; ++j) {
        const int bi = block(i), bj = block(j);
        // The mean is the default, and the two mixed couplings override it. With 3 closed and 2
        // open, element (1,4) expects Fb, (4,6) expects Fa and (1,6) keeps the mean.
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
  // The comparison is strict, so a bound of exactly zero would reject equal matrices; this tiny
  // one in effect demands identical densities.
  EXPECT_LT(max_abs_diff(da, db), 0.0 + 1e-300);
  EXPECT_LT(max_abs_diff(scf::roothaan_fock(fa, fa, da, db, s), fa), 1e-10);
}

TEST(RohfFock, DensitiesOfCommonOrbitals) {
  // Identity orbitals turn each occupied orbital into a single 1 on the diagonal, so the sums
  // count electrons and exact comparison is valid.
  const Mat c = Mat::Identity(4, 4);
  const auto [da, db] = scf::build_rohf_densities(c, 0, 1);
  EXPECT_TRUE(db.isZero());
  EXPECT_EQ(da(0, 0), 1.0);
  EXPECT_EQ(da.sum(), 1.0);
  // Two closed and one open: alpha fills orbitals 0, 1 and 2, beta only 0 and 1. Orbital 2 is
  // therefore where the two densities differ.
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
  // The symmetric orthogonaliser, the inverse square root of S. It needs strictly positive overlap
  // eigenvalues, which a linearly independent basis has.
  const Mat x = es.vectors * es.values.cwiseInverse().cwiseSqrt().asDiagonal() *
                es.vectors.transpose();
  std::mt19937 rng(3);
  const Mat f = random_symmetric(n, rng);
  const scf::Orbitals o = scf::diagonalize(f, x);
  EXPECT_LT(max_abs_diff(o.c.transpose() * ch2.s * o.c, Mat::Identity(n, n)), 1e-10);
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::VectorXd ci = o.c.col(i);
    // Residual of the generalised problem F c = eps S c. It ties each energy to its own column,
    // which orthonormality alone would not show.
    EXPECT_LT((f * ci - o.eps[static_cast<std::size_t>(i)] * (ch2.s * ci)).cwiseAbs().maxCoeff(),
              1e-10);
    // Energies must ascend, with ties allowed, because build_rohf_densities occupies the leading
    // columns. The guard keeps i - 1 from going below zero.
    if (i > 0) {
      EXPECT_LE(o.eps[static_cast<std::size_t>(i - 1)], o.eps[static_cast<std::size_t>(i)]);
    }
  }
}

}  // namespace
