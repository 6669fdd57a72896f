#include "quelix/tddft/xc_kernel.hpp"

#include <fmt/format.h>

#include <span>
#include <vector>

#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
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

std::uint64_t xc_kernel_batch_elements(std::uint64_t u) noexcept {
  // R, three gradient planes, S and their four weighted images.
  return core::sat_mul(core::sat_mul(u, kKernelBatchPoints), 9);
}

Mat singlet_xc_kernel(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                      const XcKernelSettings& xc, const Mat& density, const Mat& c_occ,
                      const Mat& c_vir) {
  const dft::XcDef def = kernel_functional(xc.functional);
  const bool gga = !def.all_lda();
  const std::vector<integrals::LocatedShell> shells = ao::collect_shells(mol, basis.basis_set);
  for (const integrals::LocatedShell& s : shells)
    if (s.l > 4) throw ao::GtoEvalError::unsupported_l(s.l);
  const std::vector<quadrature::GridPoint> grid =
      quadrature::build_atomic_grid_pruned(mol, xc.grid, xc.grid.prune);
  const dft::GridBatches batches = dft::make_grid_batches(grid, shells, kKernelBatchPoints);

  const Eigen::Index nocc = c_occ.cols(), nvir = c_vir.cols();
  const Eigen::Index u = nocc * nvir;
  Mat k = Mat::Zero(u, u);
  if (u == 0) return k;
  for (const dft::GridBatch& b : batches.batches) {
    ao::AoValues v = dft::eval_batch(batches, b, shells);
    std::vector<std::uint32_t> f = b.functions;
    dft::drop_insignificant(v, f);
    if (v.nbf == 0 || v.npts == 0) continue;
    const auto np = static_cast<Eigen::Index>(v.npts);
    const dft::AoBlock blk{v.values.data(), v.gradients.data(), v.nbf, v.npts};
    const dft::DensityGrid rho = dft::eval_density_closed(dft::gather_block(density, f), blk);
    const std::vector<PointKernel> pk = point_kernels(def, rho, gga);
    const std::span<const quadrature::GridPoint> pts = batches.points_of(b);

    const Mat co = gather_rows(c_occ, f), cv = gather_rows(c_vir, f);
    const Mat po = co.transpose() * blk.chi();  // nocc x np
    const Mat pv = cv.transpose() * blk.chi();  // nvir x np
    const int planes = gga ? 4 : 1;
    // Column blocks: rho_ia, then d_x, d_y, d_z rho_ia (GGA).
    Mat t(u, planes * np), wt(u, planes * np);
    for (Eigen::Index i = 0; i < nocc; ++i)
      for (Eigen::Index a = 0; a < nvir; ++a)
        t.row(i * nvir + a).head(np) = po.row(i).cwiseProduct(pv.row(a));
    if (!gga) {
      for (Eigen::Index g = 0; g < np; ++g)
        wt.col(g) = (pts[static_cast<std::size_t>(g)].weight * pk[static_cast<std::size_t>(g)].rr) *
                    t.col(g);
    } else {
      for (int x = 0; x < 3; ++x) {
        const Mat go = co.transpose() * blk.dchi(x);
        const Mat gv = cv.transpose() * blk.dchi(x);
        for (Eigen::Index i = 0; i < nocc; ++i)
          for (Eigen::Index a = 0; a < nvir; ++a)
            t.row(i * nvir + a).segment((x + 1) * np, np) =
                go.row(i).cwiseProduct(pv.row(a)) + po.row(i).cwiseProduct(gv.row(a));
      }
      Mat s = Mat::Zero(u, np);  // s_ia = grad rho . grad rho_ia
      for (int x = 0; x < 3; ++x)
        for (Eigen::Index g = 0; g < np; ++g) s.col(g) += rho.grad(x, g) * t.col((x + 1) * np + g);
      for (Eigen::Index g = 0; g < np; ++g) {
        const double w = pts[static_cast<std::size_t>(g)].weight;
        const PointKernel& q = pk[static_cast<std::size_t>(g)];
        wt.col(g) = (w * q.rr) * t.col(g) + (w * q.rs) * s.col(g);
        const Eigen::VectorXd z = (w * q.rs) * t.col(g) + (w * q.ss) * s.col(g);
        for (int x = 0; x < 3; ++x)
          wt.col((x + 1) * np + g) = rho.grad(x, g) * z + (w * q.gg) * t.col((x + 1) * np + g);
      }
    }
    k.noalias() += wt * t.transpose();
  }
  return 0.5 * (k + k.transpose());
}

}  // namespace quelix::tddft
