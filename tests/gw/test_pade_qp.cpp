// The imaginary-axis correlation self-energy, the Padé continuation and the
// quasiparticle solver against closed forms: a three-pole rational function, the
// single-pole self-energy and its quadratic QP root.

#include <complex>

#include "error_text.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/gw/gw.hpp"

namespace {

namespace gw = quelix::gw;
using gw::Complex;
using quelix::Mat;

// f(z) = sum_k r_k / (z - p_k): a rational function of type [2/3].
Complex three_poles(Complex z) {
  const Complex r[3] = {{0.3, 0.0}, {-0.7, 0.1}, {1.1, -0.2}};
  const Complex p[3] = {{-0.5, 0.05}, {0.4, -0.3}, {1.2, 0.2}};
  Complex s(0.0, 0.0);
  for (int k = 0; k < 3; ++k) s += r[k] / (z - p[k]);
  return s;
}

TEST(PadeContinuation, ReproducesAThreePoleRationalFunction) {
  // Seven points determine a [3/3] continued fraction, which holds any [2/3] exactly.
  std::vector<Complex> z, f;
  for (int k = 0; k < 7; ++k) {
    z.emplace_back(0.1, 0.2 + 0.35 * k);
    f.push_back(three_poles(z.back()));
  }
  const auto cf = gw::PadeCF::fit(z, f);
  for (std::size_t k = 0; k < z.size(); ++k) EXPECT_LT(std::abs(cf.eval(z[k]) - f[k]), 1e-12);
  for (const Complex x : {Complex(-1.0, 0.0), Complex(2.0, 0.0), Complex(0.0, 1.0),
                          Complex(0.8, 0.6), Complex(2.0, 0.5), Complex(0.3, 3.0)}) {
    EXPECT_LT(std::abs(cf.eval(x) - three_poles(x)), 1e-12) << x;
  }
}

TEST(PadeContinuation, OnePointIsAConstantAndDegeneraciesAreRefused) {
  const auto one = gw::PadeCF::fit({Complex(0.0, 1.0)}, {Complex(2.0, -1.0)});
  EXPECT_EQ(one.eval(Complex(5.0, 0.0)), Complex(2.0, -1.0));
  // A repeated support point z1 == z2 stops the recursion at order 2, sample 2.
  const std::vector<Complex> z = {{0.0, 1.0}, {0.0, 2.0}, {0.0, 2.0}};
  std::vector<Complex> f;
  for (const auto& x : z) f.push_back(three_poles(x));
  try {
    gw::PadeCF::fit(z, f);
    FAIL() << "expected a refusal";
  } catch (const quelix::core::QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::core::ErrorKind::Convergence);
    EXPECT_NE(e.message().find("order p=2, sample k=2"), std::string::npos) << e.message();
  }
  // A zero value at k >= 1 makes the first-order denominator vanish.
  EXPECT_THROW(gw::PadeCF::fit({Complex(0, 1), Complex(0, 2)}, {Complex(1, 0), Complex(0, 0)}),
               quelix::core::QuelixError);
}

TEST(PadeSupport, DefaultIndicesAndLimits) {
  const std::vector<std::size_t> want = {1,  8,  14, 20, 27, 33, 39, 44, 50,
                                         56, 61, 66, 72, 77, 81, 86, 91, 95};
  EXPECT_EQ(gw::pade_support_indices(0), want);
  EXPECT_EQ(gw::pade_support_indices(18), want);
  EXPECT_EQ(gw::pade_support_indices(1), std::vector<std::size_t>{0});
  EXPECT_EQ(gw::pade_support_indices(101).size(), 101u);
  EXPECT_EQ(gw::pade_support_indices(100).size(), 95u);
}

// One MO, one eigenpotential, one frequency node at 0 with weight 1: the
// self-energy is -(s/pi)/(z - e) with s = m^2 W.
struct SinglePole {
  gw::Tensor3 m{1, 1, 1, {0.8}};
  std::vector<Mat> w{Mat::Constant(1, 1, -0.5)};
  std::vector<double> weights{1.0};
  std::vector<double> freqs{0.0};
  std::vector<double> energies{0.6};
  double s() const { return 0.8 * 0.8 * -0.5; }
  Complex exact(Complex z) const { return -(s() / M_PI) / (z - energies[0]); }
};

TEST(CorrelationSelfEnergy, SinglePoleClosedFormAndEmptyCases) {
  const SinglePole p;
  for (const Complex z : {Complex(-0.4, 0.3), Complex(0.1, 2.0), Complex(-1.0, 0.0)}) {
    const Complex got = gw::sigma_c_at_z(0, p.m, p.w, p.weights, z, p.freqs, p.energies);
    EXPECT_LT(std::abs(got - p.exact(z)), 1e-14);
  }
  // No frequencies, or zero screening, give zero.
  EXPECT_EQ(gw::sigma_c_at_z(0, p.m, p.w, p.weights, Complex(0, 1), {}, p.energies), Complex(0, 0));
  const std::vector<Mat> zero{Mat::Zero(1, 1)};
  EXPECT_EQ(gw::sigma_c_at_z(0, p.m, zero, p.weights, Complex(0, 1), p.freqs, p.energies),
            Complex(0, 0));
}

