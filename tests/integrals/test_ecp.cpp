// ECP integrals: the flat functions, the solid-harmonic step, centre attribution and the
// ECP potential of a molecule with its derivatives.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/g94.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/ecp.hpp"
#include "dense_reference.hpp"
#include "iodide_fixture.hpp"
#include "molecules.hpp"
#include "test_paths.hpp"

namespace qi = quelix::integrals;
namespace qc = quelix::core;
using quelix::Mat;

namespace {

using quelix_test::atom;
using quelix_test::def2_svp_hi;
using quelix_test::hydrogen_iodide;

const std::string kData = std::string(QUELIX_TEST_DATA) + "/one_electron/";

qi::EcpGaussianShell gshell(std::int32_t l, std::array<double, 3> c, double alpha = 0.8) {
  qi::EcpGaussianShell s;
  s.l = l;
  s.center = c;
  s.exponents = {alpha, 0.3 * alpha};
  s.coefficients = {0.6 * qi::radial_normalisation(alpha, l),
                    0.5 * qi::radial_normalisation(0.3 * alpha, l)};
  return s;
}

qi::EcpCenter simple_center(std::array<double, 3> c) {
  qi::EcpCenter e;
  e.center = c;
  // A local d channel and semi-local s and p projectors.
  e.l = {2, 0, 0, 1};
  e.r_power = {2, 2, 2, 2};
  e.exponents = {3.0, 5.0, 1.2, 2.5};
  e.coefficients = {-4.0, 30.0, 4.0, 12.0};
  return e;
}

}  // namespace

TEST(EcpFlat, CartesianCountsPerShell) {
  std::vector<quelix_ecp_gshell> shells(5);
  const int expected[5] = {1, 3, 6, 10, 15};
  for (int l = 0; l <= 4; ++l) {
    shells[l] = quelix_ecp_gshell{l, 0, {0, 0, 0}, nullptr, nullptr};
    EXPECT_EQ(quelix_ecp_ncart(&shells[l], 1), expected[l]);
  }
  EXPECT_EQ(quelix_ecp_ncart(shells.data(), 5), 35);
  EXPECT_EQ(quelix_ecp_ncart(shells.data(), 0), 0);
  EXPECT_EQ(quelix_ecp_ncart(nullptr, 3), 0);
}

TEST(EcpFlat, BadArgumentsGiveMinusOne) {
  const auto s = gshell(0, {0, 0, 0});
  const auto c = simple_center({0, 0, 0});
  const std::vector<qi::EcpGaussianShell> shells{s};
  const std::vector<qi::EcpCenter> centers{c};
  const qi::CEcpBacking b = qi::build_c_arrays(shells, centers);
  double out[9] = {};
  int natoms = 7;
  EXPECT_EQ(quelix_ecp_natoms(nullptr, 1, b.centers.data(), 1), -1);
  EXPECT_EQ(quelix_ecp_natoms(b.shells.data(), 0, b.centers.data(), 1), -1);
  EXPECT_EQ(quelix_ecp_natoms(b.shells.data(), 1, b.centers.data(), 0), -1);
  EXPECT_EQ(quelix_ecp_matrix(b.shells.data(), 1, nullptr, 1, out), -1);
  EXPECT_EQ(quelix_ecp_matrix(b.shells.data(), 1, b.centers.data(), 1, nullptr), -1);
  EXPECT_EQ(quelix_ecp_matrix(b.shells.data(), 0, b.centers.data(), 1, out), -1);
  EXPECT_EQ(quelix_ecp_matrix_deriv(b.shells.data(), 1, b.centers.data(), 0, out, &natoms), -1);
  EXPECT_EQ(quelix_ecp_matrix_deriv(nullptr, 1, b.centers.data(), 1, out, nullptr), -1);
  EXPECT_EQ(natoms, 7);
  EXPECT_EQ(quelix_ecp_matrix(b.shells.data(), 1, b.centers.data(), 1, out), 0);
  EXPECT_GT(out[0], 0.0);
}

