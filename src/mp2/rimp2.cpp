/*
 * Computes RI-MP2 correlation energies for closed-shell and open-shell references, plus the
 * amplitudes and densities used by the gradient. Each route first builds dressed three-index
 * factors B over occupied-virtual pairs, so that (ia|jb) is a product of two column blocks of B.
 * The energy kernels then handle one occupied orbital per parallel task, and the results are added
 * in index order. A restricted open-shell reference is first rotated into separate alpha and beta
 * orbitals and sent through the unrestricted path, with a singles term added afterwards.
 */
#include "quelix/mp2/rimp2.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "quelix/ri/gemm.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/mp2/amplitudes.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::mp2 {

namespace {

// Per-task values collected by index and summed in ascending order.
template <class T, class F>
std::vector<T> map_ordered(std::size_t n, F&& body) {
  // Tasks write only their own slot, so no lock is needed, and summing the slots in order gives
  // the same rounding whatever the thread count. T must not be bool, because std::vector<bool>
  // packs neighbouring slots into shared storage.
  std::vector<T> out(n);
  core::pool::parallel_for(0, n, 1, [&](std::size_t i) { out[i] = body(i); });
  return out;
}

// K = B_i^T B_>=i for columns of width nv_i starting at i*nv_i of `bi_band` and the
// columns [j0*nv_j, nj*nv_j) of `bj_band`: nv_i x (nj - j0)*nv_j.
std::vector<double> pair_block(const Mat& bi_band, std::size_t i, std::size_t nv_i,
                               const Mat& bj_band, std::size_t j0, std::size_t nj,
                               std::size_t nv_j) {
  const std::size_t naux = static_cast<std::size_t>(bi_band.rows());
  const std::size_t wi = static_cast<std::size_t>(bi_band.cols());
  const std::size_t wj = static_cast<std::size_t>(bj_band.cols());
  // Only columns from j0 onwards are formed. With i = j0 = 1, nj = 3 and four virtuals the result
  // is 4 x 8, and row a, column (j - 1) * 4 + b holds (ia|jb).
  const std::size_t ncol = (nj - j0) * nv_j;
  std::vector<double> k(nv_i * ncol, 0.0);
  // The bands are row-major, so an offset of i * nv_i elements selects the first column of orbital
  // i while the stride stays the full band width.
  ri::detail::gemm(true, false, nv_i, ncol, naux, 1.0, bi_band.data() + i * nv_i, wi,
               bj_band.data() + j0 * nv_j, wj, 0.0, k.data(), ncol);
  return k;
}

}  // namespace

// Closed-shell energies: e_os sums (ia|jb)^2 / delta, and e_ss sums (ia|jb) * ((ia|jb) - (ib|ja))
// / delta. The columns of b_ov count active occupied orbitals from zero, whereas eps covers the
// frozen ones too, hence the frozen_core and nocc offsets. With no active or no virtual orbitals
// the energies are zero.
SpinComponents spin_components_from_b_ov_kappa(const Mat& b_ov, const std::vector<double>& eps,
                                               std::uint64_t n_act, std::uint64_t nvir,
                                               std::uint64_t frozen_core, std::uint64_t nocc,
                                               std::optional<double> kappa) {
  const std::size_t n = n_act;
  const std::size_t nv = nvir;
  const auto pairs = map_ordered<std::pair<double, double>>(n, [&](std::size_t i) {
    std::pair<double, double> acc{0.0, 0.0};
    if (nv == 0) return acc;
    const std::vector<double> k = pair_block(b_ov, i, nv, b_ov, i, n, nv);
    const std::size_t ncol = (n - i) * nv;
    const double ei = eps[frozen_core + i];
    for (std::size_t j = i; j < n; ++j) {
      const double eij = ei + eps[frozen_core + j];
      const std::size_t off = (j - i) * nv;
      double s_os = 0.0;
      double s_ss = 0.0;
      for (std::size_t a = 0; a < nv; ++a) {
        const double ea = eps[nocc + a];
        for (std::size_t b = 0; b < nv; ++b) {
          const double delta = eij - ea - eps[nocc + b];
          const double iajb = k[a * ncol + off + b];
          // The exchange integral lies in the same block with a and b swapped, so no second
          // product is needed. With i = 1, j = 2, n = 3 and nv = 4, ncol is 8 and off is 4; a = 1,
          // b = 2 then reads element 14 for iajb and element 21 for ibja.
          const double ibja = k[b * ncol + off + a];
          double f = 1.0;
          if (kappa) {
            // For negative delta the factor lies between 0 and 1 and shrinks as delta squared near
            // zero, so f / delta vanishes there instead of diverging. With kappa = 1, delta = -1
            // gives about 0.40 and delta = -0.1 about 0.009.
            const double g = 1.0 - std::exp(*kappa * delta);
            f = g * g;
          }
          s_os += f * iajb * iajb / delta;
          s_ss += f * iajb * (iajb - ibja) / delta;
        }
      }
      // The loop visits j >= i only. Exchanging (i, a) with (j, b) leaves the summed terms
      // unchanged, so each off-diagonal pair stands for two.
      const double w = j == i ? 1.0 : 2.0;
      acc.first += w * s_os;
      acc.second += w * s_ss;
    }
    return acc;
  });
  SpinComponents out;
  for (const auto& [os, ss] : pairs) {
    out.e_os += os;
    out.e_ss += ss;
  }
  out.e_corr = out.e_ss + out.e_os;
  return out;
}

