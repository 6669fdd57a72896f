// Radial rules, pruning tables, Becke partition and molecular grids.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "open_shell_molecules.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/quadrature/becke.hpp"
#include "quelix/quadrature/grid.hpp"
#include "quelix/quadrature/radial.hpp"

namespace quelix::quadrature {
namespace {

using quelix_test::water;

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const QuelixError& e) {
    return e.what();
  }
  return "";
}

TEST(Radial, IntegratesGaussiansAndAscends) {
  const RadialRule r = treutler_ahlrichs_m4(8, 75);
  ASSERT_EQ(r.radii.size(), 75u);
  for (std::size_t i = 1; i < r.radii.size(); ++i) EXPECT_LT(r.radii[i - 1], r.radii[i]);
  // int 4 pi r^2 exp(-a r^2) dr = (pi / a)^(3/2)
  for (double a : {0.3, 1.0, 30.0, 3000.0}) {
    double s = 0.0;
    for (std::size_t i = 0; i < r.radii.size(); ++i)
      s += r.weights[i] * std::exp(-a * r.radii[i] * r.radii[i]);
    EXPECT_NEAR(s / std::pow(M_PI / a, 1.5), 1.0, 1e-9) << a;
  }
  EXPECT_TRUE(treutler_ahlrichs_m4(1, 0).radii.empty());
  EXPECT_DOUBLE_EQ(ta_m4_xi(150), 1.5);
}

TEST(Prune, RegionTablesAndMessages) {
  EXPECT_EQ(region_orders(302), (std::array<std::uint32_t, 5>{26, 110, 302, 302, 302}));
  EXPECT_EQ(region_orders(110), (std::array<std::uint32_t, 5>{26, 110, 110, 110, 110}));
  EXPECT_EQ(region_orders(14), (std::array<std::uint32_t, 5>{14, 14, 14, 14, 14}));
  EXPECT_EQ(error_text([] { region_orders(74); }),
            "General error: grid pruning: unsupported angular order 74 (supported: [6, 14, 26, "
            "50, 110, 302])");
  EXPECT_NE(error_text([] { region_orders(50); }).find("n_angular = 50 has no useful"),
            std::string::npos);
  const double r = bragg_radius_bohr(1);
  // Hydrogen thresholds 0.25, 0.5, 1.0, 4.5 Bragg radii; a radius at a threshold stays below.
  const auto o = angular_orders_for_atom(1, {0.1 * r, 0.25 * r, 0.3 * r, 0.7 * r, 2.0 * r, 5.0 * r},
                                         302);
  EXPECT_EQ(o, (std::vector<std::uint32_t>{26, 26, 110, 302, 302, 302}));
  EXPECT_EQ(parse_prune_config_str("  NWChem "), PruneScheme::Regions);
  EXPECT_EQ(parse_prune_config_str("flat"), PruneScheme::None);
  EXPECT_EQ(error_text([] { parse_prune_config_str(" Treutler "); }),
            "General error: unknown grid prune scheme 'treutler' (expected 'none' or 'nwchem')");
}

TEST(Becke, WeightsSumToOneAndDerivativesMatchFiniteDifferences) {
  core::Molecule mol = water();
  const std::array<double, 3> p{0.3, 0.4, -0.2};
  const BeckeWeightsGrad g = becke_weights_and_grad(mol, p);
  double sum = 0.0;
  for (double w : g.weights) sum += w;
  EXPECT_NEAR(sum, 1.0, 1e-14);
  const std::vector<double> w0 = becke_weights_all(mol, p);
  for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR(w0[a], g.weights[a], 1e-15);
  const double h = 1e-5;
  for (std::size_t b = 0; b < 3; ++b)
    for (int x = 0; x < 3; ++x) {
      core::Molecule mp = mol, mm = mol;
      mp.atoms[b].position[x] += h;
      mm.atoms[b].position[x] -= h;
      const auto wp = becke_weights_all(mp, p), wm = becke_weights_all(mm, p);
      for (std::size_t a = 0; a < 3; ++a)
        EXPECT_NEAR(g.derivs[a][b][x], (wp[a] - wm[a]) / (2 * h), 1e-8);
    }
  // One atom's row alone: the same bits as the row of all atoms.
  for (std::size_t a = 0; a < 3; ++a) {
    std::vector<std::array<double, 3>> row(3);
    EXPECT_EQ(becke_weight_and_grad(mol, p, a, row), g.weights[a]);
    EXPECT_EQ(row, g.derivs[a]);
  }
  // The pair data computed once for many points: the same bits, point after point, also
  // with a centre that coincides with another (it contributes no factor).
  core::Molecule four = mol;
  four.atoms.push_back(four.atoms[1]);
  for (const core::Molecule* m : {&mol, &four}) {
    const BeckeResponse partition(*m);
    const std::size_t n = m->atoms.size();
    for (const std::array<double, 3>& q :
         {p, std::array<double, 3>{-1.1, 0.2, 0.9}, std::array<double, 3>{2.5, -3.0, 0.1}})
      for (std::size_t a = 0; a < n; ++a) {
        std::vector<std::array<double, 3>> once(n), each(n);
        EXPECT_EQ(partition.weight_and_grad(q, a, once), becke_weight_and_grad(*m, q, a, each));
        EXPECT_EQ(once, each);
      }
  }
  // Coincident centres contribute no factor.
  core::Molecule two;
  two.atoms.push_back({"H", {0, 0, 0}, 1, 0, false});
  two.atoms.push_back({"H", {0, 0, 0}, 1, 0, false});
  EXPECT_EQ(becke_weights_all(two, p), (std::vector<double>{0.5, 0.5}));
}

