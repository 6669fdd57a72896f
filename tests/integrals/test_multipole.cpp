// Dipole and second-moment matrices, orbital centroids and spreads, density moments.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "quelix/core/error.hpp"
#include "quelix/core/g94.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "dense_reference.hpp"
#include "molecules.hpp"
#include "test_paths.hpp"

namespace qi = quelix::integrals;
namespace qc = quelix::core;
using quelix::Mat;

namespace {

using quelix_test::atom;
using quelix_test::water;

const std::string kData = std::string(QUELIX_TEST_DATA) + "/one_electron/";

// The basis is built on the first call and shared by reference by the tests that use it, so they
// must treat it as read-only. It holds 24 functions, which is why the largest eigenvalue below has
// index 23.
const qi::PreparedBasis& water_basis() {
  static const qi::PreparedBasis pb =
      qi::PreparedBasis::create(water(), qc::load_g94(kData + "cc-pvdz-ho.gbs"));
  return pb;
}

// One normalised s primitive of exponent alpha on a hydrogen at `at` (bohr).
qi::PreparedBasis single_s(const std::array<double, 3>& at, double alpha) {
  qc::BasisSet b;
  b.name = "single-s";
  // The key 1 is the atomic number and must match the z set on the atom below, since that is how
  // the shell reaches the hydrogen.
  b.shells[1] = {qc::Shell{{alpha}, {1.0}, 0, false}};
  qc::Molecule m;
  qc::Atom a;
  a.label = "H";
  a.z = 1;
  a.position = at;
  m.atoms = {a};
  return qi::PreparedBasis::create(m, b);
}

// An empty matrix has no largest coefficient and Eigen's maxCoeff may not be called on it, so it
// counts as 0.
double max_abs(const Mat& m) { return m.size() == 0 ? 0.0 : m.cwiseAbs().maxCoeff(); }

}  // namespace

// Reference: psi4 1.3.2, MintsHelper.ao_dipole() and ao_quadrupole() for water / cc-pVDZ
// (puream, symmetry c1, no_com, no_reorient, bohr with 1.8897261245650618). psi4 includes
// the electron charge, these matrices do not: psi4's generalised D_z spectrum (with S)
// runs from -1.61918548 to +1.72242613, ours from -1.72242613 to +1.61918548; the traces
// of S^-1 M are those of psi4 with the sign reversed.
TEST(Multipole, WaterMomentsMatchPsi4) {
  const auto& pb = water_basis();
  const Mat s = qi::overlap(pb);
  const auto d = qi::dipole(pb, {0, 0, 0});
  const Eigen::VectorXd eigenvalues = quelix_test::generalized_eigenvalues(d[2], s);
  // The eigenvalues are read as ascending: index 0 is the most negative, index 23 the most
  // positive of the 24.
  EXPECT_NEAR(eigenvalues[0], -1.72242613, 1e-8);
  EXPECT_NEAR(eigenvalues[23], 1.61918548, 1e-8);
  const auto m = qi::second_moment(pb, {0, 0, 0});
  // second_moment packs the upper triangle as xx, xy, xz, yy, yz, zz, so 0, 3 and 5 are the
  // diagonal components. The trace of S^-1 M does not depend on the order or scaling of the basis
  // functions, so it can be compared across programs.
  EXPECT_NEAR(quelix_test::ldlt_solve(s, m[0]).trace(), 22.5580929644, 1e-8);
  EXPECT_NEAR(quelix_test::ldlt_solve(s, m[3]).trace(), 50.0390304277, 1e-8);
  EXPECT_NEAR(quelix_test::ldlt_solve(s, m[5]).trace(), 33.7565391463, 1e-8);
  for (int k : {1, 2, 4}) EXPECT_NEAR(quelix_test::ldlt_solve(s, m[k]).trace(), 0.0, 1e-9) << k;
}

// Moving the origin: D(O) = D(0) - O S and M_xy(O) = M_xy(0) - O_x D_y - O_y D_x + O_x O_y S.
TEST(Multipole, OriginShiftIdentities) {
  const auto& pb = water_basis();
  const Mat s = qi::overlap(pb);
  const std::array<double, 3> o{0.3, -0.7, 1.1};
  const auto d0 = qi::dipole(pb, {0, 0, 0});
  const auto d = qi::dipole(pb, o);
  for (int i = 0; i < 3; ++i) EXPECT_LT(max_abs(d[i] - (d0[i] - o[i] * s)), 1e-12) << i;
  const auto m0 = qi::second_moment(pb, {0, 0, 0});
  const auto m = qi::second_moment(pb, o);
  // Cartesian axes of each packed component, in the order second_moment returns them.
  const int pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
  for (int k = 0; k < 6; ++k) {
    const int i = pairs[k][0], j = pairs[k][1];
    // One formula serves both kinds of component. For k = 1 it subtracts O_x D_y and O_y D_x and
    // adds 0.3 * (-0.7) S = -0.21 S; for k = 0, i equals j and it becomes M_xx - 2 O_x D_x + O_x^2
    // S.
    const Mat expected = m0[k] - o[i] * d0[j] - o[j] * d0[i] + o[i] * o[j] * s;
    EXPECT_LT(max_abs(m[k] - expected), 1e-11) << k;
    EXPECT_LT(max_abs(m[k] - m[k].transpose()), 1e-14);
  }
  const Mat r2 = qi::r2_moment(pb, o);
  // The comparison below is exact, and floating-point addition is not associative, so the grouping
  // (xx + yy) + zz has to stay the one r2_moment gives.
  const Mat sum = (m[0] + m[3]) + m[5];
  EXPECT_EQ(max_abs(r2 - sum), 0.0);
}