TEST(EcpFlat, DistinctCentresUseTheManhattanDistance) {
  struct Case {
    std::array<double, 3> ecp_at;
    int natoms;
  };
  const Case cases[] = {
      {{0.5e-4, 0, 0}, 1},
      {{1e-4, 0, 0}, 2},
      {{0.4e-4, 0.4e-4, 0.4e-4}, 2},
      {{0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    const std::vector<qi::EcpGaussianShell> shells{gshell(1, {0, 0, 0})};
    const std::vector<qi::EcpCenter> centers{simple_center(c.ecp_at)};
    const qi::CEcpBacking b = qi::build_c_arrays(shells, centers);
    EXPECT_EQ(quelix_ecp_natoms(b.shells.data(), 1, b.centers.data(), 1), c.natoms)
        << c.ecp_at[0] << " " << c.ecp_at[1];
    // The library counts the same derivative centres.
    const int nc = quelix_ecp_ncart(b.shells.data(), 1);
    std::vector<double> out(3 * c.natoms * nc * nc);
    int natoms = 0;
    EXPECT_EQ(quelix_ecp_matrix_deriv(b.shells.data(), 1, b.centers.data(), 1, out.data(), &natoms),
              0);
    EXPECT_EQ(natoms, c.natoms);
  }
}

// The table values are coefficients of real spherical harmonics normalised on the unit
// sphere: check the telling values and orthonormality with the exact monomial integrals
// over the sphere, int x^a y^b z^c dOmega = 2 G((a+1)/2) G((b+1)/2) G((c+1)/2) / G((a+b+c+3)/2).
TEST(EcpSpherical, TableIsOrthonormalOnTheSphere) {
  auto sphere = [](int a, int b, int c) {
    if (a % 2 || b % 2 || c % 2) return 0.0;
    return 2.0 * std::tgamma((a + 1) / 2.0) * std::tgamma((b + 1) / 2.0) *
           std::tgamma((c + 1) / 2.0) / std::tgamma((a + b + c + 3) / 2.0);
  };
  for (int l = 0; l <= 4; ++l) {
    const auto y = qi::spherical_table(l);
    const int nc = (l + 1) * (l + 2) / 2, ns = 2 * l + 1;
    ASSERT_EQ(static_cast<int>(y.size()), nc * ns);
    std::vector<std::array<int, 3>> pw;
    for (int a = l; a >= 0; --a)
      for (int b = l - a; b >= 0; --b) pw.push_back({a, b, l - a - b});
    for (int m = 0; m < ns; ++m)
      for (int n = 0; n < ns; ++n) {
        double s = 0.0;
        for (int u = 0; u < nc; ++u)
          for (int v = 0; v < nc; ++v)
            s += y[u * ns + m] * y[v * ns + n] *
                 sphere(pw[u][0] + pw[v][0], pw[u][1] + pw[v][1], pw[u][2] + pw[v][2]);
        EXPECT_NEAR(s, m == n ? 1.0 : 0.0, 1e-13) << "l=" << l << " m=" << m << " n=" << n;
      }
  }
  const double pi = std::numbers::pi;
  EXPECT_NEAR(qi::spherical_table(0)[0], 0.5 / std::sqrt(pi), 1e-15);
  // p: columns x, y, z.
  const auto p = qi::spherical_table(1);
  EXPECT_NEAR(p[0 * 3 + 0], std::sqrt(3 / (4 * pi)), 1e-15);
  EXPECT_NEAR(p[1 * 3 + 1], std::sqrt(3 / (4 * pi)), 1e-15);
  EXPECT_NEAR(p[2 * 3 + 2], std::sqrt(3 / (4 * pi)), 1e-15);
  EXPECT_EQ(p[0 * 3 + 1], 0.0);
  // d (rows xx xy xz yy yz zz, columns m = -2..2).
  const auto d = qi::spherical_table(2);
  EXPECT_NEAR(d[1 * 5 + 0], 1.092548431, 1e-9);   // xy, m = -2
  EXPECT_NEAR(d[4 * 5 + 1], 1.092548431, 1e-9);   // yz, m = -1
  EXPECT_NEAR(d[2 * 5 + 3], 1.092548431, 1e-9);   // xz, m = 1
  EXPECT_NEAR(d[0 * 5 + 2], -0.315391565, 1e-9);  // xx, m = 0
  EXPECT_NEAR(d[3 * 5 + 2], -0.315391565, 1e-9);  // yy, m = 0
  EXPECT_NEAR(d[5 * 5 + 2], 0.630783131, 1e-9);   // zz, m = 0
  EXPECT_NEAR(d[0 * 5 + 4], 0.546274215, 1e-9);   // xx, m = 2
  EXPECT_NEAR(d[3 * 5 + 4], -0.546274215, 1e-9);  // yy, m = 2
  // f: 3x^2 y - y^3 (m = -3) and x^3 - 3 x y^2 (m = 3) lead positive.
  const auto f = qi::spherical_table(3);
  EXPECT_GT(f[1 * 7 + 0], 0.0);  // xxy, m = -3
  EXPECT_GT(f[0 * 7 + 6], 0.0);  // xxx, m = 3
  EXPECT_NEAR(qi::spherical_table(4)[14 * 9 + 4], 0.846284375, 1e-9);  // zzzz, m = 0
}

TEST(EcpSpherical, SAndPShellsOnlyScaleTheCartesianMatrix) {
  const std::vector<qi::EcpGaussianShell> shells{gshell(0, {0, 0, 0}), gshell(1, {0.3, 0, 1.1}),
                                                 gshell(0, {0, 0.7, -0.4})};
  const std::vector<qi::EcpCenter> centers{simple_center({0, 0, 0})};
  const qi::CEcpBacking b = qi::build_c_arrays(shells, centers);
  std::vector<double> cart(25);
  ASSERT_EQ(quelix_ecp_matrix(b.shells.data(), 3, b.centers.data(), 1, cart.data()), 0);
  const std::vector<double> sph = qi::ecp_matrix_spherical(shells, centers);
  const double fs = 0.5 / std::sqrt(std::numbers::pi), fp = std::sqrt(3 / (4 * std::numbers::pi));
  const double f[5] = {fs, fp, fp, fp, fs};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) EXPECT_NEAR(sph[i * 5 + j], cart[i * 5 + j] * f[i] * f[j], 1e-15);
}

TEST(EcpSpherical, AngularMomentumAboveFourIsRefused) {
  const std::vector<qi::EcpGaussianShell> shells{gshell(0, {0, 0, 0}), gshell(5, {0, 0, 1}),
                                                 gshell(6, {0, 0, 1})};
  const std::vector<qi::EcpCenter> centers{simple_center({0, 0, 0})};
  try {
    qi::ecp_matrix_spherical(shells, centers);
    FAIL();
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::Libint);
    EXPECT_STREQ(e.what(), "libint error: ECP: angular momentum l=5 > 4 not supported by cart2sph table");
  }
  try {
    qi::ecp_matrix_deriv_spherical(shells, centers);
    FAIL();
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.message(), "ECP gradient: angular momentum l=5 > 4 not supported by cart2sph table");
  }
  try {
    qi::ecp_matrix_spherical({}, centers);
    FAIL();
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.message(), "ecp_matrix_spherical: empty input");
  }
  try {
    qi::ecp_matrix_deriv_spherical(shells, {});
    FAIL();
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.message(), "ecp_matrix_deriv_spherical: empty input");
  }
}