// The partition written as a plain loop over all ordered atom pairs, no factor
// skipped: the reference of the tabulated partition.
std::vector<double> naive_becke(const core::Molecule& mol, const std::array<double, 3>& p) {
  const std::size_t n = mol.atoms.size();
  auto dist = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
  };
  auto smooth = [](double x) { return (3.0 - x * x) * (x / 2.0); };
  std::vector<double> cell(n, 1.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const double rij = dist(mol.atoms[i].position, mol.atoms[j].position);
      if (j == i || rij < 1e-12) continue;
      const double mu = (dist(p, mol.atoms[i].position) - dist(p, mol.atoms[j].position)) / rij;
      const double chi = bragg_radius_bohr(mol.atoms[i].z) / bragg_radius_bohr(mol.atoms[j].z);
      const double u = (chi - 1.0) / (chi + 1.0);
      const double a = std::clamp(u / (u * u - 1.0), -0.5, 0.5);
      cell[i] *= (1.0 - smooth(smooth(smooth(mu + a * (1.0 - mu * mu))))) / 2.0;
    }
  double z = 0.0;
  for (double x : cell) z += x;
  std::vector<double> w(n, 0.0);
  if (z < 1e-30) return w;
  for (std::size_t i = 0; i < n; ++i) w[i] = cell[i] / z;
  return w;
}

TEST(Becke, TabulatedPartitionEqualsThePlainLoopBitForBit) {
  // Water with a far neon and a ghost on top of hydrogen: unequal sizes, a coincident
  // pair, and points so close to a nucleus that the other cells vanish exactly.
  core::Molecule mol = water();
  mol.atoms.push_back({"Ne", {6.0, -1.0, 2.5}, 10, 0, false});
  mol.atoms.push_back({"H", mol.atoms[1].position, 1, 0, true});
  std::vector<std::array<double, 3>> points = {{0.3, 0.4, -0.2}, {3.0, 0.0, 1.0}, {10, 10, 10}};
  for (const core::Atom& a : mol.atoms)
    for (double h : {1e-6, 1e-3, 0.05, 0.4})
      points.push_back({a.position[0] + h, a.position[1] - 0.5 * h, a.position[2] + 0.25 * h});
  const BeckePartition cells(mol);
  int zero_homes = 0;
  for (const auto& p : points) {
    const std::vector<double> ref = naive_becke(mol, p);
    EXPECT_EQ(cells.weights(p), ref);
    EXPECT_EQ(becke_weights_all(mol, p), ref);
    for (std::size_t home = 0; home < mol.atoms.size(); ++home) {
      EXPECT_EQ(cells.weight_of(p, home), ref[home]);
      zero_homes += ref[home] == 0.0;
    }
  }
  EXPECT_GT(zero_homes, 0);  // the shortcut of a vanishing home cell was taken
}

