// The RI layer: frozen-core counts, the two metric inverse square roots, the MO
// transformations and the dressed band streamed from the three-index store.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include <Eigen/LU>

#include "../mp2/mp2_systems.hpp"
#include "error_text.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/ri/ri.hpp"
#include "env_guard.hpp"

namespace {

namespace integrals = quelix::integrals;
namespace ri = quelix::ri;
using quelix::Mat;
using quelix::QuelixError;
using quelix_test::water_rhf;

using quelix_test::error_text;

// Freezing exactly as many orbitals as are occupied is already an error, yet zero occupied with
// zero frozen returns 0. An empty spin channel therefore stays legal, and a bare nocc <= frozen
// check would break it.
TEST(RiLayer, ActiveOccupiedCounts) {
  EXPECT_EQ(ri::active_occ(5, 0), 5u);
  EXPECT_EQ(ri::active_occ(0, 0), 0u);
  EXPECT_EQ(ri::active_occ(5, 2), 3u);
  EXPECT_EQ(error_text([] { ri::active_occ(3, 3); }),
            "General error: frozen_core = 3 freezes all 3 occupied orbitals — nothing left to "
            "correlate");
  EXPECT_EQ(error_text([] { ri::active_occ(3, 5); }),
            "General error: frozen_core = 5 freezes all 3 occupied orbitals — nothing left to "
            "correlate");
}

// Q diag(lambda) Q^T with a fixed orthogonal Q (a rotation in the first two axes).
Mat with_eigenvalues(const std::vector<double>& lambda) {
  // At least two eigenvalues are needed, because the rotation writes the leading 2 by 2 block.
  // From the third on, each eigenvector stays a coordinate axis.
  const auto n = static_cast<Eigen::Index>(lambda.size());
  Mat q = Mat::Identity(n, n);
  const double c = std::cos(0.3), s = std::sin(0.3);
  q(0, 0) = c;
  q(0, 1) = -s;
  q(1, 0) = s;
  q(1, 1) = c;
  Mat d = Mat::Zero(n, n);
  for (Eigen::Index i = 0; i < n; ++i) d(i, i) = lambda[static_cast<std::size_t>(i)];
  return q * d * q.transpose();
}

TEST(RiLayer, EigenInverseSquareRootDropsSmallModesAndNotesNegativeOnes) {
  // One small eigenvalue beside the fixed 2 and 4, placed around the 1e-10 threshold. Below it a
  // mode is dropped, at it the mode is kept, and only a negative value larger in size than the
  // threshold produces the note.
  struct Case {
    double small;
    bool note;
    double kept_weight;  // trace of M^T M restricted to that mode: 1/lambda or 0
  };
  for (const Case c : {Case{-5e-11, false, 0.0}, Case{-2e-10, true, 0.0}, Case{5e-11, false, 0.0},
                       Case{1e-10, false, 1e10}}) {
    const Mat v = with_eigenvalues({c.small, 2.0, 4.0});
    testing::internal::CaptureStderr();
    const Mat m = ri::eigh_inverse_sqrt(v);
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind(text, 0) == 0 means "starts with". Comparing it with c.note also checks that the note
    // is absent in the other three cases.
    EXPECT_EQ(err.rfind("NOTE eigh_inverse_sqrt: (P|Q) metric has a negative eigenvalue", 0) == 0,
              c.note)
        << c.small;
    if (c.note) {
      EXPECT_NE(err.find("max|λ_neg|=2.000e-10 > lindep_thresh=1.0e-10"), std::string::npos);
    }
    // M^T M is the pseudo-inverse on the kept modes: trace = sum of kept 1/lambda.
    EXPECT_NEAR((m.transpose() * m).trace(), 0.5 + 0.25 + c.kept_weight, 1e-6 * (1 + c.kept_weight));
    // The eigenvalue form is symmetric, unlike the triangular Cholesky form.
    EXPECT_NEAR((m - m.transpose()).norm(), 0.0, 1e-12);
  }
}

// Any M with M^T M equal to the inverse metric is a valid inverse square root, so the two forms
// differ by an orthogonal factor. The test therefore compares the products and never M itself.
TEST(RiLayer, CholeskyAndEigenFormsGiveTheSameProducts) {
  const auto& w = water_rhf();
  const Mat metric = integrals::coulomb_metric_2c(integrals::Operator::coulomb(), w.aux);
  const Mat l = ri::cholesky_inverse_sqrt(metric);
  const Mat e = ri::eigh_inverse_sqrt(metric);
  EXPECT_EQ(l(0, 1), 0.0);  // lower triangular
  const Mat inv = metric.inverse();
  EXPECT_LT((l.transpose() * l - inv).norm() / inv.norm(), 1e-9);
  EXPECT_LT((e.transpose() * e - inv).norm() / inv.norm(), 1e-9);
  EXPECT_EQ(error_text([] { ri::cholesky_inverse_sqrt(with_eigenvalues({-1.0, 1.0})); })
                .rfind("LAPACK error: Cholesky on (P|Q): ", 0),
            0u);
  // The operator kind alone chooses the form; a non-definite metric is not retried.
  const Mat bad = with_eigenvalues({-1.0, 1.0, 2.0});
  // The terfc operator selects the Cholesky form, which must fail on the eigenvalue -1.
  EXPECT_NE(error_text([&] { ri::metric_inverse_sqrt(bad, integrals::Operator::terfc(0.3, 2.0)); }),
            "no error");
  // The terf and erf_coulomb operators select the eigenvalue form, which drops the negative mode
  // and succeeds. Its note goes to stderr, so the output is captured and discarded.
  testing::internal::CaptureStderr();
  EXPECT_EQ(error_text([&] { ri::metric_inverse_sqrt(bad, integrals::Operator::terf(0.3, 2.0)); }),
            "no error");
  EXPECT_EQ(error_text([&] { ri::metric_inverse_sqrt(bad, integrals::Operator::erf_coulomb(0.3)); }),
            "no error");
  testing::internal::GetCapturedStderr();
}

// In these cases the chunk shrinks as the first argument grows, between a cap of 256 and a floor
// of 32. The floor lets a zero budget still make progress; with the flag false, the zero budget
// has no effect and the cap is returned.
TEST(RiLayer, StreamChunkFollowsTheBudget) {
  EXPECT_EQ(ri::stream_chunk_rows(1000, true, 1000000000), 256u);
  EXPECT_EQ(ri::stream_chunk_rows(100000, true, 1000000000), 78u);
  EXPECT_EQ(ri::stream_chunk_rows(200000, true, 1000000000), 38u);
  EXPECT_EQ(ri::stream_chunk_rows(10, true, 0), 32u);
  EXPECT_EQ(ri::stream_chunk_rows(10, false, 0), 256u);
}

TEST(RiLayer, BlockedTransformAndStreamedBandAgreeWithTheDenseTransform) {
  const auto& w = water_rhf();
  const integrals::Operator op = integrals::Operator::coulomb();
  // Water has ten electrons, hence five doubly occupied orbitals, stored in the leading columns.
  const Mat c_occ = w.scf.mos.leftCols(5);
  const Mat c_vir = w.scf.mos.rightCols(w.scf.mos.cols() - 5);
  const integrals::Eri3Array ao = integrals::eri3_tensor(op, w.basis, w.aux);
  const ri::Mo3Array full = ri::transform_3center_ov(ao, c_occ, c_vir);
  // Naive reference for one element.
  double ref = 0.0;
  // Element (P, i, a) = (7, 2, 3) is the AO block of auxiliary function 7 contracted with occupied
  // column 2 and virtual column 3.
  for (std::size_t mu = 0; mu < ao.nbf; ++mu)
    for (std::size_t nu = 0; nu < ao.nbf; ++nu) ref += c_occ(mu, 2) * ao(7, mu, nu) * c_vir(nu, 3);
  EXPECT_NEAR(full(7, 2, 3), ref, 1e-12);
  const ri::Mo3Array blocked = ri::eri3_mo_ov_blocked(op, w.basis, w.aux, c_occ, c_vir, 1);
  // Equality is exact here: the blocked build must reproduce the dense transform bit for bit.
  EXPECT_EQ(blocked.data, full.data);
  const Mat m = ri::cholesky_inverse_sqrt(integrals::coulomb_metric_2c(op, w.aux));
  const ri::Mo3Array dressed = ri::dress_3index(full, m);
  integrals::ThreeIndexSource in_core = integrals::ThreeIndexSource::build(op, w.basis, w.aux, 1ull << 30);
  const Mat band = ri::stream_dressed_mo_band(in_core, m, c_occ, c_vir, std::nullopt);
  // A tolerance is needed because the band is accumulated chunk by chunk, which rounds differently
  // from one dense product.
  EXPECT_LT((band - dressed.as_matrix()).cwiseAbs().maxCoeff(), 1e-12);
  // The range is half open: {2, 5} selects rows 2, 3 and 4, hence the three rows compared with
  // middleRows(2, 3).
  const Mat rows = ri::stream_dressed_mo_band(in_core, m, c_occ, c_vir, std::pair<std::size_t, std::size_t>{2, 5});
  ASSERT_EQ(rows.rows(), 3);
  EXPECT_LT((rows - band.middleRows(2, 3)).cwiseAbs().maxCoeff(), 1e-13);
  testing::internal::CaptureStderr();
  // A budget of 20000 bytes is small enough to force the store out of memory.
  integrals::ThreeIndexSource spilled = integrals::ThreeIndexSource::build(op, w.basis, w.aux, 20000);
  testing::internal::GetCapturedStderr();
  // Without this guard the last comparison could silently test the in-core path twice.
  ASSERT_TRUE(spilled.spilled());
  const Mat band2 = ri::stream_dressed_mo_band(spilled, m, c_occ, c_vir, std::nullopt);
  EXPECT_LT((band2 - band).cwiseAbs().maxCoeff(), 1e-13);
}

TEST(RiLayer, MemoryEstimates) {
  // One worker: 8*naux*(30 + 22) + max(8*3*100, 8*2*121) bytes for naux = 10.
  const std::uint64_t need = 8 * 10 * 52 + 2400;
  // The estimate and its message depend on the worker count, so it is pinned to one. Here 8 * 10 *
  // 52 + 2400 = 6560 bytes.
  quelix::core::pool::with_threads(1, [&] {
    // A requirement equal to the budget passes; one byte less must fail.
    EXPECT_EQ(error_text([&] { ri::check_u_mo_side_alloc("U-RI-MP2", 10, 3, 10, 2, 11, 0, need); }),
              "no error");
    EXPECT_EQ(error_text([&] { ri::check_u_mo_side_alloc("U-RI-MP2", 10, 3, 10, 2, 11, 0, need - 1); }),
              "General error: U-RI-MP2 MO-side blocks (naux=10, alpha 3o/10v, beta 2o/11v, 0 "
              "amplitude sets, 1 workers) requires 0.00 GB (6560 bytes); budget is 0.00 GB (6559 "
              "bytes) — raise [memory] "
              "budget_gb / QUELIX_MEM_BUDGET_GB or shrink the system");
    // with_vv adds 8*naux*nvir^2.
    const std::uint64_t cs = 8 * 10 * 3 * 10 + 8 * 3 * 100;
    EXPECT_EQ(error_text([&] { ri::check_mo_side_alloc("RI-MP2", 10, 3, 10, false, cs); }), "no error");
    // The base cost is 2400 + 2400 = 4800 bytes and the extra block 8 * 10 * 10^2 = 8000, so a
    // budget of 12799 fails and 12800 passes.
    EXPECT_NE(error_text([&] { ri::check_mo_side_alloc("RI-MP2", 10, 3, 10, true, cs + 7999); }), "no error");
    EXPECT_EQ(error_text([&] { ri::check_mo_side_alloc("RI-MP2", 10, 3, 10, true, cs + 8000); }), "no error");
    // The true size is above 2^80 bytes. Wrapped 64-bit arithmetic could give a number that fits
    // this budget, so the estimate must detect the overflow or saturate. The budget is one below
    // the largest value, so even a saturated size exceeds it.
    EXPECT_NE(error_text([&] { ri::check_mo_side_alloc("RI-MP2", 1ull << 40, 1ull << 20, 1ull << 20, false, ~0ull - 1); }),
              "no error");
  });
}

TEST(RiLayer, SpinIntermediatesOfAnOpenShellReference) {
  const auto& oh = quelix_test::hydroxyl_uhf();
  ri::RiMp2Config cfg;
  const auto a = ri::compute_rpa_intermediates_spin(oh.mol, oh.basis, oh.aux,
                                                     integrals::Operator::coulomb(), oh.scf, cfg, true);
  const auto b = ri::compute_rpa_intermediates_spin(oh.mol, oh.basis, oh.aux,
                                                     integrals::Operator::coulomb(), oh.scf, cfg, false);
  EXPECT_EQ(a.nocc, 5u);
  EXPECT_EQ(b.nocc, 4u);
  // Both spins share one orbital count, so the spin with one electron fewer has one virtual more.
  EXPECT_EQ(b.nvir, a.nvir + 1);
  EXPECT_EQ(a.b_ov.rows(), static_cast<Eigen::Index>(a.naux));
  // A restricted reference must be refused instead of being treated as one spin of an open-shell
  // result.
  const auto& w = water_rhf();
  EXPECT_EQ(error_text([&] {
              ri::compute_rpa_intermediates_spin(w.mol, w.basis, w.aux, integrals::Operator::coulomb(),
                                                  w.scf, cfg, true);
            }),
            "General error: compute_rpa_intermediates_spin: use compute_rpa_intermediates for "
            "Restricted results");
}

}  // namespace

