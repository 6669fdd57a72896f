// Cayley rotations: exact values for a 2 x 2 generator, orthogonality and refusals.

#include <gtest/gtest.h>

#include <cmath>

#include "error_text.hpp"
#include "quelix/mp2/orbital_rotation.hpp"

namespace {

using quelix::Mat;
using quelix::mp2::cayley_rotation;

TEST(Cayley, ZeroGeneratorIsTheIdentity) {
  EXPECT_EQ(cayley_rotation(Mat::Zero(4, 4)), Mat::Identity(4, 4));
}

TEST(Cayley, TwoByTwoIsTheRotationOfHalfTangent) {
  // Analytic: (I - K/2)^-1 (I + K/2) with K = [[0, -t], [t, 0]] is the rotation with
  // cos = (1 - t^2/4) / (1 + t^2/4) and sin = t / (1 + t^2/4).
  for (double t : {0.1, -0.7, 2.0}) {
    Mat k(2, 2);
    k << 0.0, -t, t, 0.0;
    const Mat u = cayley_rotation(k);
    const double den = 1.0 + t * t / 4.0;
    EXPECT_NEAR(u(0, 0), (1.0 - t * t / 4.0) / den, 1e-15);
    EXPECT_NEAR(u(1, 1), (1.0 - t * t / 4.0) / den, 1e-15);
    EXPECT_NEAR(u(1, 0), t / den, 1e-15);
    EXPECT_NEAR(u(0, 1), -t / den, 1e-15);
  }
}

TEST(Cayley, AntisymmetricGeneratorsGiveOrthogonalMatricesNearIPlusK) {
  Mat a = Mat::Random(7, 7);
  const Mat k = a - a.transpose();
  const Mat u = cayley_rotation(k);
  EXPECT_LT((u.transpose() * u - Mat::Identity(7, 7)).cwiseAbs().maxCoeff(), 1e-13);
  const Mat small = 1e-5 * k;
  EXPECT_LT((cayley_rotation(small) - Mat::Identity(7, 7) - small).cwiseAbs().maxCoeff(), 1e-9);
}

TEST(Cayley, RefusesBadGenerators) {
  EXPECT_NE(quelix_test::error_text([] { cayley_rotation(Mat::Zero(2, 3)); }).find("Cayley LU factorize"),
            std::string::npos);
  Mat k = Mat::Zero(2, 2);
  k(0, 1) = std::nan("");
  EXPECT_NE(quelix_test::error_text([&] { cayley_rotation(k); }).find("LAPACK error: Cayley"),
            std::string::npos);
  // I - K/2 singular: K/2 = I.
  EXPECT_NE(quelix_test::error_text([] { cayley_rotation(2.0 * Mat::Identity(2, 2)); })
                .find("singular"),
            std::string::npos);
}

}  // namespace
