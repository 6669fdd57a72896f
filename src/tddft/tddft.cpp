#include "quelix/tddft/tddft.hpp"

#include <fmt/format.h>
#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/core/phase_times.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/ri/ri.hpp"

namespace quelix::tddft {

using core::QuelixError;
using core::ReservationKind;

namespace {

// The k lowest eigenpairs of the symmetric `a` (its lower triangle) by LAPACK's
// relatively robust representations: for a few roots of a large A this skips most of
// the work and the workspace of the whole decomposition.
core::Eigh lowest_eigenpairs(const Mat& a, std::size_t k) {
  const auto n = static_cast<lapack_int>(a.rows());
  const auto want = static_cast<lapack_int>(k);
  // The row-major lower triangle is the column-major upper one.
  std::vector<double> buf(a.data(), a.data() + a.size());
  std::vector<double> w(static_cast<std::size_t>(n)), z(static_cast<std::size_t>(n) * k);
  std::vector<lapack_int> support(2 * k);
  lapack_int found = 0;
  const lapack_int info =
      LAPACKE_dsyevr(LAPACK_COL_MAJOR, 'V', 'I', 'U', n, buf.data(), n, 0.0, 0.0, 1, want,
                     LAPACKE_dlamch('S'), &found, w.data(), z.data(), n, support.data());
  if (info != 0 || found != want) {
    throw QuelixError::lapack(fmt::format(
        "dsyevr_: failed to converge or bad argument (info={}, {} of {} pairs)", info, found,
        want));
  }
  core::Eigh out;
  out.values.assign(w.begin(), w.begin() + found);
  out.vectors = Eigen::Map<const Eigen::MatrixXd>(z.data(), n, found);
  return out;
}

// The lowest eigenvalue of A-B: a negative one means the reference is unstable.
void check_stable(double lowest) {
  if (lowest < 0.0) {
    throw QuelixError::general(fmt::format("TDDFT: (A-B) has negative eigenvalue {} — RPA instability",
                                           core::exp_fixed(lowest, 6)));
  }
}

// The lower Cholesky factor L of the symmetric s (s = L L^T; the upper triangle of L
// zero), or an empty matrix when s is not positive definite (a pivot at or below zero).
Mat cholesky_lower(Mat s) {
  const auto n = static_cast<lapack_int>(s.rows());
  // The row-major buffer read column-major is s itself (symmetric); its upper factor
  // U (s = U^T U) read back row-major is L = U^T.
  const lapack_int info = LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'U', n, s.data(), n);
  if (info != 0) return Mat();
  for (Eigen::Index r = 0; r < s.rows(); ++r) {
    if (!(std::isfinite(s(r, r)) && s(r, r) > 0.0)) return Mat();  // a NaN can slip past the pivot test
    for (Eigen::Index c = r + 1; c < s.cols(); ++c) s(r, c) = 0.0;
  }
  return s;
}

// Whether a and b differ on the diagonal only (then A-B is diagonal).
bool off_diagonals_equal(const Mat& a, const Mat& b) {
  const Eigen::Index n = a.rows();
  for (Eigen::Index r = 0; r < n; ++r) {
    const double* x = a.row(r).data();
    const double* y = b.row(r).data();
    for (Eigen::Index c = 0; c < n; ++c)
      if (c != r && x[c] != y[c]) return false;
  }
  return true;
}

// The lower triangle of W^T P (row-major, order n; the upper triangle is left
// unset), by row blocks: half the work of the whole product.
Mat lower_wtp(const Mat& w, const Mat& p) {
  const Eigen::Index n = w.rows();
  constexpr Eigen::Index kBlock = 512;
  Mat m(n, n);
  for (Eigen::Index r0 = 0; r0 < n; r0 += kBlock) {
    const Eigen::Index r1 = std::min(n, r0 + kBlock);
    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(r1 - r0),
                static_cast<int>(r1), static_cast<int>(n), 1.0, w.data() + r0, static_cast<int>(n),
                p.data(), static_cast<int>(n), 0.0, m.data() + r0 * n, static_cast<int>(n));
  }
  return m;
}

}  // namespace

