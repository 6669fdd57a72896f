// Density-fitted exchange builder: V^-1/2 with its linear-dependency cut, the density
// and orbital paths against a dense sum over the full fitted tensor and against each
// other, the four-index exchange, replacement of K, spilled stores, thread counts and
// band sizes, the scratch estimates and the errors.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/LU>
#include <fmt/format.h>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/jk/df_j.hpp"
#include "quelix/jk/df_k.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/reduce.hpp"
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

Mat random_matrix(Eigen::Index rows, Eigen::Index cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  Mat m(rows, cols);
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = u(gen);
  return m;
}

struct Water : quelix_test::FittedSystem {
  Mat c;  // five random "occupied orbitals"
  Water()
      : FittedSystem(
            quelix_test::water(), 5),
        c(random_matrix(n, 5, 11)) {}
};

const Water& water() {
  static const Water w;
  return w;
}

jk::DfK& in_memory_dfk() {
  static jk::DfK k = jk::DfK::new_banded(integrals::Operator::coulomb(), water().basis,
                                           water().aux, 1ull << 30, nullptr);
  return k;
}

Mat density_k(jk::DfK& dfk, const Mat& d) {
  Mat k;
  EXPECT_EQ(dfk.build(d, k), 0u);
  return k;
}

Mat orbital_k(jk::DfK& dfk, const Mat& c) {
  Mat k;
  EXPECT_EQ(dfk.build_from_occ(c, k), 0u);
  return k;
}


TEST(VInvSqrtLindep, DropsEigenvaluesBelowTheCutAndKeepsTheCut) {
  // A diagonal metric has its eigenvalues exactly: 1e-11 is dropped, exactly 1e-10 stays
  // (scaled by 1e5).
  const std::vector<double> w = {9.0, 1e-11, 2.0, 1e-10, 0.25};
  Mat v = Mat::Zero(5, 5);
  Mat expected = Mat::Zero(5, 5);
  for (int i = 0; i < 5; ++i) {
    v(i, i) = w[static_cast<std::size_t>(i)];
    if (i != 1) expected(i, i) = 1.0 / std::sqrt(w[static_cast<std::size_t>(i)]);
  }
  const Mat got = jk::v_inv_sqrt_lindep(v);
  EXPECT_LT(max_abs_diff(got, expected), 1e-10);
  EXPECT_EQ(got(1, 1), 0.0);
  EXPECT_NEAR(got(3, 3), 1e5, 1e-10);

  // A general symmetric metric: W V W is the identity and W is symmetric.
  const Mat q = quelix_test::householder_q(random_matrix(6, 6, 3));
  Mat vv = Mat::Zero(6, 6);
  for (int i = 0; i < 6; ++i) vv += (0.1 + i) * (q.col(i) * q.col(i).transpose());
  const Mat ww = jk::v_inv_sqrt_lindep(vv);
  EXPECT_LT(max_abs_diff(ww * vv * ww, Mat::Identity(6, 6)), 1e-12);
  EXPECT_LT(max_abs_diff(ww, ww.transpose()), 1e-13);
}

TEST(FittingFactor, TriangularInverseCholeskyWhenNoDirectionWouldBeDropped) {
  // Well conditioned: W = L^-1, lower triangular, with W V W^T = I and W^T W = V^-1.
  const Mat q = quelix_test::householder_q(random_matrix(6, 6, 5));
  Mat v = Mat::Zero(6, 6);
  for (int i = 0; i < 6; ++i) v += (0.1 + i) * (q.col(i) * q.col(i).transpose());
  const Mat w = jk::fitting_factor(v);
  for (Eigen::Index i = 0; i < 6; ++i)
    for (Eigen::Index j = i + 1; j < 6; ++j) EXPECT_EQ(w(i, j), 0.0);
  EXPECT_LT(max_abs_diff(w * v * w.transpose(), Mat::Identity(6, 6)), 1e-12);
  EXPECT_LT(max_abs_diff(w.transpose() * w, v.inverse()), 1e-11);
}

TEST(FittingFactor, SmallOrNegativeEigenvaluesTakeTheEigenvectorFactor) {
  // 1e-11 would be dropped; exactly 1e-10 would stay, but 1 / trace(V^-1) < 1e-10 cannot
  // show it, so both take the eigenvector factor; so does a metric that is not positive
  // definite.
  for (const double small : {1e-11, 1e-10, -1e-3}) {
    Mat v = Mat::Zero(4, 4);
    v.diagonal() << 9.0, small, 2.0, 0.25;
    const Mat w = jk::fitting_factor(v);
    EXPECT_EQ(max_abs_diff(w, jk::v_inv_sqrt_lindep(v)), 0.0) << small;
  }
  EXPECT_EQ(jk::fitting_factor(Mat(0, 0)).size(), 0);
}

