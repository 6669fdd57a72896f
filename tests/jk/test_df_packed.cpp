// The density-fitted builders on a store that drops pairs: two waters 20 Angstrom apart
// in cc-pVDZ with def2-universal-jkfit, whose cross pairs fall below the screening
// bound. J and K are checked against dense sums over the full (unscreened) tensor, the
// spilled store against the one in memory, and the guess-density route of DF-K against
// its density path.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/LU>

#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/jk/df_j.hpp"
#include "quelix/jk/df_k.hpp"
#include "quelix/jk/fock_select.hpp"
#include "fitted_system.hpp"
#include "molecules.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;

using DistantWaters = quelix_test::FittedSystem;

// Two waters 20 Angstrom apart: most of their pairs are screened out of the store.
const DistantWaters& waters() {
  static const DistantWaters w(quelix_test::waters({{}, {0, 0, 20}}), 10);
  return w;
}

using quelix_test::max_abs_diff;

jk::DfJ make_dfj(std::uint64_t budget) {
  const DistantWaters& w = waters();
  const integrals::Operator op = integrals::Operator::coulomb();
  return jk::DfJ::from_source(integrals::ThreeIndexSource::build(op, w.basis, w.aux, budget), op,
                              w.aux, budget);
}

jk::DfK make_dfk(std::uint64_t budget) {
  const DistantWaters& w = waters();
  return jk::DfK::new_banded(integrals::Operator::coulomb(), w.basis, w.aux, budget, nullptr);
}

TEST(DfPacked, StoreDropsTheCrossPairs) {
  const DistantWaters& w = waters();
  const integrals::ThreeIndexSource s =
      integrals::ThreeIndexSource::build(integrals::Operator::coulomb(), w.basis, w.aux, 1ull << 30);
  EXPECT_EQ(s.npairs(), 600u);  // 2 x 24*25/2 of 48*49/2 = 1176
}

// J and K of the trial density by dense sums over the full (unscreened) tensor.
struct DenseReference {
  Mat j, k;
};

const DenseReference& dense_reference() {
  static const DenseReference ref = [] {
    const DistantWaters& w = waters();
    const integrals::Operator op = integrals::Operator::coulomb();
    const integrals::Eri3Array t = integrals::eri3_tensor(op, w.basis, w.aux);
    const auto naux = static_cast<Eigen::Index>(t.rows);
    const Eigen::Map<const Mat> raw(t.data.data(), naux, w.n * w.n);
    const Mat v = integrals::coulomb_metric_2c(op, w.aux);
    // J: gamma = (P|D), c = V^-1 gamma, J = (mu nu|P) c.
    const Eigen::Map<const Eigen::VectorXd> dvec(w.d.data(), w.n * w.n);
    const Eigen::VectorXd gamma = raw * dvec;
    const Eigen::VectorXd c = v.partialPivLu().solve(gamma);
    const Eigen::VectorXd jvec = raw.transpose() * c;
    DenseReference r;
    r.j = Eigen::Map<const Mat>(jvec.data(), w.n, w.n);
    // K: B = W (P|mu nu), K = sum_Q B^Q D B^Q.
    const Mat b = jk::v_inv_sqrt_lindep(v) * raw;
    r.k = Mat::Zero(w.n, w.n);
    for (Eigen::Index q = 0; q < naux; ++q) {
      const Eigen::Map<const Mat> bq(b.row(q).data(), w.n, w.n);
      r.k += bq * w.d * bq.transpose();
    }
    return r;
  }();
  return ref;
}

// A budget that holds the raw store once but not twice: the fitted factors replace the
// raw integrals in place and serve both builders, with the J and K of the dense sums.
TEST(DfPacked, FactorsDressedInPlaceServeBothBuilders) {
  const DistantWaters& w = waters();
  const integrals::Operator op = integrals::Operator::coulomb();
  const std::uint64_t raw_bytes =
      integrals::ThreeIndexSource::build(op, w.basis, w.aux, 1ull << 30).packed_bytes();
  auto run = [&](int threads) {
    return core::pool::with_threads(threads, [&] {
      jk::DfBuilders df = jk::build_df_jk(core::ParallelContext{0, 1}, w.mol, op, w.basis,
                                          "def2-universal-jkfit", "def2-universal-jkfit",
                                          raw_bytes + raw_bytes / 2);
      EXPECT_FALSE(df.j->source().spilled());
      EXPECT_EQ(&df.j->source(), &df.k->dressed());  // one store, not two
      Mat j, k;
      df.j->build(w.d, j);
      df.k->build(w.d, k);
      return std::vector<Mat>{j, k};
    });
  };
  const std::vector<Mat> one = run(1), eight = run(8);
  EXPECT_LT(max_abs_diff(one[0], dense_reference().j), 1e-10);
  EXPECT_LT(max_abs_diff(one[1], dense_reference().k), 1e-11);
  EXPECT_TRUE(one[0] == eight[0]);
  EXPECT_TRUE(one[1] == eight[1]);

  // With room for both stores the raw one stays for J.
  jk::DfBuilders both = jk::build_df_jk(core::ParallelContext{0, 1}, w.mol, op, w.basis,
                                        "def2-universal-jkfit", "def2-universal-jkfit", 1ull << 30);
  EXPECT_NE(&both.j->source(), &both.k->dressed());
}

