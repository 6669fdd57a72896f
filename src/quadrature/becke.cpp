#include "quelix/quadrature/becke.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>

#include "quelix/core/error.hpp"
#include "quelix/quadrature/radial.hpp"

namespace quelix::quadrature {
namespace {

using V3 = std::array<double, 3>;

double dist(const V3& a, const V3& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double smooth(double x) { return (3.0 - x * x) * (x / 2.0); }
double dsmooth(double x) { return 1.5 * (1.0 - x * x); }

// Size adjustment a_ij of the pair (i, j).
double size_shift(const core::Atom& i, const core::Atom& j) {
  const double chi = bragg_radius_bohr(i.z) / bragg_radius_bohr(j.z);
  const double u = (chi - 1.0) / (chi + 1.0);
  return std::clamp(u / (u * u - 1.0), -0.5, 0.5);
}

// The cell factors s_ij of one atom i against every j: a loop without branches,
// also built for AVX2 (the same operations on wider registers, without fused
// multiply-adds: the same bits either way).
__attribute__((target_clones("avx2", "default"))) void cell_factors(
    std::size_t n, double di, const double* __restrict d, const double* __restrict q,
    const double* __restrict a, double* __restrict sij) {
  for (std::size_t j = 0; j < n; ++j) {
    const double mu = (di - d[j]) / q[j];
    const double nu = mu + a[j] * (1.0 - mu * mu);
    const double f3 = smooth(smooth(smooth(nu)));
    sij[j] = (1.0 - f3) / 2.0;
  }
}

}  // namespace

BeckePartition::BeckePartition(const core::Molecule& mol) : n_(mol.atoms.size()) {
  centres_.reserve(n_);
  for (const core::Atom& a : mol.atoms) centres_.push_back(a.position);
  rij_.assign(n_ * n_, 0.0);
  divisor_.assign(n_ * n_, 1.0);
  shift_.assign(n_ * n_, 0.0);
  for (std::size_t i = 0; i < n_; ++i)
    for (std::size_t j = 0; j < n_; ++j) {
      if (j == i) continue;
      const double r = dist(centres_[i], centres_[j]);
      rij_[i * n_ + j] = r;
      if (r >= 1e-12) divisor_[i * n_ + j] = r;
      shift_[i * n_ + j] = size_shift(mol.atoms[i], mol.atoms[j]);
    }
}

void BeckePartition::distances(const V3& point, double* d) const {
  for (std::size_t i = 0; i < n_; ++i) d[i] = dist(point, centres_[i]);
}

double BeckePartition::cell_product(std::size_t i, const double* d) const {
  thread_local std::vector<double> cell;
  cell.resize(n_);
  double* sij = cell.data();
  const double* r = rij_.data() + i * n_;
  // All factors first, then their product in atom order.
  cell_factors(n_, d[i], d, divisor_.data() + i * n_, shift_.data() + i * n_, sij);
  double p = 1.0;
  for (std::size_t j = 0; j < n_; ++j) {
    // The atom itself and coincident centres contribute no factor.
    if (j == i || r[j] < 1e-12) continue;
    p *= sij[j];
    // Every further factor is finite, so an exact zero stays zero.
    if (p == 0.0) return p;
  }
  return p;
}

std::vector<double> BeckePartition::weights(const V3& point) const {
  if (n_ == 0) return {};
  if (n_ == 1) return {1.0};
  std::vector<double> d(n_), p(n_);
  distances(point, d.data());
  for (std::size_t i = 0; i < n_; ++i) p[i] = cell_product(i, d.data());
  double z = 0.0;
  for (double x : p) z += x;
  std::vector<double> w(n_, 0.0);
  if (z < 1e-30) return w;
  for (std::size_t i = 0; i < n_; ++i) w[i] = p[i] / z;
  return w;
}

double BeckePartition::weight_of(const V3& point, std::size_t home) const {
  if (n_ <= 1) return 1.0;
  thread_local std::vector<double> d;
  d.resize(n_);
  distances(point, d.data());
  const double ph = cell_product(home, d.data());
  // A zero home product gives weight zero (0 / Z, or 0 where Z vanishes), so the
  // other atoms' products are not needed.
  if (ph == 0.0) return 0.0;
  double z = 0.0;
  for (std::size_t i = 0; i < n_; ++i) z += i == home ? ph : cell_product(i, d.data());
  if (z < 1e-30) return 0.0;
  return ph / z;
}

std::vector<double> becke_weights_all(const core::Molecule& mol, const V3& point) {
  return BeckePartition(mol).weights(point);
}

namespace {

// Cells whose product is at most this fraction of the sum Z of all products at a point
// carry no derivative rows. Their rows are d p_i / dR = sum_j (p_i / s_ij) ds_ij / dR;
// near saturation s_ij is about c e^8 (e = 1 - nu, three smoothing steps) and ds_ij / dmu
// about 8 s_ij / e, so each term is below 8 p_i^(7/8) / R_ij: a dropped row adds less
// than 1e-15 of Z to the derivatives of the weights. Most cells of a point are that
// small away from their own atom.
constexpr double kNegligibleCell = 1e-20;

// The cell products p and their derivatives dp[i n + b] = d p_i / d R_B of one point
// (n >= 2 atoms), in storage a thread reuses from point to point. Only the rows of the
// cells above kNegligibleCell Z (`live`, in atom order) carry derivatives (a vanishing
// product has rows of exact zeros); the others are neither formed nor read.
struct BeckeWork {
  std::vector<double> d, s, sw, mu, dsdmu, p;
  std::vector<V3> e, dp;
  std::vector<std::size_t> live;
};

// The pair data becke_work reads: R_ij, 1 / R_ij and a_ij of every ordered pair
// (R_ij below 1e-12 marks a coincident pair, which contributes no factor).
struct PairData {
  std::vector<V3> centres;
  std::vector<double> rij, inv, shift;
  std::vector<std::size_t> coincident;  // i n + j of the coincident pairs i < j
};

PairData pair_data(const core::Molecule& mol) {
  const std::size_t n = mol.atoms.size();
  PairData t;
  for (const core::Atom& a : mol.atoms) t.centres.push_back(a.position);
  t.rij.assign(n * n, 0.0);
  t.inv.assign(n * n, 0.0);
  t.shift.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const double r = dist(t.centres[i], t.centres[j]);
      t.rij[i * n + j] = r;
      if (r < 1e-12) {
        if (i < j) t.coincident.push_back(i * n + j);
        continue;
      }
      t.inv[i * n + j] = 1.0 / r;
      t.shift[i * n + j] = size_shift(mol.atoms[i], mol.atoms[j]);
    }
  return t;
}

void point_distances(const PairData& pd, const V3& point, BeckeWork& w) {
  const std::size_t n = pd.centres.size();
  w.d.resize(n);
  w.e.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const V3& r = pd.centres[i];
    w.d[i] = dist(point, r);
    w.e[i] = V3{0.0, 0.0, 0.0};
    if (w.d[i] > 1e-30)
      w.e[i] = {(point[0] - r[0]) / w.d[i], (point[1] - r[1]) / w.d[i], (point[2] - r[2]) / w.d[i]};
  }
}

// The pair (i < j) of distances di, dj: s_ij and s_ji (mu, a and so nu change sign with
// the order, a_ji = -a_ij being odd in the radius ratio, and the smoothing is odd, so
// s_ji = 1 - s_ij), mu and ds_ij / dmu (ds_ji / dmu is its negative).
struct PairFactor {
  double s, s_swapped, mu, dsdmu;
};
inline PairFactor pair_factor(double di, double dj, double inv, double a) {
  const double mu = (di - dj) * inv;
  const double nu = mu + a * (1.0 - mu * mu);
  const double f1 = smooth(nu), f2 = smooth(f1), f3 = smooth(f2);
  return {(1.0 - f3) / 2.0, (1.0 + f3) / 2.0, mu, -0.5 * dsmooth(f2) * dsmooth(f1) * dsmooth(nu) * (1.0 - 2.0 * a * mu)};
}

// pair_factor over the pairs (i, j) of one i and m consecutive j (pointers at the
// first), coincident pairs included (they are set afterwards): a loop without branches,
// also built for AVX2 (the same operations on wider registers, without fused
// multiply-adds: the same bits as pair_factor).
__attribute__((target_clones("avx2", "default"))) void pair_row(
    std::size_t m, double di, const double* __restrict dj, const double* __restrict inv,
    const double* __restrict a, double* __restrict s, double* __restrict sw,
    double* __restrict mu_out, double* __restrict dsdmu_out) {
  for (std::size_t j = 0; j < m; ++j) {
    const double mu = (di - dj[j]) * inv[j];
    const double nu = mu + a[j] * (1.0 - mu * mu);
    const double f1 = smooth(nu), f2 = smooth(f1), f3 = smooth(f2);
    s[j] = (1.0 - f3) / 2.0;
    sw[j] = (1.0 + f3) / 2.0;
    mu_out[j] = mu;
    dsdmu_out[j] = -0.5 * dsmooth(f2) * dsmooth(f1) * dsmooth(nu) * (1.0 - 2.0 * a[j] * mu);
  }
}

// The cell product of atom i alone, from the same pair factors as becke_work (so the
// same bits as its p_i).
double home_product(const PairData& pd, const BeckeWork& w, std::size_t i) {
  const std::size_t n = pd.centres.size();
  double prod = 1.0;
  for (std::size_t j = 0; j < n; ++j) {
    if (j == i) continue;
    const std::size_t lo = std::min(i, j), hi = std::max(i, j), ij = lo * n + hi;
    double s = 1.0;
    if (pd.rij[ij] >= 1e-12) {
      const PairFactor f = pair_factor(w.d[lo], w.d[hi], pd.inv[ij], pd.shift[ij]);
      s = j > i ? f.s : f.s_swapped;
    }
    prod *= s;
  }
  return prod;
}

// Cell factors of every pair, the products p of every atom and the derivative rows of
// the live cells; returns sum_i p_i.
double becke_work(const PairData& pd, BeckeWork& w) {
  const std::size_t n = pd.centres.size();
  // The pairs (i < j) are written in the upper triangle: s_ij in s, s_ji in sw, mu and
  // ds_ij / dmu (a coincident pair as factors 1 with no derivative); the diagonal and
  // the lower triangle are never read.
  w.s.resize(n * n);
  w.sw.resize(n * n);
  w.mu.resize(n * n);
  w.dsdmu.resize(n * n);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const std::size_t o = i * n + i + 1;
    pair_row(n - i - 1, w.d[i], w.d.data() + i + 1, pd.inv.data() + o, pd.shift.data() + o,
             w.s.data() + o, w.sw.data() + o, w.mu.data() + o, w.dsdmu.data() + o);
  }
  for (std::size_t ij : pd.coincident) {
    w.s[ij] = w.sw[ij] = 1.0;
    w.mu[ij] = w.dsdmu[ij] = 0.0;
  }
  // The products run in registers over j in order (the same factors in the same order).
  w.p.resize(n);
  w.live.clear();
  for (std::size_t i = 0; i < n; ++i) {
    double prod = 1.0;
    for (std::size_t j = 0; j < i; ++j) prod *= w.sw[j * n + i];
    const double* si = w.s.data() + i * n;
    for (std::size_t j = i + 1; j < n; ++j) prod *= si[j];
    w.p[i] = prod;
  }
  double z = 0.0;
  for (double x : w.p) z += x;
  if (z < 1e-30) return z;
  const double cut = kNegligibleCell * z;
  for (std::size_t i = 0; i < n; ++i)
    if (w.p[i] > cut) w.live.push_back(i);
  w.dp.resize(n * n);
  for (std::size_t i : w.live) {
    const double pi = w.p[i];
    V3* dpi = w.dp.data() + i * n;
    V3 own{0.0, 0.0, 0.0};  // dp[i n + i], summed over j in order
    // Derivatives of s_lo,hi with respect to R_lo and R_hi; those of s_hi,lo are the
    // same with the places traded and the sign changed. The pairs with j below i
    // (i = hi) and above it (i = lo) run as two loops without the choice per pair.
    auto pair_terms = [&](std::size_t j, auto below) {
      constexpr bool kBelow = decltype(below)::value;
      dpi[j] = V3{0.0, 0.0, 0.0};
      const std::size_t lo = kBelow ? j : i, hi = kBelow ? i : j, ij = lo * n + hi;
      const double sij = kBelow ? w.sw[ij] : w.s[ij];
      if (std::abs(sij) < 1e-30) return;
      const double dsdmu = w.dsdmu[ij];
      if (dsdmu == 0.0) return;  // a saturated pair: both derivatives are zero
      const double inv = pd.inv[ij], mu = w.mu[ij];
      const V3& rl = pd.centres[lo];
      const V3& rh = pd.centres[hi];
      const double q = pi / sij;
      for (int c = 0; c < 3; ++c) {
        const double rel = mu * (rl[c] - rh[c]) * inv * inv;
        const double dl = (-w.e[lo][c] * inv - rel) * dsdmu;
        const double dh = (w.e[hi][c] * inv + rel) * dsdmu;
        own[c] += q * (kBelow ? -dh : dl);
        dpi[j][c] = 0.0 + q * (kBelow ? -dl : dh);
      }
    };
    for (std::size_t j = 0; j < i; ++j) pair_terms(j, std::true_type{});
    for (std::size_t j = i + 1; j < n; ++j) pair_terms(j, std::false_type{});
    dpi[i] = own;
  }
  return z;
}