SpinComponents spin_components_from_b_ov(const Mat& b_ov, const std::vector<double>& eps,
                                         std::uint64_t n_act, std::uint64_t nvir,
                                         std::uint64_t frozen_core, std::uint64_t nocc) {
  SpinComponents s =
      spin_components_from_b_ov_kappa(b_ov, eps, n_act, nvir, frozen_core, nocc, std::nullopt);
  s.e_corr = s.e_os + s.e_ss;
  return s;
}

// Returns the energies together with the dressed b_ov. An operator in cfg.op replaces the default
// one in both the metric and the three-index integrals, because the fit is consistent only when
// the two share one operator.
RiMp2SpinComponents ri_mp2_spin_components(const core::Molecule& mol,
                                           const integrals::PreparedBasis& basis,
                                           const integrals::PreparedBasis& aux,
                                           const integrals::Operator& default_operator,
                                           const scf::ScfResult& scf, const ri::RiMp2Config& cfg) {
  const std::uint64_t nocc = ri::closed_shell_nocc(mol);
  const std::uint64_t n_act = ri::active_occ(nocc, cfg.frozen_core);
  const std::vector<double>& eps = scf.eps_r();
  const Mat& c = scf.mos_r();
  const auto [c_occ, c_vir] = ri::orbital_blocks(c, nocc, cfg.frozen_core);
  const std::uint64_t nvir = static_cast<std::uint64_t>(c_vir.cols());
  const integrals::Operator op = cfg.op.value_or(default_operator);
  const Mat metric = integrals::coulomb_metric_2c(op, aux);
  const Mat m = ri::metric_inverse_sqrt(metric, op);
  const std::uint64_t budget = core::resolve_budget_bytes(cfg.memory_budget_bytes);
  ri::check_mo_side_alloc("RI-MP2", aux.nbasis, n_act, nvir, false, budget);
  RiMp2SpinComponents out;
  {
    // The braces end the lifetime of the integral source before the energy kernel allocates its
    // blocks. Being declared after spill_stage, source is also destroyed before it.
    const integrals::SpillStage spill_stage("RI-MP2", "pass over it");
    integrals::ThreeIndexSource source =
        integrals::ThreeIndexSource::build(op, basis, aux, budget);
    out.b_ov = ri::stream_dressed_mo_band_budgeted(source, m, c_occ, c_vir, std::nullopt, true, budget);
  }
  // The negated form rejects NaN and infinity as well as negative values. Zero is refused because
  // 1 - exp(0) = 0 would wipe out each term.
  if (cfg.kappa && !(std::isfinite(*cfg.kappa) && *cfg.kappa > 0.0)) {
    throw QuelixError::general(fmt::format(
        "RiMp2Config.kappa must be finite and > 0 (got {}); use None for plain MP2",
        core::shortest(*cfg.kappa)));
  }
  const SpinComponents s = spin_components_from_b_ov_kappa(out.b_ov, eps, n_act, nvir,
                                                           cfg.frozen_core, nocc, cfg.kappa);
  out.e_os = s.e_os;
  out.e_ss = s.e_ss;
  out.e_corr = s.e_ss + s.e_os;
  return out;
}

RiMp2Result ri_mp2(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                   const integrals::PreparedBasis& aux, const integrals::Operator& default_operator,
                   const scf::ScfResult& scf, const ri::RiMp2Config& cfg) {
  const RiMp2SpinComponents s = ri_mp2_spin_components(mol, basis, aux, default_operator, scf, cfg);
  return {s.e_corr, scf.energy + s.e_corr};
}