TEST(QuasiparticleSolver, FindsTheSinglePoleRootAnalytically) {
  const SinglePole p;
  const double eps0 = -0.5, shift = -0.05, mu = 0.0;
  // x = eps0 + X - c/(x - e), c = s/pi: (x - eps0 - X)(x - e) + c = 0.
  const double c = p.s() / M_PI, e = p.energies[0], b = eps0 + shift;
  const double disc = std::sqrt((b - e) * (b - e) - 4 * c);
  const double root = 0.5 * (b + e - disc);  // the root next to eps0 + X, below the pole
  // Two support points represent a single pole exactly.
  const auto qp = gw::solve_qp_for_mo(0, p.m, p.w, p.weights, eps0, 1.0, mu, shift, p.freqs,
                                      p.energies, 2);
  ASSERT_TRUE(qp.converged);
  EXPECT_NEAR(qp.energy, root, 1e-9);
  EXPECT_NEAR(qp.sigma_c, -c / (root - e), 1e-9);
  // Z = 1/(1 - Sigma'(eps0)), Sigma' = c/(eps0 - e)^2; the four-point stencil is O(h^4).
  EXPECT_NEAR(qp.z, 1.0 / (1.0 - c / ((eps0 - e) * (eps0 - e))), 1e-4);
  // Damping below the clamp acts as 0.1; half steps reach the same root.
  const auto zero = gw::solve_qp_for_mo(0, p.m, p.w, p.weights, eps0, 0.0, mu, shift, p.freqs,
                                        p.energies, 2);
  const auto tenth = gw::solve_qp_for_mo(0, p.m, p.w, p.weights, eps0, 0.1, mu, shift, p.freqs,
                                         p.energies, 2);
  EXPECT_EQ(zero.energy, tenth.energy);
  const auto half = gw::solve_qp_for_mo(0, p.m, p.w, p.weights, eps0, 0.5, mu, shift, p.freqs,
                                        p.energies, 2);
  EXPECT_TRUE(half.converged);
  EXPECT_NEAR(half.energy, root, 1e-6);
  // A single support point continues the constant Sigma_c(mu).
  const auto flat = gw::solve_qp_for_mo(0, p.m, p.w, p.weights, eps0, 1.0, mu, shift, p.freqs,
                                        p.energies, 1);
  EXPECT_TRUE(flat.converged);
  EXPECT_NEAR(flat.energy, b + p.exact(Complex(mu, 0.0)).real(), 1e-12);
}

TEST(QuasiparticleSolver, ZeroScreeningWithSeveralPointsIsADegenerateFit) {
  const SinglePole p;
  const std::vector<Mat> zero{Mat::Zero(1, 1)};
  EXPECT_THROW(gw::solve_qp_for_mo(0, p.m, zero, p.weights, -0.5, 1.0, 0.0, 0.0, p.freqs,
                                   p.energies, 0),
               quelix::core::QuelixError);
  const auto one = gw::solve_qp_for_mo(0, p.m, zero, p.weights, -0.5, 1.0, 0.0, 0.1, p.freqs,
                                       p.energies, 1);
  EXPECT_NEAR(one.energy, -0.4, 1e-15);
}

TEST(QuasiparticleSolver, StopsOnAnInterruptBetweenItsSupportPoints) {
  // One orbital's solve evaluates the self-energy at many support points; a stop is
  // seen inside it, not only between orbitals.
  const SinglePole p;
  quelix::core::INTERRUPT.store(true);
  try {
    (void)gw::solve_qp_for_mo(0, p.m, p.w, p.weights, -0.5, 1.0, 0.0, 0.0, p.freqs, p.energies, 2);
    ADD_FAILURE() << "the solve ran on after the interrupt";
  } catch (const quelix::core::QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::core::ErrorKind::Interrupted);
  }
  quelix::core::INTERRUPT.store(false);
  EXPECT_TRUE(gw::solve_qp_for_mo(0, p.m, p.w, p.weights, -0.5, 1.0, 0.0, 0.0, p.freqs,
                                  p.energies, 2)
                  .converged);
}

TEST(GwWindow, DefaultWindowAndMidGap) {
  EXPECT_EQ(gw::default_qp_window(2, 10), (std::pair<std::size_t, std::size_t>{0, 5}));
  EXPECT_EQ(gw::default_qp_window(5, 6), (std::pair<std::size_t, std::size_t>{2, 6}));
  EXPECT_EQ(gw::mid_gap({-1.0, -0.5, 0.3}, 2), -0.1);
  EXPECT_EQ(gw::mid_gap({-1.0, -0.5}, 0), -1.0);
  EXPECT_EQ(gw::mid_gap({-1.0, -0.5}, 2), -0.5);
  EXPECT_EQ(gw::mid_gap({}, 0), 0.0);
}

}  // namespace
