// Density-fitted Coulomb builder: against a dense evaluation of sum_P (mu nu|P)[V^-1 gamma]_P
// over the full three-index tensor, against the four-index Coulomb matrix, replacement of
// J, spilled stores, thread counts and band sizes, and its errors.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/jk/df_j.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/screening.hpp"
#include "fitted_system.hpp"
#include "env_guard.hpp"
#include "dense_reference.hpp"
#include "molecules.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;

using quelix_test::EnvGuard;
using quelix_test::max_abs_diff;

using Water = quelix_test::FittedSystem;

// The system is built on the first call and shared by the tests below through a const reference,
// so no test can change it for the next one.
const Water& water() {
  static const Water w(
      quelix_test::water(), 5);
  return w;
}

// The one budget goes to both the store and the builder. A budget of 0 makes the store spill to
// file, while 1ull << 30 keeps it in memory; the spill test asserts both.
jk::DfJ make_dfj(const Water& w, std::uint64_t budget) {
  const integrals::Operator op = integrals::Operator::coulomb();
  return jk::DfJ::from_source(integrals::ThreeIndexSource::build(op, w.basis, w.aux, budget), op,
                               w.aux, budget);
}

// J starts as an empty matrix, so the builder has to give it its size. The check on the return
// value is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
Mat build(jk::DfJ& dfj, const Mat& d) {
  Mat j;
  EXPECT_EQ(dfj.build(d, j), 0u);
  return j;
}


TEST(DfChunkRows, KeepsRowsTimesNbfNear4096) {
  // The expected rows are 4096 / nbf rounded down and held between 4 and 64. For example, 4096 /
  // 65 gives 63, 4096 / 819 gives 5 and 4096 / 820 gives 4, while 5000 would give 0 and is raised
  // to 4. An nbf of 0 must give the upper limit and not divide by zero.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 64}, {1, 64}, {64, 64}, {65, 63}, {100, 40}, {819, 5}, {820, 4}, {4096, 4}, {5000, 4}};
  for (auto [nbf, rows] : cases) EXPECT_EQ(jk::df_chunk_rows(nbf), rows) << nbf;
}

TEST(DfJ, MatchesDenseFitAndFourIndexCoulomb) {
  const Water& w = water();
  const integrals::Operator op = integrals::Operator::coulomb();
  jk::DfJ dfj = make_dfj(w, 1ull << 30);
  const Mat j = build(dfj, w.d);

  // Dense reference over the whole tensor, with V^-1 gamma from Eigen's LU.
  const integrals::Eri3Array t = integrals::eri3_tensor(op, w.basis, w.aux);
  const auto naux = static_cast<Eigen::Index>(t.rows);
  // Each row holds one auxiliary function's n x n slice laid out flat, so the contraction with D
  // and the back-contraction to J become plain matrix-vector products.
  const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> b(
      t.data.data(), naux, w.n * w.n);
  const Eigen::Map<const Eigen::VectorXd> dvec(w.d.data(), w.n * w.n);
  const Eigen::VectorXd gamma = b * dvec;
  const Eigen::VectorXd c = quelix_test::lu_solve(integrals::coulomb_metric_2c(op, w.aux), gamma);
  const Eigen::VectorXd jvec = b.transpose() * c;
  const Mat j_ref = Eigen::Map<const Mat>(jvec.data(), w.n, w.n);
  EXPECT_LT(max_abs_diff(j, j_ref), 1e-11);
  // Symmetry is required to the last bit, unlike the comparison with the reference, which leaves
  // room for rounding.
  EXPECT_TRUE(j == j.transpose());

  // The four-index Coulomb matrix agrees within the fitting error.
  const jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(op, w.basis);
  Mat j4 = Mat::Zero(w.n, w.n), k4 = Mat::Zero(w.n, w.n);
  jk::build_jk(core::ParallelContext{}, w.basis, bounds, w.d, j4, 1e-12, k4);
  EXPECT_LT(max_abs_diff(j, j4), 1e-3);
  EXPECT_GT(max_abs_diff(j, j4), 1e-8);  // it is a fit, not the exact matrix
}