TEST(DfPacked, DressingInPlaceEqualsTheDressedCopy) {
  const DistantWaters& w = waters();
  const integrals::Operator op = integrals::Operator::coulomb();
  const Mat wm = jk::v_inv_sqrt_lindep(integrals::coulomb_metric_2c(op, w.aux));
  integrals::ThreeIndexSource raw = integrals::ThreeIndexSource::build(op, w.basis, w.aux, 1ull << 30);
  const integrals::ThreeIndexSource copy =
      integrals::ThreeIndexSource::build_dressed(raw, wm, 1ull << 30);
  const integrals::ThreeIndexSource in_place =
      integrals::ThreeIndexSource::dress_in_place(std::move(raw), wm);
  ASSERT_EQ(in_place.buffer().size(), copy.buffer().size());
  double worst = 0.0;
  for (std::size_t i = 0; i < copy.buffer().size(); ++i)
    worst = std::max(worst, std::abs(in_place.buffer()[i] - copy.buffer()[i]));
  EXPECT_LT(worst, 1e-12);
}

TEST(DfPacked, CoulombAndExchangeMatchDenseSumsOverTheFullTensor) {
  const DistantWaters& w = waters();
  const Mat& j_ref = dense_reference().j;
  const Mat& k_ref = dense_reference().k;

  // In memory and spilled (a budget of 40 full slices: blocks of 20 rows).
  for (std::uint64_t budget : {std::uint64_t{1} << 30, std::uint64_t(40 * 48 * 48 * 8)}) {
    jk::DfJ dfj = make_dfj(budget);
    EXPECT_EQ(dfj.source().spilled(), budget != (std::uint64_t{1} << 30));
    Mat j;
    dfj.build(w.d, j);
    EXPECT_LT(max_abs_diff(j, j_ref), 1e-11);
    EXPECT_TRUE(j == j.transpose());

    jk::DfK dfk = make_dfk(budget);
    Mat k;
    dfk.build(w.d, k);
    EXPECT_LT(max_abs_diff(k, k_ref), 1e-11);
    // The orbital path on the eigen-factors of D.
    Mat k_occ;
    dfk.build_from_density_factors(w.d, k_occ);
    EXPECT_LT(max_abs_diff(k_occ, k_ref), 1e-11);
  }
}

TEST(DfPacked, GuessDensityTakesItsFactorsOrTheDensityPath) {
  const DistantWaters& w = waters();
  jk::DfK dfk = make_dfk(1ull << 30);
  Mat k_den, k_fac;
  dfk.build(w.d, k_den);
  Mat k = Mat::Constant(w.n, w.n, 3.0);
  dfk.build_from_density_factors(w.d, k);
  EXPECT_LT(max_abs_diff(k, k_den), 1e-12);
  EXPECT_TRUE(k == k.transpose());

  // An indefinite density (the difference of two densities) takes the density path.
  const Mat s = integrals::overlap(w.basis);
  const Mat delta = w.d - 0.5 * quelix_test::core_density(
                                    s, integrals::hcore_ecp(w.basis, w.mol, w.basis.basis_set), 12);
  dfk.build(delta, k_den);
  dfk.build_from_density_factors(delta, k_fac);
  EXPECT_TRUE(k_fac == k_den);
}

TEST(DfPacked, SameBitsForOneAndEightThreads) {
  const DistantWaters& w = waters();
  auto run = [&](int threads) {
    return core::pool::with_threads(threads, [&] {
      jk::DfJ dfj = make_dfj(1ull << 30);
      jk::DfK dfk = make_dfk(1ull << 30);
      Mat j, k;
      dfj.build(w.d, j);
      dfk.build_from_density_factors(w.d, k);
      return std::vector<Mat>{j, k};
    });
  };
  const std::vector<Mat> one = run(1), eight = run(8);
  EXPECT_TRUE(one[0] == eight[0]);
  EXPECT_TRUE(one[1] == eight[1]);
}

}  // namespace
