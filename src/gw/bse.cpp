/*
 * Builds dense matrices over occupied-virtual pairs (i,a) from three-index Coulomb tensors, then
 * gets singlet excitation energies from an eigensolve or a static polarisability from linear
 * solves. Both drivers follow the same path: drop the orbitals the SCF discarded, obtain static
 * screening modes and weights, project the tensor onto those modes, assemble the pair matrix,
 * solve it and contract with dipoles. Three conventions tie the steps together: a pair has the
 * index i*nvir + a, tensor and energy indices start at the first active MO, and MO coefficient
 * columns count from the first kept MO. Memory checks run before the pair matrices are built.
 */
#include "quelix/gw/bse.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/lu.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/units.hpp"
#include "quelix/gw/gw.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/ri/ri.hpp"

namespace quelix::gw {

using core::QuelixError;

void check_bse_dense_alloc(std::string_view what, std::uint64_t n, std::uint64_t count,
                           std::optional<std::uint64_t> memory_budget) {
  // Eight bytes per double: n = 10000 with count = 3 comes to 2.4e9 bytes.
  const std::uint64_t bytes = core::sat_mul(core::sat_mul(core::sat_mul(n, n), count), 8);
  core::check_alloc(fmt::format("{} (dense (ia) matrix, n=nocc·nvir={})", what, n), bytes,
                    core::resolve_budget_bytes(memory_budget));
}

void check_dense_response_alloc(std::string_view what, std::uint64_t n, std::uint64_t count) {
  // The extra matrix stands for the eigensolver's output: n = 1000 with count = 2 is charged as
  // three matrices, 24 MB. No caller budget is taken here, unlike in check_bse_dense_alloc.
  const std::uint64_t bytes =
      core::sat_mul(core::sat_mul(core::sat_add(count, 1), core::sat_mul(n, n)), 8);
  core::check_alloc(
      fmt::format("{} dense response matrices (n = nocc*nvir = {}, {} matrices + eigh output)",
                  what, n, count),
      bytes, core::resolve_budget_bytes(std::nullopt));
}

namespace {

// Columns (p, q) for p in [p0, p0+np), q in [q0, q0+nq) of a tensor, as an
// naux x (np*nq) matrix with column p*nq + q.
Mat block(const Tensor3& t, std::size_t p0, std::size_t np, std::size_t q0, std::size_t nq) {
  // Copies the block so that contractions over the auxiliary index become plain matrix products.
  // The column order p*nq + q is what the index arithmetic in the matrix builders relies on.
  Mat out(static_cast<Eigen::Index>(t.naux), static_cast<Eigen::Index>(np * nq));
  for (std::size_t a = 0; a < t.naux; ++a)
    for (std::size_t p = 0; p < np; ++p)
      for (std::size_t q = 0; q < nq; ++q)
        out(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(p * nq + q)) =
            t(a, p0 + p, q0 + q);
  return out;
}

// Screened product sum_P X[P,c] Y[P,d] + sum_a w_a MX[a,c] MY[a,d].
Mat screened(const Mat& x, const Mat& y, const Mat& mx, const Mat& my,
             const std::vector<double>& w) {
  // The bare Coulomb part; the result has one row per pair in x and one column per pair in y.
  Mat out = x.transpose() * y;
  // With no weights the bare integral is returned, and mx and my are not read. Otherwise w needs
  // one entry per row of mx and my.
  if (!w.empty() && mx.rows() > 0) {
    const Eigen::Map<const Eigen::VectorXd> wv(w.data(), static_cast<Eigen::Index>(w.size()));
    // The weights scale the rows of my first, so one matrix product covers the whole sum over
    // modes. noalias is valid because out is not among the operands.
    out.noalias() += mx.transpose() * (wv.asDiagonal() * my);
  }
  return out;
}

struct Blocks {
  std::size_t o = 0;
  std::size_t v = 0;
  Mat b_ov, b_oo, b_vv, m_oo, m_vv, b_ovx, m_ovx;
};

}  // namespace

double screened_integral(const MoB& mob, const Tensor3& projected, const std::vector<double>& w,
                         std::size_t p, std::size_t q, std::size_t r, std::size_t s) {
  // Element-by-element form of what screened() does for whole blocks. The second sum runs over w,
  // so projected must have at least w.size() modes, and an empty w skips it.
  double v = 0.0;
  for (std::size_t a = 0; a < mob.naux; ++a) v += mob.b_full(a, p, q) * mob.b_full(a, r, s);
  for (std::size_t a = 0; a < w.size(); ++a) v += w[a] * projected(a, p, q) * projected(a, r, s);
  return v;
}

Mat bse_tda_matrix(const MoB& mob, const Tensor3& projected, const std::vector<double>& w,
                   const std::vector<double>& eps) {
  const std::size_t o = mob.n_active_occ;
  const std::size_t v = mob.nmo_active - o;
  const std::size_t n = o * v;
  // Empty weights are let through because screened() then ignores the projected tensor.
  QUELIX_ASSERT(projected.naux == w.size() || w.empty(), "BSE: screening weights");
  // Virtuals start at tensor index o, directly after the active occupied orbitals.
  const Mat b_ov = block(mob.b_full, 0, o, o, v);
  const Mat k = b_ov.transpose() * b_ov;
  // Rows of wd are occupied pairs (i,j) and columns are virtual pairs (a,b), so it is an o² x v²
  // matrix and not laid out like A.
  const Mat wd = screened(block(mob.b_full, 0, o, 0, o), block(mob.b_full, o, v, o, v),
                          block(projected, 0, o, 0, o), block(projected, o, v, o, v), w);
  Mat a(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < o; ++i)
    for (std::size_t aa = 0; aa < v; ++aa)
      for (std::size_t j = 0; j < o; ++j)
        for (std::size_t b = 0; b < v; ++b) {
          const auto row = static_cast<Eigen::Index>(i * v + aa);
          const auto col = static_cast<Eigen::Index>(j * v + b);
          // The same four orbitals sit at different places in k and wd. With o = 2, v = 3 and i =
          // 1, aa = 2, j = 0, b = 1, the exchange term is k(5,1) and the direct term is wd(2,7).
          // The factor 2 on k belongs to the singlet; the direct term carries none.
          a(row, col) = 2.0 * k(row, col) -
                        wd(static_cast<Eigen::Index>(i * o + j), static_cast<Eigen::Index>(aa * v + b));
        }
  for (std::size_t i = 0; i < o; ++i)
    for (std::size_t aa = 0; aa < v; ++aa) {
      const auto d = static_cast<Eigen::Index>(i * v + aa);
      // Added to the diagonal, which already holds 2K - W. eps has to start at the first active
      // MO, so that eps[o + aa] is virtual aa.
      a(d, d) += eps[o + aa] - eps[i];
    }
  return a;
}

std::pair<Mat, Mat> rpax_matrices(const MoB& mob, const Tensor3& projected,
                                  const std::vector<double>& w, const std::vector<double>& eps) {
  const std::size_t o = mob.n_active_occ;
  const std::size_t v = mob.nmo_active - o;
  const std::size_t n = o * v;
  const Mat b_ov = block(mob.b_full, 0, o, o, v);
  const Mat k = b_ov.transpose() * b_ov;
  // W(ij|ab): direct; W(ib|aj) = W over the ov pairs (i,b) and the vo pairs (a,j),
  // which by symmetry of the tensor is the ov-ov screened matrix at (ib, ja).
  const Mat wd = screened(block(mob.b_full, 0, o, 0, o), block(mob.b_full, o, v, o, v),
                          block(projected, 0, o, 0, o), block(projected, o, v, o, v), w);
  const Mat m_ov = block(projected, 0, o, o, v);
  // The screened ov-ov matrix shares the pair numbering of k, but it is read below with a and b
  // exchanged.
  const Mat wx = screened(b_ov, b_ov, m_ov, m_ov, w);
  Mat apb(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  Mat amb(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < o; ++i)
    for (std::size_t a = 0; a < v; ++a)
      for (std::size_t j = 0; j < o; ++j)
        for (std::size_t b = 0; b < v; ++b) {
          const auto row = static_cast<Eigen::Index>(i * v + a);
          const auto col = static_cast<Eigen::Index>(j * v + b);
          const double d = wd(static_cast<Eigen::Index>(i * o + j), static_cast<Eigen::Index>(a * v + b));
          // The virtuals are swapped against row and col. With o = 2, v = 3 and i = 0, a = 1, j =
          // 1, b = 2, the target is (1,5), d comes from wd(1,5) and x from wx(2,4).
          const double x = wx(static_cast<Eigen::Index>(i * v + b), static_cast<Eigen::Index>(j * v + a));
          // Off the diagonal A = 2K - d and B = 2K - x, so K doubles in the sum and cancels in the
          // difference. For K = 0.1, d = 0.3, x = 0.05: A = -0.1 and B = 0.15, giving A+B = 0.05
          // and A-B = -0.25.
          apb(row, col) = 4.0 * k(row, col) - d - x;
          amb(row, col) = x - d;
        }
  for (std::size_t i = 0; i < o; ++i)
    for (std::size_t a = 0; a < v; ++a) {
      const auto dd = static_cast<Eigen::Index>(i * v + a);
      // The orbital gap belongs to A alone, so it enters the sum and the difference with the same
      // sign.
      apb(dd, dd) += eps[o + a] - eps[i];
      amb(dd, dd) += eps[o + a] - eps[i];
    }
  return {std::move(apb), std::move(amb)};
}

std::array<std::array<double, 3>, 3> rpax_tensor(const Mat& apb, const Mat& amb,
                                                 const std::array<Eigen::VectorXd, 3>& r) {
  // The static response 4 r (A+B)^-1 r exists only for a positive definite A+B; an
  // indefinite one (a reference unstable under the screened exchange) would give a
  // tensor with negative or meaningless elements.
  const double lowest = apb.rows() == 0 ? 1.0 : core::eigvalsh_dc(apb, true).front();
  // The negated comparison also rejects a NaN eigenvalue. An empty matrix was given the value 1.0
  // above, since there is no first eigenvalue to read, and passes.
  if (!(lowest > 0.0)) {
    throw QuelixError::general(fmt::format(
        "RPAx static polarizability: A+B has the eigenvalue {} ≤ 0 — the reference is unstable "
        "under the screened exchange and has no static response; a hybrid reference (e.g. "
        "B3LYP or PBE0) is stable where a semilocal one is not",
        core::exp_fixed(lowest, 6)));
  }
  // The system solved is (A-B)(A+B) x = (A-B) r. For a nonsingular A-B that factor cancels and x =
  // (A+B)^-1 r. The product of two symmetric matrices is in general not symmetric, hence an LU
  // solve.
  const Mat l = amb * apb;
  std::array<Eigen::VectorXd, 3> x;
  for (int d = 0; d < 3; ++d) {
    const Eigen::VectorXd b = amb * r[d];
    const std::vector<double> bv(b.data(), b.data() + b.size());
    std::vector<double> xv;
    try {
      xv = core::lu_solve(l, bv);
    } catch (const QuelixError& e) {
      throw QuelixError::lapack(fmt::format("RPAx static α(0) solve: {}", e.message()));
    }
    // The map only views xv, which dies at the end of this pass; the assignment copies the values
    // out.
    x[d] = Eigen::Map<const Eigen::VectorXd>(xv.data(), static_cast<Eigen::Index>(xv.size()));
  }
  std::array<std::array<double, 3>, 3> t{};
  // The 4 is 2 for the spin sum times 2 for the excitation and de-excitation parts. For a single
  // pair with A+B = 0.5 and r = 1, x is 2 and the element is 8.
  for (int c = 0; c < 3; ++c)
    for (int d = 0; d < 3; ++d) t[c][d] = 4.0 * r[c].dot(x[d]);
  return t;
}

std::vector<double> tda_oscillator_strengths(const std::vector<double>& omega, const Mat& x,
                                             const std::array<Mat, 3>& dipoles, const Mat& mos,
                                             std::size_t frozen_core, std::size_t nocc,
                                             std::size_t n_act, std::size_t nvir) {
  // mos is indexed from the first kept MO, so the active occupied columns begin at frozen_core and
  // the virtual ones at nocc. n_act must equal nocc - frozen_core for the two ranges to meet.
  const Mat c_occ = mos.middleCols(static_cast<Eigen::Index>(frozen_core),
                                   static_cast<Eigen::Index>(n_act));
  const Mat c_vir = mos.middleCols(static_cast<Eigen::Index>(nocc), static_cast<Eigen::Index>(nvir));
  std::array<Eigen::VectorXd, 3> dv;
  for (int c = 0; c < 3; ++c) {
    const Mat d = c_occ.transpose() * dipoles[c] * c_vir;
    // Flattening relies on Mat being row-major: only then do the entries line up with the pair
    // index of the eigenvector rows in x.
    dv[c] = Eigen::Map<const Eigen::VectorXd>(d.data(), d.size());  // row-major: i*nvir + a
  }
  std::vector<double> f(omega.size());
  for (std::size_t k = 0; k < omega.size(); ++k) {
    double t2 = 0.0;
    for (int c = 0; c < 3; ++c) {
      // The factor sqrt(2) is the singlet spin factor for a unit-norm eigenvector. If the overlap
      // is 1 along x alone and omega = 0.3, t2 is 2 and f = 2/3 * 0.3 * 2 = 0.4.
      const double t = std::sqrt(2.0) * x.col(static_cast<Eigen::Index>(k)).dot(dv[c]);
      t2 += t * t;
    }
    f[k] = (2.0 / 3.0) * omega[k] * t2;
  }
  return f;
}

namespace {

// The reference as the response sees it: the caller's full MO set (one MO per basis
// function), less the orbitals its SCF dropped for linear dependence. Those are zero
// columns with a placeholder energy; kept, they would put that energy into the
// quasiparticle window and the pair space.
scf::ScfResult kept_mo_set(const scf::ScfResult& scf, std::size_t nbasis, std::string_view who) {
  // Both the coefficient columns and the energies are checked, since the later steps index them
  // with the same MO number.
  if (static_cast<std::size_t>(scf.mos.cols()) != nbasis || scf.eps.size() != nbasis) {
    throw QuelixError::general(fmt::format(
        "{}: the reference carries {} MOs for {} basis functions; a full MO set is needed", who,
        scf.mos.cols(), nbasis));
  }
  return ri::kept_orbitals(scf);
}

std::vector<double> screening_weights(const rpa::PdepRpaResult& s) {
  std::vector<double> w;
  // An eigenvalue of 1 gives weight 0, no screening from that mode; 2 gives -0.5, which reduces
  // the bare interaction. The order must stay that of the eigenpotential columns, as weights and
  // modes are paired by position.
  for (const double l : s.eigenvalues_static) w.push_back(1.0 / l - 1.0);
  return w;
}

}  // namespace

BseResult run_bse_tda(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                      const integrals::PreparedBasis& aux, const integrals::Operator& op,
                      const scf::ScfResult& reference, const rpa::PdepRpaOptions& rpa_options,
                      std::size_t frozen_core) {
  if (reference.spin != scf::Spin::Restricted)
    throw QuelixError::general("run_bse_tda: closed-shell (RHF) only");
  const scf::ScfResult scf = kept_mo_set(reference, basis.nbasis, "run_bse_tda");
  // Counts the kept orbitals, so it can be smaller than basis.nbasis.
  const std::size_t nmo = scf.eps.size();
  const std::size_t nocc = static_cast<std::size_t>(mol.nelec() / 2);
  const std::size_t n_act = ri::active_occ(nocc, frozen_core);
  const std::size_t nvir = nmo - nocc;
  // Past this point there is at least one active occupied and one virtual orbital, which the gap
  // below needs to read qp[nocc - 1] and qp[nocc].
  if (n_act * nvir == 0) throw QuelixError::general("run_bse_tda: empty (ia) space");
  GwOptions go;
  go.method = GwMethod::G0W0;
  // The window spans all MOs above the frozen core, so each energy that reaches the pair matrix is
  // a quasiparticle one.
  go.qp_mos = std::pair<std::size_t, std::size_t>{frozen_core, nmo};
  // Zero sweeps are accepted for G0W0; check_ev_conv_thresh refuses them only for evGW0 and evGW.
  go.max_ev_iter = 0;
  go.frozen_core = frozen_core;
  go.memory_budget = rpa_options.memory_budget;
  go.verbose = rpa_options.verbose;
  // Without a v_xc diagonal the reference is treated as Hartree-Fock, with no Sigma_x - v_xc
  // shift.
  GwResult gw = run_gw(mol, basis, aux, op, scf, rpa_options, go, std::nullopt);
  std::vector<double> qp = scf.eps;
  // mo_indices are absolute, as is qp. Frozen-core entries keep their mean-field energies and are
  // cut off in eps_act.
  for (std::size_t k = 0; k < gw.mo_indices.size(); ++k) qp[gw.mo_indices[k]] = gw.eps_qp[k];
  const std::size_t n = n_act * nvir;
  check_bse_dense_alloc("BSE-TDA", n, 1, rpa_options.memory_budget);
  const MoB mob = build_full_b(mol, basis, aux, op, scf, frozen_core, rpa_options.memory_budget);
  // The screening of the GW step is used again, so the BSE kernel and the self-energy share the
  // same modes.
  const Mat v = redress_with_check(mob.metric_inv_sqrt, gw.screening.eigenpotentials).first;
  const Tensor3 m = project_b_into_pdep(mob, v, rpa_options.memory_budget);
  const std::vector<double> w = screening_weights(gw.screening);
  QUELIX_ASSERT(w.size() == static_cast<std::size_t>(v.cols()), "BSE: eigenpotential count");
  double lmax = std::numeric_limits<double>::lowest();
  for (const double l : gw.screening.eigenvalues_static)
    if (l > lmax) lmax = l;
  const double gap = qp[nocc] - qp[nocc - 1];
  if (rpa_options.verbose)
    std::fprintf(stderr, "quelix BSE diag: λ_max(0)=%.4f  GW gap=%.4f Ha (%.3f eV)  IP=%.3f eV\n",
                 lmax, gap, gap * core::kEvPerHartree, -qp[nocc - 1] * core::kEvPerHartree);
  check_dense_response_alloc("BSE/TDA", n, 1);
  // Shifts the origin to the first active MO, as bse_tda_matrix expects. With frozen_core = 2 and
  // nocc = 5, n_act is 3 and eps_act[3] is qp[5], the LUMO.
  const std::vector<double> eps_act(qp.begin() + static_cast<std::ptrdiff_t>(frozen_core), qp.end());
  core::ParallelContext{}.check_interrupted();
  const Mat a = bse_tda_matrix(mob, m, w, eps_act);
  // The dense eigensolve cannot stop once begun: do not begin it after a stop.
  core::ParallelContext{}.check_interrupted();
  core::Eigh eig;
  try {
    eig = core::with_blas_threads(core::opt_in_blas_threads(), [&] { return core::eigh_dc(a, true); });
  } catch (const QuelixError& e) {
    throw QuelixError::lapack(fmt::format("BSE-TDA eigh: {}", e.message()));
  }
  // The choice of origin does not affect the strengths: moving it adds a multiple of the overlap,
  // which vanishes between orthogonal occupied and virtual MOs.
  const auto dip = integrals::dipole(basis, {0.0, 0.0, 0.0});
  BseResult r;
  r.oscillator_strength =
      tda_oscillator_strengths(eig.values, eig.vectors, dip, scf.mos, frozen_core, nocc, n_act, nvir);
  r.omega = eig.values;
  r.eps_qp = eps_act;
  // The active count, so that r.eps_qp[r.nocc] is the LUMO.
  r.nocc = n_act;
  r.nvir = nvir;
  return r;
}

RpaxStaticPolarizability run_rpax_static_polarizability(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const integrals::PreparedBasis& aux, const integrals::Operator& op,
    const scf::ScfResult& reference, double scissor, const rpa::PdepRpaOptions& rpa_options,
    std::size_t frozen_core) {
  if (reference.spin != scf::Spin::Restricted)
    throw QuelixError::general("run_rpax_static_polarizability: closed-shell only");
  const scf::ScfResult scf = kept_mo_set(reference, basis.nbasis, "run_rpax_static_polarizability");
  const std::size_t nmo = scf.eps.size();
  const std::size_t nocc = static_cast<std::size_t>(mol.nelec() / 2);
  std::vector<double> shifted = scf.eps;
  // Only virtuals move, so each occupied-virtual gap grows by exactly scissor: a gap of 0.3 with
  // scissor = 0.1 becomes 0.4 on the diagonals of A+B and A-B.
  for (std::size_t p = nocc; p < nmo; ++p) shifted[p] += scissor;
  // The screening is computed from the unshifted energies; the scissor acts only through the pair
  // matrices.
  const rpa::PdepRpaResult s = rpa::run_pdep_rpa(mol, basis, aux, op, scf, rpa_options);
  const std::size_t n_act = ri::active_occ(nocc, frozen_core);
  const std::size_t nvir = nmo - nocc;
  const std::size_t n = n_act * nvir;
  if (n == 0)
    throw QuelixError::general("run_rpax_static_polarizability: empty (ia) space");
  check_bse_dense_alloc("RPAx static polarizability (KS)", n, 3, rpa_options.memory_budget);
  const MoB mob = build_full_b(mol, basis, aux, op, scf, frozen_core, rpa_options.memory_budget);
  const Mat v = redress_with_check(mob.metric_inv_sqrt, s.eigenpotentials).first;
  const Tensor3 m = project_b_into_pdep(mob, v, rpa_options.memory_budget);
  const std::vector<double> w = screening_weights(s);
  // Two matrices plus one for the eigensolver give the same size as the check above, here held
  // against the process budget instead of the caller's.
  check_dense_response_alloc("BSE/TDHF", n, 2);
  const std::vector<double> eps_act(shifted.begin() + static_cast<std::ptrdiff_t>(frozen_core),
                                    shifted.end());
  const auto [apb, amb] = rpax_matrices(mob, m, w, eps_act);
  const auto dip = integrals::dipole(basis, {0.0, 0.0, 0.0});
  std::array<Eigen::VectorXd, 3> r;
  for (int c = 0; c < 3; ++c) {
    const Mat d = scf.mos.transpose() * dip[c] * scf.mos;
    r[c].resize(static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n_act; ++i)
      for (std::size_t a = 0; a < nvir; ++a)
        r[c](static_cast<Eigen::Index>(i * nvir + a)) =
            d(static_cast<Eigen::Index>(frozen_core + i), static_cast<Eigen::Index>(nocc + a));
  }
  RpaxStaticPolarizability out;
  out.tensor = rpax_tensor(apb, amb, r);
  // The isotropic value is a third of the trace, which does not depend on the orientation of the
  // molecule.
  out.iso = (out.tensor[0][0] + out.tensor[1][1] + out.tensor[2][2]) / 3.0;
  out.nocc = n_act;
  out.nvir = nvir;
  return out;
}

}  // namespace quelix::gw