TEST(DfJ, ReplacesJAndVanishesForAntisymmetricDensity) {
  const Water& w = water();
  jk::DfJ dfj = make_dfj(w, 1ull << 30);
  const Mat j_once = build(dfj, w.d);
  // The fill of 7.5 would remain as an offset in each element if build added to J instead of
  // replacing it.
  Mat j = Mat::Constant(w.n, w.n, 7.5);
  dfj.build(w.d, j);
  EXPECT_TRUE(j == j_once);  // overwritten, and the same on a second build
  // This is U - U^T with U the strict upper triangle of D. Since (mu nu|P) is symmetric in mu and
  // nu, the entries a(mu,nu) and a(nu,mu) = -a(mu,nu) cancel in gamma, and J vanishes up to
  // rounding.
  const Mat a = w.d.triangularView<Eigen::StrictlyUpper>().toDenseMatrix() -
                w.d.triangularView<Eigen::StrictlyUpper>().toDenseMatrix().transpose();
  EXPECT_LT(build(dfj, a).cwiseAbs().maxCoeff(), 1e-13);
}

TEST(DfJ, SpilledStoreGivesTheSameJ) {
  const Water& w = water();
  jk::DfJ in_memory = make_dfj(w, 1ull << 30);
  testing::internal::CaptureStderr();  // the spill warning
  jk::DfJ spilled = make_dfj(w, 0);
  testing::internal::GetCapturedStderr();
  // Without these two checks the comparison could pass with both stores held the same way.
  ASSERT_TRUE(spilled.source().spilled());
  ASSERT_FALSE(in_memory.source().spilled());
  const Mat j_mem = build(in_memory, w.d);
  EXPECT_LT(max_abs_diff(build(spilled, w.d), j_mem), 1e-12);
  // Two passes per build over the file, and again on the next build.
  EXPECT_LT(max_abs_diff(build(spilled, w.d), j_mem), 1e-12);
}

TEST(DfJ, BitwiseTheSameForThreadCountsAndBandSizes) {
  const Water& w = water();
  jk::DfJ dfj = make_dfj(w, 1ull << 30);
  const Mat ref = core::pool::with_threads(1, [&] { return build(dfj, w.d); });
  EXPECT_TRUE(core::pool::with_threads(8, [&] { return build(dfj, w.d); }) == ref);
  // The variable is set after dfj exists, so it can act only through what build reads. One byte is
  // less than a single double, and 100000000 bytes is far more than the whole of J.
  for (const char* band : {"1", "10000", "100000000"}) {
    EnvGuard env("QUELIX_REDUCE_BAND_BYTES", band);
    EXPECT_TRUE(core::pool::with_threads(4, [&] { return build(dfj, w.d); }) == ref) << band;
  }
}

TEST(DfJ, WrongDensityShapeIsRefusedAndJUntouched) {
  const Water& w = water();
  jk::DfJ dfj = make_dfj(w, 1ull << 30);
  Mat j = Mat::Constant(w.n, w.n, 3.0);
  const Mat before = j;
  try {
    dfj.build(Mat::Zero(w.n + 1, w.n), j);
    ADD_FAILURE() << "a density of the wrong shape must be refused";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
    // rfind with position 0 matches only at the start of the string, so the prefix is fixed and
    // the rest of the message is free.
    EXPECT_EQ(std::string(e.what()).rfind("General error: D reshape: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(j == before);
}

TEST(DfJ, SingularMetricIsALapackError) {
  Mat v = Mat::Identity(3, 3);
  // Row 2 becomes (1, 1, 0). Elimination subtracts rows 0 and 1 and leaves a last pivot of exactly
  // 0, with no rounding that could hide the singularity.
  v.row(2) = v.row(0) + v.row(1);
  try {
    jk::detail::lu_factor(v);
    ADD_FAILURE() << "a singular metric must be refused";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::Lapack);
    EXPECT_EQ(std::string(e.what()).rfind("LAPACK error: V^-1 in DfJ: ", 0), 0u) << e.what();
  }
  // A non-symmetric matrix is solved as it stands: [[4, 1], [2, 3]] x = (6, 8) at x = (1, 2).
  const Mat a = (Mat(2, 2) << 4.0, 1.0, 2.0, 3.0).finished();
  // Swapping rows and columns would go unnoticed with a symmetric metric, but here the transposed
  // system has the solution (0.2, 2.6).
  const std::vector<double> x = jk::detail::lu_solve(jk::detail::lu_factor(a), {6.0, 8.0});
  EXPECT_NEAR(x[0], 1.0, 1e-15);
  EXPECT_NEAR(x[1], 2.0, 1e-15);
}

}  // namespace
