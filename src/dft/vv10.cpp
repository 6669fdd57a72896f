/*
 * Evaluates the VV10 nonlocal correlation energy and its potentials as a double sum over grid
 * points, and adds the resulting matrix to a Fock matrix. Points with enough density first get
 * their kernel quantities and an active mark; a pair sum over active partners then fills three
 * accumulators per point, from which energy and potentials follow. Up to 127 points run serially
 * against all active points, while larger grids run in parallel and take partners from
 * neighbouring cells of a cell list.
 */
#include "quelix/dft/vv10.hpp"

#include <algorithm>
#include <cmath>

#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::dft {
namespace {

constexpr double kFourThirdsPi = 4.1887902047863905;
constexpr std::size_t kSmall = 127;

// Clamps the cell index to 0..dim-1, so a point outside the box lands in an edge cell; dim must be
// at least 1. With origin 0, inv 0.5 and dim 3, coordinate 5 gives floor(2.5) = 2, and 9 gives 4,
// clamped to 2.
std::size_t cell_index(double coord, double origin, double inv, std::size_t dim) {
  const double f = std::floor((coord - origin) * inv);
  if (!(f > 0.0)) return 0;  // NaN counts as 0
  // The cap keeps the cast defined for infinite or oversized values.
  const auto i = static_cast<std::size_t>(std::min(f, 1e18));
  return std::min(i, dim - 1);
}

}  // namespace

// Complementary error function from a Chebyshev series in t = 2 / (2 + z), summed by Clenshaw's
// recurrence from the highest term down. Negative z goes through erfc(z) = 2 - erfc(-z), which
// keeps y at or below 2.
double vv10_erfc(double z) {
  static const double c[28] = {
      -1.3026537197817094,   6.4196979235649026e-1, 1.9476473204185836e-2, -9.561514786808631e-3,
      -9.46595344482036e-4,  3.66839497852761e-4,   4.2523324806907e-5,    -2.0278578112534e-5,
      -1.624290004647e-6,    1.303655835580e-6,     1.5626441722e-8,       -8.5238095915e-8,
      6.529054439e-9,        5.059343495e-9,        -9.91364156e-10,       -2.27365122e-10,
      9.6467911e-11,         2.394038e-12,          -6.886027e-12,         8.94487e-13,
      3.13092e-13,           -1.12708e-13,          3.81e-16,              7.106e-15,
      -1.523e-15,            -9.4e-17,              1.21e-16,              -2.8e-17};
  if (z < 0.0) return 2.0 - vv10_erfc(-z);
  const double t = 2.0 / (2.0 + z);
  const double y = 4.0 * t - 2.0;
  double d = 0.0, dd = 0.0;
  for (int k = 27; k >= 1; --k) {
    const double tmp = d;
    d = y * d - dd + c[k];
    dd = tmp;
  }
  return t * std::exp(0.5 * (c[0] + y * d) - z * z - dd);
}

// Bins the active points by their bounding box; pushing in input order leaves the indices of each
// cell ascending. With no active point, a single empty cell remains.
CellList CellList::build(const std::vector<std::array<double, 3>>& positions,
                         const std::vector<bool>& active) {
  CellList cl;
  std::array<double, 3> lo{0, 0, 0}, hi{0, 0, 0};
  bool any = false;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (!active[i]) continue;
    for (int a = 0; a < 3; ++a) {
      const double x = positions[i][a];
      if (!any) {
        lo[a] = hi[a] = x;
      } else {
        if (x < lo[a]) lo[a] = x;
        if (x > hi[a]) hi[a] = x;
      }
    }
    any = true;
  }
  cl.origin = lo;
  for (int a = 0; a < 3; ++a) {
    const double span = std::floor((hi[a] - lo[a]) * cl.inv_cell_size);
    // The extra cell takes points on the upper face: a span of 2.5 cell edges gives 2 + 1 = 3
    // cells, and the farthest point gets index 2.
    cl.dims[a] = (span > 0.0 ? static_cast<std::size_t>(span) : 0) + 1;
  }
  cl.cells.assign(cl.dims[0] * cl.dims[1] * cl.dims[2], {});
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (!active[i]) continue;
    std::size_t idx[3];
    for (int a = 0; a < 3; ++a)
      idx[a] = cell_index(positions[i][a], cl.origin[a], cl.inv_cell_size, cl.dims[a]);
    cl.cells[idx[0] + cl.dims[0] * (idx[1] + cl.dims[1] * idx[2])].push_back(i);
  }
  return cl;
}