TEST(DfK, DensityPathMatchesDenseFitAndFourIndexExchange) {
  const Water& w = water();
  const integrals::Operator op = integrals::Operator::coulomb();
  const Mat k = density_k(in_memory_dfk(), w.d);

  // Dense reference: B^Q = sum_P W(Q,P) (P|mu nu) over the full tensor, K = sum_Q B D B.
  const integrals::Eri3Array t = integrals::eri3_tensor(op, w.basis, w.aux);
  const auto naux = static_cast<Eigen::Index>(t.rows);
  const Mat wm = jk::v_inv_sqrt_lindep(integrals::coulomb_metric_2c(op, w.aux));
  const Eigen::Map<const Mat> raw(t.data.data(), naux, w.n * w.n);
  const Mat b = wm * raw;
  Mat k_ref = Mat::Zero(w.n, w.n);
  for (Eigen::Index q = 0; q < naux; ++q) {
    const Eigen::Map<const Mat> bq(b.row(q).data(), w.n, w.n);
    k_ref += bq * w.d * bq.transpose();
  }
  EXPECT_LT(max_abs_diff(k, k_ref), 1e-11);

  const jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(op, w.basis);
  Mat j4 = Mat::Zero(w.n, w.n), k4 = Mat::Zero(w.n, w.n);
  jk::build_jk(core::ParallelContext{}, w.basis, bounds, w.d, j4, 1e-12, k4);
  EXPECT_LT(max_abs_diff(k, k4), 1e-3);
  EXPECT_GT(max_abs_diff(k, k4), 1e-8);  // a fit, not the exact matrix
}

TEST(DfK, OrbitalPathEqualsTheDensityPath) {
  const Water& w = water();
  jk::DfK& dfk = in_memory_dfk();
  const Mat k_occ = orbital_k(dfk, w.c);
  const Mat k_den = density_k(dfk, w.c * w.c.transpose());
  EXPECT_LT(max_abs_diff(k_occ, k_den), 1e-12);
  EXPECT_TRUE(k_occ == k_occ.transpose());  // exactly symmetric
  // Replacement: whatever K held before, it holds the fitted exchange afterwards.
  Mat k = Mat::Constant(w.n, w.n, -4.0);
  dfk.build_from_occ(w.c, k);
  EXPECT_TRUE(k == k_occ);
  k.setConstant(9.0);
  dfk.build(w.c * w.c.transpose(), k);
  EXPECT_TRUE(k == k_den);
}

