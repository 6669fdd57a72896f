#include "quelix/dft/vxc.hpp"

#include "quelix/core/error.hpp"

namespace quelix::dft {

namespace {
constexpr double kRhoCut = 1e-10;

Vec weights_of(std::span<const GridPoint> points, std::size_t n) {
  QUELIX_ASSERT(points.size() == n, "grid point count must match the density block");
  Vec w(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) w[static_cast<Eigen::Index>(i)] = points[i].weight;
  return w;
}

}  // namespace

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
    out = ((c * ha + Row(ao.gradients + mu * n, len) * Row(f->data(), len)) +
           Row(ao.gradients + (nbf + mu) * n, len) * Row(f->data() + n, len)) +
          Row(ao.gradients + (2 * nbf + mu) * n, len) * Row(f->data() + 2 * n, len);
  }
  Mat v(N, N);
  syr2k_upper_into(b.data(), chi, nbf, n, 1.0, 0.0, v.data());
  if (g != nullptr) {
    // + sum_x d_x chi diag(g) d_x chi^T = sum_x (d_x chi diag(g / 2)) d_x chi^T + transpose.
    const Vec half_g = 0.5 * *g;
    for (int x = 0; x < 3; ++x) {
      scale_columns_into(ao.dchi(x), half_g, b);
      syr2k_upper_into(b.data(), ao.gradients + static_cast<std::size_t>(x) * nbf * n, nbf, n,
                       1.0, 1.0, v.data());
    }
  }
  for (Eigen::Index i = 1; i < N; ++i)
    for (Eigen::Index j = 0; j < i; ++j) v(i, j) = v(j, i);
  return v;
}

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
  out.exc = deterministic_point_sum(n, [&](std::size_t i) {
    const auto k = static_cast<Eigen::Index>(i);
    return (w[k] * density.rho[k]) * eps[k];
  });
  Vec a = Vec::Zero(N), g = Vec::Zero(N);
  Mat f = Mat::Zero(3, N);
  for (Eigen::Index i = 0; i < N; ++i) {
    if (!(density.rho[i] > kRhoCut)) continue;
    a[i] = w[i] * vrho[i];
    if (!lda_only)
      for (int x = 0; x < 3; ++x) f(x, i) = (2.0 * w[i]) * vsigma[i] * density.grad(x, i);
    if (meta) g[i] = (w[i] * 0.5) * vtau[i];
  }
  out.v = assemble_potential(ao, a, lda_only ? nullptr : &f, meta ? &g : nullptr, scratch);
  return out;
}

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
    const int ss = spin == 0 ? 0 : 2;
    Vec a = Vec::Zero(N), g = Vec::Zero(N);
    Mat f = Mat::Zero(3, N);
    for (Eigen::Index i = 0; i < N; ++i) {
      if (!(rho_s[i] > kRhoCut)) continue;
      a[i] = w[i] * vrho(spin, i);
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

}  // namespace quelix::dft
