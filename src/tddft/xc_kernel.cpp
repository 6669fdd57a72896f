#include "quelix/tddft/xc_kernel.hpp"

#include <cblas.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/phase_times.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/dft/density.hpp"
#include "quelix/dft/fxc.hpp"
#include "quelix/dft/grid_batches.hpp"
#include "quelix/integrals/ao_grid.hpp"

namespace quelix::tddft {

using core::QuelixError;
namespace ao = integrals::ao_grid;

namespace {

// Below this density a point carries no kernel (libxc's derivatives are not
// meaningful there and the potential skips such points too).
constexpr double kRhoCut = 1e-10;

// The singlet kernel coefficients of one point, from the spin-polarised
// derivatives at rho_a = rho_b = rho / 2, sigma_aa = sigma_ab = sigma_bb = sigma / 4.
// With s_ia = grad rho . grad rho_ia the bilinear form is
//   rr rho_ia rho_jb + rs (rho_ia s_jb + s_ia rho_jb) + ss s_ia s_jb
//   + gg grad rho_ia . grad rho_jb.
struct PointKernel {
  double rr = 0.0, rs = 0.0, ss = 0.0, gg = 0.0;
};

std::vector<PointKernel> point_kernels(const dft::XcDef& def, const dft::DensityGrid& rho,
                                       bool gga) {
  const std::size_t n = static_cast<std::size_t>(rho.rho.size());
  std::vector<double> rin(2 * n), sin(gga ? 3 * n : 0);
  for (std::size_t g = 0; g < n; ++g) {
    const double r = rho.rho[static_cast<Eigen::Index>(g)];
    rin[2 * g] = rin[2 * g + 1] = 0.5 * r;
    if (gga) {
      const double s = 0.25 * rho.sigma[static_cast<Eigen::Index>(g)];
      sin[3 * g] = sin[3 * g + 1] = sin[3 * g + 2] = s;
    }
  }
  const dft::PolarizedXcDerivatives d = dft::polarized_xc_derivatives(def, rin, sin);
  std::vector<PointKernel> out(n);
  for (std::size_t g = 0; g < n; ++g) {
    PointKernel& k = out[g];
    k.rr = d.frr[3 * g] + d.frr[3 * g + 1];
    if (!gga) continue;
    const double* rs = &d.frs[6 * g];
    const double* ss = &d.fss[6 * g];
    // d u_a / d sigma summed over the three pairs (all change alike); the mixed
    // term seen from the other side is equal at a spin-symmetric point.
    k.rs = rs[0] + rs[1] + rs[2];
    k.ss = 0.5 * (2.0 * (ss[0] + ss[1] + ss[2]) + (ss[1] + ss[3] + ss[4]));
    k.gg = 2.0 * d.vsigma[3 * g] + d.vsigma[3 * g + 1];
  }
  for (std::size_t g = 0; g < n; ++g)
    if (!(rho.rho[static_cast<Eigen::Index>(g)] > kRhoCut)) out[g] = PointKernel{};
  return out;
}

// Rows of c for the functions f of a batch.
Mat gather_rows(const Mat& c, std::span<const std::uint32_t> f) {
  Mat out(static_cast<Eigen::Index>(f.size()), c.cols());
  for (std::size_t k = 0; k < f.size(); ++k) out.row(static_cast<Eigen::Index>(k)) = c.row(f[k]);
  return out;
}

// Whether the point contributes to any contraction with transition densities.
bool carries_kernel(const PointKernel& q) {
  return q.rr != 0.0 || q.rs != 0.0 || q.ss != 0.0 || q.gg != 0.0;
}

// The point kernels at chosen points of a batch times the points' quadrature weights,
// with the ground-state density gradient there (for a GGA): what every contraction
// of transition densities with the kernel reads.
struct WeightedKernel {
  std::vector<double> crr, crs, css, cgg;
  Mat grad;  // 3 x points
};

// At the points `at` (indices into the batch's points, pts, pk and rho alike).
WeightedKernel weighted_kernel(std::span<const quadrature::GridPoint> pts,
                               const std::vector<PointKernel>& pk, const dft::DensityGrid& rho,
                               bool gga, std::span<const std::size_t> at) {
  WeightedKernel k;
  const std::size_t n = at.size();
  k.crr.resize(n), k.crs.resize(n), k.css.resize(n), k.cgg.resize(n);
  if (gga) k.grad.resize(3, static_cast<Eigen::Index>(n));
  for (std::size_t c = 0; c < n; ++c) {
    const std::size_t g = at[c];
    const double w = pts[g].weight;
    const PointKernel& q = pk[g];
    k.crr[c] = w * q.rr, k.crs[c] = w * q.rs, k.css[c] = w * q.ss, k.cgg[c] = w * q.gg;
    if (gga) k.grad.col(static_cast<Eigen::Index>(c)) = rho.grad.col(static_cast<Eigen::Index>(g));
  }
  return k;
}

// The functional, the shells and the batches of the reference's grid: what both the
// formed kernel and its products integrate over.
struct KernelGrid {
  dft::XcDef def;
  bool gga = false;
  std::vector<integrals::LocatedShell> shells;
  dft::GridBatches batches;
};

KernelGrid kernel_grid(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                       const XcKernelSettings& xc) {
  KernelGrid g;
  g.def = kernel_functional(xc.functional);
  g.gga = !g.def.all_lda();
  g.shells = ao::collect_shells(mol, basis.basis_set);
  for (const integrals::LocatedShell& s : g.shells)
    if (s.l > 4) throw ao::GtoEvalError::unsupported_l(s.l);
  const std::vector<quadrature::GridPoint> grid =
      quadrature::build_atomic_grid_pruned(mol, xc.grid, xc.grid.prune);
  g.batches = dft::make_grid_batches(grid, g.shells, kKernelBatchPoints);
  return g;
}

// One batch of the products' grid: the significant functions, the points that carry
// a kernel, the weighted kernel coefficients and the density gradient there, and,
// when they are kept, the basis values at those points.
struct BatchKernel {
  std::vector<std::uint32_t> f;
  std::vector<std::size_t> live;  // points of the batch, ascending
  WeightedKernel k;               // at the live points
  bool kept = false;
  Mat chi;                  // nf x live
  std::array<Mat, 3> dchi;  // nf x live each
};

// The basis values and gradients at the live points of a batch.
void live_values(const ao::AoValues& v, const std::vector<std::size_t>& live, Mat& chi,
                 std::array<Mat, 3>& dchi) {
  const auto nf = static_cast<Eigen::Index>(v.nbf), np = static_cast<Eigen::Index>(live.size());
  const dft::AoBlock all{v.values.data(), v.gradients.data(), v.nbf, v.npts};
  chi.resize(nf, np);
  for (int x = 0; x < 3; ++x) dchi[x].resize(nf, np);
  for (Eigen::Index c = 0; c < np; ++c) {
    const auto g = static_cast<Eigen::Index>(live[static_cast<std::size_t>(c)]);
    chi.col(c) = all.chi().col(g);
    for (int x = 0; x < 3; ++x) dchi[x].col(c) = all.dchi(x).col(g);
  }
}

BatchKernel batch_kernel(const KernelGrid& kg, const dft::GridBatch& b, const Mat& density,
                         bool keep) {
  BatchKernel out;
  ao::AoValues v = dft::eval_batch(kg.batches, b, kg.shells);
  out.f = b.functions;
  dft::drop_insignificant(v, out.f);
  if (v.nbf == 0 || v.npts == 0) {
    out.f.clear();
    return out;
  }
  const dft::AoBlock all{v.values.data(), v.gradients.data(), v.nbf, v.npts};
  const dft::DensityGrid rho = dft::eval_density_closed(dft::gather_block(density, out.f), all);
  const std::vector<PointKernel> pk = point_kernels(kg.def, rho, kg.gga);
  const std::span<const quadrature::GridPoint> pts = kg.batches.points_of(b);
  // Only the points that carry a kernel enter the contractions.
  for (std::size_t g = 0; g < v.npts; ++g)
    if (carries_kernel(pk[g])) out.live.push_back(g);
  if (out.live.empty()) {
    out.f.clear();
    return out;
  }
  out.k = weighted_kernel(pts, pk, rho, kg.gga, out.live);
  if (keep) {
    live_values(v, out.live, out.chi, out.dchi);
    out.kept = true;
  }
  return out;
}

}  // namespace

dft::XcDef kernel_functional(const std::string& name) {
  dft::XcDef def = dft::xc_def_from_name_nspin(name, 2);
  if (def.is_meta_gga()) {
    throw QuelixError::general(fmt::format(
        "TDDFT: '{}' is a meta-GGA; its exchange–correlation response kernel is not "
        "available in this build",
        name));
  }
  if (def.cam) {
    throw QuelixError::general(fmt::format(
        "TDDFT: '{}' is range-separated; its long-range exchange response is not available "
        "in this build",
        name));
  }
  if (def.vv10) {
    throw QuelixError::general(fmt::format(
        "TDDFT: '{}' carries VV10 non-local correlation, whose response kernel is not "
        "available in this build",
        name));
  }
  for (const dft::XcFunctional& f : def.components) {
    if (!f.has_fxc()) {
      throw QuelixError::general(fmt::format(
          "TDDFT: libxc gives no second derivatives for component {} of '{}', so its "
          "exchange–correlation response kernel cannot be built",
          f.id(), name));
    }
  }
  return def;
}

Eigen::Index kernel_group_columns(std::uint64_t u) noexcept {
  const std::uint64_t by_bytes = kKernelGroupBytes / (2 * sizeof(double) * std::max<std::uint64_t>(u, 1));
  return static_cast<Eigen::Index>(
      std::clamp<std::uint64_t>(by_bytes, kKernelMinGroupColumns, kKernelMaxGroupColumns));
}

std::uint64_t xc_kernel_block_elements(std::uint64_t nocc, std::uint64_t nbf) noexcept {
  return core::sat_mul(core::sat_mul(nocc, nocc + 1) / 2, core::sat_mul(nbf, nbf));
}

std::uint64_t xc_kernel_batch_elements(std::uint64_t u) noexcept {
  // T and W T of one group of batches.
  return core::sat_mul(core::sat_mul(u, static_cast<std::uint64_t>(kernel_group_columns(u))), 2);
}

namespace {

// The images under each point's GGA kernel of `rows` rows of four planes (rho_x, then
// d_x, d_y, d_z rho_x; np points each) starting at t and written at wt, rows `stride`
// apart.
void weight_gga_rows(const WeightedKernel& k, const double* t, double* wt, Eigen::Index stride,
                     Eigen::Index rows, Eigen::Index np) {
  for (Eigen::Index r = 0; r < rows; ++r) {
    const double* tr = t + r * stride;
    double* wr = wt + r * stride;
    for (Eigen::Index g = 0; g < np; ++g) {
      const auto gi = static_cast<std::size_t>(g);
      // s_ia = grad rho . grad rho_ia
      double s = 0.0;
      for (int x = 0; x < 3; ++x) s += k.grad(x, g) * tr[(x + 1) * np + g];
      wr[g] = k.crr[gi] * tr[g] + k.crs[gi] * s;
      const double z = k.crs[gi] * tr[g] + k.css[gi] * s;
      for (int x = 0; x < 3; ++x)
        wr[(x + 1) * np + g] = k.grad(x, g) * z + k.cgg[gi] * tr[(x + 1) * np + g];
    }
  }
}

// Fills the column block [col0, col0 + planes * np) of t (the planes rho_ia, then
// d_x, d_y, d_z rho_ia for a GGA) and of wt (their images under the point's kernel)
// for one batch; leaves both zero when no function is significant there.
void fill_batch_columns(const KernelGrid& kg, const dft::GridBatch& b, const Mat& density,
                        const Mat& c_occ, const Mat& c_vir, Eigen::Index col0, Mat& t, Mat& wt) {
  ao::AoValues v = dft::eval_batch(kg.batches, b, kg.shells);
  std::vector<std::uint32_t> f = b.functions;
  dft::drop_insignificant(v, f);
  if (v.nbf == 0 || v.npts == 0) return;
  const auto np = static_cast<Eigen::Index>(v.npts);
  const Eigen::Index nocc = c_occ.cols(), nvir = c_vir.cols();
  const dft::AoBlock blk{v.values.data(), v.gradients.data(), v.nbf, v.npts};
  const dft::DensityGrid rho = dft::eval_density_closed(dft::gather_block(density, f), blk);
  const std::vector<PointKernel> pk = point_kernels(kg.def, rho, kg.gga);
  std::vector<std::size_t> every(v.npts);
  std::iota(every.begin(), every.end(), std::size_t{0});
  const WeightedKernel k = weighted_kernel(kg.batches.points_of(b), pk, rho, kg.gga, every);

  const Mat co = gather_rows(c_occ, f), cv = gather_rows(c_vir, f);
  const Mat po = co.transpose() * blk.chi();  // nocc x np
  const Mat pv = cv.transpose() * blk.chi();  // nvir x np
  for (Eigen::Index i = 0; i < nocc; ++i)
    for (Eigen::Index a = 0; a < nvir; ++a)
      t.row(i * nvir + a).segment(col0, np) = po.row(i).cwiseProduct(pv.row(a));
  if (!kg.gga) {
    const Eigen::Map<const Eigen::RowVectorXd> c(k.crr.data(), np);
    for (Eigen::Index r = 0; r < t.rows(); ++r)
      wt.row(r).segment(col0, np) = t.row(r).segment(col0, np).cwiseProduct(c);
    return;
  }
  for (int x = 0; x < 3; ++x) {
    const Mat go = co.transpose() * blk.dchi(x);
    const Mat gv = cv.transpose() * blk.dchi(x);
    for (Eigen::Index i = 0; i < nocc; ++i)
      for (Eigen::Index a = 0; a < nvir; ++a)
        t.row(i * nvir + a).segment(col0 + (x + 1) * np, np) =
            go.row(i).cwiseProduct(pv.row(a)) + po.row(i).cwiseProduct(gv.row(a));
  }
  weight_gga_rows(k, t.data() + col0, wt.data() + col0, t.cols(), t.rows(), np);
}

// Consecutive batches whose columns fit one group, as [first, last) ranges.
std::vector<std::pair<std::size_t, std::size_t>> batch_groups(const dft::GridBatches& batches,
                                                              Eigen::Index planes,
                                                              Eigen::Index group_columns) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::size_t n = batches.batches.size();
  std::size_t first = 0;
  Eigen::Index cols = 0;
  for (std::size_t b = 0; b < n; ++b) {
    const dft::GridBatch& gb = batches.batches[b];
    const auto c = planes * static_cast<Eigen::Index>(gb.end - gb.begin);
    if (b > first && cols + c > group_columns) {
      out.emplace_back(first, b);
      first = b;
      cols = 0;
    }
    cols += c;
  }
  if (first < n) out.emplace_back(first, n);
  return out;
}

// One batch in the space of (occupied orbital, significant basis function) pairs:
// row i * nf + nu holds the planes of phi_i chi_nu at the batch's points, laid out
// like the pair columns of the other route (rho, then its three derivatives).
struct AoPairRows {
  std::vector<std::uint32_t> f;
  Eigen::Index nf = 0;
  Mat y, wy;  // (nocc * nf) x (planes * np): the planes and their kernel images
};

AoPairRows ao_pair_rows(const KernelGrid& kg, const dft::GridBatch& b, const Mat& density,
                        const Mat& c_occ) {
  AoPairRows out;
  BatchKernel bk = batch_kernel(kg, b, density, true);
  if (bk.f.empty()) return out;
  out.f = std::move(bk.f);
  const auto nf = static_cast<Eigen::Index>(out.f.size());
  const auto np = static_cast<Eigen::Index>(bk.live.size());
  const Eigen::Index nocc = c_occ.cols();
  out.nf = nf;
  const Mat& chi = bk.chi;
  const std::array<Mat, 3>& dchi = bk.dchi;
  const Mat co = gather_rows(c_occ, out.f);
  const Mat po = co.transpose() * chi;  // nocc x np
  const Eigen::Index planes = kg.gga ? 4 : 1;
  out.y.resize(nocc * nf, planes * np);
  out.wy.resize(nocc * nf, planes * np);
  for (Eigen::Index i = 0; i < nocc; ++i)
    for (Eigen::Index mu = 0; mu < nf; ++mu)
      out.y.row(i * nf + mu).head(np) = po.row(i).cwiseProduct(chi.row(mu));
  if (!kg.gga) {
    const Eigen::Map<const Eigen::RowVectorXd> c(bk.k.crr.data(), np);
    for (Eigen::Index r = 0; r < out.y.rows(); ++r) out.wy.row(r) = out.y.row(r).cwiseProduct(c);
    return out;
  }
  for (int x = 0; x < 3; ++x) {
    const Mat go = co.transpose() * dchi[x];
    for (Eigen::Index i = 0; i < nocc; ++i)
      for (Eigen::Index mu = 0; mu < nf; ++mu)
        out.y.row(i * nf + mu).segment((x + 1) * np, np) =
            go.row(i).cwiseProduct(chi.row(mu)) + po.row(i).cwiseProduct(dchi[x].row(mu));
  }
  weight_gga_rows(bk.k, out.y.data(), out.wy.data(), out.y.cols(), out.y.rows(), np);
  return out;
}

// K through the occupied-orbital, basis-function pairs: for every occupied pair
// k >= l the block H_kl[mu, nu] = sum_g (phi_k chi_mu)(g) f (phi_l chi_nu)(g) over
// the functions significant at each batch, then K's (k, l) block = C_vir^T H_kl C_vir.
// Each block sums the batches in their order, so the result does not depend on the
// number of threads.
Mat kernel_by_ao_blocks(const KernelGrid& kg, const Mat& density, const Mat& c_occ,
                        const Mat& c_vir) {
  const bool gga = kg.gga;
  const dft::GridBatches& batches = kg.batches;
  const Eigen::Index nocc = c_occ.cols(), nvir = c_vir.cols(), nbf = c_vir.rows();
  const Eigen::Index u = nocc * nvir;
  const Eigen::Index planes = gga ? 4 : 1;
  std::vector<std::pair<Eigen::Index, Eigen::Index>> pairs;
  for (Eigen::Index k = 0; k < nocc; ++k)
    for (Eigen::Index l = 0; l <= k; ++l) pairs.emplace_back(k, l);
  std::vector<Mat> h(pairs.size());
  const std::size_t nb = batches.batches.size();
  core::with_blas_threads(1, [&] {
    core::pool::parallel_for(0, pairs.size(), 1, [&](std::size_t p) { h[p].setZero(nbf, nbf); });
    std::size_t first = 0;
    while (first < nb) {
      // Consecutive batches whose rows fit one group (at least one batch).
      std::size_t last = first;
      std::uint64_t bytes = 0;
      while (last < nb) {
        const dft::GridBatch& gb = batches.batches[last];
        const std::uint64_t c = 2 * sizeof(double) * static_cast<std::uint64_t>(nocc) *
                                gb.functions.size() * static_cast<std::uint64_t>(planes) *
                                (gb.end - gb.begin);
        if (last > first && bytes + c > kKernelGroupBytes) break;
        bytes += c;
        ++last;
      }
      std::vector<AoPairRows> rows(last - first);
      core::pool::parallel_for(first, last, 1, [&](std::size_t b) {
        rows[b - first] = ao_pair_rows(kg, batches.batches[b], density, c_occ);
      });
      core::pool::parallel_for(0, pairs.size(), 1, [&](std::size_t p) {
        const auto [k, l] = pairs[p];
        Mat scratch;
        for (const AoPairRows& r : rows) {
          if (r.nf == 0) continue;
          const Eigen::Index nf = r.nf, cols = r.y.cols();
          scratch.resize(nf, nf);
          cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(nf),
                      static_cast<int>(nf), static_cast<int>(cols), 1.0, r.wy.data() + k * nf * cols,
                      static_cast<int>(cols), r.y.data() + l * nf * cols, static_cast<int>(cols), 0.0,
                      scratch.data(), static_cast<int>(nf));
          Mat& hp = h[p];
          for (Eigen::Index a = 0; a < nf; ++a) {
            double* dst = hp.row(r.f[static_cast<std::size_t>(a)]).data();
            for (Eigen::Index c = 0; c < nf; ++c) dst[r.f[static_cast<std::size_t>(c)]] += scratch(a, c);
          }
        }
      });
      first = last;
    }
  });
  Mat kmat(u, u);
  core::with_blas_threads(1, [&] {
    core::pool::parallel_for(0, pairs.size(), 1, [&](std::size_t p) {
      const auto [k, l] = pairs[p];
      Mat g = c_vir.transpose() * (h[p] * c_vir);
      h[p].resize(0, 0);
      if (k == l) {
        // The diagonal blocks are symmetric: the lower triangle stands for both.
        for (Eigen::Index a = 0; a < nvir; ++a)
          for (Eigen::Index b = a + 1; b < nvir; ++b) g(a, b) = g(b, a);
      }
      kmat.block(k * nvir, l * nvir, nvir, nvir) = g;
      if (k != l) kmat.block(l * nvir, k * nvir, nvir, nvir) = g.transpose();
    });
  });
  return kmat;
}

}  // namespace

