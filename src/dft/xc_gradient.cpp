#include "quelix/dft/xc_gradient.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "quelix/core/error.hpp"
#include "quelix/core/phase_times.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/dft/density.hpp"
#include "quelix/dft/grid_batches.hpp"
#include "quelix/dft/vv10.hpp"
#include "quelix/integrals/ao_grid.hpp"
#include "quelix/integrals/lanes.hpp"

namespace quelix::dft {

namespace {

namespace ag = integrals::ao_grid;
using quadrature::GridPoint;

// Points per batch of the VV10 gradient: small enough that a few batches per worker
// keep the AO arrays (13 nbf x batch doubles with second derivatives) modest, large
// enough for BLAS.
constexpr std::size_t kBatchPoints = 1024;

// Basis values of one batch, viewed as row-major nbf x n planes.
struct AoView {
  const ag::AoValues* ao = nullptr;
  ConstMatMap plane(const std::vector<double>& v, std::size_t k) const {
    return {v.data() + k * ao->nbf * ao->npts, static_cast<Eigen::Index>(ao->nbf),
            static_cast<Eigen::Index>(ao->npts)};
  }
  ConstMatMap chi() const { return plane(ao->values, 0); }
  ConstMatMap d(int k) const { return plane(ao->gradients, static_cast<std::size_t>(k)); }
  ConstMatMap h(int k, int l) const { return plane(ao->hessians, static_cast<std::size_t>(3 * k + l)); }
};

Mat times(const Mat& d, const ConstMatMap& x) {
  Mat out(x.rows(), x.cols());
  gemm_into(d.data(), static_cast<std::size_t>(x.rows()), static_cast<std::size_t>(x.rows()),
            x.data(), false, static_cast<std::size_t>(x.cols()), out.data());
  return out;
}

template <class A, class B>
Vec col_dot(const A& a, const B& b) {
  return (a.array() * b.array()).colwise().sum().transpose();
}
template <class A, class B>
Vec row_dot(const A& a, const B& b) {
  return (a.array() * b.array()).rowwise().sum();
}

// The density of one spin channel (or the total density of a closed shell) on the
// points of a batch.
struct SpinDensity {
  Vec rho, tau;
  Mat grad;  // 3 x n
};

// The same with D chi and, for the gradient term, D d_l chi (the VV10 gradient).
struct Channel : SpinDensity {
  Mat m;                 // D chi
  std::array<Mat, 3> n;  // D d_l chi
};

Channel channel(const Mat& d, const AoView& ao, bool gga) {
  Channel c;
  const ConstMatMap chi = ao.chi();
  c.m = times(d, chi);
  c.rho = col_dot(chi, c.m);
  c.grad.resize(3, chi.cols());
  for (int k = 0; k < 3; ++k) c.grad.row(k) = 2.0 * col_dot(ao.d(k), c.m).transpose();
  if (gga)
    for (int l = 0; l < 3; ++l) c.n[static_cast<std::size_t>(l)] = times(d, ao.d(l));
  return c;
}

// Basis-function term of one channel at a frozen grid: -2 sum_{mu on A} sum_i
//   [a d_k chi M + sum_l x_l (d_k d_l chi M + d_k chi N_l)], every function in order.
void add_ao_term(const Channel& c, const AoView& ao, const Vec& a, const Mat& x,
                 const std::vector<std::size_t>& atom_of, Mat& g) {
  Mat y = c.m.array().rowwise() * a.transpose().array();
  std::array<Mat, 3> z;
  for (int l = 0; l < 3; ++l) {
    const auto ul = static_cast<std::size_t>(l);
    y.array() += c.n[ul].array().rowwise() * x.row(l).array();
    z[ul] = c.m.array().rowwise() * x.row(l).array();
  }
  for (int k = 0; k < 3; ++k) {
    Vec p = row_dot(ao.d(k), y);
    for (int l = 0; l < 3; ++l) p += row_dot(ao.h(k, l), z[static_cast<std::size_t>(l)]);
    for (Eigen::Index mu = 0; mu < p.size(); ++mu)
      g(static_cast<Eigen::Index>(atom_of[static_cast<std::size_t>(mu)]), k) -= 2.0 * p[mu];
  }
}

// Summed energy per particle and potentials over the components, in definition order.
struct Potentials {
  Vec eps;
  std::array<Vec, 2> vrho, vtau;
  std::array<Vec, 3> vsigma;  // closed: [0]; polarised: aa, ab, bb
};

Potentials closed_potentials(const XcDef& xc, const SpinDensity& c) {
  const auto n = static_cast<std::size_t>(c.rho.size());
  const auto N = c.rho.size();
  Potentials p;
  p.eps = p.vrho[0] = p.vsigma[0] = p.vtau[0] = Vec::Zero(N);
  Vec sigma = Vec::Zero(N);
  if (c.grad.rows() == 3) sigma = c.grad.colwise().squaredNorm().transpose();
  std::span<const double> rho(c.rho.data(), n), sg(sigma.data(), n);
  for (std::size_t j = 0; j < xc.components.size(); ++j) {
    const XcFunctional& f = xc.components[j];
    const double w = xc.weight(j);
    Vec e = Vec::Zero(N), vr = Vec::Zero(N), vs = Vec::Zero(N), vt = Vec::Zero(N);
    switch (f.family()) {
      case FunctionalFamily::Lda: f.eval_lda_unpolarized(rho, {e.data(), n}, {vr.data(), n}); break;
      case FunctionalFamily::Gga:
      case FunctionalFamily::HybridGga:
      case FunctionalFamily::RangeSepGga:
        f.eval_gga_unpolarized(rho, sg, {e.data(), n}, {vr.data(), n}, {vs.data(), n});
        p.vsigma[0] += w * vs;
        break;
      case FunctionalFamily::MetaGga:
        f.eval_mgga_unpolarized(rho, sg, {c.tau.data(), n}, {e.data(), n}, {vr.data(), n},
                                {vs.data(), n}, {vt.data(), n});
        p.vsigma[0] += w * vs;
        p.vtau[0] += w * vt;
        break;
    }
    p.eps += w * e;
    p.vrho[0] += w * vr;
  }
  return p;
}

Potentials polarized_potentials(const XcDef& xc, const SpinDensity& ca, const SpinDensity& cb,
                                bool meta) {
  const auto n = static_cast<std::size_t>(ca.rho.size());
  const auto N = ca.rho.size();
  std::vector<double> rho2(2 * n), sigma3(3 * n), tau2(2 * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<Eigen::Index>(i);
    rho2[2 * i] = ca.rho[k];
    rho2[2 * i + 1] = cb.rho[k];
    sigma3[3 * i] = ca.grad.col(k).squaredNorm();
    sigma3[3 * i + 1] = ca.grad.col(k).dot(cb.grad.col(k));
    sigma3[3 * i + 2] = cb.grad.col(k).squaredNorm();
    if (meta) {
      tau2[2 * i] = ca.tau[k];
      tau2[2 * i + 1] = cb.tau[k];
    }
  }
  Potentials p;
  p.eps = Vec::Zero(N);
  for (auto& v : p.vrho) v = Vec::Zero(N);
  for (auto& v : p.vtau) v = Vec::Zero(N);
  for (auto& v : p.vsigma) v = Vec::Zero(N);
  std::vector<double> e(n), vr(2 * n), vs(3 * n), vt(2 * n);
  for (std::size_t j = 0; j < xc.components.size(); ++j) {
    const XcFunctional& f = xc.components[j];
    const double w = xc.weight(j);
    std::fill(e.begin(), e.end(), 0.0);
    std::fill(vr.begin(), vr.end(), 0.0);
    std::fill(vs.begin(), vs.end(), 0.0);
    std::fill(vt.begin(), vt.end(), 0.0);
    switch (f.family()) {
      case FunctionalFamily::Lda: f.eval_lda_polarized(rho2, e, vr); break;
      case FunctionalFamily::Gga:
      case FunctionalFamily::HybridGga:
      case FunctionalFamily::RangeSepGga: f.eval_gga_polarized(rho2, sigma3, e, vr, vs); break;
      case FunctionalFamily::MetaGga: f.eval_mgga_polarized(rho2, sigma3, tau2, e, vr, vs, vt); break;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const auto k = static_cast<Eigen::Index>(i);
      p.eps[k] += w * e[i];
      for (std::size_t s = 0; s < 2; ++s) {
        p.vrho[s][k] += w * vr[2 * i + s];
        p.vtau[s][k] += w * vt[2 * i + s];
      }
      for (std::size_t s = 0; s < 3; ++s) p.vsigma[s][k] += w * vs[3 * i + s];
    }
  }
  return p;
}

XcDef resolve(const std::string& name, int nspin, std::optional<double> omega) {
  return omega ? xc_def_from_name_nspin_omega(name, nspin, *omega) : xc_def_from_name_nspin(name, nspin);
}

std::vector<ag::Point> coordinates(std::span<const GridPoint> pts) {
  std::vector<ag::Point> xyz(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) xyz[i] = pts[i].xyz;
  return xyz;
}

ag::AoValues eval_ao(const core::Molecule& mol, const core::BasisSet& basis,
                     std::span<const GridPoint> pts, bool second) {
  const std::vector<ag::Point> xyz = coordinates(pts);
  return second ? ag::eval_basis_grad_hess_on_points(mol, basis, xyz)
                : ag::eval_basis_and_grad_on_points(mol, basis, xyz);
}

// Runs batch(b) -> natoms x 3 for the nb batches in parallel and adds the partial
// gradients in batch order.
template <class Batch>
Mat ordered_batch_sum(std::size_t nb, std::size_t natoms, Batch&& batch) {
  std::vector<Mat> parts(nb);
  core::pool::parallel_for(0, nb, 1, [&](std::size_t b) { parts[b] = batch(b); });
  Mat g = Mat::Zero(static_cast<Eigen::Index>(natoms), 3);
  for (const Mat& p : parts) g += p;
  return g;
}

// The same over consecutive runs of kBatchPoints of npts points: batch(begin, end).
template <class Batch>
Mat batched_sum(std::size_t npts, std::size_t natoms, Batch&& batch) {
  const std::size_t nb = (npts + kBatchPoints - 1) / kBatchPoints;
  return ordered_batch_sum(nb, natoms, [&](std::size_t b) {
    return batch(b * kBatchPoints, std::min(npts, (b + 1) * kBatchPoints));
  });
}

void check_density(const Mat& d, std::size_t nbf, const char* who) {
  if (static_cast<std::size_t>(d.rows()) != nbf || static_cast<std::size_t>(d.cols()) != nbf)
    throw QuelixError::general(std::string(who) + ": the density matrix is " +
                               std::to_string(d.rows()) + " x " + std::to_string(d.cols()) +
                               ", the basis has " + std::to_string(nbf) + " functions");
}

// Planes of a batch's basis values, each nf x n row-major: the values, the three
// gradients and, with second derivatives, the six distinct second-derivative planes
// (xx, xy, xz, yy, yz, zz).
struct BatchAo {
  std::size_t nf = 0, n = 0;
  const double* base = nullptr;
  const double* plane(std::size_t p) const { return base + p * nf * n; }
  const double* chi() const { return plane(0); }
  const double* d(std::size_t k) const { return plane(1 + k); }
  const double* h(std::size_t k, std::size_t l) const {
    static constexpr std::size_t sym[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
    return plane(4 + sym[k][l]);
  }
};

// Storage of one worker's batch, reused from batch to batch: every element read is
// written first in the same batch.
struct BatchWork {
  std::vector<integrals::LocatedShell> sub;
  std::vector<ag::Point> xyz;
  std::vector<double> all;               // the reaching shells' values, then the kept rows
  std::vector<std::uint32_t> reached;    // functions of the evaluated shells
  std::vector<std::size_t> keep;
  std::vector<std::uint32_t> functions;  // function of every kept row
  std::array<std::vector<double>, 2> dsub, m;             // D[f, f] and D chi, per channel
  std::array<bool, 2> factored{};                         // D[f, f] as L[f] L[f]^T
  std::array<std::vector<double>, 2> lsub, lsubt;         // L[f] (k x r) and its transpose
  std::vector<double> tmp;                                // r x n
  std::array<std::array<std::vector<double>, 3>, 2> nl;  // D d_l chi (meta-GGA)
  std::vector<double> u, y;
  std::array<std::vector<double>, 3> z;
};

// The values and first (with `second` also second) derivatives of the batch's
// functions that matter on its points: the shells whose extent reaches the batch are
// evaluated, then only the rows some plane of which reaches the energy's screening
// threshold at some point are kept, in function order.
BatchAo significant_values(std::span<const integrals::LocatedShell> shells,
                           std::span<const std::uint32_t> shell_ids,
                           std::span<const std::uint32_t> functions,
                           std::span<const GridPoint> pts, bool second, BatchWork& w) {
  w.xyz.resize(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) w.xyz[i] = pts[i].xyz;
  // A shell whose bound over the batch's range of distances from its centre stays
  // below half the threshold has no row that the test below could keep: it is not
  // evaluated (the kept rows are the same).
  w.sub.clear();
  w.reached.clear();
  std::size_t at = 0;
  std::array<double, 3> centre{};
  double rmin = 0.0, rmax = 0.0;
  for (std::size_t j = 0; j < shell_ids.size(); ++j) {
    const integrals::LocatedShell& sh = shells[shell_ids[j]];
    const std::size_t nfs = ag::shell_nfunc(sh.l, sh.pure);
    if (j == 0 || sh.center != centre) {
      centre = sh.center;
      double lo2 = std::numeric_limits<double>::infinity(), hi2 = 0.0;
      for (const ag::Point& x : w.xyz) {
        const double dx = x[0] - centre[0], dy = x[1] - centre[1], dz = x[2] - centre[2];
        const double r2 = dx * dx + dy * dy + dz * dz;
        lo2 = std::min(lo2, r2);
        hi2 = std::max(hi2, r2);
      }
      rmin = w.xyz.empty() ? 0.0 : std::sqrt(lo2);
      rmax = std::sqrt(hi2);
    }
    if (ag::shell_bound(sh, rmin, rmax, second ? 2 : 1) >= 0.5 * kBasisScreenThreshold) {
      w.sub.push_back(sh);
      w.reached.insert(w.reached.end(), functions.begin() + static_cast<std::ptrdiff_t>(at),
                       functions.begin() + static_cast<std::ptrdiff_t>(at + nfs));
    }
    at += nfs;
  }
  QUELIX_ASSERT(at == functions.size(), "xc gradient: the batch's shells and functions differ");
  const std::size_t nf = w.reached.size(), n = pts.size(), planes = second ? 10 : 4;
  w.all.resize(planes * nf * n);
  double* all = w.all.data();
  if (second)
    ag::eval_basis_grad_hess6_into(w.sub, nf, w.xyz, all, all + nf * n, all + 4 * nf * n);
  else
    ag::eval_basis_and_grad_into(w.sub, nf, w.xyz, all, all + nf * n);
  significant_rows(all, planes, nf, n, kBasisScreenThreshold, w.keep);
  const std::size_t k = w.keep.size();
  w.functions.resize(k);
  for (std::size_t i = 0; i < k; ++i) w.functions[i] = w.reached[w.keep[i]];
  // The kept rows move down in place, plane by plane: a row's new place never lies
  // beyond its old one, nor over a row still to move.
  for (std::size_t p = 0; p < planes; ++p)
    for (std::size_t i = 0; i < k; ++i) {
      const double* from = all + (p * nf + w.keep[i]) * n;
      double* to = all + (p * k + i) * n;
      if (to != from) std::memmove(to, from, n * sizeof(double));
    }
  return {k, n, all};
}

// A factor D = L L^T (nbf x r, row-major) of a positive semidefinite density matrix of
// low rank: the occupied orbitals (times the square root of their occupation) up to a
// rotation. With it the products of a batch's block D[f, f] with its k rows of values
// run through the rank: L[f] (L[f]^T x), 4 r k n operations instead of 2 k^2 n.
struct DensityFactor {
  std::size_t r = 0;
  std::vector<double> l;
};

// Pivoted Cholesky of D down to a residual diagonal below 1e-13 of the largest; nothing
// where D is not symmetric positive semidefinite to that accuracy or its rank is above
// half the basis (where the factor would not pay).
std::optional<DensityFactor> density_factor(const Mat& d) {
  const std::size_t n = static_cast<std::size_t>(d.rows());
  if (n == 0) return std::nullopt;
  double dmax = 0.0;
  for (std::size_t i = 0; i < n; ++i) dmax = std::max(dmax, d(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i)));
  if (!(dmax > 0.0)) return std::nullopt;
  const double tol = 1e-13 * dmax;
  std::vector<double> res(n);
  for (std::size_t i = 0; i < n; ++i) res[i] = d(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i));
  std::vector<std::vector<double>> cols;  // columns of L
  for (;;) {
    const std::size_t p = static_cast<std::size_t>(std::max_element(res.begin(), res.end()) - res.begin());
    if (!(res[p] > tol)) break;
    if (2 * (cols.size() + 1) > n) return std::nullopt;
    const double piv = std::sqrt(res[p]);
    std::vector<double> c(n);
    for (std::size_t i = 0; i < n; ++i) {
      double v = d(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(p));
      for (const std::vector<double>& q : cols) v -= q[i] * q[p];
      c[i] = v / piv;
    }
    for (std::size_t i = 0; i < n; ++i) res[i] -= c[i] * c[i];
    res[p] = 0.0;
    cols.push_back(std::move(c));
  }
  DensityFactor f;
  f.r = cols.size();
  f.l.resize(n * f.r);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t o = 0; o < f.r; ++o) f.l[i * f.r + o] = cols[o][i];
  // The factor must give D back: a matrix that is not semidefinite (or not symmetric)
  // leaves a residual the pivots do not see.
  const ConstMatMap lm(f.l.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(f.r));
  const Mat back = lm * lm.transpose();
  if (!((d - back).cwiseAbs().maxCoeff() <= 1e-12 * d.cwiseAbs().maxCoeff())) return std::nullopt;
  return f;
}