// The weight of atom `home` and its derivative row written as a plain loop over all
// ordered atom pairs and all cells, no cell or saturated pair skipped: the reference of
// the response, which leaves out the pairs that contribute exact zeros and the rows of
// cells below 1e-20 of the sum of all cells.
double naive_weight_and_grad(const core::Molecule& mol, const std::array<double, 3>& p,
                             std::size_t home, std::vector<std::array<double, 3>>& row) {
  const std::size_t n = mol.atoms.size();
  auto dist = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
  };
  auto smooth = [](double x) { return (3.0 - x * x) * (x / 2.0); };
  auto dsmooth = [](double x) { return 1.5 * (1.0 - x * x); };
  using V = std::array<double, 3>;
  row.assign(n, V{0, 0, 0});
  std::vector<double> d(n);
  std::vector<V> e(n, V{0, 0, 0});
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = mol.atoms[i].position;
    d[i] = dist(p, r);
    if (d[i] > 1e-30)
      for (int c = 0; c < 3; ++c) e[i][c] = (p[c] - r[c]) / d[i];
  }
  // s[i][j] and its derivatives with respect to R_i and R_j, from the pair (min, max).
  std::vector<std::vector<double>> s(n, std::vector<double>(n, 1.0));
  std::vector<std::vector<V>> dsi(n, std::vector<V>(n, V{0, 0, 0})), dsj = dsi;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const auto& ri = mol.atoms[i].position;
      const auto& rj = mol.atoms[j].position;
      const double rij = dist(ri, rj);
      if (rij < 1e-12) continue;
      const double inv = 1.0 / rij;
      const double chi = bragg_radius_bohr(mol.atoms[i].z) / bragg_radius_bohr(mol.atoms[j].z);
      const double u = (chi - 1.0) / (chi + 1.0);
      const double a = std::clamp(u / (u * u - 1.0), -0.5, 0.5);
      const double mu = (d[i] - d[j]) * inv;
      const double nu = mu + a * (1.0 - mu * mu);
      const double f1 = smooth(nu), f2 = smooth(f1), f3 = smooth(f2);
      s[i][j] = (1.0 - f3) / 2.0;
      s[j][i] = (1.0 + f3) / 2.0;
      const double dsdmu = -0.5 * dsmooth(f2) * dsmooth(f1) * dsmooth(nu) * (1.0 - 2.0 * a * mu);
      for (int c = 0; c < 3; ++c) {
        const double rel = mu * (ri[c] - rj[c]) * inv * inv;
        const double di = (-e[i][c] * inv - rel) * dsdmu;
        const double dj = (e[j][c] * inv + rel) * dsdmu;
        dsi[i][j][c] = di;
        dsj[i][j][c] = dj;
        dsi[j][i][c] = -dj;
        dsj[j][i][c] = -di;
      }
    }
  std::vector<double> cell(n, 1.0);
  double z = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) cell[i] *= s[i][j];
    z += cell[i];
  }
  if (z < 1e-30) return 0.0;
  std::vector<std::vector<V>> dp(n, std::vector<V>(n, V{0, 0, 0}));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || std::abs(s[i][j]) < 1e-30) continue;
      const double q = cell[i] / s[i][j];
      for (int c = 0; c < 3; ++c) {
        dp[i][i][c] += q * dsi[i][j][c];
        dp[i][j][c] = 0.0 + q * dsj[i][j][c];
      }
    }
  const double h = 1.0 / z;
  for (std::size_t b = 0; b < n; ++b) {
    V t{0, 0, 0};
    for (std::size_t i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) t[c] += dp[i][b][c];
    for (int c = 0; c < 3; ++c) row[b][c] = dp[home][b][c] * h - t[c] * (cell[home] * h * h);
  }
  return cell[home] * h;
}

TEST(Becke, ResponseEqualsThePlainLoop) {
  // Water with a far neon, a ghost on top of hydrogen and a chain of carbons: unequal
  // sizes, a coincident pair, cells that vanish exactly and pairs that saturate.
  core::Molecule mol = water();
  mol.atoms.push_back({"Ne", {6.0, -1.0, 2.5}, 10, 0, false});
  mol.atoms.push_back({"H", mol.atoms[1].position, 1, 0, true});
  for (int k = 0; k < 4; ++k)
    mol.atoms.push_back({"C", {-3.0 - 2.8 * k, 1.0 + 0.3 * k, -0.5 * k}, 6, 0, false});
  std::vector<std::array<double, 3>> points = {{0.3, 0.4, -0.2}, {3.0, 0.0, 1.0}, {10, 10, 10}};
  for (const core::Atom& a : mol.atoms)
    for (double h : {1e-6, 1e-3, 0.05, 0.4, 1.0, 1.7})
      points.push_back({a.position[0] + h, a.position[1] - 0.5 * h, a.position[2] + 0.25 * h});
  const BeckeResponse partition(mol);
  const std::size_t n = mol.atoms.size();
  int zero_homes = 0, live_homes = 0;
  for (const auto& p : points) {
    const BeckeWeightsGrad all = becke_weights_and_grad(mol, p);
    for (std::size_t home = 0; home < n; ++home) {
      std::vector<std::array<double, 3>> ref, row(n);
      const double w_ref = naive_weight_and_grad(mol, p, home, ref);
      // The weights take every cell: the same bits. The derivatives (of order 1 per
      // bohr where the weight is not saturated) to 1e-15.
      EXPECT_EQ(partition.weight_and_grad(p, home, row), w_ref);
      EXPECT_EQ(all.weights[home], w_ref);
      EXPECT_EQ(all.derivs[home], row);
      for (std::size_t b = 0; b < n; ++b)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(row[b][c], ref[b][c], 1e-15) << home << " " << b;
      (w_ref == 0.0 ? zero_homes : live_homes) += 1;
    }
  }
  // Both the shortcut of a vanishing home cell and the full response were taken.
  EXPECT_GT(zero_homes, 0);
  EXPECT_GT(live_homes, 0);
}