Mat singlet_xc_kernel(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                      const XcKernelSettings& xc, const Mat& density, const Mat& c_occ,
                      const Mat& c_vir, KernelRoute route) {
  const KernelGrid kg = kernel_grid(mol, basis, xc);
  const bool gga = kg.gga;
  const std::vector<integrals::LocatedShell>& shells = kg.shells;
  const dft::GridBatches& batches = kg.batches;

  const Eigen::Index u = c_occ.cols() * c_vir.cols();
  if (u == 0) return Mat::Zero(u, u);
  const Eigen::Index planes = gga ? 4 : 1;
  if (route == KernelRoute::Auto) {
    // Multiply-adds of the two routes; the blocks' count takes the functions that
    // remain significant at each batch's points.
    std::vector<double> nf(batches.batches.size(), 0.0);
    core::pool::parallel_for(0, nf.size(), 1, [&](std::size_t b) {
      ao::AoValues v = dft::eval_batch(batches, batches.batches[b], shells);
      std::vector<std::uint32_t> f = batches.batches[b].functions;
      dft::drop_insignificant(v, f);
      nf[b] = static_cast<double>(v.nbf);
    });
    const double nocc = static_cast<double>(c_occ.cols()), nvir = static_cast<double>(c_vir.cols());
    const double nbf = static_cast<double>(c_vir.rows());
    double columns = 0.0, blocks = 0.0;
    for (std::size_t b = 0; b < nf.size(); ++b) {
      const dft::GridBatch& gb = batches.batches[b];
      const double np = static_cast<double>(planes) * static_cast<double>(gb.end - gb.begin);
      columns += np;
      blocks += nf[b] * nf[b] * np;
    }
    const double by_columns = 0.5 * static_cast<double>(u) * static_cast<double>(u) * columns;
    const double by_blocks = nocc * (nocc + 1) / 2 * (blocks + nbf * nvir * (nbf + nvir));
    route = by_blocks < by_columns ? KernelRoute::AoBlocks : KernelRoute::PairColumns;
  }
  if (route == KernelRoute::AoBlocks) return kernel_by_ao_blocks(kg, density, c_occ, c_vir);
  Mat k = Mat::Zero(u, u);
  const Eigen::Index group_columns =
      std::max(kernel_group_columns(static_cast<std::uint64_t>(u)),
               planes * static_cast<Eigen::Index>(kKernelBatchPoints));
  // The lower-triangle tiles of K; each is one task, summing its groups in group order,
  // so every element's sum has one order whatever the number of threads.
  const Eigen::Index ntiles = (u + kKernelTile - 1) / kKernelTile;
  std::vector<std::pair<Eigen::Index, Eigen::Index>> tiles;
  for (Eigen::Index ti = 0; ti < ntiles; ++ti)
    for (Eigen::Index tj = 0; tj <= ti; ++tj) tiles.emplace_back(ti, tj);

  Mat t, wt;
  core::with_blas_threads(1, [&] {
    for (const auto& [first, last] : batch_groups(batches, planes, group_columns)) {
      core::poll_interrupt();
      std::vector<Eigen::Index> col0(last - first + 1, 0);
      for (std::size_t b = first; b < last; ++b) {
        const dft::GridBatch& gb = batches.batches[b];
        col0[b - first + 1] = col0[b - first] + planes * static_cast<Eigen::Index>(gb.end - gb.begin);
      }
      const Eigen::Index cols = col0.back();
      t.setZero(u, cols);
      wt.setZero(u, cols);
      core::pool::parallel_for(first, last, 1, [&](std::size_t b) {
        core::poll_interrupt();
        fill_batch_columns(kg, batches.batches[b], density, c_occ, c_vir, col0[b - first], t, wt);
      });
      core::pool::parallel_for(0, tiles.size(), 1, [&](std::size_t n) {
        core::poll_interrupt();
        const Eigen::Index r0 = tiles[n].first * kKernelTile, c0 = tiles[n].second * kKernelTile;
        const Eigen::Index mr = std::min(kKernelTile, u - r0), mc = std::min(kKernelTile, u - c0);
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(mr),
                    static_cast<int>(mc), static_cast<int>(cols), 1.0, wt.data() + r0 * cols,
                    static_cast<int>(cols), t.data() + c0 * cols, static_cast<int>(cols), 1.0,
                    k.data() + r0 * u + c0, static_cast<int>(u));
      });
    }
  });
  // The kernel is symmetric: the lower triangle stands for both.
  for (Eigen::Index i = 0; i < u; ++i)
    for (Eigen::Index j = i + 1; j < u; ++j) k(i, j) = k(j, i);
  return k;
}