// out = D[f, f] x (beta = 0) or out += D[f, f] x (beta = 1) for the k rows x of n
// points, through the factor where the batch took it.
void density_times(BatchWork& w, std::size_t s, std::size_t k, const double* x, std::size_t n,
                   double* out, double beta) {
  if (k == 0) return;
  if (!w.factored[s]) {
    gemm_into(w.dsub[s].data(), k, k, x, false, n, out, beta);
    return;
  }
  const std::size_t r = w.lsub[s].size() / k;
  w.tmp.resize(r * n);
  gemm_into(w.lsubt[s].data(), r, k, x, false, n, w.tmp.data());
  gemm_into(w.lsub[s].data(), k, r, w.tmp.data(), false, n, out, beta);
}

// Row kernels of the batches, four points at a time (the rest one by one), built for
// AVX2 too (the same operations on wider registers: the same bits).
using integrals::lanes::kLanes;
using integrals::lanes::load4;
using integrals::lanes::save4;
using integrals::lanes::splat4;
using integrals::lanes::sum4;
using integrals::lanes::V4;

// rho += chi m and g_x += d_x chi m over the n points of one row.
[[gnu::target_clones("avx2", "default")]] void density_row(std::size_t n, const double* chi,
                                                           const double* d0, const double* d1,
                                                           const double* d2, const double* m,
                                                           double* rho, double* g0, double* g1,
                                                           double* g2) {
  std::size_t p = 0;
  for (; p + kLanes <= n; p += kLanes) {
    const V4 mm = load4(m + p);
    save4(rho + p, load4(rho + p) + load4(chi + p) * mm);
    save4(g0 + p, load4(g0 + p) + load4(d0 + p) * mm);
    save4(g1 + p, load4(g1 + p) + load4(d1 + p) * mm);
    save4(g2 + p, load4(g2 + p) + load4(d2 + p) * mm);
  }
  for (; p < n; ++p) {
    rho[p] += chi[p] * m[p];
    g0[p] += d0[p] * m[p];
    g1[p] += d1[p] * m[p];
    g2[p] += d2[p] * m[p];
  }
}

