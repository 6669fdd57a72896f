#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "diis.hpp"
#include "dense_reference.hpp"

using quelix::Mat;
using quelix::scf::Diis;
using quelix::scf::DiisDriver;
using quelix::scf::DiisKind;
namespace diis = quelix::scf::diis;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Mat m2(double a, double b, double c, double d) {
  Mat m(2, 2);
  m << a, b, c, d;
  return m;
}

double dot(const Mat& a, const Mat& b) {
  return (a.array() * b.array()).sum();
}

double max_diff(const Mat& a, const Mat& b) {
  return (a - b).cwiseAbs().maxCoeff();
}

}  // namespace

// ---------------------------------------------------------------- solve_linear

TEST(DiisSolveLinear, Table) {
  struct Case {
    const char* what;
    std::vector<double> a;
    std::vector<double> b;
    std::size_t n;
    std::optional<std::vector<double>> x;
  };
  const std::vector<Case> cases = {
      {"one history entry", {4.0, 1.0, 1.0, 0.0}, {0.0, 1.0}, 2, std::vector<double>{1.0, -4.0}},
      {"zeros", {0.0, 0.0, 0.0, 0.0}, {0.0, 1.0}, 2, std::nullopt},
      {"infinite entry", {kInf, 1.0, 1.0, 0.0}, {0.0, 1.0}, 2, std::nullopt},
      {"all NaN", {kNaN, kNaN, kNaN, kNaN}, {0.0, 1.0}, 2, std::nullopt},
      {"no entries", {}, {}, 0, std::nullopt},
      {"identical error vectors", {2, 2, 1, 2, 2, 1, 1, 1, 0}, {0, 0, 1}, 3, std::nullopt},
      {"row exchange needed", {0.0, 1.0, 1.0, 0.0}, {2.0, 3.0}, 2, std::vector<double>{3.0, 2.0}},
      // 2x2 DIIS system of e0 = (1, 0), e1 = (0, 1): c = (1/2, 1/2), lambda = -1/2
      {"two orthonormal errors",
       {1, 0, 1, 0, 1, 1, 1, 1, 0},
       {0, 0, 1},
       3,
       std::vector<double>{0.5, 0.5, -0.5}},
  };
  for (const auto& c : cases) {
    const auto x = diis::solve_linear(c.a, c.b, c.n);
    ASSERT_EQ(x.has_value(), c.x.has_value()) << c.what;
    if (!x) continue;
    ASSERT_EQ(x->size(), c.x->size()) << c.what;
    for (std::size_t i = 0; i < x->size(); ++i) EXPECT_NEAR((*x)[i], (*c.x)[i], 1e-14) << c.what;
  }
}

TEST(DiisSolveLinear, ScaleInvariance) {
  const std::vector<double> a = {3.0, 1.0, 1.0, 1.0, 5.0, 1.0, 1.0, 1.0, 0.0};
  const std::vector<double> b = {0.0, 0.0, 1.0};
  const auto x = diis::solve_linear(a, b, 3);
  ASSERT_TRUE(x);
  // A tiny matrix (largest entry 1e-20) is solved as well as the original.
  std::vector<double> as = a, bs = b;
  for (auto& v : as) v *= 1e-20;
  for (auto& v : bs) v *= 1e-20;
  const auto xs = diis::solve_linear(as, bs, 3);
  ASSERT_TRUE(xs);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR((*xs)[i], (*x)[i], 1e-14);
  // c = (5 - 1, 3 - 1) / 6 from the analytic two-vector formula.
  EXPECT_NEAR((*x)[0], 4.0 / 6.0, 1e-15);
  EXPECT_NEAR((*x)[1], 2.0 / 6.0, 1e-15);
}

// ---------------------------------------------------------------- Pulay DIIS

TEST(PulayDiis, CapacityZeroBehavesAsOneAndReturnsItsInput) {
  Diis d(0);
  EXPECT_EQ(d.capacity(), 1u);
  for (int k = 0; k < 3; ++k) {
    const Mat v = m2(k, 1, 2, 3);
    EXPECT_EQ(d.step(v, m2(1, k, 0, 0)), v);
  }
}

