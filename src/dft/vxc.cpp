/*
 * Turns the density on a set of grid points into the semilocal exchange-correlation energy and its
 * potential matrix, for closed shells, for two spins and for small batches that build their own
 * density. Each route adds up the weighted functional components, sums the energy over all points,
 * and reduces the potentials to per-point factors wherever the density exceeds a cut-off. These
 * factors scale the basis values into an intermediate B, and the symmetric product of B with the
 * basis values gives the matrix. Work buffers come from the caller and are overwritten from call
 * to call.
 */
#include "quelix/dft/vxc.hpp"

#include "quelix/core/error.hpp"

namespace quelix::dft {

namespace {
// Applies to the potential factors alone; the energy sums run over every point.
constexpr double kRhoCut = 1e-10;

Vec weights_of(std::span<const GridPoint> points, std::size_t n) {
  QUELIX_ASSERT(points.size() == n, "grid point count must match the density block");
  Vec w(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) w[static_cast<Eigen::Index>(i)] = points[i].weight;
  return w;
}

}  // namespace

// Returns the shared buffer, zeroed just when its shape changes. Otherwise it still holds the
// previous contents, so users must overwrite every element, and two threads must not share one
// scratch object.
Mat& VxcScratch::shaped(std::size_t nbf, std::size_t n) {
  if (static_cast<std::size_t>(work.rows()) != nbf || static_cast<std::size_t>(work.cols()) != n)
    work = Mat::Zero(static_cast<Eigen::Index>(nbf), static_cast<Eigen::Index>(n));
  return work;
}

void scale_columns_into(const ConstMatMap& chi, const Vec& factor, Mat& out) {
  QUELIX_ASSERT(out.rows() == chi.rows() && out.cols() == chi.cols(),
                "scale_columns_into: output shape must match the AO values");
  QUELIX_ASSERT(factor.size() == chi.cols(), "scale_columns_into: one factor per point");
  for (Eigen::Index mu = 0; mu < chi.rows(); ++mu)
    out.row(mu) = (chi.row(mu).array() * factor.transpose().array()).matrix();
}

// Builds the full symmetric matrix from per-point factors that already contain the quadrature
// weights. a is the local factor, f the three gradient directions and g the tau factor; a null f
// or g drops that term. The scratch buffer is overwritten.
Mat assemble_potential(const AoBlock& ao, const Vec& a, const Mat* f, const Vec* g,
                       VxcScratch& scratch) {
  const std::size_t nbf = ao.nbf, n = ao.npts;
  const auto N = static_cast<Eigen::Index>(nbf);
  if (nbf == 0) return Mat::Zero(N, N);
  if (f != nullptr)
    QUELIX_ASSERT(f->rows() == 3 && f->cols() == static_cast<Eigen::Index>(n),
                  "gradient factors must have three directions");
  Mat& b = scratch.shaped(nbf, n);
  // B = chi diag(a / 2) + sum_x d_x chi diag(f_x), one pass over the rows; then
  // V = B chi^T + chi B^T as one symmetric rank-2k product (upper triangle only).
  const double* chi = ao.values;
  // Halved because B chi^T and chi B^T each contribute the local term. With a = 0.6 and values 2
  // and 3 at a point, B holds 0.6 and 0.9, and 0.6 * 3 + 2 * 0.9 = 3.6 = 0.6 * 2 * 3.
  const Vec half_a = 0.5 * a;
  using Row = Eigen::Map<const Eigen::ArrayXd>;
  const auto len = static_cast<Eigen::Index>(n);
  const Row ha(half_a.data(), len);
  for (std::size_t mu = 0; mu < nbf; ++mu) {
    Eigen::Map<Eigen::ArrayXd> out(b.data() + mu * n, len);
    const Row c(chi + mu * n, len);
    if (f == nullptr) {
      out = c * ha;
      continue;
    }
    // Direction k of function mu starts at (k * nbf + mu) * n in the gradients, and at k * n in f.
    // The brackets fix the order of the additions and with it the rounding.
    out = ((c * ha + Row(ao.gradients + mu * n, len) * Row(f->data(), len)) +
           Row(ao.gradients + (nbf + mu) * n, len) * Row(f->data() + n, len)) +
          Row(ao.gradients + (2 * nbf + mu) * n, len) * Row(f->data() + 2 * n, len);
  }
  Mat v(N, N);
  // v is uninitialised here, so this product must come first and overwrite (0.0); the tau products
  // below add to it (1.0).
  syr2k_upper_into(b.data(), chi, nbf, n, 1.0, 0.0, v.data());
  if (g != nullptr) {
    // + sum_x d_x chi diag(g) d_x chi^T = sum_x (d_x chi diag(g / 2)) d_x chi^T + transpose.
    const Vec half_g = 0.5 * *g;
    for (int x = 0; x < 3; ++x) {
      // Reuses b, whose previous contents the product above has already consumed.
      scale_columns_into(ao.dchi(x), half_g, b);
      syr2k_upper_into(b.data(), ao.gradients + static_cast<std::size_t>(x) * nbf * n, nbf, n,
                       1.0, 1.0, v.data());
    }
  }
  // Mirrors the upper triangle once all products are in, as they leave the lower one unset.
  for (Eigen::Index i = 1; i < N; ++i)
    for (Eigen::Index j = 0; j < i; ++j) v(i, j) = v(j, i);
  return v;
}

// Closed-shell route: rho is the total density and sigma its squared gradient. tau may be null
// unless the functional is a meta-GGA.
ClosedVxc semilocal_vxc_closed_scratch(std::span<const GridPoint> points, const AoBlock& ao,
                                       const DensityGrid& density, const Vec* tau,
                                       const XcDef& xc, VxcScratch& scratch) {
  const std::size_t n = static_cast<std::size_t>(density.rho.size());
  QUELIX_ASSERT(ao.npts == n, "AO block and density must have the same points");
  const Vec w = weights_of(points, n);
  const bool meta = xc.is_meta_gga();
  const bool lda_only = xc.all_lda();
  QUELIX_ASSERT(!meta || tau != nullptr, "meta-GGA V_xc requires tau (kinetic-energy density)");
  const auto N = static_cast<Eigen::Index>(n);
  Vec eps = Vec::Zero(N), vrho = Vec::Zero(N), vsigma = Vec::Zero(N), vtau = Vec::Zero(N);
  std::span<const double> rho(density.rho.data(), n), sigma(density.sigma.data(), n);
  for (std::size_t j = 0; j < xc.components.size(); ++j) {
    const XcFunctional& f = xc.components[j];
    const double c = xc.weight(j);
    // Fresh zeros for every component, so that quantities its family does not produce contribute
    // nothing.
    Vec e = Vec::Zero(N), vr = Vec::Zero(N), vs = Vec::Zero(N), vt = Vec::Zero(N);
    switch (f.family()) {
      case FunctionalFamily::Lda:
        f.eval_lda_unpolarized(rho, {e.data(), n}, {vr.data(), n});
        break;
      case FunctionalFamily::Gga:
      case FunctionalFamily::HybridGga:
      case FunctionalFamily::RangeSepGga:
        f.eval_gga_unpolarized(rho, sigma, {e.data(), n}, {vr.data(), n}, {vs.data(), n});
        vsigma += c * vs;
        break;
      case FunctionalFamily::MetaGga:
        f.eval_mgga_unpolarized(rho, sigma, {tau->data(), n}, {e.data(), n}, {vr.data(), n},
                                {vs.data(), n}, {vt.data(), n});
        vsigma += c * vs;
        vtau += c * vt;
        break;
    }
    eps += c * e;
    vrho += c * vr;
  }
  ClosedVxc out;
  // eps is the energy per particle, hence the factor rho.
  out.exc = deterministic_point_sum(n, [&](std::size_t i) {
    const auto k = static_cast<Eigen::Index>(i);
    return (w[k] * density.rho[k]) * eps[k];
  });
  Vec a = Vec::Zero(N), g = Vec::Zero(N);
  Mat f = Mat::Zero(3, N);
  for (Eigen::Index i = 0; i < N; ++i) {
    // Skips NaN densities as well as small ones.
    if (!(density.rho[i] > kRhoCut)) continue;
    a[i] = w[i] * vrho[i];
    if (!lda_only)
      for (int x = 0; x < 3; ++x) f(x, i) = (2.0 * w[i]) * vsigma[i] * density.grad(x, i);
    // The half is that of tau = 1/2 sum |grad psi|^2. With w = 1 and vtau = 0.4, g is 0.2;
    // assemble_potential halves it again and its two transposed products restore 0.2.
    if (meta) g[i] = (w[i] * 0.5) * vtau[i];
  }
  out.v = assemble_potential(ao, a, lda_only ? nullptr : &f, meta ? &g : nullptr, scratch);
  return out;
}

// Two-spin route: the functional sees both spins together, then each spin gets its own matrix from
// its own potentials.
PolarizedVxc semilocal_vxc_polarized_scratch(std::span<const GridPoint> points, const AoBlock& ao,
                                             const UksDensityGrid& d,
                                             const std::pair<Vec, Vec>* tau, const XcDef& xc,
                                             VxcScratch& scratch) {
  const std::size_t n = static_cast<std::size_t>(d.rho_a.size());
  QUELIX_ASSERT(ao.npts == n, "AO block and density must have the same points");
  const Vec w = weights_of(points, n);
  const bool meta = xc.is_meta_gga();
  const bool lda_only = xc.all_lda();
  QUELIX_ASSERT(!meta || tau != nullptr, "meta-GGA UKS V_xc requires (tau_a, tau_b)");
  const auto N = static_cast<Eigen::Index>(n);
  // Values are interleaved by point: alpha, beta for rho and tau, and aa, ab, bb for sigma. Point
  // 2 thus uses rho2[4..5] and sigma3[6..8]. tau2 stays empty without a meta-GGA.
  std::vector<double> rho2(2 * n), sigma3(3 * n), tau2(meta ? 2 * n : 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<Eigen::Index>(i);
    rho2[2 * i] = d.rho_a[k];
    rho2[2 * i + 1] = d.rho_b[k];
    for (int c = 0; c < 3; ++c) sigma3[3 * i + c] = d.sigma(c, k);
    if (meta) {
      tau2[2 * i] = tau->first[k];
      tau2[2 * i + 1] = tau->second[k];
    }
  }
  Vec eps = Vec::Zero(N);
  Mat vrho = Mat::Zero(2, N), vsig = Mat::Zero(3, N), vtau = Mat::Zero(2, N);
  std::vector<double> e(n), vr(2 * n), vs(3 * n), vt(2 * n);
  for (std::size_t j = 0; j < xc.components.size(); ++j) {
    const XcFunctional& f = xc.components[j];
    const double c = xc.weight(j);
    // These buffers serve all components, so the previous one's results must be cleared.
    std::fill(e.begin(), e.end(), 0.0);
    std::fill(vr.begin(), vr.end(), 0.0);
    std::fill(vs.begin(), vs.end(), 0.0);
    std::fill(vt.begin(), vt.end(), 0.0);
    bool has_sigma = false, has_tau = false;
    switch (f.family()) {
      case FunctionalFamily::Lda:
        f.eval_lda_polarized(rho2, e, vr);
        break;
      case FunctionalFamily::Gga:
      case FunctionalFamily::HybridGga:
      case FunctionalFamily::RangeSepGga:
        f.eval_gga_polarized(rho2, sigma3, e, vr, vs);
        has_sigma = true;
        break;
      case FunctionalFamily::MetaGga:
        f.eval_mgga_polarized(rho2, sigma3, tau2, e, vr, vs, vt);
        has_sigma = has_tau = true;
        break;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const auto k = static_cast<Eigen::Index>(i);
      eps[k] += c * e[i];
      vrho(0, k) += c * vr[2 * i];
      vrho(1, k) += c * vr[2 * i + 1];
      if (has_sigma)
        for (int s = 0; s < 3; ++s) vsig(s, k) += c * vs[3 * i + s];
      if (has_tau) {
        vtau(0, k) += c * vt[2 * i];
        vtau(1, k) += c * vt[2 * i + 1];
      }
    }
  }
  PolarizedVxc out;
  out.exc = deterministic_point_sum(n, [&](std::size_t i) {
    const auto k = static_cast<Eigen::Index>(i);
    return ((d.rho_a[k] + d.rho_b[k]) * w[k]) * eps[k];
  });
  for (int spin = 0; spin < 2; ++spin) {
    const Vec& rho_s = spin == 0 ? d.rho_a : d.rho_b;
    const Mat& grad_s = spin == 0 ? d.grad_a : d.grad_b;
    const Mat& grad_o = spin == 0 ? d.grad_b : d.grad_a;
    // Row of the same-spin sigma potential: 0 is aa, 2 is bb; row 1, ab, is shared by both spins.
    const int ss = spin == 0 ? 0 : 2;
    Vec a = Vec::Zero(N), g = Vec::Zero(N);
    Mat f = Mat::Zero(3, N);
    for (Eigen::Index i = 0; i < N; ++i) {
      // The cut looks at this spin's density alone, so a fully alpha-polarised point contributes
      // to va but not to vb.
      if (!(rho_s[i] > kRhoCut)) continue;
      a[i] = w[i] * vrho(spin, i);
      // sigma_ss is quadratic in this spin's gradient and brings a factor 2; sigma_ab is linear in
      // it and brings the other spin's gradient once.
      if (!lda_only)
        for (int x = 0; x < 3; ++x)
          f(x, i) = (vsig(1, i) * w[i]) * grad_o(x, i) + (w[i] * 2.0) * vsig(ss, i) * grad_s(x, i);
      if (meta) g[i] = (w[i] * 0.5) * vtau(spin, i);
    }
    Mat v = assemble_potential(ao, a, lda_only ? nullptr : &f, meta ? &g : nullptr, scratch);
    (spin == 0 ? out.va : out.vb) = std::move(v);
  }
  return out;
}

namespace {

// The per-point loops of a batch, also built for AVX2 (the same operations on
// wider registers, without fused multiply-adds: the same bits either way).
#define QUELIX_VXC_CLONES __attribute__((target_clones("avx2", "default")))

// rho += sum_mu chi_mu x_mu and, with gradients, g_k += sum_mu d_k chi_mu x_mu
// (g: three rows of n), the rows taken in order.
QUELIX_VXC_CLONES void reduce_rows(std::size_t nf, std::size_t n, const double* __restrict x,
                                   const double* __restrict chi, const double* __restrict grad,
                                   double* __restrict rho, double* __restrict g) {
  // The __restrict qualifiers promise that the outputs overlap no input. Both outputs accumulate,
  // so the caller has to zero them first.
  double* __restrict g1 = g + n;
  double* __restrict g2 = g + 2 * n;
  for (std::size_t mu = 0; mu < nf; ++mu) {
    const double* xm = x + mu * n;
    const double* c = chi + mu * n;
    for (std::size_t p = 0; p < n; ++p) rho[p] += c[p] * xm[p];
    if (grad == nullptr) continue;
    const double* dx = grad + mu * n;
    const double* dy = grad + (nf + mu) * n;
    const double* dz = grad + (2 * nf + mu) * n;
    for (std::size_t p = 0; p < n; ++p) {
      g[p] += dx[p] * xm[p];
      g1[p] += dy[p] * xm[p];
      g2[p] += dz[p] * xm[p];
    }
  }
}

// out_mu = chi_mu a + sum_k d_k chi_mu f_k (f: three rows of n; without gradients
// the local term alone).
QUELIX_VXC_CLONES void weight_rows(std::size_t nf, std::size_t n, const double* __restrict chi,
                                   const double* __restrict grad, const double* __restrict a,
                                   const double* __restrict f, double* __restrict out) {
  // Assigns rather than accumulates, so out needs no clearing. f is untouched when grad is null
  // and may then be null too.
  for (std::size_t mu = 0; mu < nf; ++mu) {
    double* o = out + mu * n;
    const double* c = chi + mu * n;
    if (grad == nullptr) {
      for (std::size_t p = 0; p < n; ++p) o[p] = c[p] * a[p];
      continue;
    }
    const double* dx = grad + mu * n;
    const double* dy = grad + (nf + mu) * n;
    const double* dz = grad + (2 * nf + mu) * n;
    const double* f1 = f + n;
    const double* f2 = f + 2 * n;
    for (std::size_t p = 0; p < n; ++p)
      o[p] = ((c[p] * a[p] + dx[p] * f[p]) + dy[p] * f1[p]) + dz[p] * f2[p];
  }
}

#undef QUELIX_VXC_CLONES

}  // namespace

// Returns the energy of one batch and leaves the potential in work.v. The caller must first fill
// work.dsub, or lsub and lt when work.rank is positive, and must ignore work.v if has_potential
// comes back false.
double closed_batch_vxc(std::span<const GridPoint> points, const AoBlock& ao, const XcDef& xc,
                        ClosedBatchWork& work, bool& has_potential) {
  const std::size_t nf = ao.nbf, n = ao.npts;
  QUELIX_ASSERT(points.size() == n, "grid point count must match the density block");
  QUELIX_ASSERT(!xc.is_meta_gga(), "the batch evaluation takes no meta-GGA functional");
  QUELIX_ASSERT(work.rank > 0 || work.dsub.size() == nf * nf,
                "the density block must match the batch functions");
  const bool lda_only = xc.all_lda();
  auto zeros = [](std::vector<double>& v, std::size_t len) { v.assign(len, 0.0); };
  // rho = sum_mu chi_mu X_mu and grad_k = 2 sum_mu d_k chi_mu X_mu with X = D chi,
  // the sums over the rows in row order.
  work.x.resize(nf * n);
  // The factored route saves work when r is below nf / 2: for nf = 200, r = 20 and n = 100 it
  // takes 1.6 million operations instead of 8 million.
  if (work.rank > 0) {
    // X = L (L^T chi): 4 nf r n operations instead of 2 nf^2 n.
    const std::size_t r = work.rank;
    QUELIX_ASSERT(work.lsub.size() == nf * r && work.lt.size() == r * nf,
                  "the density factor must match the batch functions");
    work.y.resize(r * n);
    gemm_into(work.lt.data(), r, nf, ao.values, false, n, work.y.data());
    gemm_into(work.lsub.data(), nf, r, work.y.data(), false, n, work.x.data());
  } else {
    gemm_into(work.dsub.data(), nf, nf, ao.values, false, n, work.x.data());
  }
  zeros(work.rho, n);
  // Zeroed for an LDA as well, so that sigma below becomes 0 rather than stale data.
  zeros(work.grad, 3 * n);
  double* rho = work.rho.data();
  double* g0 = work.grad.data();
  reduce_rows(nf, n, work.x.data(), ao.values, lda_only ? nullptr : ao.gradients, rho, g0);
  const double* g1 = g0 + n;
  const double* g2 = g1 + n;
  work.sigma.resize(n);
  // The product rule gives two equal terms for a symmetric D. The doubling has to precede sigma,
  // which is quadratic in the gradient.
  for (std::size_t i = 0; i < 3 * n; ++i) g0[i] *= 2.0;
  for (std::size_t p = 0; p < n; ++p)
    work.sigma[p] = (g0[p] * g0[p] + g1[p] * g1[p]) + g2[p] * g2[p];

  work.w.resize(n);
  for (std::size_t p = 0; p < n; ++p) work.w[p] = points[p].weight;
  zeros(work.eps, n);
  zeros(work.vrho, n);
  zeros(work.vsigma, n);
  const std::span<const double> rho_s(rho, n), sigma_s(work.sigma.data(), n);
  for (std::size_t j = 0; j < xc.components.size(); ++j) {
    const XcFunctional& fn = xc.components[j];
    const double c = xc.weight(j);
    zeros(work.e, n);
    zeros(work.vr, n);
    zeros(work.vs, n);
    // Two branches suffice because meta-GGAs were rejected on entry.
    if (fn.family() == FunctionalFamily::Lda) {
      fn.eval_lda_unpolarized(rho_s, work.e, work.vr);
    } else {
      fn.eval_gga_unpolarized(rho_s, sigma_s, work.e, work.vr, work.vs);
      for (std::size_t p = 0; p < n; ++p) work.vsigma[p] += c * work.vs[p];
    }
    for (std::size_t p = 0; p < n; ++p) {
      work.eps[p] += c * work.e[p];
      work.vrho[p] += c * work.vr[p];
    }
  }
  const double* w = work.w.data();
  const double exc =
      deterministic_point_sum(n, [&](std::size_t i) { return (w[i] * rho[i]) * work.eps[i]; });

  // Per-point factors of the potential; points at or below the cut-off add nothing.
  zeros(work.a, n);
  zeros(work.f, lda_only ? 0 : 3 * n);
  has_potential = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(rho[i] > kRhoCut)) continue;
    has_potential = true;
    // Half of w v_rho: V = B chi^T + chi B^T counts the local term twice.
    work.a[i] = 0.5 * (w[i] * work.vrho[i]);
    if (!lda_only)
      for (std::size_t x = 0; x < 3; ++x)
        work.f[x * n + i] = (2.0 * w[i]) * work.vsigma[i] * g0[x * n + i];
  }
  // Leaves work.b and work.v as an earlier batch left them.
  if (!has_potential || nf == 0) return exc;
  // B = chi diag(a) + sum_x d_x chi diag(f_x), then the upper triangle of B chi^T + chi B^T.
  work.b.resize(nf * n);
  weight_rows(nf, n, ao.values, lda_only ? nullptr : ao.gradients, work.a.data(),
              lda_only ? nullptr : work.f.data(), work.b.data());
  work.v.resize(nf * nf);
  // Fills the upper triangle alone. Unlike assemble_potential, nothing mirrors it here, so the
  // lower elements of work.v carry no result.
  syr2k_upper_into(work.b.data(), ao.values, nf, n, 1.0, 0.0, work.v.data());
  return exc;
}

}  // namespace quelix::dft
