#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/reduce.hpp"
#include "quelix/mp2/amplitudes.hpp"
#include "quelix/mp2/oo_rimp2.hpp"
#include "quelix/mp2/orbital_rotation.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/mp2/rimp2.hpp"
#include "quelix/mp2/zvector.hpp"
#include "quelix/scf/setup.hpp"

namespace quelix::mp2 {

namespace {

using core::sat_add;
using core::sat_mul;

using Idx = Eigen::Index;
constexpr double kNoNorm = std::numeric_limits<double>::max();

// Pulay extrapolation over the last `capacity` (vector, error) pairs.
class Pulay {
 public:
  explicit Pulay(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Mat step(const Mat& v, const Mat& e) {
    vecs_.push_back(v);
    errs_.push_back(e);
    if (vecs_.size() > capacity_) {
      vecs_.pop_front();
      errs_.pop_front();
    }
    const Idx n = static_cast<Idx>(vecs_.size());
    Mat b = Mat::Zero(n + 1, n + 1);
    for (Idx i = 0; i < n; ++i)
      for (Idx j = 0; j <= i; ++j)
        b(i, j) = b(j, i) = (errs_[i].array() * errs_[j].array()).sum();
    for (Idx i = 0; i < n; ++i) b(i, n) = b(n, i) = -1.0;
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n + 1);
    rhs(n) = -1.0;
    const Eigen::FullPivLU<Mat> lu(b);
    if (!lu.isInvertible()) return v;
    const Eigen::VectorXd w = lu.solve(rhs);
    if (!w.allFinite()) return v;
    Mat out = Mat::Zero(v.rows(), v.cols());
    for (Idx i = 0; i < n; ++i) out += w(i) * vecs_[i];
    return out;
  }
  void reset() {
    vecs_.clear();
    errs_.clear();
  }