// v = ((d_k y + h_k0 z0) + h_k1 z1) + h_k2 z2 per point (without x: v = d_k y), added to
// q; returns the sum of v over the points (lane sums, then the lanes, then the rest).
[[gnu::target_clones("avx2", "default")]] double gradient_row(std::size_t n, const double* dk,
                                                              const double* y, const double* h0,
                                                              const double* h1, const double* h2,
                                                              const double* z0, const double* z1,
                                                              const double* z2, double* q) {
  V4 acc = splat4(0.0);
  std::size_t p = 0;
  if (h0 == nullptr) {
    for (; p + kLanes <= n; p += kLanes) {
      const V4 v = load4(dk + p) * load4(y + p);
      acc += v;
      save4(q + p, load4(q + p) + v);
    }
  } else {
    for (; p + kLanes <= n; p += kLanes) {
      const V4 v = ((load4(dk + p) * load4(y + p) + load4(h0 + p) * load4(z0 + p)) +
                    load4(h1 + p) * load4(z1 + p)) +
                   load4(h2 + p) * load4(z2 + p);
      acc += v;
      save4(q + p, load4(q + p) + v);
    }
  }
  double sum = sum4(acc);
  for (; p < n; ++p) {
    double v = dk[p] * y[p];
    if (h0 != nullptr) v = ((v + h0[p] * z0[p]) + h1[p] * z1[p]) + h2[p] * z2[p];
    sum += v;
    q[p] += v;
  }
  return sum;
}