TEST(Grid, IntegratesAtomCentredGaussiansOnWater) {
  const core::Molecule mol = water();
  const std::vector<GridPoint> g = build_atomic_grid(mol, {75, 302, PruneScheme::None});
  ASSERT_EQ(g.size(), 3u * 75u * 302u);
  EXPECT_EQ(g.front().atom, 0u);
  EXPECT_EQ(g.back().atom, 2u);
  // Normalised Gaussians on each atom plus one off-centre: each integrates to 1.
  double s = 0.0;
  const double a = 1.3, n = std::pow(a / M_PI, 1.5);
  for (const GridPoint& p : g)
    for (const auto& at : mol.atoms) {
      const double dx = p.xyz[0] - at.position[0], dy = p.xyz[1] - at.position[1],
                   dz = p.xyz[2] - at.position[2];
      s += p.weight * n * std::exp(-a * (dx * dx + dy * dy + dz * dz));
    }
  EXPECT_NEAR(s, 3.0, 1e-6);
  const std::vector<GridPoint> pruned =
      build_atomic_grid_pruned(mol, {75, 302, PruneScheme::Regions}, PruneScheme::Regions);
  EXPECT_LT(pruned.size(), g.size());
  double sp = 0.0;
  for (const GridPoint& p : pruned) {
    const auto& at = mol.atoms[0];
    const double dx = p.xyz[0] - at.position[0], dy = p.xyz[1] - at.position[1],
                 dz = p.xyz[2] - at.position[2];
    sp += p.weight * n * std::exp(-a * (dx * dx + dy * dy + dz * dz));
  }
  EXPECT_NEAR(sp, 1.0, 1e-6);
}

TEST(Grid, IndependentOfThreadCount) {
  const core::Molecule mol = water();
  const auto serial =
      core::pool::with_threads(1, [&] { return build_atomic_grid(mol, {40, 110, PruneScheme::None}); });
  const auto parallel = build_atomic_grid(mol, {40, 110, PruneScheme::None});
  ASSERT_EQ(serial.size(), parallel.size());
  for (std::size_t i = 0; i < serial.size(); ++i) {
    EXPECT_EQ(serial[i].xyz, parallel[i].xyz);
    EXPECT_EQ(serial[i].weight, parallel[i].weight);
  }
}

TEST(Grid, WeightResponseSumsToZeroAndRefusesPruning) {
  const core::Molecule mol = water();
  const auto [points, w1] = build_atomic_grid_with_response(mol, {10, 14, PruneScheme::None});
  ASSERT_EQ(points.size(), w1.size());
  for (const auto& row : w1) {
    std::array<double, 3> t{0, 0, 0};
    for (const auto& v : row)
      for (int x = 0; x < 3; ++x) t[x] += v[x];
    for (int x = 0; x < 3; ++x) EXPECT_NEAR(t[x], 0.0, 1e-12);
  }
  EXPECT_NE(error_text([&] { build_atomic_grid_with_response(mol, {10, 14, PruneScheme::Regions}); })
                .find("DFT grid pruning is not supported on the gradient"),
            std::string::npos);
  EXPECT_EQ(error_text([&] { build_atomic_grid(mol, {10, 15, PruneScheme::None}); }),
            "General error: lebedev: unsupported order 15 (try 6, 14, 26, 50, 110, 302)");
}

}  // namespace
}  // namespace quelix::quadrature