struct XcKernelProducts::Grid {
  KernelGrid kg;
  std::vector<BatchKernel> batch;
  std::vector<std::size_t> group_begin;
  std::size_t nbf = 0;
};

namespace {

// Adds to acc[v] (nbf x nbf) the kernel potential of one batch for the symmetric
// transition densities d[v]: the densities and their gradients at the live points,
// their images a (density) and b (gradient) under the point kernels, and
// V[mu, nu] = sum_g a chi_mu chi_nu + b . (grad chi_mu chi_nu + chi_mu grad chi_nu).
void add_batch_potential(const KernelGrid& kg, const BatchKernel& bk, const dft::GridBatch& b,
                         const std::vector<Mat>& d, std::vector<Mat>& acc) {
  if (bk.f.empty()) return;
  Mat chi_own;
  std::array<Mat, 3> dchi_own;
  if (!bk.kept) {
    ao::AoValues v = dft::eval_batch(kg.batches, b, kg.shells);
    std::vector<std::uint32_t> f = b.functions;
    dft::drop_insignificant(v, f);
    QUELIX_ASSERT(f == bk.f, "the batch's significant functions are the same on every evaluation");
    live_values(v, bk.live, chi_own, dchi_own);
  }
  const Mat& chi = bk.kept ? bk.chi : chi_own;
  const std::array<Mat, 3>& dchi = bk.kept ? bk.dchi : dchi_own;
  const auto nf = static_cast<Eigen::Index>(bk.f.size());
  const auto np = static_cast<Eigen::Index>(bk.live.size());
  const auto kv = static_cast<Eigen::Index>(d.size());
  Mat dstack(kv * nf, nf);
  for (Eigen::Index v = 0; v < kv; ++v)
    for (Eigen::Index m = 0; m < nf; ++m) {
      const double* src =
          d[static_cast<std::size_t>(v)].row(bk.f[static_cast<std::size_t>(m)]).data();
      double* dst = dstack.row(v * nf + m).data();
      for (Eigen::Index n = 0; n < nf; ++n) dst[n] = src[bk.f[static_cast<std::size_t>(n)]];
    }
  // Y = D chi, row v * nf + mu: (D_v chi)_mu at the points.
  Mat y(kv * nf, np);
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(kv * nf),
              static_cast<int>(np), static_cast<int>(nf), 1.0, dstack.data(), static_cast<int>(nf),
              chi.data(), static_cast<int>(np), 0.0, y.data(), static_cast<int>(np));
  Mat w(kv * nf, np);
  Eigen::RowVectorXd rho(np), a(np);
  std::array<Eigen::RowVectorXd, 3> grad, bvec;
  for (Eigen::Index v = 0; v < kv; ++v) {
    const auto yv = y.middleRows(v * nf, nf);
    rho = chi.cwiseProduct(yv).colwise().sum();
    auto wv = w.middleRows(v * nf, nf);
    if (!kg.gga) {
      for (Eigen::Index g = 0; g < np; ++g)
        a(g) = 0.5 * bk.k.crr[static_cast<std::size_t>(g)] * rho(g);
      wv = chi.array().rowwise() * a.array();
      continue;
    }
    for (int x = 0; x < 3; ++x) grad[x] = 2.0 * dchi[x].cwiseProduct(yv).colwise().sum();
    for (int x = 0; x < 3; ++x) bvec[x].resize(np);
    for (Eigen::Index g = 0; g < np; ++g) {
      const auto gi = static_cast<std::size_t>(g);
      double s = 0.0;
      for (int x = 0; x < 3; ++x) s += bk.k.grad(x, g) * grad[x](g);
      a(g) = 0.5 * (bk.k.crr[gi] * rho(g) + bk.k.crs[gi] * s);
      const double z = bk.k.crs[gi] * rho(g) + bk.k.css[gi] * s;
      for (int x = 0; x < 3; ++x) bvec[x](g) = z * bk.k.grad(x, g) + bk.k.cgg[gi] * grad[x](g);
    }
    wv = chi.array().rowwise() * a.array();
    for (int x = 0; x < 3; ++x) wv.array() += dchi[x].array().rowwise() * bvec[x].array();
  }
  // Half of each potential: W chi^T; the potential is it plus its transpose.
  Mat half(kv * nf, nf);
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(kv * nf),
              static_cast<int>(nf), static_cast<int>(np), 1.0, w.data(), static_cast<int>(np),
              chi.data(), static_cast<int>(np), 0.0, half.data(), static_cast<int>(nf));
  for (Eigen::Index v = 0; v < kv; ++v) {
    Mat& av = acc[static_cast<std::size_t>(v)];
    const auto hv = half.middleRows(v * nf, nf);
    for (Eigen::Index m = 0; m < nf; ++m) {
      double* dst = av.row(bk.f[static_cast<std::size_t>(m)]).data();
      for (Eigen::Index n = 0; n < nf; ++n)
        dst[bk.f[static_cast<std::size_t>(n)]] += hv(m, n) + hv(n, m);
    }
  }
}

}  // namespace

