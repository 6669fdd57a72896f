// Basis functions on points and grids: overlap by quadrature against the
// analytic overlap, derivatives against finite differences, layout and errors.
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/core/pool.hpp"
#include "quelix/integrals/ao_grid.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/quadrature/grid.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

using ao_grid::Point;

std::vector<Point> positions(const std::vector<quadrature::GridPoint>& g) {
  std::vector<Point> p;
  for (const auto& x : g) p.push_back(x.xyz);
  return p;
}

// f and Cartesian d shells included; the quadrature overlap must equal the
// analytic one, which pins normalisation, component order and signs. (A p shell
// flagged pure is evaluated as x, y, z; the basis readers never flag p shells.)
TEST(AoGrid, QuadratureOverlapEqualsAnalyticOverlap) {
  const core::Molecule mol = testing::water();
  core::BasisSet basis = testing::cc_pvdz_plus_f();
  basis.shells[1].pop_back();
  const auto grid = quadrature::build_atomic_grid(mol, {99, 302, quadrature::PruneScheme::None});
  const auto pts = positions(grid);
  const Mat chi = ao_grid::eval_basis_on_points(mol, basis, pts);
  Mat wchi = chi;
  for (Eigen::Index p = 0; p < chi.cols(); ++p) wchi.col(p) *= grid[p].weight;
  const Mat s_grid = wchi * chi.transpose();
  const Mat s = overlap(PreparedBasis::create(mol, basis));
  ASSERT_EQ(s.rows(), s_grid.rows());
  EXPECT_LT((s - s_grid).cwiseAbs().maxCoeff(), 2e-5);
}

TEST(AoGrid, DerivativesMatchFiniteDifferences) {
  const core::Molecule mol = testing::water();
  core::BasisSet basis = testing::cc_pvdz_plus_f();
  // Cartesian g and pure g shells on oxygen.
  basis.shells[8].push_back(testing::make_shell(4, {1.1}, {1.0}, true));
  basis.shells[8].push_back(testing::make_shell(4, {0.9}, {1.0}, false));
  const std::vector<Point> pts = {{0.31, -0.27, 0.44}, {1.2, 0.8, -0.5}, {-0.4, 1.7, 0.2}};
  const auto v = ao_grid::eval_basis_grad_hess_on_points(mol, basis, pts);
  const auto vg = ao_grid::eval_basis_and_grad_on_points(mol, basis, pts);
  EXPECT_EQ(v.values, vg.values);
  EXPECT_EQ(v.gradients, vg.gradients);
  const std::size_t nbf = v.nbf, np = pts.size(), plane = nbf * np;
  const double h = 1e-5;
  for (int c = 0; c < 3; ++c) {
    std::vector<Point> pp = pts, pm = pts;
    for (auto& p : pp) p[c] += h;
    for (auto& p : pm) p[c] -= h;
    const auto vp = ao_grid::eval_basis_grad_hess_on_points(mol, basis, pp);
    const auto vm = ao_grid::eval_basis_grad_hess_on_points(mol, basis, pm);
    for (std::size_t i = 0; i < plane; ++i) {
      EXPECT_NEAR(v.gradients[c * plane + i], (vp.values[i] - vm.values[i]) / (2 * h), 1e-7);
      for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(v.hessians[(a * 3 + c) * plane + i],
                    (vp.gradients[a * plane + i] - vm.gradients[a * plane + i]) / (2 * h), 1e-6);
    }
  }
}