TEST(EcpCentres, UnmatchedCentreIsAnError) {
  const std::vector<qi::EcpGaussianShell> shells{gshell(0, {0, 0, 0})};
  const std::vector<qi::EcpCenter> centers{simple_center({0, 0, 2.5})};
  const std::vector<std::array<double, 3>> atoms{{0, 0, 0}, {0, 0, 2.50005}};
  EXPECT_EQ(qi::ecp_deriv_atom_ids(shells, centers, atoms), (std::vector<std::size_t>{0, 1}));
  const std::vector<std::array<double, 3>> only_first{{0, 0, 0}};
  try {
    qi::ecp_deriv_atom_ids(shells, centers, only_first);
    FAIL();
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.message(),
              "ECP gradient: libecpint center [0.000000, 0.000000, 2.500000] matches no atom; "
              "derivative rows cannot be attributed");
  }
}

TEST(EcpInputs, RadialNormalisationIsFoldedIntoTheCoefficients) {
  EXPECT_NEAR(qi::radial_normalisation(1.0, 0), std::pow(2.0, 1.75) * std::pow(std::numbers::pi, -0.25),
              1e-14);
  qc::BasisSet b;
  b.shells[1] = {qc::Shell{{1.0}, {1.0}, 0, false}};
  b.ecps[1] = qc::EcpDef{{qc::EcpShell{{qc::EcpTerm{2.0, 1.5, 2}}, 0}}, 0};
  qc::Molecule m;
  m.atoms = {atom("H", 1, 0, 0, 0)};
  const auto in = qi::build_ecp_inputs(m.atoms, b);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->shells.size(), 1u);
  EXPECT_NEAR(in->shells[0].coefficients[0], std::pow(2.0, 1.75) * std::pow(std::numbers::pi, -0.25),
              1e-14);
}