TEST(PulayDiis, FirstStepReturnsInputSecondExtrapolatesWithTheTwoVectorFormula) {
  Diis d(8);
  const Mat v0 = m2(1, 2, 3, 4), v1 = m2(-1, 0, 2, 5);
  const Mat e0 = m2(0.3, -0.1, 0.2, 0.05), e1 = m2(-0.1, 0.2, 0.05, 0.1);
  EXPECT_EQ(d.step(v0, e0), v0);
  const Mat r = d.step(v1, e1);
  const double c1 = dot(e0, e0 - e1) / dot(e0 - e1, e0 - e1);
  const Mat expect = (1.0 - c1) * v0 + c1 * v1;
  EXPECT_LT(max_diff(r, expect), 1e-14);
}

TEST(PulayDiis, RingOrderAndGramEntriesAfterWrapping) {
  Diis d(3);
  std::vector<Mat> errs;
  for (int k = 0; k < 5; ++k) {
    errs.push_back(m2(1.0 + k, 0.5 * k, -0.25 * k * k, 2.0 - k));
    d.step(m2(k, k, k, k), errs.back());
  }
  EXPECT_EQ(d.errors.logical_order(), (std::vector<std::uint64_t>{2, 0, 1}));
  // slot 2 holds push 2, slot 0 push 3, slot 1 push 4.
  const int push_of_slot[3] = {3, 4, 2};
  for (std::uint64_t a = 0; a < 3; ++a) {
    for (std::uint64_t b = 0; b < 3; ++b) {
      EXPECT_DOUBLE_EQ(d.gram.get(a, b), dot(errs[push_of_slot[a]], errs[push_of_slot[b]]));
    }
  }
}

TEST(PulayDiis, DegenerateHistoriesFallBack) {
  const Mat v0 = m2(1, 0, 0, 1), v1 = m2(2, 1, 1, 2), v2 = m2(0, 3, 3, 0);
  {  // two identical errors: singular, the newest vector comes back
    Diis d(4);
    const Mat e = m2(0.1, 0.2, 0.3, 0.4);
    d.step(v0, e);
    EXPECT_EQ(d.step(v1, e), v1);
  }
  {  // all-zero errors: sigma = 0 at every size
    Diis d(4);
    d.step(v0, Mat::Zero(2, 2));
    d.step(v1, Mat::Zero(2, 2));
    EXPECT_EQ(d.step(v2, Mat::Zero(2, 2)), v2);
  }
  {  // full history singular, newest two not: exactly those two are used
    Diis d(4);
    const Mat ea = m2(0.1, 0.2, 0.3, 0.4), eb = m2(-0.2, 0.1, 0.0, 0.3);
    d.step(v0, ea);
    d.step(v1, ea);
    const Mat r = d.step(v2, eb);
    const double c = dot(ea, ea - eb) / dot(ea - eb, ea - eb);
    EXPECT_LT(max_diff(r, (1.0 - c) * v1 + c * v2), 1e-13);
    // The history is kept: a new independent error extrapolates over all entries again.
  }
}

TEST(PulayDiis, StepPairWithEqualSpinsMatchesStep) {
  Diis pair(5), single(5);
  for (int k = 0; k < 6; ++k) {
    const Mat v = m2(std::sin(k), std::cos(k), k * 0.1, 1.0 / (k + 1));
    const Mat e = m2(0.5 / (k + 1), std::sin(2.0 * k) * 0.1, 0.02 * k, -0.3 / (k + 2));
    const auto [a, b] = pair.step_pair(v, v, e, e);
    const Mat s = single.step(v, e);
    EXPECT_LT(max_diff(a, s), 1e-12);
    EXPECT_EQ(a, b);
  }
}

TEST(PulayDiis, ResetForgetsTheHistory) {
  Diis d(2);
  d.step(m2(1, 2, 3, 4), m2(1, 0, 0, 0));
  d.step(m2(2, 2, 3, 4), m2(0, 1, 0, 0));
  d.step(m2(3, 2, 3, 4), m2(0, 0, 1, 0));
  d.reset();
  EXPECT_EQ(d.capacity(), 2u);
  EXPECT_EQ(d.vectors.pushed, 0u);
  const Mat v = m2(9, 8, 7, 6);
  EXPECT_EQ(d.step(v, m2(0.1, 0.1, 0.1, 0.1)), v);
}