// d w_a / d R_b of every atom b for the atoms a in [a0, a1): out[(a - a0) n + b]. The
// rows of vanishing cells add nothing to the sums over the cells.
void weight_derivs(const BeckeWork& w, double z, std::size_t n, std::size_t a0, std::size_t a1,
                   V3* out) {
  const double h = 1.0 / z;
  for (std::size_t b = 0; b < n; ++b) {
    V3 t{0.0, 0.0, 0.0};
    for (std::size_t i : w.live)
      for (int c = 0; c < 3; ++c) t[c] += w.dp[i * n + b][c];
    for (std::size_t a = a0; a < a1; ++a) {
      const bool live = std::binary_search(w.live.begin(), w.live.end(), a);
      for (int c = 0; c < 3; ++c)
        out[(a - a0) * n + b][c] = (live ? w.dp[a * n + b][c] * h : 0.0) - t[c] * (w.p[a] * h * h);
    }
  }
}

}  // namespace

BeckeWeightsGrad becke_weights_and_grad(const core::Molecule& mol, const V3& point) {
  const std::size_t n = mol.atoms.size();
  BeckeWeightsGrad out;
  if (n == 0) return out;
  if (n == 1) {
    out.weights = {1.0};
    out.derivs = {{V3{0.0, 0.0, 0.0}}};
    return out;
  }
  BeckeWork w;
  const PairData pd = pair_data(mol);
  point_distances(pd, point, w);
  const double z = becke_work(pd, w);
  out.weights.assign(n, 0.0);
  out.derivs.assign(n, std::vector<V3>(n, V3{0.0, 0.0, 0.0}));
  if (z < 1e-30) return out;
  const double h = 1.0 / z;
  for (std::size_t i = 0; i < n; ++i) out.weights[i] = w.p[i] * h;
  std::vector<V3> all(n * n);
  weight_derivs(w, z, n, 0, n, all.data());
  for (std::size_t a = 0; a < n; ++a) std::copy_n(all.data() + a * n, n, out.derivs[a].data());
  return out;
}

