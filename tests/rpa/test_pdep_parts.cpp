// The pieces of the eigenpotential RPA energy on small synthetic problems, checked
// against closed forms: the frequency rules, the peak estimate, the dielectric
// operators, both eigensolvers and the energy of the one- and few-pair models.

#include <cmath>
#include <numbers>
#include <random>

#include "env_guard.hpp"
#include "plasmon.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/rpa/budget.hpp"
#include "quelix/rpa/davidson.hpp"
#include "quelix/rpa/diagnostics.hpp"
#include "quelix/rpa/energy.hpp"
#include "quelix/rpa/lanczos.hpp"
#include "quelix/rpa/quadrature.hpp"
#include "quelix/rpa/sternheimer.hpp"

namespace {

using quelix::Mat;
namespace rpa = quelix::rpa;

TEST(FrequencyRules, ClosedFormsAndOrders) {
  const auto empty = rpa::gauss_legendre_nodes(0, 0.5);
  EXPECT_TRUE(empty.nodes.empty() && empty.weights.empty());
  EXPECT_TRUE(rpa::chebyshev_tan_nodes(0, 0.5).nodes.empty());

  const auto one = rpa::gauss_legendre_nodes(1, 0.7);
  ASSERT_EQ(one.nodes.size(), 1u);
  EXPECT_DOUBLE_EQ(one.nodes[0], 0.7);
  EXPECT_DOUBLE_EQ(one.weights[0], 4 * 0.7);

  const auto two = rpa::gauss_legendre_nodes(2, 1.0);
  const double x = 1 / std::sqrt(3.0);
  EXPECT_NEAR(two.nodes[0], 2 - std::sqrt(3.0), 1e-15);
  EXPECT_NEAR(two.nodes[1], 2 + std::sqrt(3.0), 1e-14);
  EXPECT_NEAR(two.weights[0], 2 / ((1 + x) * (1 + x)), 1e-15);
  EXPECT_NEAR(two.weights[1], 2 / ((1 - x) * (1 - x)), 1e-13);

  const auto cheb = rpa::chebyshev_tan_nodes(1, 0.3);
  EXPECT_NEAR(cheb.nodes[0], 0.3, 1e-15);
  EXPECT_NEAR(cheb.weights[0], 0.3 * std::numbers::pi * std::numbers::pi / 4, 1e-15);

  // ∫₀^∞ dω/(1 + ω/u0)² = u0, and the orders: Legendre ascending, Chebyshev descending.
  for (std::uint64_t n : {3u, 8u, 17u, 40u}) {
    const auto gl = rpa::gauss_legendre_nodes(n, 0.5);
    double integral = 0;
    for (std::size_t k = 0; k < n; ++k) {
      integral += gl.weights[k] / std::pow(1 + gl.nodes[k] / 0.5, 2);
      if (k > 0) {
        EXPECT_LT(gl.nodes[k - 1], gl.nodes[k]);
      }
    }
    EXPECT_NEAR(integral, 0.5, 1e-12) << n;
    const auto ct = rpa::chebyshev_tan_nodes(n, 0.5);
    for (std::size_t k = 1; k < n; ++k) EXPECT_GT(ct.nodes[k - 1], ct.nodes[k]);
  }
  for (const auto& [n, u0] : {std::pair{8u, 0.3}, {9u, 0.4}, {16u, 0.4}, {17u, 0.5}, {0u, 0.5}}) {
    const auto mm = rpa::build_quadrature({n, 99.0, rpa::QuadratureScheme::Minimax});
    const auto ref = rpa::gauss_legendre_nodes(n, u0);
    EXPECT_EQ(mm.nodes, ref.nodes) << n;
  }
}

// Mapped back to [-1, 1] (x = (ω - u0)/(ω + u0), dω = 2 u0 dx / (1 - x)²), the rule of
// n nodes integrates every Legendre polynomial of degree up to 2n - 1 exactly:
// ∫ P_0 = 2, ∫ P_k = 0 for k >= 1.
TEST(FrequencyRules, GaussLegendreIsExactUpToDegree2nMinus1) {
  const double u0 = 0.5;
  for (std::uint64_t n : {1u, 2u, 5u, 20u, 64u, 255u, 1000u}) {
    const auto gl = rpa::gauss_legendre_nodes(n, u0);
    ASSERT_EQ(gl.nodes.size(), n);
    std::vector<double> x(n), w(n), p_prev(n, 1.0), p(n);
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = (gl.nodes[i] - u0) / (gl.nodes[i] + u0);
      w[i] = gl.weights[i] * (1.0 - x[i]) * (1.0 - x[i]) / (2.0 * u0);
      p[i] = x[i];
    }
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += w[i];
    EXPECT_NEAR(total, 2.0, 1e-13) << n;
    for (std::uint64_t k = 1; k <= 2 * n - 1; ++k) {
      double integral = 0.0;
      for (std::size_t i = 0; i < n; ++i) integral += w[i] * p[i];
      worst = std::max(worst, std::abs(integral));
      const double kd = static_cast<double>(k);
      for (std::size_t i = 0; i < n; ++i) {
        const double next = ((2 * kd + 1) * x[i] * p[i] - kd * p_prev[i]) / (kd + 1);
        p_prev[i] = p[i];
        p[i] = next;
      }
    }
    EXPECT_LT(worst, 1e-13) << n;
  }
}