// A linear fixed-point map x = A x + b in four unknowns with spectral radius
// 0.9: plain iteration creeps, DIIS on (G(x), G(x) - x) finds the fixed point
// within a handful of steps (exact after dim + 1 steps for a linear map).
TEST(PulayDiis, AcceleratesASyntheticFixedPointIteration) {
  Mat a(4, 4);
  a << 0.9, 0.05, 0.0, 0.0,  //
      0.0, -0.8, 0.1, 0.0,   //
      0.0, 0.0, 0.7, -0.2,   //
      0.05, 0.0, 0.0, 0.5;
  Mat b(4, 1);
  b << 1.0, -2.0, 0.5, 3.0;
  const Mat exact = quelix_test::lu_solve(Mat::Identity(4, 4) - a, b);

  Mat x_plain = Mat::Zero(4, 1), x = Mat::Zero(4, 1);
  Diis d(8);
  for (int k = 0; k < 10; ++k) {
    x_plain = a * x_plain + b;
    const Mat g = a * x + b;
    x = d.step(g, g - x);
  }
  EXPECT_GT(max_diff(x_plain, exact), 1e-2);
  EXPECT_LT(max_diff(x, exact), 1e-9);
}

// ---------------------------------------------------------------- simplex minimiser

TEST(DiisSimplex, UniformWhenTheModelIsFlat) {
  const auto c = diis::minimize_on_simplex({0.3, 0.3, 0.3}, std::vector<double>(9, 0.0));
  for (double v : c) EXPECT_DOUBLE_EQ(v, 1.0 / 3.0);
}

TEST(DiisSimplex, MatchesABruteForceSearchOnThreeWeights) {
  const std::vector<double> g = {0.2, -0.1, 0.05};
  const std::vector<double> h = {2.0, 0.3, -0.4, 0.1, 1.5, 0.2, -0.2, 0.6, 1.0};
  auto f = [&](double c0, double c1, double c2) {
    const double c[3] = {c0, c1, c2};
    double v = 0.0;
    for (int i = 0; i < 3; ++i) {
      v += g[i] * c[i];
      for (int j = 0; j < 3; ++j) v += 0.5 * h[i * 3 + j] * c[i] * c[j];
    }
    return v;
  };
  double best = kInf;
  const int steps = 400;
  for (int i = 0; i <= steps; ++i) {
    for (int j = 0; i + j <= steps; ++j) {
      best = std::min(best, f(double(i) / steps, double(j) / steps, double(steps - i - j) / steps));
    }
  }
  const auto c = diis::minimize_on_simplex(g, h);
  double s = 0.0;
  for (double v : c) {
    EXPECT_GE(v, 0.0);
    s += v;
  }
  EXPECT_NEAR(s, 1.0, 1e-14);
  EXPECT_LE(f(c[0], c[1], c[2]), best + 1e-9);
}

// ---------------------------------------------------------------- DIIS driver

namespace {

struct Iterate {
  Mat fock, error, density;
  double energy;
};

std::vector<Iterate> sample_iterates(int n) {
  std::vector<Iterate> out;
  for (int k = 0; k < n; ++k) {
    const double t = 0.3 * k;
    out.push_back(
        {m2(-1.0 + 0.1 * std::sin(t), 0.2 * std::cos(t), 0.2 * std::cos(t), 0.5 - 0.1 * t),
         m2(0.3 * std::exp(-t), 0.1 * std::sin(3 * t), 0.1 * std::sin(3 * t), -0.2 * std::exp(-t)),
         m2(2.0 - 0.05 * t, 0.1 * std::sin(t), 0.1 * std::sin(t), 0.05 * t),
         -1.0 - 0.01 * k * k + 0.003 * k * k * k});
  }
  return out;
}

}  // namespace

TEST(DiisDriver, PulayKindOrZeroThresholdIsPlainDiis) {
  const auto its = sample_iterates(6);
  for (auto [kind, thresh] : {std::pair{DiisKind::Pulay, 0.1}, std::pair{DiisKind::Adiis, 0.0},
                              std::pair{DiisKind::Ediis, 0.0}, std::pair{DiisKind::Pulay, kInf}}) {
    DiisDriver drv(kind, 4, thresh);
    Diis plain(4);
    for (const auto& it : its) {
      // density and energy must not matter
      const Mat r = drv.step(it.fock, it.error, 7.0 * it.density, 1e3 * it.energy, 1.0);
      EXPECT_EQ(r, plain.step(it.fock, it.error));
    }
    EXPECT_EQ(drv.energy_stage.fock_history.pushed, 0u);
  }
  EXPECT_EQ(DiisDriver(DiisKind::Pulay, 4, 0.1).energy_stage.kind, DiisKind::Adiis);
  EXPECT_EQ(DiisDriver(DiisKind::Ediis, 4, 0.1).energy_stage.kind, DiisKind::Ediis);
  EXPECT_EQ(DiisDriver(DiisKind::Pulay, 4, 0.1).switch_thresh, 0.0);
}

