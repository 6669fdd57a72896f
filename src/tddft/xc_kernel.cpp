#include "quelix/tddft/xc_kernel.hpp"

#include <cblas.h>
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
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
void weight_gga_rows(std::span<const quadrature::GridPoint> pts, const std::vector<PointKernel>& pk,
                     const dft::DensityGrid& rho, const double* t, double* wt, Eigen::Index stride,
                     Eigen::Index rows, Eigen::Index np) {
  // Per point: the weighted coefficients and the density gradient.
  std::vector<double> crr(np), crs(np), css(np), cgg(np), gr(3 * np);
  for (Eigen::Index g = 0; g < np; ++g) {
    const double w = pts[static_cast<std::size_t>(g)].weight;
    const PointKernel& q = pk[static_cast<std::size_t>(g)];
    crr[g] = w * q.rr, crs[g] = w * q.rs, css[g] = w * q.ss, cgg[g] = w * q.gg;
    for (int x = 0; x < 3; ++x) gr[3 * g + x] = rho.grad(x, g);
  }
  for (Eigen::Index r = 0; r < rows; ++r) {
    const double* tr = t + r * stride;
    double* wr = wt + r * stride;
    for (Eigen::Index g = 0; g < np; ++g) {
      const double* d = &gr[3 * g];
      // s_ia = grad rho . grad rho_ia
      double s = 0.0;
      for (int x = 0; x < 3; ++x) s += d[x] * tr[(x + 1) * np + g];
      wr[g] = crr[g] * tr[g] + crs[g] * s;
      const double z = crs[g] * tr[g] + css[g] * s;
      for (int x = 0; x < 3; ++x) wr[(x + 1) * np + g] = d[x] * z + cgg[g] * tr[(x + 1) * np + g];
    }
  }
}

