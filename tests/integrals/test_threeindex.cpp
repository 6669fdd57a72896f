// Coulomb metric and three-index integrals on water.
//
// Reference values: psi4 1.3.2, the shared water of molecules.hpp given in bohr (factor
// 1.8897261245650618), symmetry c1, no_com, no_reorient, puream,
// MintsHelper.ao_eri(aux, zero, aux, zero) for the metric and ao_eri(aux, zero, obs, obs)
// for (P|mu nu); basis cc-pvdz with cc-pvdz-ri. Traces, eigenvalues and Frobenius norms
// do not depend on the order of functions within a shell.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/qqr3.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "dense_reference.hpp"
#include "molecules.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

using quelix_test::water;

double frobenius(const Eri3Array& a) {
  double s = 0.0;
  for (double v : a.data) s += v * v;
  return std::sqrt(s);
}

// Water's cc-pvdz-ri shells plus an even-tempered list on a helium atom, so that the
// auxiliary basis has exactly `nshells` shells; the extra shell of a longer list comes
// last, so a shorter basis's functions are a prefix of the longer one's.
core::BasisSet aux_with_shells(std::size_t nshells, std::size_t water_shells) {
  core::BasisSet b = core::bundled("cc-pvdz-ri");
  std::vector<core::Shell> he;
  for (std::size_t k = 0; k + water_shells < nshells; ++k) {
    core::Shell s;
    s.l = static_cast<std::int32_t>(k % 3);
    s.pure = s.l >= 2;
    s.exponents = {0.05 * std::pow(1.7, static_cast<double>(k))};
    s.coefficients = {1.0};
    core::normalise_contraction(s.exponents, s.coefficients, s.l);
    he.push_back(s);
  }
  b.shells[2] = he;
  return b;
}

core::Molecule water_he() {
  core::Molecule m = water();
  m.atoms.push_back(core::Atom{"He", {0.4, -0.3, 3.1}, 2, 0, false});
  return m;
}

class WaterDf : public testing::WaterWithAux {
 protected:
  static void SetUpTestSuite() {
    build("cc-pvdz", "cc-pvdz-ri");
    full_ = new Eri3Array(eri3_tensor(Operator::coulomb(), *obs_, *aux_));
  }
  static void TearDownTestSuite() {
    delete full_;
    release();
  }
  static inline Eri3Array* full_ = nullptr;
};

TEST_F(WaterDf, MetricMatchesPsi4) {
  const Mat j = coulomb_metric_2c(Operator::coulomb(), *aux_);
  ASSERT_EQ(aux_->nbasis, 84u);
  ASSERT_EQ(j.rows(), 84);
  EXPECT_NEAR(j.trace(), 308.6566068821, 1e-9);
  EXPECT_TRUE(j == j.transpose());  // both triangles written from one block
  const Eigen::VectorXd eigenvalues = quelix_test::symmetric_eigenvalues(j);
  EXPECT_NEAR(eigenvalues(0), 5.44143437e-4, 1e-11);
  EXPECT_NEAR(eigenvalues(83), 135.34638133, 1e-7);
}

TEST_F(WaterDf, TensorMatchesPsi4AndIsExactlySymmetric) {
  ASSERT_EQ(full_->rows, 84u);
  ASSERT_EQ(full_->nbf, 24u);
  EXPECT_NEAR(frobenius(*full_), 58.8675613634, 1e-9);
  for (std::size_t p = 0; p < full_->rows; ++p)
    for (std::size_t m = 0; m < 24; ++m)
      for (std::size_t n = 0; n < 24; ++n) ASSERT_EQ((*full_)(p, m, n), (*full_)(p, n, m));
}

// Every element sits where the engine's block puts it (a plain loop over all triples).
TEST_F(WaterDf, TensorHoldsTheEngineBlocks) {
  Engine e = Engine::new_3center(Operator::coulomb(), *obs_, *aux_, 1e-14);
  for (std::size_t P = 0; P < aux_->nshells; ++P)
    for (std::size_t i = 0; i < obs_->nshells; ++i)
      for (std::size_t j = 0; j < obs_->nshells; ++j) {
        std::span<const double> blk = e.compute_eri3(*obs_, *aux_, P, i, j);
        const std::size_t np = aux_->shell_dims[P], ni = obs_->shell_dims[i], nj = obs_->shell_dims[j];
        for (std::size_t p = 0; p < np; ++p)
          for (std::size_t a = 0; a < ni; ++a)
            for (std::size_t b = 0; b < nj; ++b) {
              const double want = blk.empty() ? 0.0 : blk[(p * ni + a) * nj + b];
              ASSERT_NEAR((*full_)(aux_->shell_offsets[P] + p, obs_->shell_offsets[i] + a,
                                   obs_->shell_offsets[j] + b),
                          want, 1e-13);
            }
      }
}