// rho, grad rho and (meta-GGA) tau of one channel from m = D chi (and D d_l chi),
// the sums over the rows in row order.
SpinDensity spin_density(const BatchAo& ao, const double* m,
                         const std::array<std::vector<double>, 3>* nl) {
  const std::size_t k = ao.nf, n = ao.n;
  const auto N = static_cast<Eigen::Index>(n);
  SpinDensity c;
  c.rho = Vec::Zero(N);
  c.grad = Mat::Zero(3, N);
  double* rho = c.rho.data();
  double* grad = c.grad.data();
  for (std::size_t mu = 0; mu < k; ++mu) {
    density_row(n, ao.chi() + mu * n, ao.d(0) + mu * n, ao.d(1) + mu * n, ao.d(2) + mu * n,
                m + mu * n, rho, grad, grad + n, grad + 2 * n);
  }
  c.grad *= 2.0;
  if (nl == nullptr) return c;
  c.tau = Vec::Zero(N);
  double* tau = c.tau.data();
  for (std::size_t l = 0; l < 3; ++l)
    for (std::size_t mu = 0; mu < k; ++mu) {
      const double* dl = ao.d(l) + mu * n;
      const double* nm = (*nl)[l].data() + mu * n;
      for (std::size_t p = 0; p < n; ++p) tau[p] += dl[p] * nm[p];
    }
  c.tau *= 0.5;
  return c;
}