namespace {

TEST(RiLayer, StreamTraceLineNamesWidthChunkAndBudget) {
  const auto& w = water_rhf();
  const integrals::Operator op = integrals::Operator::coulomb();
  const Mat c_occ = w.scf.mos.leftCols(5);
  const Mat c_vir = w.scf.mos.rightCols(w.scf.mos.cols() - 5);
  const Mat m = ri::cholesky_inverse_sqrt(integrals::coulomb_metric_2c(op, w.aux));
  integrals::ThreeIndexSource source = integrals::ThreeIndexSource::build(op, w.basis, w.aux, 1ull << 30);
  // Both traced calls end in this text, so only the width, chunk and budget fields differ between
  // expectations.
  const std::string tail =
      " GB -- the chunk k-blocks a beta=1 accumulation, so pin [memory] budget_gb to pin the "
      "last digits\n";
  {
    quelix_test::EnvGuard on("QUELIX_MO_STREAM_TRACE", "1");
    testing::internal::CaptureStderr();
    ri::stream_dressed_mo_band(source, m, c_occ, c_vir, std::nullopt);
    // The width is the number of occupied-virtual pairs: 95 = 5 * 19.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[MO stream] width=95 chunk=256 budget=None" + tail);
    testing::internal::CaptureStderr();
    ri::stream_dressed_mo_band_budgeted(source, m, c_occ, c_vir, std::nullopt, true, 2147483648ull);
    // The budget is printed in units of 10^9 bytes, not 2^30: 2147483648 bytes appear as
    // 2.147483648.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[MO stream] width=95 chunk=256 budget=Some(2.147483648)" + tail);
  }
  // The inner scope has closed, so its guard is gone. A null value stands for an unset variable,
  // and the call must then write nothing to stderr.
  quelix_test::EnvGuard off("QUELIX_MO_STREAM_TRACE", nullptr);
  testing::internal::CaptureStderr();
  ri::stream_dressed_mo_band(source, m, c_occ, c_vir, std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