TEST_F(WaterDf, BandsCutInsideShellsTileTheTensor) {
  // Find a cut strictly inside a multi-function auxiliary shell.
  std::size_t cut = 0;
  for (std::size_t s = 0; s < aux_->nshells; ++s)
    if (aux_->shell_dims[s] > 1 && aux_->shell_offsets[s] > 10) {
      cut = aux_->shell_offsets[s] + 1;
      break;
    }
  ASSERT_GT(cut, 0u);
  const Eri3Array lo = eri3_block(Operator::coulomb(), *obs_, *aux_, 3, cut);
  const Eri3Array hi = eri3_block(Operator::coulomb(), *obs_, *aux_, cut, 84);
  ASSERT_EQ(lo.rows, cut - 3);
  ASSERT_EQ(hi.rows, 84 - cut);
  const std::size_t n2 = 24 * 24;
  for (std::size_t k = 0; k < lo.rows * n2; ++k) ASSERT_EQ(lo.data[k], full_->data[3 * n2 + k]);
  for (std::size_t k = 0; k < hi.rows * n2; ++k) ASSERT_EQ(hi.data[k], full_->data[cut * n2 + k]);
  const Eri3Array empty = eri3_block(Operator::coulomb(), *obs_, *aux_, cut, cut);
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_EQ(empty.nbf, 24u);
  EXPECT_TRUE(empty.data.empty());
}

TEST_F(WaterDf, ResultsDoNotDependOnThreadCount) {
  const Eri3Array one = core::pool::with_threads(1, [&] { return eri3_tensor(Operator::coulomb(), *obs_, *aux_); });
  const Eri3Array eight = core::pool::with_threads(8, [&] { return eri3_tensor(Operator::coulomb(), *obs_, *aux_); });
  EXPECT_TRUE(one.data == eight.data);
  EXPECT_TRUE(one.data == full_->data);
}

TEST_F(WaterDf, QqrScreeningCountsAndSkips) {
  const QqrBounds3 bounds = QqrBounds3::create(Operator::coulomb(), *mol_, *obs_, *aux_);
  const std::uint64_t triples = aux_->nshells * obs_->nshells * (obs_->nshells + 1) / 2;
  const ScreenedEri3 all = eri3_tensor_screened_qqr(Operator::coulomb(), *obs_, *aux_, bounds, 0.0);
  EXPECT_EQ(all.considered, triples);
  EXPECT_LE(all.kept, triples);
  EXPECT_GT(all.kept, 0u);
  EXPECT_TRUE(all.tensor.data == full_->data);

  // Threshold at the 20th percentile of the estimates, so that some triples go.
  std::vector<double> est;
  for (std::size_t P = 0; P < aux_->nshells; ++P)
    for (std::size_t i = 0; i < obs_->nshells; ++i)
      for (std::size_t j = 0; j <= i; ++j) est.push_back(bounds.estimate3(P, i, j));
  std::sort(est.begin(), est.end());
  const double t = est[est.size() / 5];
  const ScreenedEri3 some = eri3_tensor_screened_qqr(Operator::coulomb(), *obs_, *aux_, bounds, t);
  EXPECT_EQ(some.considered, triples);
  EXPECT_LT(some.kept, all.kept);
  std::size_t zeroed = 0;
  for (std::size_t k = 0; k < full_->data.size(); ++k) {
    const double v = some.tensor.data[k];
    if (v == 0.0 && full_->data[k] != 0.0) {
      ++zeroed;
      // A skipped triple's bound is below t, and the bound holds.
      ASSERT_LT(std::fabs(full_->data[k]), t);
    } else {
      ASSERT_EQ(v, full_->data[k]);
    }
  }
  EXPECT_GT(zeroed, 0u);
}

TEST_F(WaterDf, RefusedOperatorGivesTheEngineError) {
  const Operator bad = Operator::plain(OperatorKind::Cgtg);
  EXPECT_THROW(coulomb_metric_2c(bad, *aux_), QuelixError);
  EXPECT_THROW(eri3_tensor(bad, *obs_, *aux_), QuelixError);
  EXPECT_THROW(eri3_block(bad, *obs_, *aux_, 0, 5), QuelixError);
}

// 63 shells run serially, 64 on the pool; the shorter basis is a prefix of the longer.
TEST(Metric, SerialAndParallelPathsAgree) {
  const core::Molecule mol = water_he();
  const PreparedBasis a63 = PreparedBasis::create(mol, aux_with_shells(63, 30));
  const PreparedBasis a64 = PreparedBasis::create(mol, aux_with_shells(64, 30));
  ASSERT_EQ(a63.nshells, 63u);
  ASSERT_EQ(a64.nshells, 64u);
  const Mat j63 = coulomb_metric_2c(Operator::coulomb(), a63);
  const Mat j64 = core::pool::with_threads(8, [&] { return coulomb_metric_2c(Operator::coulomb(), a64); });
  const Mat j64_1 = core::pool::with_threads(1, [&] { return coulomb_metric_2c(Operator::coulomb(), a64); });
  const Eigen::Index n = j63.rows();
  EXPECT_TRUE(j64.topLeftCorner(n, n) == j63);
  EXPECT_TRUE(j64 == j64.transpose());
  EXPECT_TRUE(j64 == j64_1);
}

}  // namespace
}  // namespace quelix::integrals
