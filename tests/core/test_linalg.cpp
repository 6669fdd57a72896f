#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"

namespace core = quelix::core;
using quelix::Mat;

namespace {

std::string lapack_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::Lapack);
    return e.what();
  }
  return "";
}

// The 6 x 6 symmetric matrix of the stored NumPy reference.
Mat small_case() {
  Mat a(6, 6);
  a << 4, 1, -2, 0.5, 0, 3,     //
      1, -3, 0.25, 1, 2, 0,     //
      -2, 0.25, 5, -1, 0, 1,    //
      0.5, 1, -1, 2, -0.75, 0,  //
      0, 2, 0, -0.75, 1, 1.5,   //
      3, 0, 1, 0, 1.5, -2;
  return a;
}

}  // namespace

TEST(Linalg, TwoByTwo) {
  Mat a(2, 2);
  a << 2, 1, 1, 2;
  core::Eigh e = core::eigh_dc(a, true);
  ASSERT_EQ(e.values.size(), 2u);
  EXPECT_NEAR(e.values[0], 1.0, 1e-15);
  EXPECT_NEAR(e.values[1], 3.0, 1e-15);
  const double s = 1.0 / std::sqrt(2.0);
  // Eigenvectors up to sign: (-1, 1)/sqrt2 and (1, 1)/sqrt2.
  EXPECT_NEAR(std::fabs(e.vectors(0, 0)), s, 1e-15);
  EXPECT_NEAR(e.vectors(0, 0), -e.vectors(1, 0), 1e-15);
  EXPECT_NEAR(std::fabs(e.vectors(0, 1)), s, 1e-15);
  EXPECT_NEAR(e.vectors(0, 1), e.vectors(1, 1), 1e-15);
}

TEST(Linalg, StoredNumpyReference) {
  // numpy.linalg.eigvalsh of small_case(), NumPy 1.24.2 (Debian), printed with 17 digits.
  const double ref[6] = {-4.8619869027586695, -3.0479726165182597, 1.4900604164985412,
                         2.1078856553953456,  4.300156402226568,   7.011857045156477};
  const Mat a = small_case();
  const Mat before = a;
  core::Eigh e = core::eigh_dc(a, false);
  std::vector<double> w = core::eigvalsh_dc(a, true);
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(e.values[i], ref[i], 1e-13);
    EXPECT_NEAR(w[i], ref[i], 1e-13);
  }
  EXPECT_EQ(a, before);  // the input is not modified
  // numpy.linalg.slogdet(small_case() + 6 I) = (1.0, 10.216210119133645), same NumPy.
  EXPECT_NEAR(core::logdet_lu(a + 6.0 * Mat::Identity(6, 6)), 10.216210119133645, 1e-12);
}