namespace {

double weight_and_grad_row(const PairData& pd, const V3& point, std::size_t atom,
                           std::span<V3> derivs) {
  const std::size_t n = pd.centres.size();
  QUELIX_ASSERT(atom < n && derivs.size() == n, "Becke weight derivatives: one row of n atoms");
  std::fill(derivs.begin(), derivs.end(), V3{0.0, 0.0, 0.0});
  if (n == 1) return 1.0;
  thread_local BeckeWork w;
  point_distances(pd, point, w);
  // A vanishing home cell has weight zero and no derivatives (0 / Z, or 0 where Z
  // vanishes): the other cells are not needed.
  const double home = home_product(pd, w, atom);
  if (home == 0.0) return home;
  const double z = becke_work(pd, w);
  if (z < 1e-30) return 0.0;
  weight_derivs(w, z, n, atom, atom + 1, derivs.data());
  return w.p[atom] * (1.0 / z);
}

}  // namespace

double becke_weight_and_grad(const core::Molecule& mol, const V3& point, std::size_t atom,
                             std::span<V3> derivs) {
  return weight_and_grad_row(pair_data(mol), point, atom, derivs);
}

struct BeckeResponse::Data : PairData {};

BeckeResponse::BeckeResponse(const core::Molecule& mol)
    : data_(std::make_shared<const Data>(Data{pair_data(mol)})) {}

double BeckeResponse::weight_and_grad(const V3& point, std::size_t atom,
                                      std::span<V3> derivs) const {
  return weight_and_grad_row(*data_, point, atom, derivs);
}

}  // namespace quelix::quadrature