// Basis-function and own-atom terms of one channel. Per point i and function mu the
// integrand is P_k = d_k chi (a m + sum_l x_l D d_l chi) + sum_l d_k d_l chi (x_l m +
// t D d_l chi), whose sum over mu is half of w d_k f at the point: moving function mu
// with its atom adds -2 sum_i P_k, moving the point with its own atom adds
// 2 sum_mu P_k, so the density's own second derivatives are never formed. The sum
// sum_l x_l D d_l chi is taken as D (sum_l x_l d_l chi), one product with D.
void add_channel_terms(const BatchAo& ao, std::size_t s, const Vec& a, const Mat* x, const Vec* t,
                       const std::vector<std::size_t>& atom_of, BatchWork& w, Mat& g, Mat& own) {
  const std::size_t k = ao.nf, n = ao.n;
  const double* m = w.m[s].data();
  w.y.resize(k * n);
  double* y = w.y.data();
  for (std::size_t mu = 0; mu < k; ++mu)
    for (std::size_t p = 0; p < n; ++p) y[mu * n + p] = m[mu * n + p] * a[static_cast<Eigen::Index>(p)];
  if (x != nullptr) {
    const double* xr[3] = {x->data(), x->data() + n, x->data() + 2 * n};
    if (t != nullptr) {
      for (std::size_t l = 0; l < 3; ++l)
        for (std::size_t mu = 0; mu < k; ++mu) {
          const double* nm = w.nl[s][l].data() + mu * n;
          for (std::size_t p = 0; p < n; ++p) y[mu * n + p] += nm[p] * xr[l][p];
        }
    } else {
      w.u.resize(k * n);
      for (std::size_t mu = 0; mu < k; ++mu) {
        double* u = w.u.data() + mu * n;
        const double* d0 = ao.d(0) + mu * n;
        const double* d1 = ao.d(1) + mu * n;
        const double* d2 = ao.d(2) + mu * n;
        for (std::size_t p = 0; p < n; ++p) u[p] = (d0[p] * xr[0][p] + d1[p] * xr[1][p]) + d2[p] * xr[2][p];
      }
      density_times(w, s, k, w.u.data(), n, y, 1.0);
    }
    for (std::size_t l = 0; l < 3; ++l) {
      w.z[l].resize(k * n);
      double* z = w.z[l].data();
      for (std::size_t mu = 0; mu < k; ++mu)
        for (std::size_t p = 0; p < n; ++p) z[mu * n + p] = m[mu * n + p] * xr[l][p];
      if (t != nullptr)
        for (std::size_t mu = 0; mu < k; ++mu) {
          const double* nm = w.nl[s][l].data() + mu * n;
          for (std::size_t p = 0; p < n; ++p) z[mu * n + p] += nm[p] * t->data()[p];
        }
    }
  }
  double* q = own.data();  // 3 x n, row k
  for (std::size_t kk = 0; kk < 3; ++kk) {
    double* qk = q + kk * n;
    for (std::size_t mu = 0; mu < k; ++mu) {
      const double* dk = ao.d(kk) + mu * n;
      const double* ym = y + mu * n;
      const double sum =
          x == nullptr
              ? gradient_row(n, dk, ym, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, qk)
              : gradient_row(n, dk, ym, ao.h(kk, 0) + mu * n, ao.h(kk, 1) + mu * n,
                             ao.h(kk, 2) + mu * n, w.z[0].data() + mu * n, w.z[1].data() + mu * n,
                             w.z[2].data() + mu * n, qk);
      g(static_cast<Eigen::Index>(atom_of[w.functions[mu]]), static_cast<Eigen::Index>(kk)) -= 2.0 * sum;
    }
  }
}