// Works with the operator it is given and reads neither cfg.op nor cfg.kappa; the analytic
// gradient rejects both settings before it calls this function.
Mp2Intermediates compute_mp2_intermediates_impl(const core::Molecule& mol,
                                                const integrals::PreparedBasis& basis,
                                                const integrals::PreparedBasis& aux,
                                                const integrals::Operator& op,
                                                const scf::ScfResult& scf,
                                                const ri::RiMp2Config& cfg, bool with_oo_vv) {
  const std::uint64_t nocc = ri::closed_shell_nocc(mol);
  const std::uint64_t n_act = ri::active_occ(nocc, cfg.frozen_core);
  Mp2Intermediates out;
  out.metric_inv_sqrt = ri::cholesky_inverse_sqrt(integrals::coulomb_metric_2c(op, aux));
  const auto [c_occ, c_vir] = ri::orbital_blocks(scf.mos_r(), nocc, cfg.frozen_core);
  const std::uint64_t nvir = static_cast<std::uint64_t>(c_vir.cols());
  const std::uint64_t budget = core::resolve_budget_bytes(cfg.memory_budget_bytes);
  {
    const integrals::SpillStage spill_stage("RI-MP2", "pass over it");
    integrals::ThreeIndexSource source = integrals::ThreeIndexSource::build(op, basis, aux, budget);
    ri::check_mo_side_alloc("RI-MP2 intermediates", aux.nbasis, n_act, nvir, with_oo_vv, budget);
    const std::pair<std::size_t, std::size_t> all{0, aux.nbasis};
    out.b_ov = ri::stream_dressed_mo_band(source, out.metric_inv_sqrt, c_occ, c_vir, all);
    // Without this flag b_oo and b_vv stay empty. The virtual-virtual factor holds naux * nvir *
    // nvir elements, the largest of the three when virtuals outnumber occupied orbitals.
    if (with_oo_vv) {
      out.b_oo = ri::stream_dressed_mo_band(source, out.metric_inv_sqrt, c_occ, c_occ, all);
      out.b_vv = ri::stream_dressed_mo_band(source, out.metric_inv_sqrt, c_vir, c_vir, all);
    }
  }
  const std::vector<double>& eps = scf.eps_r();
  const SpinComponents s =
      spin_components_from_b_ov(out.b_ov, eps, n_act, nvir, cfg.frozen_core, nocc);
  out.e_mp2 = s.e_os + s.e_ss;
  T2AndIntegrals amps = compute_t2_and_integrals(out.b_ov, eps, n_act, nvir, nocc, cfg.frozen_core);
  // The integrals have served their purpose once t2 exists, so their storage is released before
  // the densities are built. t2 itself may be moved out only after build_mp2_density has read it.
  amps.ovov = {};
  auto [p_oo, p_vv] = build_mp2_density(amps.t2, n_act, nvir);
  out.t2 = std::move(amps.t2);
  out.p_oo = std::move(p_oo);
  out.p_vv = std::move(p_vv);
  out.n_act = n_act;
  out.nvir = nvir;
  out.nocc = nocc;
  out.frozen_core = cfg.frozen_core;
  out.naux = aux.nbasis;
  return out;
}

namespace {

// Share of occupied orbital i in one quarter of the sum over i, j, a, b of ((ia|jb) - (ib|ja))^2 /
// delta. Exchanging i and j only flips the sign of the difference, so pairs with j > i get weight
// 2. For j = i the two integrals are equal by symmetry and the pair adds nothing beyond rounding.
double same_spin_pair_kernel(const ri::RpaIntermediates& in, const std::vector<double>& eps,
                             std::size_t i) {
  const std::size_t n = in.n_active_occ;
  const std::size_t nv = in.nvir;
  if (nv == 0) return 0.0;
  const std::vector<double> k = pair_block(in.b_ov, i, nv, in.b_ov, i, n, nv);
  const std::size_t ncol = (n - i) * nv;
  const std::size_t fc = in.frozen_core;
  const std::size_t no = in.nocc;
  double acc = 0.0;
  for (std::size_t j = i; j < n; ++j) {
    const double eij = eps[fc + i] + eps[fc + j];
    const std::size_t off = (j - i) * nv;
    double s = 0.0;
    for (std::size_t a = 0; a < nv; ++a) {
      for (std::size_t b = 0; b < nv; ++b) {
        const double delta = eij - eps[no + a] - eps[no + b];
        const double x = k[a * ncol + off + b] - k[b * ncol + off + a];
        s += x * x / delta;
      }
    }
    acc += (j == i ? 1.0 : 2.0) * s;
  }
  return 0.25 * acc;
}

// Pairs alpha orbital i with the whole beta set. The two electrons have different spin, so there
// is no exchange term, j starts at 0, and neither the pair weight nor the factor of one quarter
// applies. Both factors must have the same auxiliary dimension, which u_ri_mp2 asserts before the
// call.
double opposite_spin_pair_kernel(const ri::RpaIntermediates& ia, const std::vector<double>& eps_a,
                                 const ri::RpaIntermediates& ib, const std::vector<double>& eps_b,
                                 std::size_t i) {
  const std::size_t nva = ia.nvir;
  const std::size_t nvb = ib.nvir;
  const std::size_t nb = ib.n_active_occ;
  if (nva == 0 || nvb == 0 || nb == 0) return 0.0;
  const std::vector<double> k = pair_block(ia.b_ov, i, nva, ib.b_ov, 0, nb, nvb);
  const std::size_t ncol = nb * nvb;
  const double ei = eps_a[ia.frozen_core + i];
  double acc = 0.0;
  for (std::size_t a = 0; a < nva; ++a) {
    const double eia = ei - eps_a[ia.nocc + a];
    for (std::size_t j = 0; j < nb; ++j) {
      const double eiaj = eia + eps_b[ib.frozen_core + j];
      for (std::size_t b = 0; b < nvb; ++b) {
        const double v = k[a * ncol + j * nvb + b];
        acc += v * v / (eiaj - eps_b[ib.nocc + b]);
      }
    }
  }
  return acc;
}

}  // namespace

