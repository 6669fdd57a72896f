// The iterative eigensolvers of the screening check the interrupt flag once per
// iteration: a flag raised while the operator is applied (as the SIGINT waiting
// thread would raise it) ends the solve with the interrupt error, never with
// eigenpairs.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "interrupt_probe.hpp"
#include "quelix/rpa/davidson.hpp"
#include "quelix/rpa/energy.hpp"
#include "quelix/rpa/lanczos.hpp"
#include "quelix/rpa/quadrature.hpp"

namespace {

using quelix::Mat;
using quelix::rpa::BlockOperator;

// A symmetric 60 x 60 matrix with a spread spectrum; the flag goes up inside the
// first application, so the solver is mid-run when it is raised.
BlockOperator raising_operator() {
  Mat a = Mat::Zero(60, 60);
  for (Eigen::Index i = 0; i < 60; ++i) {
    a(i, i) = 1.0 + 0.1 * static_cast<double>(i);
    if (i + 1 < 60) a(i, i + 1) = a(i + 1, i) = 0.05;
  }
  return [a](const Mat& x) -> Mat {
    quelix::core::INTERRUPT.store(true);
    return a * x;
  };
}

TEST(EigensolverInterrupt, EverySolverStops) {
  const Mat seed = Mat::Identity(60, 2);
  struct Solver {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Solver> solvers = {
      {"Davidson",
       [&] { (void)quelix::rpa::run_davidson_seeded(seed, raising_operator(), 40, 4, 1e-12); }},
      {"Lanczos",
       [&] {
         (void)quelix::rpa::run_lanczos_seeded(seed, raising_operator(), 4, 30, 1e-12, false);
       }},
  };
  for (const Solver& s : solvers) {
    SCOPED_TRACE(s.name);
    // The delay is unused: the operator raises the flag itself.
    EXPECT_EQ(quelix_test::run_interrupted(s.run, std::chrono::milliseconds(-1)), "interrupt");
  }
}

// The frequency rule and the per-frequency screening loop stop too: a rule of two
// million Gauss-Legendre nodes takes hours to build (each root costs a recurrence over
// the whole order), so a huge n_quad must still yield to Ctrl-C. The flag is up before
// either starts, so each must stop at its first node.
TEST(EigensolverInterrupt, FrequencyRuleAndFrequencyLoopStop) {
  quelix::ri::RpaIntermediates ri;
  ri.b_ov = Mat::Constant(3, 4, 0.1);
  ri.n_active_occ = ri.nocc = 2;
  ri.nvir = 2;
  ri.naux = 3;
  const Mat v = Mat::Identity(3, 2);
  const std::vector<double> eps_occ{-1.0, -0.5}, eps_vir{0.5, 1.0}, freqs(64, 0.3);
  const std::vector<quelix_test::InterruptCase> cases = {
      {"gauss_legendre_nodes", std::chrono::milliseconds(0),
       [] { (void)quelix::rpa::gauss_legendre_nodes(2'000'000, 0.5); }},
      {"eval_eigenvalues_at_frequencies_budgeted", std::chrono::milliseconds(0),
       [&] {
         (void)quelix::rpa::eval_eigenvalues_at_frequencies_budgeted(v, ri, eps_occ, eps_vir,
                                                                     freqs, std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quelix_test::run_interrupted(c.run, c.delay), "interrupt");
  }
}

}  // namespace