TEST(Linalg, LargeMatrixResidualAndAnalyticSpectrum) {
  constexpr int n = 500;
  // The second-difference matrix tridiag(-1, 2, -1) has eigenvalues
  // 2 - 2 cos(k pi / (n + 1)), k = 1..n (analytic reference). Mixing it with a
  // Householder reflector Q = I - 2 v v^T (v of unit norm) keeps the spectrum and
  // makes the matrix dense.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::VectorXd v(n);
  for (int i = 0; i < n; ++i) v(i) = u(rng);
  v.normalize();
  Mat t = Mat::Zero(n, n);
  for (int i = 0; i < n; ++i) {
    t(i, i) = 2.0;
    if (i + 1 < n) t(i, i + 1) = t(i + 1, i) = -1.0;
  }
  const Mat q = Mat::Identity(n, n) - 2.0 * v * v.transpose();
  Mat a = q * t * q;
  a = 0.5 * (a + a.transpose()).eval();
  core::Eigh e = core::eigh_dc(a, false);
  const double pi = 3.14159265358979323846;
  for (int k = 1; k <= n; ++k) {
    EXPECT_NEAR(e.values[k - 1], 2.0 - 2.0 * std::cos(k * pi / (n + 1)), 1e-12) << k;
  }
  // A V = V diag(w) and V^T V = I, to 1e-12.
  const Mat& vecs = e.vectors;
  const Eigen::Map<const Eigen::VectorXd> w(e.values.data(), n);
  const double residual = (a * vecs - vecs * w.asDiagonal()).cwiseAbs().maxCoeff();
  const double orth = (vecs.transpose() * vecs - Mat::Identity(n, n)).cwiseAbs().maxCoeff();
  EXPECT_LT(residual, 1e-12);
  EXPECT_LT(orth, 1e-12);
  // A random dense symmetric matrix: the same identities.
  Mat r(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) r(i, j) = r(j, i) = u(rng);
  core::Eigh er = core::eigh_dc(r, true);
  const Eigen::Map<const Eigen::VectorXd> wr(er.values.data(), n);
  EXPECT_LT((r * er.vectors - er.vectors * wr.asDiagonal()).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((er.vectors.transpose() * er.vectors - Mat::Identity(n, n)).cwiseAbs().maxCoeff(),
            1e-12);
  for (int i = 1; i < n; ++i) EXPECT_LE(er.values[i - 1], er.values[i]);
}

TEST(Linalg, TriangleChoice) {
  Mat a(3, 3);
  a << 1, 5, 6,  //
      2, 3, 7,   //
      4, 8, 9;
  Mat upper = a.triangularView<Eigen::Upper>();
  upper = (upper + upper.transpose()).eval();
  upper.diagonal() = a.diagonal();
  Mat lower = a.triangularView<Eigen::Lower>();
  lower = (lower + lower.transpose()).eval();
  lower.diagonal() = a.diagonal();
  const std::vector<double> wu = core::eigvalsh_dc(a, true);
  const std::vector<double> wl = core::eigvalsh_dc(a, false);
  const std::vector<double> ru = core::eigvalsh_dc(upper, true);
  const std::vector<double> rl = core::eigvalsh_dc(lower, true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(wu[i], ru[i], 1e-13);
    EXPECT_NEAR(wl[i], rl[i], 1e-13);
  }
  EXPECT_GT(std::fabs(wu[2] - wl[2]), 1.0);
  // Column-major and strided inputs are accepted as well.
  Eigen::MatrixXd cm = upper;
  EXPECT_NEAR(core::eigh_dc(cm, true).values[2], ru[2], 1e-13);
  Mat big = Mat::Zero(6, 6);
  big.block(0, 0, 3, 3) = upper;
  EXPECT_NEAR(core::eigvalsh_dc(big.block(0, 0, 3, 3), false)[0], ru[0], 1e-13);
}

TEST(Linalg, Errors) {
  Mat r(2, 3);
  r.setZero();
  EXPECT_EQ(lapack_message([&] { core::eigh_dc(r, true); }),
            "LAPACK error: eigh_dc: matrix must be square, got 2x3");
  EXPECT_EQ(lapack_message([&] { core::eigvalsh_dc(r, true); }),
            "LAPACK error: eigvalsh_dc: matrix must be square, got 2x3");
  EXPECT_EQ(lapack_message([&] { core::logdet_lu(r); }),
            "LAPACK error: logdet_lu: matrix must be square, got 2x3");
  // Orders whose workspace exceeds the 32-bit LAPACK index range are refused before
  // anything is copied (the view repeats one element, so nothing large is allocated).
  const double one = 1.0;
  using Strided =
      Eigen::Map<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
  const Strided huge(&one, 40000, 40000, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(0, 0));
  EXPECT_EQ(lapack_message([&] { core::eigh_dc(huge, true); }),
            "LAPACK error: eigh_dc: matrix of order 40000 exceeds the 32-bit LAPACK index range");
  EXPECT_EQ(lapack_message([&] {
              core::logdet_lu(
                  Strided(&one, 50000, 50000, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(0, 0)));
            }),
            "LAPACK error: logdet_lu: matrix of order 50000 exceeds the 32-bit LAPACK index range");
  EXPECT_TRUE(core::eigh_dc(Mat(0, 0), true).values.empty());
  EXPECT_TRUE(core::eigvalsh_dc(Mat(0, 0), false).empty());
  EXPECT_EQ(core::logdet_lu(Mat(0, 0)), 0.0);
}

TEST(Linalg, LogdetTable) {
  EXPECT_EQ(core::logdet_lu(Mat::Identity(4, 4)), 0.0);
  Mat d(2, 2);
  d << 2, 0, 0, 3;
  EXPECT_NEAR(core::logdet_lu(d), std::log(6.0), 1e-15);
  d << -1, 0, 0, -1;
  EXPECT_EQ(core::logdet_lu(d), 0.0);
  // A row swap and a negative pivot: det [[0, 1], [-2, 0]] = 2.
  d << 0, 1, -2, 0;
  EXPECT_NEAR(core::logdet_lu(d), std::log(2.0), 1e-15);
  d << -1, 0, 0, 1;
  EXPECT_EQ(lapack_message([&] { core::logdet_lu(d); }),
            "LAPACK error: logdet_lu: determinant is negative \u2014 ln det is undefined over the "
            "reals (a dielectric matrix at imaginary frequency must be positive-definite)");
  Mat z(3, 3);
  // Zero middle column: the factor of its transpose meets the zero pivot last.
  z << 1, 0, 2, 3, 0, 4, 5, 0, 6;
  EXPECT_EQ(lapack_message([&] { core::logdet_lu(z); }),
            "LAPACK error: logdet_lu: matrix is exactly singular (U[2,2] = 0, dgetrf_ info=3); "
            "ln det is undefined");
  d << 1e300, 0, 0, std::numeric_limits<double>::infinity();
  EXPECT_EQ(lapack_message([&] { core::logdet_lu(d); }),
            "LAPACK error: logdet_lu: non-finite ln det (inf) \u2014 NaN/Inf or numerically "
            "singular input matrix");
}
