// The iterative eigensolvers of the screening check the interrupt flag once per
// iteration: a flag raised while the operator is applied (as the SIGINT waiting
// thread would raise it) ends the solve with the interrupt error, never with
// eigenpairs.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "interrupt_probe.hpp"
#include "quelix/rpa/davidson.hpp"
#include "quelix/rpa/lanczos.hpp"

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

}  // namespace