// The semilocal gradient of one or two density matrices (nspin = size of `ds`).
Mat semilocal_gradient(const core::Molecule& mol, const XcGradBasis& basis,
                       const std::vector<const Mat*>& ds, const std::string& name,
                       const quadrature::AtomicGridSpec& spec, std::optional<double> omega,
                       XcDensityProducts products) {
  QUELIX_ASSERT(basis.basis != nullptr, "xc gradient: no basis set");
  const int nspin = static_cast<int>(ds.size());
  const XcDef probe = resolve(name, nspin, omega);  // unknown names fail before any grid work
  const bool meta = probe.is_meta_gga();
  const bool gga = !probe.all_lda();
  const std::size_t nbf = basis.function_atom.size();
  for (const Mat* d : ds) check_density(*d, nbf, "xc gradient");
  const std::size_t natoms = mol.atoms.size();
  std::optional<core::ScopedPhase> phase(std::in_place, "gradient: xc grid response");
  auto [points, dw] = quadrature::build_atomic_grid_with_response(mol, spec);
  phase.emplace("gradient: xc batches");
  std::array<std::optional<DensityFactor>, 2> factors;
  if (products == XcDensityProducts::Factored)
    for (std::size_t s = 0; s < ds.size(); ++s) factors[s] = density_factor(*ds[s]);
  const std::vector<integrals::LocatedShell> shells = ag::collect_shells(mol, *basis.basis);
  QUELIX_ASSERT(ag::nbasis(shells) == nbf, "xc gradient: basis and function atoms differ");
  // Spatially compact batches with the shells that reach them, as in the energy. Points
  // of weight zero are not in them, yet their weights may still move with the atoms:
  // those points form batches of their own with every function, where only the weight
  // term is taken (the other two carry the point's weight).
  const GridBatches batches = make_grid_batches(points, shells);
  std::vector<GridPoint> rest;
  std::vector<std::size_t> rest_source;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].weight != 0.0) continue;
    bool moves = false;
    for (const auto& d : dw[i]) moves = moves || d[0] != 0.0 || d[1] != 0.0 || d[2] != 0.0;
    if (!moves) continue;
    rest.push_back(points[i]);
    rest_source.push_back(i);
  }
  std::vector<std::uint32_t> every_shell(shells.size()), every_function(nbf);
  for (std::size_t s = 0; s < shells.size(); ++s) every_shell[s] = static_cast<std::uint32_t>(s);
  for (std::size_t f = 0; f < nbf; ++f) every_function[f] = static_cast<std::uint32_t>(f);
  const std::size_t n_rest = (rest.size() + kMaxBatchPoints - 1) / kMaxBatchPoints;
  return ordered_batch_sum(batches.batches.size() + n_rest, natoms, [&](std::size_t bi) {
    std::span<const GridPoint> pts;
    const std::size_t* source = nullptr;
    std::span<const std::uint32_t> shell_ids = every_shell, functions = every_function;
    const bool weighted = bi < batches.batches.size();
    if (weighted) {
      const GridBatch& b = batches.batches[bi];
      pts = batches.points_of(b);
      source = batches.source.data() + b.begin;
      shell_ids = b.shells;
      functions = b.functions;
    } else {
      const std::size_t begin = (bi - batches.batches.size()) * kMaxBatchPoints;
      const std::size_t end = std::min(rest.size(), begin + kMaxBatchPoints);
      pts = {rest.data() + begin, end - begin};
      source = rest_source.data() + begin;
    }
    // libxc objects are not shared between batches.
    const XcDef xc = resolve(name, nspin, omega);
    thread_local BatchWork w;
    // Second derivatives of the functions enter the gradient term of a GGA and the
    // tau term of a meta-GGA only, and only where the points carry weight.
    const BatchAo ao = significant_values(shells, shell_ids, functions, pts, weighted && gga, w);
    const std::size_t k = ao.nf, npt = ao.n;
    std::vector<SpinDensity> ch;
    for (std::size_t s = 0; s < ds.size(); ++s) {
      const Mat& d = *ds[s];
      const std::optional<DensityFactor>& fac = factors[s];
      w.factored[s] = fac.has_value() && 2 * fac->r < k;
      if (w.factored[s]) {
        const std::size_t r = fac->r;
        w.lsub[s].resize(k * r);
        w.lsubt[s].resize(r * k);
        for (std::size_t i = 0; i < k; ++i) {
          const double* row = fac->l.data() + static_cast<std::size_t>(w.functions[i]) * r;
          for (std::size_t o = 0; o < r; ++o) {
            w.lsub[s][i * r + o] = row[o];
            w.lsubt[s][o * k + i] = row[o];
          }
        }
      } else {
        w.dsub[s].resize(k * k);
        for (std::size_t i = 0; i < k; ++i) {
          const double* row = d.data() + static_cast<std::size_t>(w.functions[i]) * nbf;
          for (std::size_t j = 0; j < k; ++j) w.dsub[s][i * k + j] = row[w.functions[j]];
        }
      }
      w.m[s].resize(k * npt);
      density_times(w, s, k, ao.chi(), npt, w.m[s].data(), 0.0);
      if (meta)
        for (std::size_t l = 0; l < 3; ++l) {
          w.nl[s][l].resize(k * npt);
          density_times(w, s, k, ao.d(l), npt, w.nl[s][l].data(), 0.0);
        }
      ch.push_back(spin_density(ao, w.m[s].data(), meta ? &w.nl[s] : nullptr));
    }
    const Potentials p =
        nspin == 1 ? closed_potentials(xc, ch[0]) : polarized_potentials(xc, ch[0], ch[1], meta);
    const auto n = static_cast<Eigen::Index>(pts.size());
    Vec rho = ch[0].rho;
    if (nspin == 2) rho += ch[1].rho;
    Mat g = Mat::Zero(static_cast<Eigen::Index>(natoms), 3);

    // Weights: every point, no density cut. The natoms x 3 entries of a point's row and
    // of g are both contiguous: one independent sum per entry, over the points in order.
    double* gw = g.data();
    for (Eigen::Index i = 0; i < n; ++i) {
      const double e = rho[i] * p.eps[i];
      const double* row = dw[source[i]].data()->data();
      static_assert(sizeof(std::array<double, 3>) == 3 * sizeof(double));
      for (std::size_t j = 0; j < 3 * natoms; ++j) gw[j] += row[j] * e;
    }
    if (!weighted || k == 0) return g;

    // Basis functions at fixed points and points moving with their atoms, channel by channel.
    Mat own = Mat::Zero(3, n);
    for (int s = 0; s < nspin; ++s) {
      const auto us = static_cast<std::size_t>(s);
      const SpinDensity& c = ch[us];
      Vec a = Vec::Zero(n), t = Vec::Zero(n);
      Mat x = Mat::Zero(3, n);
      for (Eigen::Index i = 0; i < n; ++i) {
        if (!(c.rho[i] > kXcGradRhoCut)) continue;
        const double wi = pts[static_cast<std::size_t>(i)].weight;
        a[i] = wi * p.vrho[us][i];
        t[i] = 0.5 * wi * p.vtau[us][i];
        if (!gga) continue;
        if (nspin == 1) {
          x.col(i) = (2.0 * wi * p.vsigma[0][i]) * c.grad.col(i);
        } else {
          const SpinDensity& o = ch[1 - us];
          const double vss = p.vsigma[s == 0 ? 0 : 2][i];
          x.col(i) = wi * (2.0 * vss * c.grad.col(i) + p.vsigma[1][i] * o.grad.col(i));
        }
      }
      add_channel_terms(ao, us, a, gga ? &x : nullptr, meta ? &t : nullptr, basis.function_atom,
                        w, g, own);
    }
    for (Eigen::Index i = 0; i < n; ++i) {
      const auto atom = static_cast<Eigen::Index>(pts[static_cast<std::size_t>(i)].atom);
      for (int kk = 0; kk < 3; ++kk) g(atom, kk) += 2.0 * own(kk, i);
    }
    return g;
  });
}

}  // namespace