// Collects the points in the cell of p and its up to 26 neighbours. This covers every stored point
// within one cell edge; farther ones in those cells come along too, since neither this method nor
// pair_sum tests the distance.
void CellList::neighbors_into(const std::array<double, 3>& p, std::vector<std::size_t>& out) const {
  out.clear();
  long idx[3];
  for (int a = 0; a < 3; ++a)
    idx[a] = static_cast<long>(cell_index(p[a], origin[a], inv_cell_size, dims[a]));
  for (long dz = -1; dz <= 1; ++dz)
    for (long dy = -1; dy <= 1; ++dy)
      for (long dx = -1; dx <= 1; ++dx) {
        const long x = idx[0] + dx, y = idx[1] + dy, z = idx[2] + dz;
        if (x < 0 || y < 0 || z < 0 || x >= static_cast<long>(dims[0]) ||
            y >= static_cast<long>(dims[1]) || z >= static_cast<long>(dims[2]))
          continue;
        const auto& cell = cells[static_cast<std::size_t>(x) +
                                 dims[0] * (static_cast<std::size_t>(y) +
                                            dims[1] * static_cast<std::size_t>(z))];
        out.insert(out.end(), cell.begin(), cell.end());
      }
  // Ascending order makes pair_sum add its terms in the same order as the serial path would,
  // whatever the cell layout.
  std::sort(out.begin(), out.end());
}

// The returned energy includes the quadrature weights, the potentials do not: callers apply them.
// b must be nonzero, because beta divides by its square.
Vv10Potentials vv10_internal_cutoff(std::span<const GridPoint> points, const DensityGrid& density,
                                    const Vv10Damping& damping, double C, double b) {
  const std::size_t n = static_cast<std::size_t>(density.rho.size());
  QUELIX_ASSERT(points.size() >= n, "VV10: the grid must cover every density point");
  QUELIX_ASSERT(density.sigma.size() == density.rho.size(), "VV10: per-point arrays differ in length");
  const double kb = b * 1.5 * M_PI * 0.572929612268586;
  const double beta = std::pow(3.0 / (b * b), 0.75) * 0.03125;
  const bool large = n > kSmall;

  std::vector<double> rho(n, 0.0), w0(n, 0.0), kappa(n, 0.0), dw0r(n, 0.0), dw0s(n, 0.0),
      dkr(n, 0.0), rw(n, 0.0);
  std::vector<std::array<double, 3>> pos(n);
  // One byte per point: the parallel set-up writes neighbouring flags concurrently.
  std::vector<char> active(n, 0);
  // dw0r, dw0s and dkr hold derivatives of w0 and kappa already multiplied by rho: kappa goes as
  // rho^(1/6), so rho times its derivative is kappa / 6. Each call writes its own index, which
  // permits the parallel loop.
  auto setup = [&](std::size_t i) {
    const double r = density.rho[static_cast<Eigen::Index>(i)];
    const double s = density.sigma[static_cast<Eigen::Index>(i)];
    pos[i] = points[i].xyz;
    // The negated test also leaves a NaN density inactive.
    if (!(r >= 1e-8)) return;
    const double q = s / (r * r);
    const double om = std::sqrt(r * kFourThirdsPi + C * q * q);
    rho[i] = r;
    w0[i] = om;
    kappa[i] = std::pow(r, 1.0 / 6.0) * kb;
    dw0r[i] = (kFourThirdsPi * 0.5 * r - 2.0 * C * q * q) / om;
    dw0s[i] = s > 0.0 ? r * C * q * q / (s * om) : 0.0;
    dkr[i] = kappa[i] / 6.0;
    rw[i] = points[i].weight * r;
    active[i] = 1;
  };
  if (large)
    core::pool::parallel_for(0, n, 256, setup);
  else
    for (std::size_t i = 0; i < n; ++i) setup(i);

  // Damping factor 1 - T^2 with T = 1 - (erf(c1) + erf(c2)) / 2. At R = 0, c1 = -c2, so T = 1 and
  // the factor is 0; at large R both erf terms approach 1 and the factor tends to 1.
  auto damp = [&](double r2) {
    if (!damping.terfc) return 1.0;
    const double R = std::sqrt(r2);
    double c1, c2;
    if (damping.omega_bohr_inv) {
      const double s = *damping.omega_bohr_inv;
      c1 = s * (R - damping.r0);
      c2 = s * (R + damping.r0);
    } else {
      c1 = (R - damping.r0) / (1.4142135623730951 * damping.r0);
      c2 = (R + damping.r0) / (1.4142135623730951 * damping.r0);
    }
    const double T = 1.0 - 0.5 * ((1.0 - vv10_erfc(c2)) + (1.0 - vv10_erfc(c1)));
    return 1.0 - T * T;
  };

  std::vector<std::size_t> all;
  CellList cl;
  if (large)
    cl = CellList::build(pos, std::vector<bool>(active.begin(), active.end()));
  else
    for (std::size_t j = 0; j < n; ++j)
      if (active[j]) all.push_back(j);

  std::vector<double> F(n, 0.0), U(n, 0.0), W(n, 0.0);
  // F receives the kernel sum, U and W its derivatives with respect to kappa and w0 of point i.
  // The partners include i itself: at r2 = 0 its undamped term in f is rw / (2 kappa^3).
  auto pair_sum = [&](std::size_t i, const std::vector<std::size_t>& partners) {
    double f = 0.0, u = 0.0, wsum = 0.0;
    for (std::size_t j : partners) {
      const double dx = pos[j][0] - pos[i][0], dy = pos[j][1] - pos[i][1],
                   dz = pos[j][2] - pos[i][2];
      const double r2 = dz * dz + (dy * dy + dx * dx);
      const double g = kappa[i] + w0[i] * r2;
      const double gp = kappa[j] + w0[j] * r2;
      const double G = g + gp;
      if (g < 1e-30 || gp < 1e-30 || G < 1e-30) continue;
      double t = rw[j] * damp(r2);
      t = t / ((g * gp) * G);
      f += t;
      const double tt = (1.0 / G + 1.0 / g) * t;
      u += tt;
      wsum += r2 * tt;
    }
    F[i] = -1.5 * f;
    U[i] = u;
    W[i] = wsum;
  };
  if (large) {
    core::pool::parallel_for_range(0, n, 64, [&](std::size_t b0, std::size_t e0) {
      std::vector<std::size_t> partners;
      for (std::size_t i = b0; i < e0; ++i) {
        core::poll_interrupt();
        if (!active[i]) continue;
        cl.neighbors_into(pos[i], partners);
        pair_sum(i, partners);
      }
    });
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      core::poll_interrupt();
      if (active[i]) pair_sum(i, all);
    }
  }

  Vv10Potentials out;
  out.v_rho.assign(n, 0.0);
  out.v_gamma.assign(n, 0.0);
  out.energy_density.assign(n, 0.0);
  out.active.assign(active.begin(), active.end());
  double energy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!active[i]) continue;
    // The double sum meets each pair twice, so the energy takes half of F. The potential takes F
    // in full, plus the terms from the density dependence of kappa and w0.
    const double e = 0.5 * F[i] + beta;
    out.energy_density[i] = e;
    out.v_rho[i] = 1.5 * (dw0r[i] * W[i] + U[i] * dkr[i]) + (F[i] + beta);
    out.v_gamma[i] = (1.5 * W[i]) * dw0s[i];
    energy += e * (points[i].weight * rho[i]);
  }
  out.energy = energy;
  return out;
}