// A chain of six waters 4 Angstrom apart (nbf 144): the store drops the pairs of distant
// molecules, K has two row tiles of the rank update, and a budget of 1 MB cuts the
// auxiliary rows into groups of a few. The orbital path over the partners of each
// function must give the density path's K over the unpacked slices, and the same bits
// for any thread count.
TEST(DfK, SparsePartnersTilesAndGroupsMatchTheDensityPath) {
  std::string xyz = "18\n\n";
  for (int m = 0; m < 6; ++m)
    xyz += fmt::format("O 0 0 {0}\nH 0 0.7572 {1}\nH 0 -0.7572 {1}\n", 0.1173 + 4.0 * m,
                       -0.4692 + 4.0 * m);
  const quelix_test::FittedSystem chain(core::Molecule::parse_xyz(xyz, 0, 1), 30);
  ASSERT_EQ(chain.n, 144);
  const integrals::Operator op = integrals::Operator::coulomb();
  auto fitted = std::make_shared<integrals::ThreeIndexSource>(
      integrals::ThreeIndexSource::dress_in_place(
          integrals::ThreeIndexSource::build(op, chain.basis, chain.aux, 1ull << 30),
          jk::fitting_factor(integrals::coulomb_metric_2c(op, chain.aux))));
  ASSERT_LT(fitted->npairs(), 144u * 145u / 2);  // some pairs dropped
  const Mat c = random_matrix(chain.n, 30, 5);
  const std::uint64_t small = 1'000'000;
  ASSERT_EQ(jk::detail::dfk_half_block_rows(small, 144, 30, fitted->naux()), 14u);
  jk::DfK grouped = jk::DfK::from_fitted(fitted, small);
  const Mat k_occ = core::pool::with_threads(1, [&] { return orbital_k(grouped, c); });
  const Mat k_den = density_k(grouped, c * c.transpose());
  EXPECT_LT(max_abs_diff(k_occ, k_den), 1e-12 * k_den.cwiseAbs().maxCoeff());
  EXPECT_TRUE(k_occ == k_occ.transpose());
  EXPECT_TRUE(core::pool::with_threads(8, [&] { return orbital_k(grouped, c); }) == k_occ);
  jk::DfK whole = jk::DfK::from_fitted(fitted, 1ull << 30);
  const Mat k_whole = core::pool::with_threads(1, [&] { return orbital_k(whole, c); });
  // One group of all rows: the rank update's inner dimension spans many blocks.
  EXPECT_TRUE(core::pool::with_threads(8, [&] { return orbital_k(whole, c); }) == k_whole);
  EXPECT_TRUE(core::pool::with_threads(3, [&] { return orbital_k(whole, c); }) == k_whole);
  EXPECT_LT(max_abs_diff(k_whole, k_occ), 1e-12 * k_den.cwiseAbs().maxCoeff());
  EXPECT_TRUE(whole.keeps_function_major());
  EXPECT_FALSE(grouped.keeps_function_major());
  // The same single group of rows, its function-major copy made in the build instead of
  // kept: a budget whose half holds one group's half-transform and copy but not the
  // kept copy beside the store. Both must give the same bits.
  const std::size_t entries = jk::detail::function_partners(fitted->pairs())->nu.size();
  const std::uint64_t one_group = 2 * 8 * fitted->naux() * (144ull * 30 + entries);
  ASSERT_FALSE(jk::detail::dfk_keeps_function_major(one_group, fitted->packed_bytes(),
                                                    fitted->naux(), 144, entries));
  jk::DfK copied = jk::DfK::from_fitted(fitted, one_group);
  EXPECT_TRUE(orbital_k(copied, c) == k_whole);
  EXPECT_FALSE(copied.keeps_function_major());
  // A builder reuses its scratch from build to build: builds of more, then fewer, then
  // as many orbitals as before give what fresh builders give.
  const Mat wide = random_matrix(chain.n, 40, 6);
  const Mat narrow = c.leftCols(7);
  for (jk::DfK* used : {&grouped, &whole, &copied}) {
    const std::uint64_t budget = used == &grouped ? small : used == &whole ? 1ull << 30 : one_group;
    const Mat k_wide = orbital_k(*used, wide);
    const Mat k_narrow = orbital_k(*used, narrow);
    EXPECT_TRUE(orbital_k(*used, c) == (used == &grouped ? k_occ : k_whole));
    jk::DfK fresh_wide = jk::DfK::from_fitted(fitted, budget);
    EXPECT_TRUE(orbital_k(fresh_wide, wide) == k_wide);
    jk::DfK fresh_narrow = jk::DfK::from_fitted(fitted, budget);
    EXPECT_TRUE(orbital_k(fresh_narrow, narrow) == k_narrow);
  }
}

TEST(DfKScratch, FunctionPartnersListBothTrianglesInPackedOrder) {
  integrals::Eri3Pairs p;
  p.nao = 3;
  // Packed pairs (0,0) (1,0) (2,2) (2,1): function 0 meets 1, function 2 meets 1 and 2.
  p.mu = {0, 1, 2, 2};
  p.nu = {0, 0, 2, 1};
  const auto f = jk::detail::function_partners(p);
  EXPECT_EQ(f->start, (std::vector<std::size_t>{0, 2, 4, 6}));
  EXPECT_EQ(f->nu, (std::vector<std::uint32_t>{0, 1, 0, 2, 2, 1}));
  EXPECT_EQ(f->k, (std::vector<std::uint64_t>{0, 1, 1, 3, 2, 3}));
}

TEST(DfK, ForceDensityTakesTheDensityPathOnMerePresence) {
  const Water& w = water();
  jk::DfK& dfk = in_memory_dfk();
  Mat d;
  core::gemm(w.c, false, w.c, true, d);
  const Mat k_den = density_k(dfk, d);
  for (const char* value : {"0", "", "1"}) {
    EnvGuard env("QUELIX_DFK_FORCE_DENSITY", value);
    EXPECT_TRUE(orbital_k(dfk, w.c) == k_den) << '"' << value << '"';
  }
  EnvGuard unset("QUELIX_DFK_FORCE_DENSITY", nullptr);
  EXPECT_FALSE(orbital_k(dfk, w.c) == k_den);  // the orbital path rounds differently
}

TEST(DfK, NoOccupiedOrbitalsGiveZero) {
  const Water& w = water();
  Mat k = Mat::Constant(w.n, w.n, 1.0);
  EXPECT_EQ(in_memory_dfk().build_from_occ(Mat(w.n, 0), k), 0u);
  EXPECT_TRUE(k == Mat::Zero(w.n, w.n));
}