std::vector<std::size_t> bf_to_atom(const std::vector<std::size_t>& shell_atoms,
                                    const std::vector<std::size_t>& shell_first,
                                    const std::vector<std::size_t>& shell_counts, std::size_t nbf) {
  std::vector<std::size_t> atom(nbf, 0);
  for (std::size_t s = 0; s < shell_atoms.size(); ++s) {
    QUELIX_ASSERT(s < shell_first.size() && s < shell_counts.size(),
                  "bf_to_atom: shell lists differ in length");
    for (std::size_t m = 0; m < shell_counts[s]; ++m) {
      QUELIX_ASSERT(shell_first[s] + m < nbf, "bf_to_atom: function index beyond the basis");
      atom[shell_first[s] + m] = shell_atoms[s];
    }
  }
  return atom;
}

Mat xc_gradient_closed_from_density(const core::Molecule& mol, const XcGradBasis& basis,
                                    const Mat& d, const std::string& functional,
                                    const quadrature::AtomicGridSpec& grid,
                                    std::optional<double> omega, XcDensityProducts products) {
  return semilocal_gradient(mol, basis, {&d}, functional, grid, omega, products);
}

Mat xc_gradient_uks_from_density(const core::Molecule& mol, const XcGradBasis& basis,
                                 const Mat& d_alpha, const Mat& d_beta,
                                 const std::string& functional,
                                 const quadrature::AtomicGridSpec& grid,
                                 std::optional<double> omega, XcDensityProducts products) {
  return semilocal_gradient(mol, basis, {&d_alpha, &d_beta}, functional, grid, omega, products);
}

