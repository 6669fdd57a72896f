// The orbital-response solve of the RI-MP2 gradient: the Hessian product is symmetric
// and positive for a stable reference, the solution satisfies its equations, and a
// solve cut short is flagged and traced.

#include <gtest/gtest.h>

#include <cstdlib>

#include "error_text.hpp"
#include "mp2_systems.hpp"
#include "quelix/mp2/zvector.hpp"

namespace {

using namespace quelix;
using quelix_test::water_rhf;

// Each entry is sin(phase + 1.3 r + 2.1 c), so a matrix is reproducible, has mixed signs and stays
// within [-1, 1]. Phases that do not differ by a multiple of pi give linearly independent
// matrices, which the symmetry check needs for x and y.
Mat pattern(Eigen::Index rows, Eigen::Index cols, double phase) {
  Mat m(rows, cols);
  for (Eigen::Index r = 0; r < rows; ++r)
    for (Eigen::Index c = 0; c < cols; ++c) m(r, c) = std::sin(phase + 1.3 * r + 2.1 * c);
  return m;
}

TEST(Zvector, HessianProductIsSymmetricAndPositive) {
  const auto& w = water_rhf();
  const Mat& c = w.scf.mos_r();
  auto pool = integrals::EnginePool::create(integrals::Operator::coulomb(), w.basis, 1e-14);
  const Mat x = pattern(19, 5, 0.3), y = pattern(19, 5, 1.7);
  // The matrices are virtual by occupied: row a stands for orbital 5 + a and column k for occupied
  // orbital k.
  const Mat ax = mp2::orbital_hessian_product(c, x, 5, w.basis, w.bounds, pool, 1ull << 30);
  const Mat ay = mp2::orbital_hessian_product(c, y, 5, w.basis, w.bounds, pool, 1ull << 30);
  // For a symmetric operator x.(A y) equals y.(A x), which tests it without forming the full
  // matrix.
  EXPECT_NEAR((x.array() * ay.array()).sum(), (y.array() * ax.array()).sum(), 1e-10);
  // Delta + A of a stable RHF reference is positive definite.
  double xdx = 0.0;
  // The product leaves out the orbital-energy differences, so this diagonal part is summed by hand
  // and added below.
  for (Eigen::Index a = 0; a < 19; ++a)
    for (Eigen::Index k = 0; k < 5; ++k)
      xdx += x(a, k) * x(a, k) * (w.scf.eps_r()[5 + a] - w.scf.eps_r()[k]);
  EXPECT_GT(xdx + (x.array() * ax.array()).sum(), 0.0);
}

TEST(Zvector, SolutionSatisfiesItsEquations) {
  const auto& w = water_rhf();
  const Mat& c = w.scf.mos_r();
  const std::vector<double>& eps = w.scf.eps_r();
  const Mat rhs = pattern(19, 5, 0.9);
  const mp2::ZvectorSolution z = mp2::solve_zvector(c, eps, rhs, 5, w.basis, w.bounds, 1ull << 30);
  ASSERT_TRUE(z.converged);
  EXPECT_LT(z.max_residual, 1e-8);
  auto pool = integrals::EnginePool::create(integrals::Operator::coulomb(), w.basis, 1e-14);
  // The left side is rebuilt from z.y instead of relying on the solver's own max_residual, so a
  // wrong residual inside the solver would show up here.
  Mat lhs = mp2::orbital_hessian_product(c, z.y, 5, w.basis, w.bounds, pool, 1ull << 30);
  for (Eigen::Index a = 0; a < 19; ++a)
    for (Eigen::Index k = 0; k < 5; ++k) lhs(a, k) += (eps[5 + a] - eps[k]) * z.y(a, k);
  EXPECT_LT((lhs - rhs).cwiseAbs().maxCoeff(), 1e-8);
}

TEST(Zvector, ASolveCutShortIsFlaggedAndTraced) {
  const auto& w = water_rhf();
  ::setenv("QUELIX_ZVEC_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  // The final argument caps the solve at one iteration; the unfinished solution is still returned,
  // with converged false.
  const mp2::ZvectorSolution z = mp2::solve_zvector(w.scf.mos_r(), w.scf.eps_r(),
                                                    pattern(19, 5, 0.9), 5, w.basis, w.bounds,
                                                    1ull << 30, 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("QUELIX_ZVEC_TRACE");
  EXPECT_FALSE(z.converged);
  EXPECT_EQ(z.iterations, 1u);
  EXPECT_GT(z.max_residual, 1e-8);
  // Iteration 0 reports the residual before the first step, so a cap of 1 leaves two residual
  // lines ahead of the closing message.
  EXPECT_NE(err.find("  [zvec] iter=  0  max_resid="), std::string::npos) << err;
  EXPECT_NE(err.find("  [zvec] iter=  1  max_resid="), std::string::npos) << err;
  EXPECT_NE(err.find("  [zvec] DID NOT CONVERGE in 1 iters\n"), std::string::npos) << err;
  // Nothing to solve: no virtual orbitals.
  const mp2::ZvectorSolution empty = mp2::solve_zvector(
      w.scf.mos_r(), w.scf.eps_r(), Mat(0, 5), 5, w.basis, w.bounds, 1ull << 30);
  EXPECT_TRUE(empty.converged);
}

}  // namespace