// The six-plane second derivatives (written out for s, p and pure d, from the
// polynomial tables for the rest) against the nine-plane evaluator, shells of every
// kind: pure and Cartesian d, f and g.
TEST(AoGrid, SixPlaneSecondDerivativesEqualTheNinePlaneOnes) {
  const core::Molecule mol = testing::water();
  core::BasisSet basis = testing::cc_pvdz_plus_f();
  basis.shells[8].push_back(testing::make_shell(2, {0.8}, {1.0}, false));
  basis.shells[8].push_back(testing::make_shell(3, {0.7}, {1.0}, false));
  basis.shells[8].push_back(testing::make_shell(4, {1.1}, {1.0}, true));
  basis.shells[8].push_back(testing::make_shell(4, {0.9}, {1.0}, false));
  const auto pts = positions(quadrature::build_atomic_grid(mol, {6, 26, quadrature::PruneScheme::None}));
  const auto shells = ao_grid::collect_shells(mol, basis);
  const std::size_t nbf = ao_grid::nbasis(shells), np = pts.size(), plane = nbf * np;
  const auto ref = ao_grid::eval_basis_grad_hess_on_points_unchecked(shells, nbf, pts);
  std::vector<double> values(plane), gradients(3 * plane), hessians(6 * plane);
  ao_grid::eval_basis_grad_hess6_into(shells, nbf, pts, values.data(), gradients.data(), hessians.data());
  const int ka[6] = {0, 0, 0, 1, 1, 2}, kb[6] = {0, 1, 2, 1, 2, 2};
  double top = 0.0, worst = 0.0;
  for (std::size_t i = 0; i < plane; ++i) {
    auto check = [&](double got, double want) {
      top = std::max(top, std::abs(want));
      worst = std::max(worst, std::abs(got - want) / std::max(1.0, std::abs(want)));
    };
    check(values[i], ref.values[i]);
    for (int a = 0; a < 3; ++a) check(gradients[a * plane + i], ref.gradients[a * plane + i]);
    for (int h = 0; h < 6; ++h)
      check(hessians[h * plane + i], ref.hessians[(ka[h] * 3 + kb[h]) * plane + i]);
  }
  EXPECT_GT(top, 1.0);
  EXPECT_LT(worst, 1e-13);
}

// The bound of a shell over a range of distances from its centre holds for every
// component of the values and of their first and second derivatives at points in
// that range: contracted and single primitives, l = 0 to 4, pure and Cartesian,
// ranges through the centre and far out.
TEST(AoGrid, ShellBoundCoversTheEvaluatedValues) {
  const std::vector<double> exps = {30.0, 4.5, 0.9, 0.2}, coefs = {0.05, 0.3, 0.5, 0.4};
  const std::vector<double> one_exp = {1.3}, one_coef = {1.0};
  std::uint64_t state = 12345;
  auto uniform = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
  };
  const std::array<double, 3> centre{0.3, -0.7, 1.1};
  const std::array<std::array<double, 2>, 4> ranges{{{0.0, 0.4}, {0.5, 1.5}, {1.0, 4.0}, {3.0, 9.0}}};
  std::size_t checked = 0;
  for (int l = 0; l <= 4; ++l)
    for (bool pure : {false, true})
      for (int contracted = 0; contracted < 2; ++contracted) {
        LocatedShell sh;
        sh.exponents = contracted ? std::span<const double>(exps) : std::span<const double>(one_exp);
        sh.coefficients = contracted ? std::span<const double>(coefs) : std::span<const double>(one_coef);
        sh.center = centre;
        sh.l = l;
        sh.pure = pure && l >= 2;
        const std::size_t nf = ao_grid::shell_nfunc(sh.l, sh.pure);
        for (const auto& [rmin, rmax] : ranges) {
          std::vector<Point> pts;
          for (int i = 0; i < 200; ++i) {
            // A direction on the sphere and a radius in the range (the ends included).
            const double z = 2.0 * uniform() - 1.0, phi = 2.0 * M_PI * uniform();
            const double r = i == 0 ? rmin : i == 1 ? rmax : rmin + (rmax - rmin) * uniform();
            const double s = std::sqrt(1.0 - z * z);
            pts.push_back({centre[0] + r * s * std::cos(phi), centre[1] + r * s * std::sin(phi),
                           centre[2] + r * z});
          }
          const std::vector<LocatedShell> one{sh};
          const auto v = ao_grid::eval_basis_grad_hess_on_points_unchecked(one, nf, pts);
          for (int order = 0; order <= 2; ++order) {
            const double bound = ao_grid::shell_bound(sh, rmin, rmax, order);
            double most = 0.0;
            for (double x : v.values) most = std::max(most, std::abs(x));
            if (order >= 1)
              for (double x : v.gradients) most = std::max(most, std::abs(x));
            if (order >= 2)
              for (double x : v.hessians) most = std::max(most, std::abs(x));
            EXPECT_LE(most, bound * (1.0 + 1e-12)) << "l " << l << " pure " << sh.pure << " order "
                                                   << order << " range " << rmin << " " << rmax;
            ++checked;
          }
        }
      }
  EXPECT_EQ(checked, 5u * 2u * 2u * 4u * 3u);
}