namespace {

// Unrestricted-form orbitals of a restricted open-shell reference and its singles term.
struct Semicanonical {
  // Holds orbitals, orbital energies and the SCF summary values. The densities are not filled in,
  // so code that reads them cannot use this result.
  scf::ScfResult reference;
  double e_singles = 0.0;
};

// One spin: the occupied and virtual blocks of C^T F C diagonalised separately; the
// singles term of the off-diagonal block in the rotated orbitals.
std::pair<Mat, std::vector<double>> semicanonical_spin(const Mat& c, const Mat& f_ao,
                                                       std::size_t nocc, double& e_singles) {
  const Mat f = c.transpose() * f_ao * c;
  const auto n = static_cast<Eigen::Index>(f.rows());
  const auto no = static_cast<Eigen::Index>(nocc);
  const auto nv = n - no;
  // Rotating only within the occupied and within the virtual space leaves the determinant
  // unchanged, while each diagonal block of F becomes diagonal, as the MP2 energy denominators
  // require.
  const core::Eigh occ = core::eigh_dc(f.topLeftCorner(no, no), true);
  const core::Eigh vir = core::eigh_dc(f.bottomRightCorner(nv, nv), true);
  Mat out(c.rows(), n);
  out.leftCols(no) = c.leftCols(no) * occ.vectors;
  out.rightCols(nv) = c.rightCols(nv) * vir.vectors;
  const Mat f_ov = occ.vectors.transpose() * f.topRightCorner(no, nv) * vir.vectors;
  // Adds f_ia^2 / (e_i - e_a) to the caller's variable, so the calls for the two spins accumulate.
  // For example, f = 0.02, e_i = -0.5 and e_a = 0.3 give 0.0004 / -0.8 = -0.0005.
  for (Eigen::Index i = 0; i < no; ++i)
    for (Eigen::Index a = 0; a < nv; ++a)
      e_singles += f_ov(i, a) * f_ov(i, a) /
                   (occ.values[static_cast<std::size_t>(i)] - vir.values[static_cast<std::size_t>(a)]);
  std::vector<double> eps = occ.values;
  // Occupied energies come first, matching the column order of out and the nocc offset by which
  // the kernels find the virtuals.
  eps.insert(eps.end(), vir.values.begin(), vir.values.end());
  return {std::move(out), std::move(eps)};
}

Semicanonical semicanonicalize_rohf(const core::Molecule& mol,
                                    const integrals::PreparedBasis& basis,
                                    const scf::ScfResult& scf, std::uint64_t na,
                                    std::uint64_t nb) {
  QUELIX_ASSERT(scf.density_beta.has_value(), "restricted open-shell result without beta density");
  const Mat h = integrals::hcore_ecp(basis, mol, basis.basis_set);
  const jk::SchwarzBounds schwarz = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  const auto n = static_cast<Eigen::Index>(basis.nbasis);
  const core::ParallelContext ctx{0, 1};
  Mat ja = Mat::Zero(n, n), ka = Mat::Zero(n, n), jb = Mat::Zero(n, n), kb = Mat::Zero(n, n);
  jk::build_jk(ctx, basis, schwarz, scf.density_alpha, ja, 1e-12, ka);
  jk::build_jk(ctx, basis, schwarz, *scf.density_beta, jb, 1e-12, kb);
  const Mat j = ja + jb;
  Semicanonical out;
  // Both spins start from the same orbitals and the same Coulomb matrix. Only the exchange part
  // differs, and it makes the alpha and beta orbitals separate.
  auto [ca, ea] = semicanonical_spin(scf.mos, h + j - ka, na, out.e_singles);
  auto [cb, eb] = semicanonical_spin(scf.mos, h + j - kb, nb, out.e_singles);
  scf::ScfResult& r = out.reference;
  r.spin = scf::Spin::Unrestricted;
  r.mos = std::move(ca);
  r.eps = std::move(ea);
  r.mos_beta = std::move(cb);
  r.eps_beta = std::move(eb);
  r.energy = scf.energy;
  r.converged = scf.converged;
  r.iterations = scf.iterations;
  return out;
}

}  // namespace