std::string_view tddft_method_name(TddftMethod m) noexcept {
  return m == TddftMethod::Tda ? "Tda" : "Casida";
}

namespace {

// A from K = B_ov^T B_ov, which the Casida form reuses for B.
Mat a_from_k(const std::vector<double>& eps, std::size_t nocc, std::size_t nvir, const Mat& k,
             double c_hf, const Mat& b_oo, const Mat& b_vv) {
  const auto u = static_cast<Eigen::Index>(nocc * nvir);
  const auto nv = static_cast<Eigen::Index>(nvir);
  Mat a = 2.0 * k;
  for (std::size_t i = 0; i < nocc; ++i)
    for (std::size_t x = 0; x < nvir; ++x) {
      const auto d = static_cast<Eigen::Index>(i * nvir + x);
      a(d, d) += eps[nocc + x] - eps[i];
    }
  if (c_hf != 0.0) {
    Mat x;  // (ij|ab) at [i*nocc + j, a*nvir + b]
    core::gemm(b_oo, true, b_vv, false, x);
    for (std::size_t i = 0; i < nocc; ++i)
      for (std::size_t aa = 0; aa < nvir; ++aa)
        for (std::size_t j = 0; j < nocc; ++j)
          a.row(static_cast<Eigen::Index>(i * nvir + aa)).segment(static_cast<Eigen::Index>(j) * nv, nv) -=
              c_hf * x.row(static_cast<Eigen::Index>(i * nocc + j)).segment(static_cast<Eigen::Index>(aa) * nv, nv);
  }
  QUELIX_ASSERT(a.rows() == u, "A is u x u");
  return a;
}

// B[ia, jb] = 2 (ia|jb) - c_hf (ib|ja) in the storage of K: the exchange part of the
// (i, j) block is the transpose of K's own (i, j) block.
Mat b_from_k(Mat k, std::size_t nocc, std::size_t nvir, double c_hf) {
  const auto nv = static_cast<Eigen::Index>(nvir);
  if (c_hf == 0.0) return 2.0 * k;
  Mat blk(nv, nv);
  for (std::size_t i = 0; i < nocc; ++i)
    for (std::size_t j = 0; j < nocc; ++j) {
      auto kij = k.block(static_cast<Eigen::Index>(i) * nv, static_cast<Eigen::Index>(j) * nv, nv, nv);
      blk = kij;
      kij = 2.0 * blk - c_hf * blk.transpose();
    }
  return k;
}

}  // namespace

Mat build_a_matrix(const std::vector<double>& eps, std::size_t nocc, std::size_t nvir,
                   const Mat& b_ov, double c_hf, const Mat& b_oo, const Mat& b_vv) {
  Mat k;
  core::gemm(b_ov, true, b_ov, false, k);
  return a_from_k(eps, nocc, nvir, k, c_hf, b_oo, b_vv);
}