std::uint64_t XcKernelProducts::potential_elements(std::uint64_t nbf) noexcept {
  return core::sat_mul(kMaxGroups, core::sat_mul(nbf, nbf));
}

XcKernelProducts::XcKernelProducts(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                   const XcKernelSettings& xc, const Mat& density, const Mat& c_occ,
                                   const Mat& c_vir, std::size_t vectors,
                                   std::uint64_t keep_values_bytes)
    : grid_(std::make_unique<Grid>()),
      c_occ_(c_occ),
      c_vir_(c_vir),
      vectors_(std::clamp<std::size_t>(vectors, 1, kMaxVectors)) {
  Grid& g = *grid_;
  g.kg = kernel_grid(mol, basis, xc);
  g.nbf = static_cast<std::size_t>(c_occ.rows());
  const std::size_t nb = g.kg.batches.batches.size();
  const bool keep =
      core::sat_mul(g.kg.batches.screened_elements(), sizeof(double)) <= keep_values_bytes;
  g.batch.resize(nb);
  core::with_blas_threads(1, [&] {
    core::pool::parallel_for(0, nb, 1, [&](std::size_t b) {
      g.batch[b] = batch_kernel(g.kg, g.kg.batches.batches[b], density, keep);
    });
  });
  const std::size_t ng = std::max<std::size_t>(1, std::min(kMaxGroups, nb));
  for (std::size_t k = 0; k <= ng; ++k) g.group_begin.push_back(k * nb / ng);
}