TEST(EcpInputs, WhatCarriesAnEcp) {
  const qc::BasisSet with_ecp = def2_svp_hi();
  qc::BasisSet without = with_ecp;
  without.ecps.clear();
  const qc::Molecule hi = hydrogen_iodide();
  EXPECT_FALSE(qi::build_ecp_inputs(hi.atoms, without));
  EXPECT_FALSE(qi::ecp_potential(hi, without));
  EXPECT_FALSE(qi::ecp_potential_deriv(hi, without));

  qc::Molecule h2;
  h2.atoms = {atom("H", 1, 0, 0, 0), atom("H", 1, 0, 0, 0.74)};
  EXPECT_FALSE(qi::build_ecp_inputs(h2.atoms, with_ecp));
  EXPECT_FALSE(qi::ecp_potential(h2, with_ecp));

  const auto in = qi::build_ecp_inputs(hi.atoms, with_ecp);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->shells.size(), 10u + 3u);  // 10 iodine shells, 3 hydrogen shells
  ASSERT_EQ(in->centers.size(), 1u);
  EXPECT_EQ(in->centers[0].l.size(), 4u + 7u + 8u + 10u);
  EXPECT_EQ(in->centers[0].l.front(), 3);  // f-ul, the local channel, comes first
  EXPECT_EQ(in->centers[0].l.back(), 2);
}

// Reference: psi4 1.3.2, MintsHelper.ao_ecp() for HI / def2-SVP (puream, symmetry c1,
// no_com, no_reorient, geometry in bohr with 1.8897261245650618). The basis orderings
// differ by a signed permutation inside shells, so compare invariants: the trace, the
// Frobenius norm and the largest eigenvalues. The blocks of the iodine functions agree
// to the last digits; the integrals of the hydrogen functions (two-centre projector
// integrals) differ by up to 2e-7, where a direct quadrature of the diffuse hydrogen s
// diagonal element (0.08102583414501) sides with psi4: the accuracy of libecpint itself.
TEST(EcpPotential, HydrogenIodideMatchesPsi4) {
  const auto v = qi::ecp_potential(hydrogen_iodide(), def2_svp_hi());
  ASSERT_TRUE(v);
  ASSERT_EQ(v->rows(), 31);
  EXPECT_NEAR(v->trace(), 90.5964565964, 5e-7) << "trace";
  EXPECT_NEAR(v->norm(), 39.7703376262, 1e-8) << "norm";
  EXPECT_NEAR((*v - v->transpose()).cwiseAbs().maxCoeff(), 0.0, 1e-12);
  const Eigen::VectorXd e = quelix_test::symmetric_eigenvalues(*v);
  EXPECT_NEAR(e[30], 30.4959640564, 1e-8);
  EXPECT_NEAR(e[29], 14.3714599224, 1e-8);
  EXPECT_NEAR(e[28], 14.3698679640, 1e-8);
}

// The built-in def2-SVP carries the same iodine ECP as the fixture.
TEST(EcpPotential, BuiltInDef2SvpGivesTheSameMatrix) {
  const auto v = qi::ecp_potential(hydrogen_iodide(), qc::bundled("def2-svp"));
  const auto ref = qi::ecp_potential(hydrogen_iodide(), def2_svp_hi());
  ASSERT_TRUE(v && ref);
  ASSERT_EQ(v->rows(), 31);
  EXPECT_LT((*v - *ref).cwiseAbs().maxCoeff(), 1e-10);
}

