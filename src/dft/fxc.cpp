/*
 * Builds response matrices for LDA and GGA functionals in two stages. Creation refuses unsupported
 * functional families, then stores the grid and the basis values on it. Each apply_with_ref turns
 * the trial density matrices into per-point density changes, contracts them with derivatives taken
 * at the reference density, and sums the result over the grid into one matrix per spin. Those
 * derivatives pass through a one-entry store with its own lock, while matrix assembly shares a
 * scratch matrix under a second lock.
 */
#include "quelix/dft/fxc.hpp"

#include <fmt/format.h>

#include "quelix/core/error.hpp"

namespace quelix::dft {

namespace ag = integrals::ao_grid;

namespace {

const char kLdaOnly[] =
    "LdaFxcKernel: all sub-functionals must be LDA-family for the f_xc response. GGA response "
    "not implemented yet.";
const char kNoMetaGga[] =
    "GgaFxcKernel: meta-GGA f_xc response (\u03c4 second derivative) is not implemented \u2014 "
    "meta-GGA SCF must use the DIIS path";

XcDef lda_only(XcDef def) {
  // One component of another family is enough to refuse the whole functional. create calls this
  // while forming the arguments of build_parts, so a refusal comes before any grid or basis work.
  for (const XcFunctional& f : def.components)
    if (f.family() != FunctionalFamily::Lda) throw QuelixError::general(kLdaOnly);
  return def;
}

XcDef without_meta_gga(XcDef def) {
  for (const XcFunctional& f : def.components)
    if (f.family() == FunctionalFamily::MetaGga) throw QuelixError::general(kNoMetaGga);
  return def;
}

// LDA is left out because the caller handles that family before it asks.
bool is_gga_family(FunctionalFamily f) {
  return f == FunctionalFamily::Gga || f == FunctionalFamily::HybridGga ||
         f == FunctionalFamily::RangeSepGga;
}

// Interleaved (alpha, beta) pairs per point.
std::vector<double> interleave(const Vec& a, const Vec& b) {
  // a = {1, 2} and b = {3, 4} give {1, 3, 2, 4}. The length comes from a alone, so b must have as
  // many entries.
  std::vector<double> out(2 * static_cast<std::size_t>(a.size()));
  for (Eigen::Index g = 0; g < a.size(); ++g) {
    out[2 * static_cast<std::size_t>(g)] = a[g];
    out[2 * static_cast<std::size_t>(g) + 1] = b[g];
  }
  return out;
}

// (aa, ab, bb) triples per point of a 3 x n matrix.
std::vector<double> triples(const Mat& sigma) {
  std::vector<double> out(3 * static_cast<std::size_t>(sigma.cols()));
  for (Eigen::Index g = 0; g < sigma.cols(); ++g)
    for (Eigen::Index r = 0; r < 3; ++r) out[3 * static_cast<std::size_t>(g) + r] = sigma(r, g);
  return out;
}

// Per-point factors of one trial pair: u multiplies chi_mu chi_nu, the rows of x
// (the change of the spin's gradient vector 2 v_ss grad rho_s + v_ab grad rho_s')
// multiply chi_mu d_k chi_nu + d_k chi_mu chi_nu.
struct GgaPointTerms {
  Vec u_a, u_b;  // n
  Mat x_a, x_b;  // 3 x n
};

}  // namespace

// ---- shared data ------------------------------------------------------------------

PolarizedXcDerivatives polarized_xc_derivatives(const XcDef& def, std::span<const double> rho,
                                                std::span<const double> sigma) {
  const std::size_t n = rho.size() / 2;
  // An empty sigma selects LDA mode: the sigma-dependent arrays then keep length zero and must not
  // be indexed.
  const bool gga = !sigma.empty();
  PolarizedXcDerivatives d;
  d.frr.assign(3 * n, 0.0);
  if (gga) {
    d.frs.assign(6 * n, 0.0);
    d.fss.assign(6 * n, 0.0);
    d.vsigma.assign(3 * n, 0.0);
  }
  // Work arrays for one component at a time, reused through the loop; the weighted sums build up
  // in d.
  std::vector<double> prr(3 * n), prs(gga ? 6 * n : 0), pss(gga ? 6 * n : 0);
  std::vector<double> exc(gga ? n : 0), vrho(gga ? 2 * n : 0), vsig(gga ? 3 * n : 0);
  const auto add = [](std::vector<double>& to, const std::vector<double>& part, double c) {
    for (std::size_t i = 0; i < to.size(); ++i) to[i] += c * part[i];
  };
  for (std::size_t j = 0; j < def.components.size(); ++j) {
    const XcFunctional& fj = def.components[j];
    const double c = def.weight(j);
    // Cleared for each component so that nothing from the previous one enters its weighted sum.
    std::fill(prr.begin(), prr.end(), 0.0);
    if (fj.family() == FunctionalFamily::Lda) {
      fj.eval_lda_fxc_polarized(rho, prr);
      add(d.frr, prr, c);
      continue;
    }
    QUELIX_ASSERT(gga, "a semilocal component beyond LDA needs the density gradient");
    QUELIX_ASSERT(is_gga_family(fj.family()),
                  "f_xc asked of a meta-GGA component, which the kernels refuse when built");
    std::fill(prs.begin(), prs.end(), 0.0);
    std::fill(pss.begin(), pss.end(), 0.0);
    fj.eval_gga_fxc_polarized(rho, sigma, prr, prs, pss);
    add(d.frr, prr, c);
    add(d.frs, prs, c);
    add(d.fss, pss, c);
    std::fill(vsig.begin(), vsig.end(), 0.0);
    // The call also fills exc and vrho, but only vsig is read. The first sigma derivatives are
    // needed because the trial changes the density gradients that they multiply in the potential.
    fj.eval_gga_polarized(rho, sigma, exc, vrho, vsig);
    add(d.vsigma, vsig, c);
  }
  return d;
}

FxcKernelParts FxcKernelData::build_parts(const char* kernel, const core::Molecule& mol,
                                          const core::BasisSet& basis, XcDef definition,
                                          const quadrature::AtomicGridSpec& grid) {
  // libxc ends the process when asked for a derivative it does not implement.
  for (std::size_t j = 0; j < definition.components.size(); ++j) {
    const XcFunctional& f = definition.components[j];
    if (!f.has_fxc())
      throw QuelixError::general(fmt::format(
          "{}: libxc provides no second derivatives (f_xc) for component {} ({}, libxc id {}); "
          "second-order SCF steps cannot use this functional \u2014 run it with DIIS (soscf off)",
          kernel, j, f.description(), f.id()));
  }
  // The move must follow the loop above, which still reads the components. The basis values stay
  // empty until the evaluation below.
  FxcKernelParts parts{std::move(definition), quadrature::build_atomic_grid(mol, grid), {}};
  std::vector<ag::Point> xyz(parts.grid.size());
  // Points keep the grid's order, so column g of the basis values belongs to grid[g]; weighted()
  // relies on this when it pairs weights with per-point values.
  for (std::size_t i = 0; i < parts.grid.size(); ++i) xyz[i] = parts.grid[i].xyz;
  try {
    parts.ao = ag::eval_basis_and_grad_on_points(mol, basis, xyz);
  } catch (const ag::GtoEvalError& e) {
    throw QuelixError::general(e.gto_debug());
  }
  return parts;
}

AoBlock FxcKernelData::block() const noexcept {
  const integrals::ao_grid::AoValues& ao = parts_.ao;
  // The block only points into parts_.ao, so it must not outlive the kernel.
  return AoBlock{ao.values.data(), ao.gradients.data(), ao.nbf, ao.npts};
}

// The quadrature weight enters here and nowhere else. The stored derivatives are unweighted, so
// each per-point factor must pass through this once before assembly.
Vec FxcKernelData::weighted(const Vec& values) const {
  Vec out(values.size());
  for (Eigen::Index g = 0; g < values.size(); ++g)
    out[g] = parts_.grid[static_cast<std::size_t>(g)].weight * values[g];
  return out;
}

Mat FxcKernelData::local_term(const Vec& weighted_values, Mat& scratch) const {
  const AoBlock ao = block();
  const auto nbf = static_cast<Eigen::Index>(ao.nbf);
  Mat m = Mat::Zero(nbf, nbf);
  // Scratch becomes chi with column g multiplied by the factor of point g, and its product with
  // chi^T is the sum over points. With one point, chi = (1, 2) and factor 0.5, the result is
  // [[0.5, 1], [1, 2]].
  scale_columns_into(ao.chi(), weighted_values, scratch);
  gemm_into(scratch.data(), ao.nbf, ao.npts, ao.values, true, ao.nbf, m.data());
  return m;
}

std::shared_ptr<const PolarizedXcDerivatives> FxcKernelData::derivatives_at(
    std::vector<double> rho, std::vector<double> sigma) const {
  {
    std::lock_guard<std::mutex> hold(kept_lock_);
    // The match is exact, element by element, so a reference that differs in a single value is
    // evaluated afresh. The returned shared pointer keeps the derivatives alive even if another
    // thread replaces the entry.
    if (kept_ && rho == kept_rho_ && sigma == kept_sigma_) return kept_;
  }
  // Evaluated with the lock released, so threads with different references don't wait for each
  // other. Two threads that miss together both evaluate, and the later one to store leaves its
  // entry.
  auto d = std::make_shared<const PolarizedXcDerivatives>(
      polarized_xc_derivatives(parts_.definition, rho, sigma));
  std::lock_guard<std::mutex> hold(kept_lock_);
  // The inputs are moved only after the evaluation has read them. Inputs and result change under
  // one hold of the lock, so a reader can't pair a reference with another's derivatives.
  kept_rho_ = std::move(rho);
  kept_sigma_ = std::move(sigma);
  kept_ = d;
  return d;
}

// ---- LDA ----------------------------------------------------------------------------

std::unique_ptr<LdaFxcKernel> LdaFxcKernel::create(const core::Molecule& mol,
                                                   const core::BasisSet& basis, XcDef definition,
                                                   const quadrature::AtomicGridSpec& grid) {
  // Plain new is used because the inherited constructor is not public, which std::make_unique
  // would require.
  return std::unique_ptr<LdaFxcKernel>(new LdaFxcKernel(
      build_parts("LdaFxcKernel", mol, basis, lda_only(std::move(definition)), grid)));
}

std::pair<Vec, Vec> LdaFxcKernel::reference_density(const Mat& d_alpha, const Mat& d_beta) const {
  const AoBlock ao = block();
  return {eval_density_closed(d_alpha, ao).rho, eval_density_closed(d_beta, ao).rho};
}

std::pair<Mat, Mat> LdaFxcKernel::apply_with_ref(const Vec& rho_alpha, const Vec& rho_beta,
                                                 const Mat& dd_alpha, const Mat& dd_beta) const {
  const std::size_t n = npts();
  QUELIX_ASSERT(static_cast<std::size_t>(rho_alpha.size()) == n &&
                    static_cast<std::size_t>(rho_beta.size()) == n,
                "LdaFxcKernel: the reference densities must have one value per grid point");
  const AoBlock ao = block();
  const Vec t_a = eval_density_closed(dd_alpha, ao).rho;
  const Vec t_b = eval_density_closed(dd_beta, ao).rho;
  const std::shared_ptr<const PolarizedXcDerivatives> d =
      derivatives_at(interleave(rho_alpha, rho_beta), {});
  const std::vector<double>& f = d->frr;
  const auto N = static_cast<Eigen::Index>(n);
  Vec v_a(N), v_b(N);
  for (std::size_t g = 0; g < n; ++g) {
    const auto i = static_cast<Eigen::Index>(g);
    // The mixed derivative fab serves both spins. With faa = -2, fab = -1, fbb = -3 and density
    // changes 0.1 (alpha) and 0.2 (beta), v_a = -0.2 - 0.2 = -0.4 and v_b = -0.6 - 0.1 = -0.7.
    const double faa = f[3 * g], fab = f[3 * g + 1], fbb = f[3 * g + 2];
    v_a[i] = faa * t_a[i] + fab * t_b[i];
    v_b[i] = fbb * t_b[i] + fab * t_a[i];
  }
  // Taken only now, since the steps above write to local data or use the other lock; concurrent
  // calls wait only for the assembly.
  std::lock_guard<std::mutex> hold(lock_);
  Mat& s = scratch_.shaped(ao.nbf, n);
  // Each call returns its own matrix, so the beta term may overwrite the scratch that the alpha
  // term used.
  Mat fa = local_term(weighted(v_a), s);
  Mat fb = local_term(weighted(v_b), s);
  return {std::move(fa), std::move(fb)};
}

// ---- GGA ----------------------------------------------------------------------------

std::unique_ptr<GgaFxcKernel> GgaFxcKernel::create(const core::Molecule& mol,
                                                   const core::BasisSet& basis, XcDef definition,
                                                   const quadrature::AtomicGridSpec& grid) {
  return std::unique_ptr<GgaFxcKernel>(new GgaFxcKernel(
      build_parts("GgaFxcKernel", mol, basis, without_meta_gga(std::move(definition)), grid)));
}

UksDensityGrid GgaFxcKernel::reference_density(const Mat& d_alpha, const Mat& d_beta) const {
  return eval_density_uks(d_alpha, d_beta, block());
}

std::pair<Mat, Mat> GgaFxcKernel::apply_with_ref(const UksDensityGrid& ref, const Mat& dd_alpha,
                                                 const Mat& dd_beta) const {
  const std::size_t n = npts();
  QUELIX_ASSERT(static_cast<std::size_t>(ref.rho_a.size()) == n &&
                    static_cast<std::size_t>(ref.rho_b.size()) == n,
                "GgaFxcKernel: the reference densities must have one value per grid point");
  const AoBlock ao = block();
  // Density and gradient are linear in the density matrix, so these are the changes themselves.
  // t.sigma is quadratic in the trial and is not used; the linear change of sigma is formed in the
  // loop.
  const UksDensityGrid t = eval_density_uks(dd_alpha, dd_beta, ao);
  // Second derivatives and first sigma derivatives, weighted sums over components.
  const std::shared_ptr<const PolarizedXcDerivatives> d =
      derivatives_at(interleave(ref.rho_a, ref.rho_b), triples(ref.sigma));
  // On a non-empty grid sigma is non-empty too, so all four arrays have full length even for an
  // all-LDA functional, where the last three hold zeros.
  const std::vector<double>&frr = d->frr, &frs = d->frs, &fss = d->fss, &vs = d->vsigma;

  const auto N = static_cast<Eigen::Index>(n);
  GgaPointTerms p{Vec(N), Vec(N), Mat(3, N), Mat(3, N)};
  for (std::size_t g = 0; g < n; ++g) {
    const auto i = static_cast<Eigen::Index>(g);
    const double* rr = &frr[3 * g];
    const double* rs = &frs[6 * g];  // [spin][aa, ab, bb]
    const double* ss = &fss[6 * g];  // aa.aa, aa.ab, aa.bb, ab.ab, ab.bb, bb.bb
    const double* v = &vs[3 * g];
    const Eigen::Vector3d ga = ref.grad_a.col(i), gb = ref.grad_b.col(i);
    const Eigen::Vector3d ta = t.grad_a.col(i), tb = t.grad_b.col(i);
    const double dra = t.rho_a[i], drb = t.rho_b[i];
    // First-order change of sigma_aa = ga.ga by the product rule: ga = (1, 0, 0) and ta = (0.1, 0,
    // 0) give 0.2. The ab product has two distinct factors, hence two terms and no factor 2.
    const double dsaa = 2.0 * ga.dot(ta);
    const double dsab = ta.dot(gb) + tb.dot(ga);
    const double dsbb = 2.0 * gb.dot(tb);
    p.u_a[i] = rr[0] * dra + rr[1] * drb + rs[0] * dsaa + rs[1] * dsab + rs[2] * dsbb;
    p.u_b[i] = rr[1] * dra + rr[2] * drb + rs[3] * dsaa + rs[4] * dsab + rs[5] * dsbb;
    // Changes of the first sigma derivatives. The mixed rho-sigma values are the ones used for u_a
    // and u_b, now read across spins (rs[0] with rs[3]), and ss is a packed symmetric 3 x 3
    // matrix, so ss[1] appears in both the aa and ab lines.
    const double dvaa = rs[0] * dra + rs[3] * drb + ss[0] * dsaa + ss[1] * dsab + ss[2] * dsbb;
    const double dvab = rs[1] * dra + rs[4] * drb + ss[1] * dsaa + ss[3] * dsab + ss[4] * dsbb;
    const double dvbb = rs[2] * dra + rs[5] * drb + ss[2] * dsaa + ss[4] * dsab + ss[5] * dsbb;
    // Product rule on 2 v_aa grad rho_a + v_ab grad rho_b: the first two terms change the
    // derivatives at fixed gradients, the last two change the gradients at fixed derivatives.
    p.x_a.col(i) = 2.0 * dvaa * ga + dvab * gb + 2.0 * v[0] * ta + v[1] * tb;
    p.x_b.col(i) = 2.0 * dvbb * gb + dvab * ga + 2.0 * v[2] * tb + v[1] * ta;
  }

  std::lock_guard<std::mutex> hold(lock_);
  Mat& s = scratch_.shaped(ao.nbf, n);
  auto assemble = [&](const Vec& u, const Mat& x) {
    Mat m = local_term(weighted(u), s);
    Mat prod = Mat::Zero(m.rows(), m.cols());
    for (int k = 0; k < 3; ++k) {
      scale_columns_into(ao.chi(), weighted(x.row(k).transpose()), s);
      // Gradient plane k starts k * nbf * n values in: for nbf = 10, n = 100 and k = 2, at 2000.
      // The default beta of 0 makes the product replace the previous direction's contents.
      gemm_into(s.data(), ao.nbf, n, ao.gradients + static_cast<std::size_t>(k) * ao.nbf * n, true,
                ao.nbf, prod.data());
      // prod holds only the chi_mu d_k chi_nu half; its transpose supplies d_k chi_mu chi_nu.
      m = (m + prod) + prod.transpose();
    }
    // Averaging with the transpose removes rounding asymmetry. The named Mat forces evaluation
    // here; returning the bare Eigen expression would leave it referring to the local m.
    Mat f = 0.5 * (m + m.transpose());
    return f;
  };
  Mat fa = assemble(p.u_a, p.x_a);
  Mat fb = assemble(p.u_b, p.x_b);
  return {std::move(fa), std::move(fb)};
}

}  // namespace quelix::dft