 private:
  std::size_t capacity_;
  std::deque<Mat> vecs_;
  std::deque<Mat> errs_;
};

Eigen::Map<const Mat> slice(const Mat& b_full, Idx q, Idx nmo) {
  return {b_full.data() + q * nmo * nmo, nmo, nmo};
}

// Generator with kappa[nocc+a, nfrozen+i] = s[a, i] and the opposite transposed entry.
Mat generator(const Mat& s, Idx nmo, Idx nfrozen, Idx nocc) {
  Mat k = Mat::Zero(nmo, nmo);
  for (Idx a = 0; a < s.rows(); ++a)
    for (Idx i = 0; i < s.cols(); ++i) {
      k(nocc + a, nfrozen + i) = s(a, i);
      k(nfrozen + i, nocc + a) = -s(a, i);
    }
  return k;
}

double frobenius(const Mat& m) { return m.size() == 0 ? 0.0 : m.norm(); }

}  // namespace

OoRiMp2AoTensors OoRiMp2AoTensors::build_with_budget(const integrals::PreparedBasis& basis,
                                                     const integrals::PreparedBasis& aux,
                                                     const integrals::Operator& op,
                                                     std::uint64_t budget_bytes) {
  Mat linv = ri::cholesky_inverse_sqrt(integrals::coulomb_metric_2c(op, aux));
  const integrals::SpillStage spill_stage("OO-RI-MP2", "orbital-optimisation iteration");
  integrals::ThreeIndexSource source = integrals::ThreeIndexSource::build(op, basis, aux, budget_bytes);
  return OoRiMp2AoTensors(std::move(linv), std::move(source));
}

Mat OoRiMp2AoTensors::dressed_band(const Mat& c1, const Mat& c2) {
  const std::lock_guard<std::mutex> lock(*guard_);
  return ri::stream_dressed_mo_band_budgeted(source_, linv_, c1, c2, std::nullopt, false, 0);
}

Mat compute_b_full_mo_with(OoRiMp2AoTensors& tensors, const Mat& c) {
  return tensors.dressed_band(c, c);
}

HfEnergy compute_hf_energy(const integrals::PreparedBasis& basis, const jk::SchwarzBounds& bounds,
                           const Mat& c, std::uint64_t nocc, const Mat& hcore, double e_nuc,
                           integrals::EnginePool& pool, std::uint64_t budget_bytes) {
  const Mat co = c.leftCols(static_cast<Idx>(nocc));
  HfEnergy out;
  out.density = 2.0 * co * co.transpose();
  Mat j = Mat::Zero(c.rows(), c.rows());
  Mat k = Mat::Zero(c.rows(), c.rows());
  jk::build_jk_with_pool(core::ParallelContext{}, basis, bounds, out.density, j, 1e-12, k, pool,
                         jk::resolve_band_bytes(budget_bytes));
  core::ParallelContext{}.check_interrupted();
  out.fock = hcore + j - 0.5 * k;
  out.energy = 0.5 * (out.density.array() * (hcore + out.fock).array()).sum() + e_nuc;
  return out;
}

SemicanonicalRotation make_semicanonical(Mat& c, const Mat& fock, std::uint64_t nfrozen,
                                         std::uint64_t nocc) {
  SemicanonicalRotation out;
  const auto block = [&](Idx first, Idx n, Mat& r) {
    if (n == 0) {
      r = Mat(0, 0);
      return;
    }
    const Mat f = c.middleCols(first, n).transpose() * fock * c.middleCols(first, n);
    const Eigen::SelfAdjointEigenSolver<Mat> es(0.5 * (f + f.transpose()));
    if (es.info() != Eigen::Success)
      throw core::QuelixError::general("OO-RI-MP2: semicanonical orbitals: eigensolver failed");
    r = es.eigenvectors();
    c.middleCols(first, n) = (c.middleCols(first, n) * r).eval();
  };
  const Idx nf = static_cast<Idx>(nfrozen), no = static_cast<Idx>(nocc);
  block(nf, no - nf, out.r_occ);
  block(no, c.cols() - no, out.r_vir);
  return out;
}

std::vector<double> orbital_energies(const Mat& c, const Mat& fock) {
  const Mat m = c.transpose() * fock * c;
  std::vector<double> eps(static_cast<std::size_t>(m.rows()));
  for (Idx p = 0; p < m.rows(); ++p) eps[static_cast<std::size_t>(p)] = m(p, p);
  return eps;
}

std::pair<double, Mat> compute_rimp2_with_orbitals(OoRiMp2AoTensors& tensors, const Mat& c,
                                                   const std::vector<double>& eps,
                                                   std::uint64_t n_act, std::uint64_t nvir,
                                                   std::uint64_t nocc, std::uint64_t nfrozen) {
  const Mat c_act = c.middleCols(static_cast<Idx>(nfrozen), static_cast<Idx>(n_act));
  const Mat c_vir = c.middleCols(static_cast<Idx>(nocc), static_cast<Idx>(nvir));
  Mat b_ov = tensors.dressed_band(c_act, c_vir);
  const double e = spin_components_from_b_ov(b_ov, eps, n_act, nvir, nfrozen, nocc).e_corr;
  return {e, std::move(b_ov)};
}

void check_b_full_and_t2_alloc(std::string_view label, std::uint64_t n_act, std::uint64_t nvir,
                               std::uint64_t naux, std::uint64_t nmo, std::uint64_t budget_bytes) {
  const std::uint64_t nov = sat_mul(n_act, nvir);
  const std::uint64_t b_full = sat_mul(naux, sat_mul(nmo, nmo));
  const std::uint64_t amplitudes = sat_mul(2, sat_mul(nov, nov));
  const std::uint64_t bytes = sat_mul(8, sat_add(b_full, amplitudes));
  core::check_alloc(fmt::format("{} (nocc={}, nvir={}, naux={}, nmo={}; b_full (naux·nmo²) "
                                "co-resident with t2+eri_ov_mat (nov={})²)",
                                label, n_act, nvir, naux, nmo, nov),
                    bytes, budget_bytes);
}

Mat compute_orbital_gradient(const Mat& c, const Mat& f_mo, const std::vector<double>& t2,
                             const Mat& b_full, std::uint64_t n_act, std::uint64_t nvir,
                             std::uint64_t nfrozen, std::uint64_t nocc,
                             const integrals::PreparedBasis& basis,
                             const jk::SchwarzBounds& bounds, integrals::EnginePool& pool,
                             std::uint64_t budget_bytes) {
  const Idx na = static_cast<Idx>(n_act), nv = static_cast<Idx>(nvir);
  const Idx nf = static_cast<Idx>(nfrozen), no = static_cast<Idx>(nocc);
  const Idx nmo = f_mo.rows();
  const Idx naux = nmo == 0 ? 0 : b_full.rows();
  const std::uint64_t nov = static_cast<std::uint64_t>(na * nv);
  {
    // Gamma and the ov band beside what the caller already holds: the all-pairs
    // factors, t2 and (ia|jb).
    const std::uint64_t held = sat_add(
        sat_mul(static_cast<std::uint64_t>(naux),
                sat_mul(static_cast<std::uint64_t>(nmo), static_cast<std::uint64_t>(nmo))),
        sat_mul(2, sat_mul(nov, nov)));
    const std::uint64_t words = sat_add(held, sat_mul(2 * static_cast<std::uint64_t>(naux), nov));
    core::check_alloc(fmt::format("OO-RI-MP2 gradient intermediates (nocc={}, nvir={}, naux={}; "
                                  "co-resident b_full + t2 + eri_ov + b_ov + Gamma)",
                                  n_act, nvir, naux),
                      sat_mul(8, words), budget_bytes);
  }
  Mat g(nv, na);
  if (na == 0 || nv == 0) return g;
  Mat b_ov(naux, na * nv);
  for (Idx q = 0; q < naux; ++q) {
    const auto bq = slice(b_full, q, nmo);
    for (Idx i = 0; i < na; ++i)
      for (Idx a = 0; a < nv; ++a) b_ov(q, i * nv + a) = bq(nf + i, no + a);
  }
  const Mat gamma = build_x_ov(t2, b_ov, n_act, nvir);
  const auto [p_oo, p_vv] = build_mp2_density(t2, n_act, nvir);
  // The MP2 density over all orbitals (active occupied and virtual blocks). The MP2
  // functional depends on the Fock matrix through sum_pq P_pq F_pq, so its orbital
  // gradient takes the whole blocks, not only their diagonal.
  Mat pm = Mat::Zero(nmo, nmo);
  pm.block(nf, nf, na, na) = 2.0 * p_oo;
  pm.block(no, no, nv, nv) = 2.0 * p_vv;

  g.setZero();
  for (Idx q = 0; q < naux; ++q) {
    const auto bq = slice(b_full, q, nmo);
    const Eigen::Map<const Mat> gq(gamma.data() + q * na * nv, na, nv);
    // Fitted factors: L[a,i] - L[i,a] with L[r,p] = 4 sum Gamma B.
    g.noalias() += 4.0 * bq.block(no, no, nv, nv) * gq.transpose();
    g.noalias() -= 4.0 * (bq.block(nf, nf, na, na) * gq).transpose();
  }
  // The Fock matrix through the density: sum_pq P_pq (4 (pq|ai) - (pa|qi) - (pi|qa)) with the
  // four-index integrals of the Fock matrix itself, so that the gradient is exact.
  {
    const Mat dp = c * pm * c.transpose();
    Mat j = Mat::Zero(c.rows(), c.rows());
    Mat k = Mat::Zero(c.rows(), c.rows());
    jk::build_jk_with_pool(core::ParallelContext{}, basis, bounds, dp, j, 1e-12, k, pool,
                           jk::resolve_band_bytes(budget_bytes));
    core::ParallelContext{}.check_interrupted();
    const Mat resp = c.middleCols(no, nv).transpose() * (4.0 * j - 2.0 * k) * c.middleCols(nf, na);
    g += resp;
  }
  // Hartree-Fock part, and sum_pq P_pq F_pq through the coefficients: a rotation moves
  // F_jq by s F_aq (j occupied) and F_bq by -s F_iq (b virtual).
  const Mat f_vo = f_mo.block(no, nf, nv, na);
  g += 4.0 * f_vo + 2.0 * (f_vo * pm.block(nf, nf, na, na) - pm.block(no, no, nv, nv) * f_vo);
  return g;
}

OoRiMp2Result oo_ri_mp2(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                        const integrals::PreparedBasis& aux, const integrals::Operator& op,
                        const jk::SchwarzBounds& bounds, const scf::ScfResult& reference,
                        const OoRiMp2Config& cfg, const core::ExternalPotential* ext) {
  const std::uint64_t nocc = ri::closed_shell_nocc(mol);
  const std::uint64_t nfrozen = cfg.frozen_core;
  if (nfrozen > 0 && nfrozen >= nocc)
    throw core::QuelixError::general(fmt::format(
        "frozen_core = {} freezes all {} occupied orbitals — nothing left to correlate", nfrozen,
        nocc));
  const std::uint64_t budget = core::resolve_budget_bytes(cfg.memory_budget_bytes);
  const Mat hcore = integrals::hcore_ecp_with_external(basis, mol, basis.basis_set, ext);
  double e_nuc = scf::nuclear_repulsion(mol);
  if (ext != nullptr) {
    e_nuc += core::charge_nuclear_energy(*ext, mol);
    if (ext->field.has_value())
      for (const core::Atom& at : mol.atoms) {
        if (at.ghost) continue;
        const double z = static_cast<double>(at.z - at.n_core);
        for (int x = 0; x < 3; ++x) e_nuc -= z * (*ext->field)[x] * at.position[x];
      }
  }
  OoRiMp2AoTensors tensors = OoRiMp2AoTensors::build_with_budget(basis, aux, op, budget);
  integrals::EnginePool pool = integrals::EnginePool::create(bounds.op, basis, 1e-14);

  Mat c = reference.mos_r();
  const std::uint64_t nmo = static_cast<std::uint64_t>(c.cols());
  const std::uint64_t nvir = nmo - nocc;
  const std::uint64_t n_act = nocc - nfrozen;
  const Idx nf = static_cast<Idx>(nfrozen), no = static_cast<Idx>(nocc), nm = static_cast<Idx>(nmo);

  struct Point {
    Mat c;
    Mat fock;
    std::vector<double> eps;
    Mat b_ov;
    Mat r_occ;  // the semicanonical active occupied orbitals in those of the rotated set
    Mat r_vir;  // the same for the virtual orbitals
    double e_hf = 0.0;
    double e_mp2 = 0.0;
    double total() const { return e_hf + e_mp2; }
  };
  // The MP2 energy with diagonal denominators is that of the MP2 functional only where
  // the active occupied and the virtual blocks of the Fock matrix are diagonal; after an
  // occupied-virtual rotation they are not. Each point is therefore made semicanonical
  // (both blocks diagonalised; the frozen core and the density are left as they are),
  // which makes the energy independent of rotations within the two spaces.
  auto evaluate = [&](Mat cc) {
    Point pt;
    HfEnergy hf = compute_hf_energy(basis, bounds, cc, nocc, hcore, e_nuc, pool, budget);
    SemicanonicalRotation r = make_semicanonical(cc, hf.fock, nfrozen, nocc);
    pt.r_occ = std::move(r.r_occ);
    pt.r_vir = std::move(r.r_vir);
    pt.eps = orbital_energies(cc, hf.fock);
    auto [e2, bov] = compute_rimp2_with_orbitals(tensors, cc, pt.eps, n_act, nvir, nocc, nfrozen);
    pt.c = std::move(cc);
    pt.fock = std::move(hf.fock);
    pt.e_hf = hf.energy;
    pt.e_mp2 = e2;
    pt.b_ov = std::move(bov);
    return pt;
  };
  Point cur = evaluate(c);

  OoRiMp2Result out;
  auto finish = [&](std::uint64_t iters, double norm, bool conv) {
    out.orbital_energies = cur.eps;
    out.mo_coefficients = cur.c;
    out.hf_energy = cur.e_hf;
    out.mp2_corr = cur.e_mp2;
    out.total_energy = cur.total();
    out.iterations = iters;
    out.grad_norm = norm;
    out.converged = conv;
    return out;
  };
  if (cfg.max_iter == 0) return finish(0, kNoNorm, false);

  auto gradient_at = [&](const Point& pt, const std::string& label) {
    check_b_full_and_t2_alloc(label, n_act, nvir, tensors.naux(), nmo, budget);
    const Mat b_full = compute_b_full_mo_with(tensors, pt.c);
    const T2AndIntegrals amps = compute_t2_and_integrals(pt.b_ov, pt.eps, n_act, nvir, nocc, nfrozen);
    const Mat f_mo = pt.c.transpose() * pt.fock * pt.c;
    return compute_orbital_gradient(pt.c, f_mo, amps.t2, b_full, n_act, nvir, nfrozen, nocc,
                                    basis, bounds, pool, budget);
  };

  // The orbitals are always the reference rotated by one generator, C = C0 U(K), with K
  // the accumulated occupied-virtual rotation. Steps and the DIIS extrapolation act on K,
  // so every trial set is exactly orthonormal (an extrapolated coefficient matrix is
  // not), and the orbitals reached depend on K alone, not on the path that led there.
  const Mat c0 = c;
  Mat k_total = Mat::Zero(static_cast<Idx>(nvir), static_cast<Idx>(n_act));
  auto rotated = [&](const Mat& k) -> Mat { return c0 * cayley_rotation(generator(k, nm, nf, no)); };

  Pulay diis(cfg.diis_size);
  double norm = kNoNorm;
  for (std::uint64_t iter = 1; iter <= cfg.max_iter; ++iter) {
    const Mat g = gradient_at(cur, fmt::format("OO-RI-MP2 b_full/t2/eri_ov (iter {})", iter));
    if (iter == 1) core::warn_if_rss_over("OO-RI-MP2 b_full built", budget, 1.1);
    norm = frobenius(g);
    if (cfg.verbose) {
      std::printf("OO-RI-MP2 iter %3llu: E_HF=%.10f E_MP2=%.10f E_tot=%.10f |g|=%s\n",
                  static_cast<unsigned long long>(iter), cur.e_hf, cur.e_mp2, cur.total(),
                  core::exp_fixed(norm, 2).c_str());
      std::fflush(stdout);
    }
    if (norm < cfg.grad_conv) return finish(iter, norm, true);

    // Diagonal Newton step. The gradient is dE/ds for the rotation C U(s); the diagonal
    // of the Hessian is about 4 (e_a - e_i) (four from the two spins and the two
    // orbitals of a rotation), so a step of -g / (e_a - e_i) overshoots fourfold and
    // makes the plain iteration cycle.
    Mat s(g.rows(), g.cols());
    for (Idx a = 0; a < s.rows(); ++a)
      for (Idx i = 0; i < s.cols(); ++i)
        s(a, i) = -0.25 * g(a, i) /
                  (cur.eps[static_cast<std::size_t>(no + a)] -
                   cur.eps[static_cast<std::size_t>(nf + i)] + cfg.level_shift);
    double m = 0.0;
    for (Idx a = 0; a < s.rows(); ++a)
      for (Idx i = 0; i < s.cols(); ++i)
        if (std::abs(s(a, i)) > m) m = std::abs(s(a, i));
    if (m > 0.3) s *= 0.3 / m;
    // The step in the frame of the rotated set C0 U(K), whose semicanonical form `cur.c`
    // is: C U(s) = C R U(s') with s = R_vir s' R_occ^T.
    if (s.size() > 0) s = (cur.r_vir * s * cur.r_occ.transpose()).eval();

    Mat k_new = k_total + s;
    if (cfg.use_diis) k_new = diis.step(k_new, s);
    const double e_prev = cur.total();
    Point trial = evaluate(rotated(k_new));
    const double e_new = trial.total();
    if (e_new <= e_prev + 1e-4) {
      cur = std::move(trial);
      k_total = std::move(k_new);
    } else {
      Mat half = s;
      Point kept;
      for (int t = 0; t < 10; ++t) {
        half *= 0.5;
        kept = evaluate(rotated(k_total + half));
        if (kept.total() <= e_prev + 1e-12) break;
      }
      cur = std::move(kept);
      k_total += half;
      diis.reset();
    }
    if (std::abs(e_new - e_prev) < cfg.energy_conv && iter >= 2) {
      const Mat g2 = gradient_at(
          cur, fmt::format("OO-RI-MP2 b_full/t2/eri_ov (iter {}, convergence recheck)", iter));
      norm = frobenius(g2);
      // Converged means converged at the orbitals handed back.
      if (norm < cfg.grad_conv) return finish(iter, norm, true);
    }
  }
  return finish(cfg.max_iter, norm, false);
}

}  // namespace quelix::mp2