TddftResult excitations_from_matrices(const Mat& a, const std::optional<Mat>& b,
                                      const std::array<Eigen::VectorXd, 3>& d,
                                      std::size_t n_roots, TddftMethod method,
                                      CasidaFactor factor) {
  const Eigen::Index u = a.rows();
  // A few roots of a large matrix: its lowest pairs alone, unless one of them would
  // not be reported (then more are needed and the whole decomposition is taken).
  const bool few = n_roots > 0 && 4 * n_roots < static_cast<std::size_t>(u);
  std::vector<double> omega;
  // Transition vectors, one per column: the eigenvectors (Tda), or the columns of
  // Z, each mapped through (A-B)^1/2 for the roots reported only (Casida).
  Mat t;
  // Casida: W = V diag(sqrt(lambda)) from the eigenpairs (lambda, V) of A-B, so that
  // (A-B)^1/2 = W V^T. M = (A-B)^1/2 (A+B) (A-B)^1/2 = V (W^T (A+B) W) V^T: the
  // eigenvalues of M are those of Wt = W^T (A+B) W, and (A-B)^1/2 Z_n = W Zt_n for the
  // eigenvectors Zt_n of Wt. So neither (A-B)^1/2 nor M is formed.
  // Any W with W W^T = A-B serves alike: the Cholesky factor L (A-B = L L^T) gives
  // L^T (A+B) L, similar to M, and L Zt_n equals (A-B)^1/2 Z_n up to sign, at a small
  // fraction of the cost of the eigendecomposition. Where it fails (A-B not positive
  // definite, or a zero pivot) the eigendecomposition decides, and refuses an
  // unstable reference.
  Mat w;
  Eigen::VectorXd w_diag;  // W when A-B is diagonal
  if (method == TddftMethod::Tda) {
    core::Eigh e;
    try {
      if (few) e = lowest_eigenpairs(a, n_roots);
      if (!few || !(e.values.front() > 1e-10)) e = core::eigh_dc(a, false);
    } catch (const QuelixError& err) {
      throw QuelixError::general(fmt::format("TDDFT TDA diagonalization failed: {}", err.message()));
    }
    omega = e.values;
    t = std::move(e.vectors);
  } else {
    QUELIX_ASSERT(b.has_value(), "Casida needs the B matrix");
    const Mat& bm = *b;
    Mat m;
    if (off_diagonals_equal(a, bm)) {
      // A-B is diagonal (no exact exchange in the kernel): its eigenpairs are its
      // diagonal, ascending, and the unit vectors, and Wt is A+B scaled row and column.
      const Eigen::VectorXd diag = a.diagonal() - bm.diagonal();
      check_stable(diag.minCoeff());
      w_diag = diag.cwiseSqrt();
      // In the pairs' own order, not sorted: a permutation leaves the eigenvalues alone.
      m.resize(u, u);
      for (Eigen::Index r = 0; r < u; ++r)
        for (Eigen::Index c = 0; c <= r; ++c) m(r, c) = w_diag(r) * (a(r, c) + bm(r, c)) * w_diag(c);
    } else if (factor == CasidaFactor::CholeskyFirst && (w = cholesky_lower(a - bm)).size() > 0) {
      // W = L, lower triangular: (A+B) L and then L^T ((A+B) L) in place, each a
      // triangular product at half the work of a general one.
      m = a + bm;
      const int n = static_cast<int>(u);
      cblas_dtrmm(CblasRowMajor, CblasRight, CblasLower, CblasNoTrans, CblasNonUnit, n, n, 1.0,
                  w.data(), n, m.data(), n);
      cblas_dtrmm(CblasRowMajor, CblasLeft, CblasLower, CblasTrans, CblasNonUnit, n, n, 1.0,
                  w.data(), n, m.data(), n);
    } else {
      Mat amb = a - bm;
      core::Eigh e;
      try {
        e = core::eigh_dc(amb, false);
      } catch (const QuelixError& err) {
        throw QuelixError::general(
            fmt::format("TDDFT: (A-B) diagonalization failed: {}", err.message()));
      }
      amb.resize(0, 0);  // the u x u matrices are large: each goes once it has served
      check_stable(e.values.front());
      w = std::move(e.vectors);
      Eigen::RowVectorXd sq(u);
      for (Eigen::Index k = 0; k < u; ++k) sq(k) = std::sqrt(e.values[static_cast<std::size_t>(k)]);
      for (Eigen::Index r = 0; r < u; ++r) w.row(r).array() *= sq.array();
      Mat p;
      {
        Mat apb = a + bm;
        core::gemm(apb, false, w, false, p);  // (A+B) W
      }
      m = lower_wtp(w, p);
    }
    core::Eigh em;
    try {
      if (few) em = lowest_eigenpairs(m, n_roots);
      if (!few || !(em.values.front() > 0.0 && std::sqrt(em.values.front()) > 1e-10))
        em = core::eigh_dc(m, false);
    } catch (const QuelixError& err) {
      throw QuelixError::general(fmt::format("TDDFT Casida diagonalization failed: {}", err.message()));
    }
    m.resize(0, 0);
    omega.resize(em.values.size());
    for (std::size_t k = 0; k < omega.size(); ++k) omega[k] = em.values[k] > 0.0 ? std::sqrt(em.values[k]) : 0.0;
    t = std::move(em.vectors);
  }
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < omega.size(); ++k)
    if (omega[k] > 1e-10) order.push_back(k);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return omega[x] < omega[y]; });
  if (order.size() > n_roots) order.resize(n_roots);
  TddftResult r;
  r.method = method;
  for (const std::size_t k : order) {
    Eigen::VectorXd tk = t.col(static_cast<Eigen::Index>(k));
    if (method == TddftMethod::Casida)
      tk = (w_diag.size() > 0 ? Eigen::VectorXd(w_diag.cwiseProduct(tk)) : Eigen::VectorXd(w * tk)) /
           std::sqrt(omega[k]);
    std::array<double, 3> td{};
    double t2 = 0.0;
    for (int c = 0; c < 3; ++c) {
      td[c] = std::sqrt(2.0) * tk.dot(d[c]);
      t2 += td[c] * td[c];
    }
    r.excitation_energies.push_back(omega[k]);
    r.oscillator_strengths.push_back((2.0 / 3.0) * omega[k] * t2);
    r.transition_dipoles.push_back(td);
  }
  return r;
}

