// The correlated optimisers' loop on a model surface: its own step table (wider energy
// column, signed energy change), the BFGS steps and the trust radius.

#include <gtest/gtest.h>

#include <string>

#include "quelix/core/mol.hpp"
#include "quelix/mp2/optimize.hpp"

namespace {

using namespace quelix;

TEST(CorrelatedOptimizer, PrintsItsOwnStepTable) {
  // E = |r|^2 for one atom at (0.3, 0, 0) bohr: the first step, -g = (-0.6, 0, 0), is
  // cut to the trust radius 0.1, and BFGS reaches the minimum from there.
  core::Molecule m;
  m.atoms = {core::Atom{"H", {0.3, 0.0, 0.0}, 1, 0, false}};
  scf::OptimizeConfig settings;
  settings.max_steps = 50;
  settings.trust_radius = 0.1;
  ::testing::internal::CaptureStdout();
  const mp2::RiMp2OptimizeResult r =
      mp2::run_correlated_bfgs(m, settings, [](const core::Molecule& x) {
        const auto& p = x.atoms[0].position;
        Mat g(1, 3);
        for (int c = 0; c < 3; ++c) g(0, c) = 2.0 * p[c];
        return std::make_pair(p[0] * p[0] + p[1] * p[1] + p[2] * p[2], g);
      });
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Step | Energy (Ha) | Delta E | Max Grad | RMS Grad\n"
                      "-----+--------------+----------+----------+---------\n"
                      "   0 |   0.09000000 |   +0.0e0 |  6.00e-1 |  3.46e-1\n"
                      "   1 |   0.04000000 |  -5.0e-2 |  4.00e-1 |  2.31e-1\n",
                      0),
            0u)
      << out;
  EXPECT_TRUE(r.converged);
  EXPECT_NEAR(r.molecule.atoms[0].position[0], 0.0, 1e-3);
  EXPECT_EQ(mp2::correlated_step_row(12, -76.0123456789, 3e-7, 4.5e-4, 1e-5),
            "  12 | -76.01234568 |  +3.0e-7 |  4.50e-4 |  1.00e-5\n");
}

TEST(CorrelatedOptimizer, NoStepsPrintsTheHeaderOnly) {
  core::Molecule m;
  m.atoms = {core::Atom{"H", {0.3, 0.0, 0.0}, 1, 0, false}};
  scf::OptimizeConfig settings;
  settings.max_steps = 0;
  ::testing::internal::CaptureStdout();
  const mp2::RiMp2OptimizeResult r =
      mp2::run_correlated_bfgs(m, settings, [](const core::Molecule&) {
        return std::make_pair(1.5, Mat(Mat::Zero(1, 3)));
      });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), mp2::kCorrelatedStepHeader);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.steps, 0u);
  EXPECT_EQ(r.energy, 1.5);
}

}  // namespace