TEST(AoGrid, ParallelPointsEqualSerialPoints) {
  const core::Molecule mol = testing::water();
  const core::BasisSet basis = testing::cc_pvdz();
  const auto pts = positions(quadrature::build_atomic_grid(mol, {20, 110, quadrature::PruneScheme::None}));
  const auto shells = ao_grid::collect_shells(mol, basis);
  const std::size_t nbf = ao_grid::nbasis(shells);
  ASSERT_GT(nbf * pts.size(), 50000u);
  const auto par = ao_grid::eval_basis_and_grad_on_points_unchecked(shells, nbf, pts);
  const auto ser = core::pool::with_threads(
      1, [&] { return ao_grid::eval_basis_and_grad_on_points_unchecked(shells, nbf, pts); });
  EXPECT_EQ(par.values, ser.values);
  EXPECT_EQ(par.gradients, ser.gradients);
  // Into caller storage on one thread, shell by shell with the exponentials shared
  // by the shells of a centre (cc-pVDZ repeats its exponents): the same bits.
  std::vector<double> values(nbf * pts.size()), gradients(3 * nbf * pts.size());
  ao_grid::eval_basis_and_grad_into(shells, nbf, pts, values.data(), gradients.data());
  EXPECT_EQ(values, par.values);
  EXPECT_EQ(gradients, par.gradients);
}

TEST(AoGrid, CubeGridLayoutAndBoundingBox) {
  const core::Molecule mol = testing::water();
  const core::BasisSet basis = testing::six_31g();
  ao_grid::GridSpec g = ao_grid::GridSpec::bounding_box(mol, 2.0, 0.5);
  // z extent of water plus 2 x 2 bohr margin, no closing point.
  const double ext = mol.atoms[0].position[2] - mol.atoms[1].position[2] + 4.0;
  EXPECT_EQ(g.counts[2], static_cast<std::size_t>(std::ceil(ext / 0.5)));
  g.counts = {3, 4, 50};  // 600 points: the parallel path
  const Mat big = ao_grid::eval_basis_on_grid(mol, basis, g);
  g.counts = {3, 4, 5};   // 60 points: the serial path
  const Mat small = ao_grid::eval_basis_on_grid(mol, basis, g);
  std::vector<Point> pts;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t k = 0; k < 5; ++k)
        pts.push_back({g.origin[0] + i * 0.5, g.origin[1] + j * 0.5, g.origin[2] + k * 0.5});
  const Mat direct = ao_grid::eval_basis_on_points(mol, basis, pts);
  EXPECT_EQ(small, direct);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t k = 0; k < 5; ++k)
        EXPECT_EQ(big.col((i * 4 + j) * 50 + k), small.col((i * 4 + j) * 5 + k));
  core::Molecule one;
  one.atoms.push_back(mol.atoms[1]);
  const auto empty = ao_grid::GridSpec::bounding_box(one, 0.0, 0.3);
  EXPECT_EQ(empty.counts, (std::array<std::size_t, 3>{0, 0, 0}));
  EXPECT_EQ(ao_grid::eval_basis_on_grid(one, basis, empty).cols(), 0);
}

TEST(AoGrid, ErrorsNameTheShellOrElement) {
  const core::Molecule mol = testing::water();
  core::BasisSet basis = testing::six_31g();
  basis.shells[1].push_back(testing::make_shell(5, {1.0}, {1.0}, true));
  EXPECT_EQ(ao_grid::nbasis(mol, basis), 13u + 2u * 11u);
  const std::vector<Point> pts = {{0.0, 0.0, 0.0}};
  try {
    ao_grid::eval_basis_and_grad_on_points(mol, basis, pts);
    FAIL();
  } catch (const ao_grid::GtoEvalError& e) {
    EXPECT_EQ(e.gto_kind(), ao_grid::GtoEvalError::Kind::UnsupportedL);
    EXPECT_STREQ(e.what(),
                 "General error: angular momentum l=5 not supported for grid evaluation (only s, p, "
                 "d, f, g)");
  }
  core::BasisSet no_h = testing::six_31g();
  no_h.shells.erase(1);
  try {
    ao_grid::collect_shells(mol, no_h);
    FAIL();
  } catch (const ao_grid::GtoEvalError& e) {
    EXPECT_EQ(e.gto_debug(), "MissingElement { z: 1 }");
  }
}

}  // namespace
}  // namespace quelix::integrals