Mat vv10_gradient_from_density(const core::Molecule& mol, const XcGradBasis& basis, const Mat& d,
                               const Vv10Params& params, const quadrature::AtomicGridSpec& grid) {
  QUELIX_ASSERT(basis.basis != nullptr, "vv10 gradient: no basis set");
  const std::size_t nbf = basis.function_atom.size();
  check_density(d, nbf, "vv10 gradient");
  const std::vector<GridPoint> points = quadrature::build_atomic_grid(mol, grid);
  const std::size_t npts = points.size();
  const auto N = static_cast<Eigen::Index>(npts);
  // The kernel couples all points: the density of the whole grid first.
  DensityGrid dens;
  dens.rho = Vec::Zero(N);
  dens.grad = Mat::Zero(3, N);
  const std::size_t nb = (npts + kBatchPoints - 1) / kBatchPoints;
  core::pool::parallel_for(0, nb, 1, [&](std::size_t b) {
    const std::size_t begin = b * kBatchPoints, end = std::min(npts, begin + kBatchPoints);
    const ag::AoValues values = eval_ao(mol, *basis.basis, {points.data() + begin, end - begin}, false);
    const Channel c = channel(d, AoView{&values}, false);
    const auto b0 = static_cast<Eigen::Index>(begin), len = static_cast<Eigen::Index>(end - begin);
    dens.rho.segment(b0, len) = c.rho;
    dens.grad.middleCols(b0, len) = c.grad;
  });
  dens.sigma = dens.grad.colwise().squaredNorm().transpose();
  const Vv10Potentials v = vv10_internal_cutoff(points, dens, Vv10Damping{}, params.c, params.b);
  const std::size_t natoms = mol.atoms.size();
  return batched_sum(npts, natoms, [&](std::size_t begin, std::size_t end) {
    const std::span<const GridPoint> pts(points.data() + begin, end - begin);
    const ag::AoValues values = eval_ao(mol, *basis.basis, pts, true);
    const AoView ao{&values};
    const Channel c = channel(d, ao, true);
    const auto n = static_cast<Eigen::Index>(pts.size());
    Vec a = Vec::Zero(n);
    Mat x = Mat::Zero(3, n);
    for (Eigen::Index i = 0; i < n; ++i) {
      const std::size_t gi = begin + static_cast<std::size_t>(i);
      if (!(c.rho[i] > kXcGradRhoCut) || !v.active[gi]) continue;
      const double w = pts[static_cast<std::size_t>(i)].weight;
      a[i] = w * v.v_rho[gi];
      x.col(i) = (2.0 * w * v.v_gamma[gi]) * c.grad.col(i);
    }
    Mat g = Mat::Zero(static_cast<Eigen::Index>(natoms), 3);
    add_ao_term(c, ao, a, x, basis.function_atom, g);
    return g;
  });
}

}  // namespace quelix::dft