TEST(Multipole, SingleGaussianCentroidAndSpread) {
  const std::array<double, 3> at{0.4, -1.3, 2.2};
  const double alpha = 0.8;
  const auto pb = single_s(at, alpha);
  const auto d = qi::dipole(pb, {0, 0, 0});
  // About its own centre the s function is even in every direction, so the dipole vanishes; about
  // the origin it is the centre itself, because the function is normalised.
  const auto dc = qi::dipole(pb, at);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(d[i](0, 0), at[i], 1e-13);
    EXPECT_NEAR(dc[i](0, 0), 0.0, 1e-13);
  }
  const Mat c = Mat::Ones(1, 1);
  const qi::OrbitalMoments om = qi::orbital_moments(pb, c);
  ASSERT_EQ(om.centroids.rows(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(om.centroids(0, i), at[i], 1e-13);
  ASSERT_EQ(om.spreads.size(), 1u);
  // The density goes as exp(-2 alpha r^2), with variance 1/(4 alpha) along each axis. Over three
  // axes and alpha = 0.8 this gives 3/3.2 = 0.9375, a spread of about 0.968 bohr.
  EXPECT_NEAR(om.spreads[0], std::sqrt(3.0 / (4.0 * alpha)), 1e-12);
}

TEST(Multipole, OrbitalMomentsOfManyAndOfNoOrbitals) {
  const auto& pb = water_basis();
  const auto n = static_cast<Eigen::Index>(pb.nbasis);
  // A coefficient matrix with n rows and no columns is valid input: the centroids keep their three
  // columns and have no rows.
  const qi::OrbitalMoments none = qi::orbital_moments(pb, Mat(n, 0));
  EXPECT_EQ(none.centroids.rows(), 0);
  EXPECT_EQ(none.centroids.cols(), 3);
  EXPECT_TRUE(none.spreads.empty());

  // Columns: unit vectors on the functions; the centroid of function k is D_kk.
  const Mat eye = Mat::Identity(n, n);
  const qi::OrbitalMoments om = qi::orbital_moments(pb, eye);
  const auto d = qi::dipole(pb, {0, 0, 0});
  const Mat r2 = qi::r2_moment(pb, {0, 0, 0});
  for (Eigen::Index k = 0; k < n; ++k) {
    double c2 = 0.0;
    for (int i = 0; i < 3; ++i) {
      EXPECT_DOUBLE_EQ(om.centroids(k, i), d[i](k, k));
      c2 += d[i](k, k) * d[i](k, k);
    }
    // The spread is sqrt(<r^2> - |centroid|^2), so subtracting the squared centroid removes the
    // dependence on the origin used for r2 and d.
    EXPECT_NEAR(om.spreads[static_cast<std::size_t>(k)], std::sqrt(r2(k, k) - c2), 1e-12);
  }
  // The row count must equal the number of basis functions; a mismatch throws even when the
  // coefficients are zero.
  EXPECT_THROW(qi::orbital_moments(pb, Mat::Zero(n - 1, 2)), quelix::QuelixError);
}

TEST(Multipole, DensitySecondMomentTensor) {
  const auto& pb = water_basis();
  const auto n = static_cast<Eigen::Index>(pb.nbasis);
  const std::array<double, 3> o{0.0, 0.1, -0.2};
  const Mat zero = qi::density_second_moment(pb, Mat::Zero(n, n), o);
  EXPECT_EQ(max_abs(zero), 0.0);
  Mat p(n, n);
  // The density is deliberately not symmetric, for example p(0,1) = cos 0.6 but p(1,0) = cos 0.3.
  // The tensor must still come out exactly symmetric, because each component is an elementwise sum
  // of P with a symmetric moment matrix.
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j) p(i, j) = std::cos(0.3 * static_cast<double>(i + 2 * j));
  const Mat t = qi::density_second_moment(pb, p, o);
  ASSERT_EQ(t.rows(), 3);
  EXPECT_TRUE(t == t.transpose());
  const auto m = qi::second_moment(pb, o);
  // Maps a tensor element to its packed component; (1,2) and (2,1) both read entry 4, yz.
  const int idx[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(t(i, j), (p.array() * m[idx[i][j]].array()).sum(), 1e-10);
  EXPECT_THROW(qi::density_second_moment(pb, Mat::Zero(n, n + 1), o), quelix::QuelixError);
}