// Fills the column block [col0, col0 + planes * np) of t (the planes rho_ia, then
// d_x, d_y, d_z rho_ia for a GGA) and of wt (their images under the point's kernel)
// for one batch; leaves both zero when no function is significant there.
void fill_batch_columns(const dft::XcDef& def, bool gga, const dft::GridBatches& batches,
                        const dft::GridBatch& b, const std::vector<integrals::LocatedShell>& shells,
                        const Mat& density, const Mat& c_occ, const Mat& c_vir, Eigen::Index col0,
                        Mat& t, Mat& wt) {
  ao::AoValues v = dft::eval_batch(batches, b, shells);
  std::vector<std::uint32_t> f = b.functions;
  dft::drop_insignificant(v, f);
  if (v.nbf == 0 || v.npts == 0) return;
  const auto np = static_cast<Eigen::Index>(v.npts);
  const Eigen::Index nocc = c_occ.cols(), nvir = c_vir.cols();
  const dft::AoBlock blk{v.values.data(), v.gradients.data(), v.nbf, v.npts};
  const dft::DensityGrid rho = dft::eval_density_closed(dft::gather_block(density, f), blk);
  const std::vector<PointKernel> pk = point_kernels(def, rho, gga);
  const std::span<const quadrature::GridPoint> pts = batches.points_of(b);

  const Mat co = gather_rows(c_occ, f), cv = gather_rows(c_vir, f);
  const Mat po = co.transpose() * blk.chi();  // nocc x np
  const Mat pv = cv.transpose() * blk.chi();  // nvir x np
  for (Eigen::Index i = 0; i < nocc; ++i)
    for (Eigen::Index a = 0; a < nvir; ++a)
      t.row(i * nvir + a).segment(col0, np) = po.row(i).cwiseProduct(pv.row(a));
  if (!gga) {
    Eigen::RowVectorXd c(np);
    for (Eigen::Index g = 0; g < np; ++g)
      c(g) = pts[static_cast<std::size_t>(g)].weight * pk[static_cast<std::size_t>(g)].rr;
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
  weight_gga_rows(pts, pk, rho, t.data() + col0, wt.data() + col0, t.cols(), t.rows(), np);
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

AoPairRows ao_pair_rows(const dft::XcDef& def, bool gga, const dft::GridBatches& batches,
                        const dft::GridBatch& b, const std::vector<integrals::LocatedShell>& shells,
                        const Mat& density, const Mat& c_occ) {
  AoPairRows out;
  ao::AoValues v = dft::eval_batch(batches, b, shells);
  out.f = b.functions;
  dft::drop_insignificant(v, out.f);
  if (v.nbf == 0 || v.npts == 0) return out;
  const auto nf = static_cast<Eigen::Index>(v.nbf);
  const Eigen::Index nocc = c_occ.cols();
  const dft::AoBlock all{v.values.data(), v.gradients.data(), v.nbf, v.npts};
  const dft::DensityGrid rho_all = dft::eval_density_closed(dft::gather_block(density, out.f), all);
  const std::vector<PointKernel> pk_all = point_kernels(def, rho_all, gga);
  const std::span<const quadrature::GridPoint> pts_all = batches.points_of(b);
  // Only the points that carry a kernel enter the products.
  std::vector<std::size_t> live;
  for (std::size_t g = 0; g < v.npts; ++g) {
    const PointKernel& q = pk_all[g];
    if (q.rr != 0.0 || q.rs != 0.0 || q.ss != 0.0 || q.gg != 0.0) live.push_back(g);
  }
  if (live.empty()) return out;
  const auto np = static_cast<Eigen::Index>(live.size());
  out.nf = nf;
  Mat chi(nf, np);
  std::array<Mat, 3> dchi{Mat(nf, np), Mat(nf, np), Mat(nf, np)};
  dft::DensityGrid rho{Vec(np), Mat(3, np), Vec(np)};
  std::vector<PointKernel> pk(live.size());
  std::vector<quadrature::GridPoint> pts(live.size());
  for (Eigen::Index c = 0; c < np; ++c) {
    const std::size_t g = live[static_cast<std::size_t>(c)];
    const auto gi = static_cast<Eigen::Index>(g);
    chi.col(c) = all.chi().col(gi);
    for (int x = 0; x < 3; ++x) dchi[x].col(c) = all.dchi(x).col(gi);
    rho.rho(c) = rho_all.rho(gi);
    rho.grad.col(c) = rho_all.grad.col(gi);
    rho.sigma(c) = rho_all.sigma(gi);
    pk[static_cast<std::size_t>(c)] = pk_all[g];
    pts[static_cast<std::size_t>(c)] = pts_all[g];
  }
  const Mat co = gather_rows(c_occ, out.f);
  const Mat po = co.transpose() * chi;  // nocc x np
  const Eigen::Index planes = gga ? 4 : 1;
  out.y.resize(nocc * nf, planes * np);
  out.wy.resize(nocc * nf, planes * np);
  for (Eigen::Index i = 0; i < nocc; ++i)
    for (Eigen::Index mu = 0; mu < nf; ++mu)
      out.y.row(i * nf + mu).head(np) = po.row(i).cwiseProduct(chi.row(mu));
  if (!gga) {
    Eigen::RowVectorXd c(np);
    for (Eigen::Index g = 0; g < np; ++g)
      c(g) = pts[static_cast<std::size_t>(g)].weight * pk[static_cast<std::size_t>(g)].rr;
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
  weight_gga_rows(pts, pk, rho, out.y.data(), out.wy.data(), out.y.cols(), out.y.rows(), np);
  return out;
}

// K through the occupied-orbital, basis-function pairs: for every occupied pair
// k >= l the block H_kl[mu, nu] = sum_g (phi_k chi_mu)(g) f (phi_l chi_nu)(g) over
// the functions significant at each batch, then K's (k, l) block = C_vir^T H_kl C_vir.
// Each block sums the batches in their order, so the result does not depend on the
// number of threads.
Mat kernel_by_ao_blocks(const dft::XcDef& def, bool gga, const dft::GridBatches& batches,
                        const std::vector<integrals::LocatedShell>& shells, const Mat& density,
                        const Mat& c_occ, const Mat& c_vir) {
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
        rows[b - first] = ao_pair_rows(def, gga, batches, batches.batches[b], shells, density, c_occ);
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
  const dft::XcDef def = kernel_functional(xc.functional);
  const bool gga = !def.all_lda();
  const std::vector<integrals::LocatedShell> shells = ao::collect_shells(mol, basis.basis_set);
  for (const integrals::LocatedShell& s : shells)
    if (s.l > 4) throw ao::GtoEvalError::unsupported_l(s.l);
  const std::vector<quadrature::GridPoint> grid =
      quadrature::build_atomic_grid_pruned(mol, xc.grid, xc.grid.prune);
  const dft::GridBatches batches = dft::make_grid_batches(grid, shells, kKernelBatchPoints);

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
  if (route == KernelRoute::AoBlocks)
    return kernel_by_ao_blocks(def, gga, batches, shells, density, c_occ, c_vir);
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
      std::vector<Eigen::Index> col0(last - first + 1, 0);
      for (std::size_t b = first; b < last; ++b) {
        const dft::GridBatch& gb = batches.batches[b];
        col0[b - first + 1] = col0[b - first] + planes * static_cast<Eigen::Index>(gb.end - gb.begin);
      }
      const Eigen::Index cols = col0.back();
      t.setZero(u, cols);
      wt.setZero(u, cols);
      core::pool::parallel_for(first, last, 1, [&](std::size_t b) {
        fill_batch_columns(def, gga, batches, batches.batches[b], shells, density, c_occ, c_vir,
                           col0[b - first], t, wt);
      });
      core::pool::parallel_for(0, tiles.size(), 1, [&](std::size_t n) {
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

}  // namespace quelix::tddft