TEST(DiisDriver, FirstCallReturnsTheFock) {
  const auto its = sample_iterates(1);
  for (auto kind : {DiisKind::Adiis, DiisKind::Ediis}) {
    DiisDriver drv(kind, 4, 0.1);
    EXPECT_EQ(drv.step(its[0].fock, its[0].error, its[0].density, its[0].energy, 5.0), its[0].fock);
  }
}

// EDIIS with two entries: for E(D) = tr(D h) + 1/2 tr(D G[D]) (total densities,
// F = h + G[D]) the energy of (1 - t) D0 + t D1 is exactly
// f(t) = E0 + t (E1 - E0) - t (1 - t) K with K = 1/2 <D0 - D1, F0 - F1>, minimised at
// t = (K - (E1 - E0)) / (2K) inside [0, 1].
TEST(DiisDriver, EdiisTwoEntriesMatchesTheAnalyticMinimum) {
  const Mat f0 = m2(1.0, 0.2, 0.2, -0.5), f1 = m2(0.6, 0.1, 0.1, -0.2);
  const Mat d0 = m2(2.0, 0.1, 0.1, 0.3), d1 = m2(1.5, 0.0, 0.0, 0.6);
  const double e0 = -1.00, e1 = -1.02;
  const double k = 0.5 * dot(d0 - d1, f0 - f1);
  ASSERT_GT(k, 0.0);
  const double t = (k - (e1 - e0)) / (2.0 * k);
  ASSERT_GT(t, 0.0);
  ASSERT_LT(t, 1.0);
  DiisDriver drv(DiisKind::Ediis, 4, 0.1);
  const Mat err = m2(1, 0, 0, 1);
  drv.step(f0, err, d0, e0, 1.0);
  // err_max equal to the threshold selects the energy stage
  const Mat r = drv.step(f1, 0.5 * err, d1, e1, 0.1);
  EXPECT_LT(max_diff(r, (1.0 - t) * f0 + t * f1), 1e-7);
}

TEST(DiisDriver, EdiisWeightsStayConvexWhateverTheEnergies) {
  const Mat f0 = m2(1.0, 0.2, 0.2, -0.5), f1 = m2(0.6, 0.1, 0.1, -0.2);
  const Mat d0 = m2(2.0, 0.1, 0.1, 0.3), d1 = m2(1.5, 0.0, 0.0, 0.6);
  for (double e1 : {-50.0, -1.0, 50.0}) {
    DiisDriver drv(DiisKind::Ediis, 4, 0.1);
    drv.step(f0, m2(1, 0, 0, 1), d0, -1.0, 1.0);
    const Mat r = drv.step(f1, m2(0.5, 0, 0, 0.5), d1, e1, 1.0);
    // r = (1 - t) f0 + t f1: read t from one element, check it fits all of them
    const double tt = (r(0, 0) - f0(0, 0)) / (f1(0, 0) - f0(0, 0));
    EXPECT_GE(tt, -1e-12);
    EXPECT_LE(tt, 1.0 + 1e-12);
    EXPECT_LT(max_diff(r, (1.0 - tt) * f0 + tt * f1), 1e-12);
    if (e1 < -10) {
      EXPECT_GT(tt, 0.99);  // a much lower energy takes nearly all weight
    }
    if (e1 > 10) {
      EXPECT_LT(tt, 0.01);
    }
  }
}

// ADIIS with two entries: g0 = 2 <D0 - D1, F1>, H00 = 2 <D0 - D1, F0 - F1>, all
// other terms zero, so the weight of the older entry is s = -g0 / H00 clipped to [0, 1].
TEST(DiisDriver, AdiisTwoEntriesMatchesTheAnalyticMinimum) {
  const Mat f0 = m2(0.4, 0.2, 0.2, -0.5), f1 = m2(0.8, 0.1, 0.1, -0.2);
  const Mat d0 = m2(1.2, 0.1, 0.1, 0.3), d1 = m2(1.5, 0.0, 0.0, 0.6);
  const double g0 = 2.0 * dot(d0 - d1, f1), h00 = 2.0 * dot(d0 - d1, f0 - f1);
  ASSERT_GT(h00, 0.0);
  const double s = -g0 / h00;
  ASSERT_GT(s, 0.0);
  ASSERT_LT(s, 1.0);
  DiisDriver drv(DiisKind::Adiis, 4, 0.1);
  drv.step(f0, m2(1, 0, 0, 1), d0, 0.0, 1.0);
  const Mat r = drv.step(f1, m2(0.5, 0, 0, 0.5), d1, 0.0, 1.0);
  EXPECT_LT(max_diff(r, s * f0 + (1.0 - s) * f1), 1e-7);
}