TddftResult run_tddft(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                      const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                      const TddftOptions& options, double c_hf) {
  if (!scf.converged) throw QuelixError::scf_convergence(scf.iterations, scf.energy);
  if (scf.spin != scf::Spin::Restricted)
    throw QuelixError::general("TDDFT: closed-shell (restricted) references only");
  const std::size_t nbf = basis.nbasis;
  if (static_cast<std::size_t>(scf.mos.cols()) != nbf || scf.eps.size() != nbf) {
    throw QuelixError::general(fmt::format(
        "TDDFT: the reference carries {} MOs for {} basis functions; a full MO set is needed",
        scf.mos.cols(), nbf));
  }
  // A functional whose kernel cannot be built is refused before any work.
  if (options.xc) (void)kernel_functional(options.xc->functional);
  if (!options.xc && c_hf != 1.0) {
    core::write_stderr(fmt::format(
        "[tddft] WARNING: the XC-kernel response (ia|f_xc|jb) is not implemented; with c_hf = "
        "{} (a DFT reference) the excitation energies omit that term and are APPROXIMATE. Only "
        "a pure-HF reference (c_hf = 1.0) is exact here.\n",
        core::shortest(c_hf)));
  }
  const std::size_t nocc = static_cast<std::size_t>(mol.nelec() / 2);
  const std::size_t nvir = nbf - std::min(nbf, nocc);
  const std::uint64_t u = static_cast<std::uint64_t>(nocc) * nvir;
  if (u == 0) throw QuelixError::general("TDDFT: no excitations possible (nocc*nvir = 0)");
  const Mat c_occ = scf.mos.leftCols(static_cast<Eigen::Index>(nocc));
  const Mat c_vir = scf.mos.rightCols(static_cast<Eigen::Index>(nvir));
  const bool casida = options.method == TddftMethod::Casida;
  auto plan = core::MemoryPlan::resolve(options.memory_budget,
                                        std::string_view(casida ? "TDDFT/Casida" : "TDDFT/TDA"));
  const std::uint64_t u2 = core::sat_mul(u, u);
  plan.reserve("A (ia,jb)", u2, ReservationKind::Resident);
  if (casida) {
    for (const char* name : {"B (ia,jb)", "A+B", "A-B", "(A-B) eigenvectors", "(A-B)^1/2",
                             "M = (A-B)^1/2 (A+B) (A-B)^1/2", "M eigenvectors Z",
                             "X = (A-B)^1/2 Z"})
      plan.reserve(name, u2, ReservationKind::Resident);
  } else {
    plan.reserve("build_a_matrix scratch", core::sat_mul(2, u2), ReservationKind::Transient);
    plan.reserve("eigh eigenvectors", u2, ReservationKind::Transient);
  }
  const auto op = integrals::Operator::coulomb();
  const Mat metric = integrals::coulomb_metric_2c(op, aux);
  const Mat factor = ri::metric_inverse_sqrt(metric, op);
  const std::uint64_t naux = static_cast<std::uint64_t>(factor.rows());
  plan.reserve("B(P|ia) [b_ov]", core::sat_mul(naux, u), ReservationKind::Resident);
  plan.reserve("B(P|ij) [b_oo]", core::sat_mul(naux, core::sat_mul(nocc, nocc)),
               ReservationKind::Resident);
  plan.reserve("B(P|ab) [b_vv]", core::sat_mul(naux, core::sat_mul(nvir, nvir)),
               ReservationKind::Resident);
  if (options.xc) {
    plan.reserve("f_xc (ia,jb)", u2, ReservationKind::Resident);
    plan.reserve("f_xc grid batch", xc_kernel_batch_elements(u), ReservationKind::Transient);
    plan.reserve("f_xc occupied-pair blocks", xc_kernel_block_elements(nocc, nbf),
                 ReservationKind::Transient);
  }
  plan.check();
  Mat b_ov, b_oo, b_vv;
  {
    const core::ScopedPhase phase("tddft: three-index");
    auto source = integrals::ThreeIndexSource::build(op, basis, aux,
                                                     ri::eri3_budget_bytes(options.memory_budget));
    b_ov = ri::stream_dressed_mo_band(source, factor, c_occ, c_vir, std::nullopt);
    b_oo = ri::stream_dressed_mo_band(source, factor, c_occ, c_occ, std::nullopt);
    b_vv = ri::stream_dressed_mo_band(source, factor, c_vir, c_vir, std::nullopt);
  }
  std::optional<Mat> fxc;
  if (options.xc) {
    const core::ScopedPhase phase("tddft: f_xc kernel");
    fxc = singlet_xc_kernel(mol, basis, *options.xc, scf.density, c_occ, c_vir);
  }
  std::optional<core::ScopedPhase> assembly(std::in_place, "tddft: A and B");
  // The dense steps run outside the pool: BLAS and LAPACK may use the opted-in threads.
  const std::uint64_t blas_threads = core::opt_in_blas_threads_for(u);
  Mat k;
  core::with_blas_threads(blas_threads, [&] { core::gemm(b_ov, true, b_ov, false, k); });
  Mat a = core::with_blas_threads(blas_threads,
                                  [&] { return a_from_k(scf.eps, nocc, nvir, k, c_hf, b_oo, b_vv); });
  if (fxc) a += *fxc;
  std::optional<Mat> b;
  if (casida) {
    b = b_from_k(std::move(k), nocc, nvir, c_hf);
    if (fxc) *b += *fxc;
  }
  k.resize(0, 0);
  fxc.reset();
  assembly.reset();
  const auto dip = integrals::dipole(basis, {0.0, 0.0, 0.0});
  std::array<Eigen::VectorXd, 3> d;
  for (int c = 0; c < 3; ++c) {
    const Mat m = c_occ.transpose() * dip[c] * c_vir;
    d[c] = Eigen::Map<const Eigen::VectorXd>(m.data(), m.size());
  }
  TddftResult r = core::with_blas_threads(blas_threads, [&] {
    const core::ScopedPhase phase("tddft: eigensolve");
    return excitations_from_matrices(a, b, d, options.n_roots, options.method);
  });
  core::report_phase_totals("tddft");
  return r;
}

}  // namespace quelix::tddft
