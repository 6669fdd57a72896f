// VV10: the erfc approximation, all-pairs against cell-list partners, the
// self pair, and the damped entry without damping.
#include <cmath>

#include <gtest/gtest.h>

#include "quelix/dft/vv10.hpp"

namespace quelix::dft {
namespace {

// A model density: two exponential atoms 2.5 bohr apart, on a few points.
struct Model {
  std::vector<GridPoint> points;
  DensityGrid density;
};

Model model(std::size_t n) {
  Model m;
  m.points.resize(n);
  m.density.rho.resize(static_cast<Eigen::Index>(n));
  m.density.sigma.resize(static_cast<Eigen::Index>(n));
  m.density.grad = Mat::Zero(3, static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    const std::array<double, 3> p{std::sin(1.3 * t) * 3.0, std::cos(0.7 * t) * 2.5,
                                  std::sin(0.37 * t + 1.0) * 3.5};
    double rho = 0.0;
    std::array<double, 3> g{0, 0, 0};
    for (double zc : {-1.25, 1.25}) {
      const double dx = p[0], dy = p[1], dz = p[2] - zc;
      const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
      const double e = std::exp(-1.7 * r);
      rho += e;
      const double d = r > 0 ? -1.7 * e / r : 0.0;
      g[0] += d * dx;
      g[1] += d * dy;
      g[2] += d * dz;
    }
    m.points[i] = GridPoint{p, 0.05 + 0.01 * static_cast<double>(i % 7), 0};
    const auto k = static_cast<Eigen::Index>(i);
    m.density.rho[k] = rho;
    for (int x = 0; x < 3; ++x) m.density.grad(x, k) = g[x];
    m.density.sigma[k] = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
  }
  return m;
}

TEST(Vv10, ErfcApproximation) {
  for (double z : {-3.0, -0.5, 0.0, 0.3, 1.0, 2.5, 6.0})
    EXPECT_NEAR(vv10_erfc(z), std::erfc(z), 1e-15 + 1e-14 * std::erfc(z)) << z;
}

// Points that all lie within one 40-bohr block: the cell-list path visits the
// same partners in the same order as the all-pairs path.
TEST(Vv10, CellListPartnersEqualAllPairs) {
  const Model big = model(300);
  const Vv10Potentials large = vv10_internal_cutoff(big.points, big.density, {}, 0.01, 6.0);
  // The same sums through the all-pairs path, one point at a time: the small
  // case takes the first 127 points only, so compare the energy density of a
  // 127-point model with the first 127 points of a large run on it padded by
  // inactive points.
  Model small = model(127);
  Model padded = small;
  const std::size_t pad = 200;
  padded.points.resize(127 + pad, GridPoint{{0, 0, 0}, 1.0, 0});
  padded.density.rho.conservativeResize(127 + pad);
  padded.density.sigma.conservativeResize(127 + pad);
  padded.density.grad.conservativeResize(3, 127 + pad);
  for (std::size_t i = 127; i < 127 + pad; ++i) {
    padded.density.rho[static_cast<Eigen::Index>(i)] = 0.0;
    padded.density.sigma[static_cast<Eigen::Index>(i)] = 0.0;
    padded.density.grad.col(static_cast<Eigen::Index>(i)).setZero();
  }
  const Vv10Potentials a = vv10_internal_cutoff(small.points, small.density, {}, 0.01, 6.0);
  const Vv10Potentials b = vv10_internal_cutoff(padded.points, padded.density, {}, 0.01, 6.0);
  for (std::size_t i = 0; i < 127; ++i) {
    EXPECT_EQ(a.v_rho[i], b.v_rho[i]);
    EXPECT_EQ(a.v_gamma[i], b.v_gamma[i]);
    EXPECT_EQ(a.energy_density[i], b.energy_density[i]);
  }
  EXPECT_EQ(a.energy, b.energy);
  for (std::size_t i = 127; i < 127 + pad; ++i) EXPECT_EQ(b.v_rho[i], 0.0);
  EXPECT_TRUE(std::isfinite(large.energy));
}

TEST(Vv10, SelfPairAndDampedEntry) {
  // One point: F = -1.5 rho w / (kappa^2 * 2 kappa).
  Model one = model(1);
  const double C = 0.01, b = 6.0;
  const Vv10Potentials p = vv10_internal_cutoff(one.points, one.density, {}, C, b);
  const double rho = one.density.rho[0];
  const double kappa = std::pow(rho, 1.0 / 6.0) * b * 1.5 * M_PI * 0.572929612268586;
  const double beta = std::pow(3.0 / (b * b), 0.75) * 0.03125;
  const double f = -1.5 * rho * one.points[0].weight / (kappa * kappa * 2.0 * kappa);
  EXPECT_NEAR(p.energy_density[0], 0.5 * f + beta, 1e-14);
  const Model m = model(200);
  const Vv10Damped d =
      compute_vv10_damped_energy_and_potentials(m.points, m.density, Vv10Params{C, b}, {});
  EXPECT_EQ(d.energy, vv10_internal_cutoff(m.points, m.density, {}, C, b).energy);
  // terfc damping removes the self pair.
  const Vv10Potentials damped =
      vv10_internal_cutoff(one.points, one.density, Vv10Damping{true, 1.5, {}}, C, b);
  EXPECT_NEAR(damped.energy_density[0], beta, 1e-14);
}

}  // namespace
}  // namespace quelix::dft