// A ghost atom keeps its basis functions but carries no core potential: with a ghost
// iodine beside HI, the block of the real atoms' functions is the HI matrix itself, and a
// ghost iodine alone gives no ECP at all.
TEST(EcpPotential, GhostAtomCarriesNoEcp) {
  const qc::BasisSet b = def2_svp_hi();
  qc::Molecule cp = hydrogen_iodide();
  cp.atoms.push_back(atom("I", 53, 0, 0, -3.2, /*ghost=*/true));
  const auto in = qi::build_ecp_inputs(cp.atoms, b);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->shells.size(), 23u);
  EXPECT_EQ(in->centers.size(), 1u);
  const auto v = qi::ecp_potential(cp, b);
  const auto v0 = qi::ecp_potential(hydrogen_iodide(), b);
  ASSERT_TRUE(v && v0);
  ASSERT_EQ(v->rows(), 31 + 26);
  EXPECT_LT((v->topLeftCorner(31, 31) - *v0).cwiseAbs().maxCoeff(), 1e-12);

  qc::Molecule ghost_only;
  ghost_only.atoms = {atom("I", 53, 0, 0, 0, true), atom("H", 1, 0, 0, 1.609)};
  EXPECT_FALSE(qi::ecp_potential(ghost_only, b));
  EXPECT_FALSE(qi::ecp_potential_deriv(ghost_only, b));

  // The ghost still is a derivative centre of its own (its functions move with it).
  const auto d = qi::ecp_potential_deriv(cp, b);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 3u);
  EXPECT_GT((*d)[2][2].cwiseAbs().maxCoeff(), 0.0);
}

namespace {
// A fixed symmetric "density" to contract with.
Mat test_density(Eigen::Index n) {
  Mat p(n, n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j)
      p(i, j) = 0.2 * std::cos(0.37 * static_cast<double>(i + j)) +
                (i == j ? 0.5 : 0.05 * std::sin(0.11 * static_cast<double>(i * j)));
  return (p + p.transpose()) / 2;
}

double ecp_energy(const qc::Molecule& m, const qc::BasisSet& b, const Mat& p) {
  return p.cwiseProduct(*qi::ecp_potential(m, b)).sum();
}
}  // namespace

// dV_ECP against central differences of E = sum P V_ECP, moving one atom (its functions
// and its ECP together): every atom of HI, and the ghost of HI beside a ghost iodine.
TEST(EcpPotential, DerivativesMatchFiniteDifferences) {
  const qc::BasisSet b = def2_svp_hi();
  qc::Molecule with_ghost = hydrogen_iodide();
  with_ghost.atoms.push_back(atom("I", 53, 0.3, 0, -3.2, true));
  struct Case {
    qc::Molecule mol;
    std::vector<std::size_t> moved;
  };
  const Case cases[] = {{hydrogen_iodide(), {0, 1}}, {with_ghost, {2}}};
  for (const Case& c : cases) {
    const qc::Molecule& mol = c.mol;
    const auto d = qi::ecp_potential_deriv(mol, b);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), mol.atoms.size());
    const Mat p = test_density((*d)[0][0].rows());
    const double h = 1e-4;
    for (std::size_t a : c.moved)
      for (int x = 0; x < 3; ++x) {
        qc::Molecule plus = mol, minus = mol;
        plus.atoms[a].position[x] += h;
        minus.atoms[a].position[x] -= h;
        const double fd = (ecp_energy(plus, b, p) - ecp_energy(minus, b, p)) / (2 * h);
        const double an = p.cwiseProduct((*d)[a][x]).sum();
        EXPECT_NEAR(an, fd, 1e-7) << "atom " << a << " direction " << x;
      }
    // Moving everything together changes nothing.
    for (int x = 0; x < 3; ++x) {
      double total = 0.0;
      for (std::size_t a = 0; a < mol.atoms.size(); ++a) total += p.cwiseProduct((*d)[a][x]).sum();
      EXPECT_NEAR(total, 0.0, 1e-9) << "direction " << x;
    }
  }
}
// Every call owns its integrator: calls from several pool workers at once agree with a
// call alone, bit for bit.
TEST(EcpPotential, ConcurrentCallsAgree) {
  const qc::BasisSet b = def2_svp_hi();
  const auto ref = qi::ecp_potential(hydrogen_iodide(), b);
  ASSERT_TRUE(ref);
  std::vector<Mat> out(8);
  qc::pool::with_threads(8, [&] {
    qc::pool::parallel_for(0, out.size(), 1,
                           [&](std::size_t i) { out[i] = *qi::ecp_potential(hydrogen_iodide(), b); });
  });
  for (const Mat& m : out) EXPECT_EQ((m - *ref).cwiseAbs().maxCoeff(), 0.0);
}