XcKernelProducts::~XcKernelProducts() = default;

Mat XcKernelProducts::apply(const Mat& x) const {
  const core::ScopedPhase phase("tddft: f_xc products");
  const Grid& g = *grid_;
  const Eigen::Index nocc = c_occ_.cols(), nvir = c_vir_.cols();
  const auto nbf = static_cast<Eigen::Index>(g.nbf);
  QUELIX_ASSERT(x.cols() == nocc * nvir, "a trial vector per row, one entry per (ia) pair");
  Mat out(x.rows(), x.cols());
  const std::size_t ngroups = g.group_begin.size() - 1;
  core::with_blas_threads(1, [&] {
    for (Eigen::Index c0 = 0; c0 < x.rows(); c0 += static_cast<Eigen::Index>(vectors_)) {
      const Eigen::Index kv =
          std::min<Eigen::Index>(static_cast<Eigen::Index>(vectors_), x.rows() - c0);
      // The symmetric AO transition densities (C_occ X C_vir^T + its transpose) / 2.
      std::vector<Mat> d(static_cast<std::size_t>(kv));
      core::pool::parallel_for(0, d.size(), 1, [&](std::size_t v) {
        const Eigen::Map<const Mat> xv(x.row(c0 + static_cast<Eigen::Index>(v)).data(), nocc, nvir);
        const Mat t = c_occ_ * (xv * c_vir_.transpose());
        d[v] = 0.5 * (t + t.transpose());
      });
      std::vector<std::vector<Mat>> acc(ngroups);
      core::pool::parallel_for(0, ngroups, 1, [&](std::size_t k) {
        acc[k].assign(static_cast<std::size_t>(kv), Mat::Zero(nbf, nbf));
        for (std::size_t b = g.group_begin[k]; b < g.group_begin[k + 1]; ++b)
          add_batch_potential(g.kg, g.batch[b], g.kg.batches.batches[b], d, acc[k]);
      });
      // Each vector sums its groups in group order.
      core::pool::parallel_for(0, d.size(), 1, [&](std::size_t v) {
        Mat& pot = d[v];
        pot.setZero();
        for (const std::vector<Mat>& a : acc) pot += a[v];
        const Mat ov = c_occ_.transpose() * (pot * c_vir_);
        out.row(c0 + static_cast<Eigen::Index>(v)) =
            Eigen::Map<const Eigen::RowVectorXd>(ov.data(), ov.size());
      });
    }
  });
  return out;
}

}  // namespace quelix::tddft