URiMp2Result u_ri_mp2(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                      const integrals::PreparedBasis& aux, const integrals::Operator& op,
                      const scf::ScfResult& scf, const ri::RiMp2Config& cfg) {
  if (scf.spin == scf::Spin::Restricted)
    throw QuelixError::general("u_ri_mp2: requires UHF or ROHF reference");
  const auto [na, nb] = ri::open_shell_nocc(mol);
  if (scf.spin == scf::Spin::RestrictedOpen) {
    ri::active_occ(na, cfg.frozen_core);
    ri::active_occ(nb, cfg.frozen_core);
    const Semicanonical sc = semicanonicalize_rohf(mol, basis, scf, na, nb);
    // The rotated reference is marked Unrestricted, so the recursion goes one level deep. Its
    // totals lack the singles term and are therefore recomputed below.
    URiMp2Result r = u_ri_mp2(mol, basis, aux, op, sc.reference, cfg);
    r.e_singles = sc.e_singles;
    r.e_corr = (r.e_ss_aa + r.e_ss_bb) + r.e_os + r.e_singles;
    r.e_total = scf.energy + r.e_corr;
    return r;
  }
  const std::uint64_t n_act_a = ri::active_occ(na, cfg.frozen_core);
  const std::uint64_t n_act_b = ri::active_occ(nb, cfg.frozen_core);
  const std::uint64_t nbf_a = static_cast<std::uint64_t>(scf.mos.cols());
  const std::uint64_t nbf_b =
      static_cast<std::uint64_t>(scf.mos_beta ? scf.mos_beta->cols() : scf.mos.cols());
  const std::uint64_t budget = core::resolve_budget_bytes(cfg.memory_budget_bytes);
  ri::check_u_mo_side_alloc("U-RI-MP2", aux.nbasis, n_act_a, nbf_a - na, n_act_b, nbf_b - nb, 0,
                        budget);
  ri::RiMp2Config spin_cfg;
  spin_cfg.memory_budget_bytes = cfg.memory_budget_bytes;
  spin_cfg.frozen_core = cfg.frozen_core;
  const ri::RpaIntermediates ia =
      ri::compute_rpa_intermediates_spin(mol, basis, aux, op, scf, spin_cfg, true);
  const ri::RpaIntermediates ib =
      ri::compute_rpa_intermediates_spin(mol, basis, aux, op, scf, spin_cfg, false);
  core::warn_if_rss_over("U-RI-MP2 spin intermediates built", budget, 1.1);
  const std::vector<double>& eps_a = scf.eps;
  const std::vector<double>& eps_b = scf.eps_beta ? *scf.eps_beta : scf.eps;
  URiMp2Result r;
  for (double v : map_ordered<double>(ia.n_active_occ, [&](std::size_t i) {
         return same_spin_pair_kernel(ia, eps_a, i);
       }))
    r.e_ss_aa += v;
  for (double v : map_ordered<double>(ib.n_active_occ, [&](std::size_t i) {
         return same_spin_pair_kernel(ib, eps_b, i);
       }))
    r.e_ss_bb += v;
  QUELIX_ASSERT(ia.naux == ib.naux, "u_ri_mp2: spin intermediates differ in naux");
  for (double v : map_ordered<double>(ia.n_active_occ, [&](std::size_t i) {
         return opposite_spin_pair_kernel(ia, eps_a, ib, eps_b, i);
       }))
    r.e_os += v;
  r.e_corr = (r.e_ss_aa + r.e_ss_bb) + r.e_os;
  r.e_total = scf.energy + r.e_corr;
  return r;
}

}  // namespace quelix::mp2