TEST(PeakEstimate, TermsAndSaturation) {
  rpa::PeakEstimateInput in;
  in.naux = 100;
  in.n_occ = 10;
  in.n_vir = 90;
  in.n_quad = 20;
  in.n_workers = 4;
  in.n_eig = 100;
  in.nbf = 100;
  // 13'200'000 for the factors and solvers, and 20 x (40 + 8 x 100) for the frequency
  // rule and the eigenvalue table.
  EXPECT_EQ(rpa::estimate_peak_bytes(in), 13'216'800u);
  in.keep_inverse_dielectric = true;
  EXPECT_EQ(rpa::estimate_peak_bytes(in), 17'696'800u);
  // The node count alone takes the estimate past any budget.
  in.keep_inverse_dielectric = false;
  in.n_quad = 1'000'000'000;
  EXPECT_GT(rpa::estimate_peak_bytes(in), 800'000'000'000u);
  in.naux = std::uint64_t{1} << 40;
  EXPECT_EQ(rpa::estimate_peak_bytes(in), std::numeric_limits<std::uint64_t>::max());
}

TEST(PeakEstimate, TimingLineLayout) {
  EXPECT_EQ(rpa::timing::line("pdep:eigensolve(Davidson/Lanczos)", 45.6),
            "[timing] pdep:eigensolve(Davidson/Lanczos)                     45.6 ms\n");
}

// A small random closed-shell problem: factor, energies, and the explicit ε.
struct Model {
  Mat b;
  std::vector<double> occ, vir;
};

Model random_model(int naux, int nocc, int nvir, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  Model m{Mat(naux, nocc * nvir), {}, {}};
  for (Eigen::Index i = 0; i < m.b.size(); ++i) m.b.data()[i] = u(gen);
  for (int i = 0; i < nocc; ++i) m.occ.push_back(-1.2 + 0.3 * i + 0.05 * u(gen));
  for (int a = 0; a < nvir; ++a) m.vir.push_back(0.2 + 0.4 * a + 0.05 * u(gen));
  return m;
}

Mat explicit_epsilon(const Model& m, double omega, bool open_shell) {
  const auto s = rpa::scale_vector(m.occ, m.vir, omega, open_shell);
  Mat scaled = m.b;
  for (Eigen::Index c = 0; c < scaled.cols(); ++c) scaled.col(c) *= s[c];
  return Mat::Identity(m.b.rows(), m.b.rows()) + scaled * scaled.transpose();
}

TEST(DielectricOperator, ApplyProjectAndPanelAgree) {
  const Model m = random_model(7, 2, 4, 1);
  const double omega = 0.37;
  const Mat eps = explicit_epsilon(m, omega, false);
  Mat x = Mat::Random(7, 3);
  EXPECT_LT((rpa::dielectric_apply(x, m.b, m.occ, m.vir, omega) - eps * x).norm(), 1e-13);
  const Mat id = Mat::Identity(7, 7);
  EXPECT_LT((rpa::dielectric_matrix(id, m.b, m.occ, m.vir, omega) - eps).norm(), 1e-13);
  // Any panel width gives the unpanelled matrix.
  Mat v = rpa::qr_orthonormalize(Mat::Random(7, 4));
  const Mat p = v.transpose() * m.b;
  const auto s = rpa::scale_vector(m.occ, m.vir, omega, false);
  const Mat full = rpa::dielectric_matrix_from_projection(p, s);
  EXPECT_LT((full - v.transpose() * eps * v).norm(), 1e-13);
  for (Eigen::Index w : {1, 3, 8, 20}) {
    Mat panel = Mat::Zero(4, w), out = Mat::Zero(4, 4);
    rpa::dielectric_matrix_from_projection_into_panelled(p, s, panel, out);
    EXPECT_LT((out - full).norm(), 1e-13) << w;
    EXPECT_EQ(out, out.transpose());
  }
  // Two equal spins equal the closed shell.
  const rpa::SpinChannel ch{m.b, m.occ, m.vir};
  EXPECT_LT((rpa::dielectric_apply_unrestricted(x, ch, ch, omega) - eps * x).norm(), 1e-13);
  EXPECT_LT((rpa::dielectric_matrix_unrestricted(v, ch, ch, omega) - full).norm(), 1e-13);
}

TEST(DielectricOperator, OneSpinWithoutAGapIsLeftOutNotNaN) {
  // A restricted open-shell reference hands one spin the common energies, so its
  // "virtual" singly occupied level may lie at (or below) a doubly occupied one: that
  // pair scales by 0 at every frequency, ω = 0 included, and the rest are unchanged.
  const std::vector<double> occ{-0.9, -0.2444}, vir{-0.2674, 0.3};
  const std::vector<double> level{-0.9, -0.25}, at{-0.25, 0.3};
  EXPECT_EQ(rpa::gapless_pairs(occ, vir), 1u);
  EXPECT_EQ(rpa::gapless_pairs(level, at), 1u);
  for (const double omega : {0.0, 0.4}) {
    for (const auto& [o, v] : {std::pair{&occ, &vir}, std::pair{&level, &at}}) {
      const auto s = rpa::scale_vector(*o, *v, omega, true);
      ASSERT_EQ(s.size(), 4u);
      EXPECT_EQ(s[2], 0.0) << omega;
      for (const std::size_t k : {0u, 1u, 3u}) {
        const double d = (*v)[k % 2] - (*o)[k / 2];
        EXPECT_DOUBLE_EQ(s[k], std::sqrt(2 * d / (d * d + omega * omega))) << omega << k;
      }
    }
  }
}

// The dense reference: every eigenpair of ε(0), ordered by |λ − 1| descending.
TEST(Eigensolvers, FullRankDavidsonAndLanczosAgreeWithDenseEigenpairs) {
  const Model m = random_model(40, 3, 5, 2);
  const Mat eps = explicit_epsilon(m, 0.0, false);
  auto values = quelix::core::eigh_dc(eps, true).values;
  std::sort(values.begin(), values.end(), std::greater<>());
  const rpa::BlockOperator apply = [&](const Mat& x) {
    return rpa::dielectric_apply(x, m.b, m.occ, m.vir, 0.0);
  };
  const auto full = rpa::run_lanczos_full_rank_budgeted(40, 15, apply, 40, std::nullopt);
  ASSERT_EQ(full.eigenvalues.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_NEAR(full.eigenvalues[i], values[i], 1e-12) << i;
  const auto stat = rpa::run_davidson_static(40, apply, 40, 40, 1e-10);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_NEAR(stat.eigenvalues[i], values[i], 1e-10) << i;
  // A seeded Davidson and a seeded Lanczos find the leading pairs from a small seed.
  Mat seed = Mat::Random(40, 6);
  const auto dav = rpa::run_davidson_seeded(seed, apply, 30, 10, 1e-9);
  ASSERT_EQ(dav.eigenvalues.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_NEAR(dav.eigenvalues[i], values[i], 1e-8) << i;
  const auto lz = rpa::run_lanczos_seeded(seed, apply, 10, 20, 1e-9, false);
  EXPECT_TRUE(lz.converged);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_NEAR(lz.eigenvalues[i], values[i], 1e-8) << i;
  for (std::size_t c = 0; c < 10; ++c) {
    const Eigen::VectorXd r = eps * lz.eigenvectors.col(c) - lz.eigenvalues[c] * lz.eigenvectors.col(c);
    EXPECT_LT(r.norm(), 1e-7) << c;
  }
}

TEST(Eigensolvers, OrderAndEmptyRequests) {
  EXPECT_EQ(rpa::order_by_distance_from_one({1.2, 0.5, 1.5, 1.0}),
            (std::vector<std::size_t>{1, 2, 0, 3}));
  const rpa::BlockOperator id = [](const Mat& x) { return x; };
  const auto none = rpa::run_lanczos_full_rank_budgeted(5, 1, id, 0, std::nullopt);
  EXPECT_TRUE(none.converged);
  EXPECT_EQ(none.eigenvectors.cols(), 0);
  // A seed with more columns than rows is used as it is.
  const Mat wide = Mat::Random(3, 5);
  EXPECT_EQ(rpa::qr_orthonormalize(wide), wide);
}

TEST(Eigensolvers, PanelWidthSetting) {
  struct Case {
    const char* text;
    std::uint64_t width;
  };
  for (const Case c : {Case{" 64 ", 64}, Case{"0", 1}, Case{"1000", 100}}) {
    quelix_test::EnvGuard guard("QUELIX_LANCZOS_PANEL", c.text);
    EXPECT_EQ(rpa::lanczos_panel_width(100, 10, std::nullopt), c.width) << c.text;
  }
}

double plasmon_energy(const Model& m) { return quelix_test::plasmon_energy(m.b, m.occ, m.vir); }

TEST(RpaEnergy, TwoLevelModelAndRandomFactorMatchThePlasmonFormula) {
  // One pair with gap 1 and coupling 4b²Δ = 1: E = (√2 − 3/2)/2.
  Model two{Mat::Constant(1, 1, 0.5), {-0.5}, {0.5}};
  const auto rule = rpa::gauss_legendre_nodes(200, 0.5);
  {
    quelix::ri::RpaIntermediates ri;
    ri.b_ov = two.b;
    const Mat v = Mat::Identity(1, 1);
    const Mat table = rpa::eval_eigenvalues_at_frequencies_budgeted(v, ri, two.occ, two.vir, rule.nodes, std::nullopt);
    EXPECT_NEAR(rpa::rpa_correlation_energy(rule.weights, table), (std::sqrt(2.0) - 1.5) / 2, 1e-12);
    EXPECT_NEAR(plasmon_energy(two), -0.0428932188134525, 1e-15);
  }
  const Model m = random_model(6, 2, 3, 3);
  quelix::ri::RpaIntermediates ri;
  ri.b_ov = m.b;
  const double diag = rpa::ri_drpa_energy(ri, m.occ, m.vir, rule.nodes, rule.weights);
  EXPECT_NEAR(diag, plasmon_energy(m), 1e-8);
  // The trace-log summands give the same energy as the eigenvalue table.
  const Mat v = Mat::Identity(6, 6);
  const auto summands = rpa::eval_trace_log_summands_budgeted(v, ri, m.occ, m.vir, rule.nodes, 4096);
  double e = 0;
  for (std::size_t k = 0; k < summands.size(); ++k) e += rule.weights[k] * summands[k];
  EXPECT_NEAR(e / (2 * std::numbers::pi), diag, 1e-12);
}

TEST(RpaEnergy, FrequencyPanelRule) {
  EXPECT_EQ(rpa::frequency_panel_width(100, 5, 4, std::nullopt), 100u);
  const std::uint64_t exact = 8 * 100 * 5 + 4 * 8 * (100 * 5 + 25);
  EXPECT_EQ(rpa::frequency_panel_width(100, 5, 4, exact), 100u);
  EXPECT_EQ(rpa::frequency_panel_width(100, 5, 4, exact - 1), 99u);
  EXPECT_EQ(rpa::frequency_panel_width(100, 5, 4, 10), 1u);
  const std::vector<double> none;
  EXPECT_EQ(rpa::rpa_correlation_energy(none, Mat(0, 3)), 0.0);
}

}  // namespace

namespace {

// Only the pairs beyond the keep threshold decide convergence, and a run that stops
// with a residual under the tolerance does not report that residual as the failure.
TEST(Eigensolvers, SeededLanczosJudgesTheKeptPairs) {
  const Model m = random_model(40, 3, 5, 2);
  const rpa::BlockOperator apply = [&](const Mat& x) {
    return rpa::dielectric_apply(x, m.b, m.occ, m.vir, 0.0);
  };
  const Mat seed = Mat::Random(40, 6);
  const auto kept = rpa::run_lanczos_seeded(seed, apply, 40, 20, 1e-9, false, 1e-4);
  EXPECT_TRUE(kept.converged);
  EXPECT_LT(kept.max_residual, 1e-9);
  testing::internal::CaptureStderr();
  const auto short_run = rpa::run_lanczos_seeded(seed, apply, 40, 0, 1e3, false, 1e-4);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(short_run.converged);
  EXPECT_LT(short_run.max_residual, 1e3);
  EXPECT_NE(err.find("is below conv_thresh=1.000e3, but the Krylov space did not resolve every "
                     "wanted pair"),
            std::string::npos)
      << err;
}

}  // namespace