// Stage selection: the energy stage while err_max >= threshold (or the threshold
// is infinite), Pulay below it (and always for a negative threshold); both
// stages record all the time, so a rise back above the threshold uses the full history.
TEST(DiisDriver, StageSelectionFollowsTheCurrentError) {
  const auto its = sample_iterates(5);
  const std::vector<double> err_max = {1.0, 0.5, 0.01, 0.05, 0.3};
  for (auto kind : {DiisKind::Adiis, DiisKind::Ediis}) {
    DiisDriver drv(kind, 8, 0.1);
    DiisDriver energy_only(kind, 8, kInf);
    DiisDriver never(kind, 8, -1.0);
    Diis plain(8);
    for (std::size_t k = 0; k < its.size(); ++k) {
      const auto& it = its[k];
      const Mat r = drv.step(it.fock, it.error, it.density, it.energy, err_max[k]);
      const Mat e = energy_only.step(it.fock, it.error, it.density, it.energy, 0.0);
      const Mat p = plain.step(it.fock, it.error);
      EXPECT_EQ(never.step(it.fock, it.error, it.density, it.energy, err_max[k]), p);
      if (err_max[k] >= 0.1) {
        EXPECT_EQ(r, e) << "call " << k;
      } else {
        EXPECT_EQ(r, p) << "call " << k;
      }
      if (k >= 1) {
        EXPECT_GT(max_diff(e, p), 1e-6) << "stages must differ to be told apart";
      }
    }
  }
}

TEST(DiisDriver, CapacityOneEnergyStageReturnsTheFock) {
  const auto its = sample_iterates(4);
  DiisDriver drv(DiisKind::Ediis, 1, 0.1);
  for (const auto& it : its) {
    EXPECT_EQ(drv.step(it.fock, it.error, it.density, it.energy, 1.0), it.fock);
  }
}

TEST(DiisDriver, NanErrorSelectsPulayUnlessTheThresholdIsInfinite) {
  const auto its = sample_iterates(3);
  DiisDriver drv(DiisKind::Adiis, 8, 0.1), inf_drv(DiisKind::Adiis, 8, kInf);
  DiisDriver energy_only(DiisKind::Adiis, 8, kInf);
  Diis plain(8);
  for (const auto& it : its) {
    const Mat p = plain.step(it.fock, it.error);
    const Mat e = energy_only.step(it.fock, it.error, it.density, it.energy, 1.0);
    EXPECT_EQ(drv.step(it.fock, it.error, it.density, it.energy, kNaN), p);
    EXPECT_EQ(inf_drv.step(it.fock, it.error, it.density, it.energy, kNaN), e);
  }
}

// Two stored pairs with different alpha and beta errors: one coefficient set
// from the summed products, c1 = (<a0, a0 - a1> + <b0, b0 - b1>) / (|a0 - a1|^2 + |b0 - b1|^2).
TEST(PulayDiis, StepPairSharesCoefficientsFromSummedErrorProducts) {
  Diis d(4);
  const Mat va0 = m2(1, 2, 3, 4), va1 = m2(0, 1, 1, 0);
  const Mat vb0 = m2(-1, 0, 0, 2), vb1 = m2(3, 1, 1, 1);
  const Mat a0 = m2(0.2, 0.1, 0.0, -0.1), a1 = m2(-0.05, 0.02, 0.1, 0.0);
  const Mat b0 = m2(0.0, 0.3, -0.2, 0.1), b1 = m2(0.1, -0.1, 0.0, 0.05);
  d.step_pair(va0, vb0, a0, b0);
  const auto [ra, rb] = d.step_pair(va1, vb1, a1, b1);
  const double c1 =
      (dot(a0, a0 - a1) + dot(b0, b0 - b1)) / (dot(a0 - a1, a0 - a1) + dot(b0 - b1, b0 - b1));
  EXPECT_LT(max_diff(ra, (1 - c1) * va0 + c1 * va1), 1e-14);
  EXPECT_LT(max_diff(rb, (1 - c1) * vb0 + c1 * vb1), 1e-14);
}
