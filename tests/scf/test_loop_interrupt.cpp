// The SCF-side loops whose work need not pass through a checked J/K build (the
// coordinate optimiser behind every geometry and QM/MM optimisation, the conjugate-
// gradient solve of the Newton steps and the seeded Davidson of the augmented-Hessian
// step) check the interrupt flag once per iteration: a flag raised while the loop runs,
// as the SIGINT waiting thread raises it, ends the loop with the interrupt error.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interrupt_probe.hpp"
#include "quelix/scf/optimize.hpp"
#include "second_order.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace scf = quelix::scf;

// Every loop's own work raises the flag (when `raise` is set) during its first
// iterations, so the loop is mid-run when the flag goes up; the probes themselves
// check nothing.
struct Probe {
  bool raise;
  int calls = 0;
  void tick() {
    if (raise && ++calls == 2) core::INTERRUPT.store(true);
  }
};

void optimise(Probe& p) {
  // A stiff quadratic surface: the trust radius keeps the loop stepping for many
  // iterations before it converges.
  scf::OptimizeConfig cfg;
  cfg.max_steps = 500;
  cfg.trust_radius = 0.01;
  const auto surface = [&](const std::vector<double>& x) {
    p.tick();
    double e = 0.0;
    std::vector<double> g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double k = 1.0 + static_cast<double>(i);
      e += 0.5 * k * (x[i] - 1.0) * (x[i] - 1.0);
      g[i] = k * (x[i] - 1.0);
    }
    return std::make_pair(e, g);
  };
  const auto r = scf::optimize_coordinates({0.0, 0.0, 0.0}, cfg, surface);
  EXPECT_TRUE(r.converged);
}

// A symmetric positive 40 x 40 matrix with a spread spectrum.
Mat spread_matrix() {
  Mat a = Mat::Zero(40, 40);
  for (Eigen::Index i = 0; i < 40; ++i) {
    a(i, i) = 1.0 + 0.25 * static_cast<double>(i);
    if (i + 1 < 40) a(i, i + 1) = a(i + 1, i) = 0.3;
  }
  return a;
}

void newton_solve(Probe& p) {
  const Mat a = spread_matrix();
  const std::vector<Mat> g = {Mat::Ones(40, 1)};
  const std::vector<Mat> d = {Mat::Ones(40, 1)};
  const scf::BlockOperator h = [&](const std::vector<Mat>& x) {
    p.tick();
    return std::vector<Mat>{a * x[0]};
  };
  const std::vector<Mat> x = scf::solve_newton_equations(g, d, h, 200, 1e-13);
  EXPECT_LT((a * x[0] + g[0]).cwiseAbs().maxCoeff(), 1e-10);
}

void davidson(Probe& p) {
  const Mat a = spread_matrix();
  const scf::VectorOperator op = [&](const std::vector<double>& v) {
    p.tick();
    const Eigen::Map<const Eigen::VectorXd> x(v.data(), static_cast<Eigen::Index>(v.size()));
    const Eigen::VectorXd y = a * x;
    return std::vector<double>(y.data(), y.data() + y.size());
  };
  (void)scf::run_davidson_seeded(Mat::Identity(40, 1), op, 30, 1, true, 1e-12);
}

TEST(ScfLoopInterrupt, EveryLoopStopsAndRunsToItsEndWithoutTheFlag) {
  struct Loop {
    const char* name;
    std::function<void(Probe&)> run;
  };
  const Loop loops[] = {{"coordinate optimiser", optimise},
                        {"Newton conjugate gradient", newton_solve},
                        {"seeded Davidson", davidson}};
  for (const Loop& l : loops) {
    SCOPED_TRACE(l.name);
    // The delay is unused: the loop's own work raises the flag.
    Probe quiet{false};
    EXPECT_EQ(quelix_test::run_interrupted([&] { l.run(quiet); }, std::chrono::milliseconds(-1)),
              "result");
    Probe loud{true};
    EXPECT_EQ(quelix_test::run_interrupted([&] { l.run(loud); }, std::chrono::milliseconds(-1)),
              "interrupt");
  }
}

}  // namespace