TEST(DfK, WrongOrbitalRowCountIsRefusedAndKUntouched) {
  const Water& w = water();
  Mat k = Mat::Constant(w.n, w.n, 2.0);
  const Mat before = k;
  try {
    in_memory_dfk().build_from_occ(Mat::Zero(w.n + 1, 5), k);
    ADD_FAILURE() << "c_occ with nbf + 1 rows must be refused";
  } catch (const QuelixError& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("General error: DfK::build_from_occ: c_occ rows "
                                                 "({}) != nao ({})",
                                                 w.n + 1, w.n));
  }
  EXPECT_TRUE(k == before);
}

TEST(DfK, SpilledFactorsGiveTheSameK) {
  const Water& w = water();
  testing::internal::CaptureStderr();  // spill and budget warnings
  jk::DfK spilled =
      jk::DfK::new_banded(integrals::Operator::coulomb(), w.basis, w.aux, 0, nullptr);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(spilled.dressed().spilled());
  ASSERT_FALSE(in_memory_dfk().dressed().spilled());
  EXPECT_LT(max_abs_diff(density_k(spilled, w.d), density_k(in_memory_dfk(), w.d)), 1e-12);
  EXPECT_LT(max_abs_diff(orbital_k(spilled, w.c), orbital_k(in_memory_dfk(), w.c)), 1e-12);
}

TEST(DfK, FromFullRawEqualsNewBanded) {
  const Water& w = water();
  const integrals::Operator op = integrals::Operator::coulomb();
  integrals::ThreeIndexSource raw =
      integrals::ThreeIndexSource::build(op, w.basis, w.aux, 1ull << 30);
  jk::DfK k = jk::DfK::from_full_raw(raw, w.aux, op, 1ull << 30, nullptr);
  EXPECT_TRUE(orbital_k(k, w.c) == orbital_k(in_memory_dfk(), w.c));
  EXPECT_EQ(raw.naux(), w.aux.nbasis);  // the raw store stays with its owner
}

TEST(DfK, BitwiseTheSameForThreadCountsAndBandSizes) {
  const Water& w = water();
  jk::DfK& dfk = in_memory_dfk();
  const Mat ref_d = core::pool::with_threads(1, [&] { return density_k(dfk, w.d); });
  const Mat ref_c = core::pool::with_threads(1, [&] { return orbital_k(dfk, w.c); });
  EXPECT_TRUE(core::pool::with_threads(8, [&] { return density_k(dfk, w.d); }) == ref_d);
  EXPECT_TRUE(core::pool::with_threads(8, [&] { return orbital_k(dfk, w.c); }) == ref_c);
  for (const char* band : {"1", "10000", "100000000"}) {
    EnvGuard env("QUELIX_REDUCE_BAND_BYTES", band);
    EXPECT_TRUE(core::pool::with_threads(3, [&] { return density_k(dfk, w.d); }) == ref_d) << band;
    EXPECT_TRUE(core::pool::with_threads(3, [&] { return orbital_k(dfk, w.c); }) == ref_c) << band;
  }
}

TEST(DfKScratch, EstimatesAndBandWidths) {
  EnvGuard env("QUELIX_REDUCE_BAND_BYTES", nullptr);
  // nbf = 500 (chunks of 8 rows), 16 workers, a block of 128 rows (16 items), a large budget.
  ASSERT_EQ(jk::df_chunk_rows(500), 8u);
  const std::uint64_t budget = 1ull << 40;
  const std::uint64_t density = jk::detail::dfk_scratch_bytes(16, 16, 3ull * 8 * 500 * 500);
  EXPECT_EQ(density, 768000000u);
  EXPECT_EQ(jk::detail::dfk_band_bytes(budget, density), 0u);
  EXPECT_EQ(jk::band_width(500, 0), 1u);  // one item per band
  const std::uint64_t orbital = jk::detail::dfk_scratch_bytes(16, 16, 500ull * 8 * 50);
  EXPECT_EQ(orbital, 25600000u);
  EXPECT_EQ(jk::band_width(500, jk::detail::dfk_band_bytes(budget, orbital)), 255u);
  // Fewer items than workers: only the items in flight count; nothing saturates to 0.
  EXPECT_EQ(jk::detail::dfk_scratch_bytes(2, 16, 10), 160u);
  EXPECT_EQ(jk::detail::dfk_scratch_bytes(0, 0, 10), 80u);
  EXPECT_EQ(jk::detail::dfk_scratch_bytes(1ull << 40, 1ull << 40, 1ull << 40), UINT64_MAX);
}

}  // namespace
