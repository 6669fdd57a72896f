// Boys localisation of water's occupied orbitals against an independent localiser
// written here (each pair's angle found by a direct scan of the objective), its
// independence of the starting rotation, and the orbital domains.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <Eigen/QR>

#include "mp2_systems.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/mp2/boys.hpp"

namespace {

namespace mp2 = quelix::mp2;
using quelix::Mat;
using quelix_test::water_rhf;

std::array<Mat, 3> water_dipoles() {
  return quelix::integrals::dipole(water_rhf().basis, {0.0, 0.0, 0.0});
}

Mat water_occ() {
  return water_rhf().scf.mos_r().leftCols(5);
}

// sum_m |<m|r|m>|^2 of the columns of c.
double boys_objective(const Mat& c, const std::array<Mat, 3>& d) {
  double s = 0.0;
  for (Eigen::Index m = 0; m < c.cols(); ++m) {
    double r2 = 0.0;
    for (const Mat& dk : d) {
      const double x = c.col(m).dot(dk * c.col(m));
      r2 += x * x;
    }
    s += r2;
  }
  return s;
}

// Independent localiser: for every pair the rotation angle maximising the pair's
// objective is located by a grid scan over [-pi/4, pi/4) refined by golden-section
// search on the exact two-orbital objective, swept until no angle exceeds 1e-9.
Mat reference_boys(Mat c, const std::array<Mat, 3>& d) {
  const Eigen::Index n = c.cols();
  auto pair_value = [&](const Eigen::VectorXd& a, const Eigen::VectorXd& b, double t) {
    const Eigen::VectorXd u = std::cos(t) * a - std::sin(t) * b;
    const Eigen::VectorXd v = std::sin(t) * a + std::cos(t) * b;
    double s = 0.0;
    for (const Mat& dk : d) {
      const double x = u.dot(dk * u);
      const double y = v.dot(dk * v);
      s += x * x + y * y;
    }
    return s;
  };
  const double pi = std::acos(-1.0);
  for (int sweep = 0; sweep < 200; ++sweep) {
    double largest = 0.0;
    for (Eigen::Index i = 0; i < n; ++i)
      for (Eigen::Index j = i + 1; j < n; ++j) {
        const Eigen::VectorXd a = c.col(i);
        const Eigen::VectorXd b = c.col(j);
        double best = 0.0;
        double best_val = pair_value(a, b, 0.0);
        for (int g = -90; g < 90; ++g) {
          const double t = g * pi / 360.0;
          const double val = pair_value(a, b, t);
          if (val > best_val) {
            best_val = val;
            best = t;
          }
        }
        double lo = best - pi / 360.0;
        double hi = best + pi / 360.0;
        const double phi = (std::sqrt(5.0) - 1.0) / 2.0;
        for (int it = 0; it < 80; ++it) {
          const double x1 = hi - phi * (hi - lo);
          const double x2 = lo + phi * (hi - lo);
          if (pair_value(a, b, x1) > pair_value(a, b, x2))
            hi = x2;
          else
            lo = x1;
        }
        double t = 0.5 * (lo + hi);
        if (pair_value(a, b, t) <= pair_value(a, b, 0.0)) t = 0.0;
        c.col(i) = std::cos(t) * a - std::sin(t) * b;
        c.col(j) = std::sin(t) * a + std::cos(t) * b;
        largest = std::max(largest, std::abs(t));
      }
    if (largest < 1e-9) break;
  }
  return c;
}

// Every centre of a has a centre of b within tol, and the counts agree (centres are
// matched by position: localisation fixes them only up to the order of the orbitals).
void expect_same_centres(const Mat& a, const Mat& b, double tol) {
  ASSERT_EQ(a.rows(), b.rows());
  std::vector<bool> used(static_cast<std::size_t>(b.rows()), false);
  for (Eigen::Index m = 0; m < a.rows(); ++m) {
    double best = 1e300;
    Eigen::Index at = -1;
    for (Eigen::Index n = 0; n < b.rows(); ++n) {
      const double d = (a.row(m) - b.row(n)).norm();
      if (!used[static_cast<std::size_t>(n)] && d < best) {
        best = d;
        at = n;
      }
    }
    ASSERT_GE(at, 0);
    used[static_cast<std::size_t>(at)] = true;
    EXPECT_LT(best, tol) << "centre " << m;
  }
}

Mat centres_of(const Mat& c, const std::array<Mat, 3>& d) {
  Mat out(c.cols(), 3);
  for (Eigen::Index m = 0; m < c.cols(); ++m)
    for (int k = 0; k < 3; ++k) out(m, k) = c.col(m).dot(d[k] * c.col(m));
  return out;
}

TEST(Boys, WaterMatchesAnIndependentLocaliser) {
  const auto d = water_dipoles();
  const Mat c0 = water_occ();
  const mp2::BoysResult r = mp2::boys_localize(c0, d, 200);
  ASSERT_TRUE(r.converged);
  EXPECT_GT(r.iterations, 1u);
  const Mat ref = reference_boys(c0, d);
  EXPECT_NEAR(boys_objective(r.c_loc, d), boys_objective(ref, d), 1e-9);
  EXPECT_GT(boys_objective(r.c_loc, d), boys_objective(c0, d));
  expect_same_centres(r.centers, centres_of(ref, d), 1e-5);
  // The centres are the orbitals' own dipole expectation values.
  expect_same_centres(r.centers, centres_of(r.c_loc, d), 1e-10);
  // A rotation of the input: still orthonormal.
  const Mat s = quelix::integrals::overlap(water_rhf().basis);
  EXPECT_LT((r.c_loc.transpose() * s * r.c_loc - Mat::Identity(5, 5)).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(Boys, InvariantToTheStartingRotation) {
  const auto d = water_dipoles();
  const mp2::BoysResult base = mp2::boys_localize(water_occ(), d, 200);
  std::mt19937 gen(7);
  std::normal_distribution<double> nd;
  Mat x(5, 5);
  for (Eigen::Index i = 0; i < 5; ++i)
    for (Eigen::Index j = 0; j < 5; ++j) x(i, j) = nd(gen);
  const Eigen::HouseholderQR<Eigen::MatrixXd> qr(x);
  const Mat u = qr.householderQ();
  const mp2::BoysResult rot = mp2::boys_localize(water_occ() * u, d, 200);
  ASSERT_TRUE(rot.converged);
  EXPECT_NEAR(boys_objective(rot.c_loc, d), boys_objective(base.c_loc, d), 1e-9);
  expect_same_centres(rot.centers, base.centers, 1e-5);
}

TEST(Boys, SweepLimitReturnsTheLastIterate) {
  const auto d = water_dipoles();
  const mp2::BoysResult none = mp2::boys_localize(water_occ(), d, 0);
  EXPECT_FALSE(none.converged);
  EXPECT_EQ(none.iterations, 0u);
  EXPECT_EQ((none.c_loc - water_occ()).cwiseAbs().maxCoeff(), 0.0);
  const mp2::BoysResult one = mp2::boys_localize(water_occ(), d, 1);
  EXPECT_FALSE(one.converged);
  EXPECT_EQ(one.iterations, 1u);
}

TEST(Boys, DomainsTakeWholeShellsWithinTheCutoffInclusive) {
  Mat centres(2, 3);
  centres << 0.0, 0.0, 0.0, 10.0, 0.0, 0.0;
  const std::vector<std::array<double, 3>> shells = {{0, 0, 0}, {2, 0, 0}, {10, 0, 0}};
  const std::vector<std::size_t> offsets = {0, 1, 4, 5};
  const mp2::LmpDomains d = mp2::build_domains(centres, shells, offsets, 2.0);
  EXPECT_EQ(d.orbital_domains[0], (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(d.orbital_domains[1], (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(d.ao_mask, (std::vector<std::uint8_t>{1, 1, 1, 1, 1}));
  const mp2::LmpDomains tight = mp2::build_domains(centres, shells, offsets, 1.999);
  EXPECT_EQ(tight.orbital_domains[0], (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(tight.ao_union, (std::vector<std::uint64_t>{0, 4}));
  EXPECT_EQ(tight.ao_mask, (std::vector<std::uint8_t>{1, 0, 0, 0, 1}));
}

}  // namespace