// points, ao and density must list the same points in the same order, since one index runs through
// all three.
double add_vv10_scratch(std::span<const GridPoint> points, const AoBlock& ao,
                        const DensityGrid& density, const Vv10Params& params, Mat& fock,
                        VxcScratch& scratch) {
  const Vv10Potentials p = vv10_internal_cutoff(points, density, Vv10Damping{}, params.c, params.b);
  const std::size_t n = ao.npts;
  QUELIX_ASSERT(density.grad.rows() == 3, "VV10: the density gradient needs three directions");
  const auto N = static_cast<Eigen::Index>(n);
  Vec a = Vec::Zero(N);
  Mat f = Mat::Zero(3, N);
  for (std::size_t i = 0; i < n; ++i) {
    if (!p.active[i]) continue;
    const auto k = static_cast<Eigen::Index>(i);
    a[k] = points[i].weight * p.v_rho[i];
    // The 2 is the derivative of sigma = |grad rho|^2 with respect to the gradient.
    for (int x = 0; x < 3; ++x) f(x, k) = ((points[i].weight * 2.0) * p.v_gamma[i]) * density.grad(x, k);
  }
  const Mat v = assemble_potential(ao, a, &f, nullptr, scratch);
  QUELIX_ASSERT(fock.rows() == v.rows() && fock.cols() == v.cols(),
                "VV10: the Fock matrix does not match the basis");
  fock += v;
  return p.energy;
}

Vv10Damped compute_vv10_damped_energy_and_potentials(std::span<const GridPoint> points,
                                                     const DensityGrid& density,
                                                     const Vv10Params& params,
                                                     const Vv10Damping& damping) {
  Vv10Potentials p = vv10_internal_cutoff(points, density, damping, params.c, params.b);
  return {std::move(p.v_rho), p.energy, std::move(p.v_gamma)};
}

}  // namespace quelix::dft
