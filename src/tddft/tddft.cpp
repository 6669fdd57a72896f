#include "quelix/tddft/tddft.hpp"

#include <fmt/format.h>
#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/domain.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/core/phase_times.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/tddft/davidson.hpp"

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

// Appends a root with its transition vector t (the TDA eigenvector, or X + Y): the
// transition dipole sqrt(2) t . d_c and the strength (2/3) omega |dipole|^2.
void add_root(TddftResult& r, double omega, const Eigen::VectorXd& t,
              const std::array<Eigen::VectorXd, 3>& d) {
  std::array<double, 3> td{};
  double t2 = 0.0;
  for (int c = 0; c < 3; ++c) {
    td[c] = std::sqrt(2.0) * t.dot(d[c]);
    t2 += td[c] * td[c];
  }
  r.excitation_energies.push_back(omega);
  r.oscillator_strengths.push_back((2.0 / 3.0) * omega * t2);
  r.transition_dipoles.push_back(td);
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
  // (Compared as n_roots < u / 4: 4 * n_roots wraps for a count near 2^62 and would
  // ask the partial solver for that many vectors.)
  const bool few = n_roots > 0 && n_roots < (static_cast<std::size_t>(u) + 3) / 4;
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
    add_root(r, omega[k], tk, d);
  }
  return r;
}

bool uses_davidson(const TddftOptions& options, std::uint64_t u) noexcept {
  switch (options.solver) {
    case TddftSolver::Dense:
      return false;
    case TddftSolver::Davidson:
      return true;
    case TddftSolver::Auto:
      break;
  }
  return u >= kDavidsonMinPairs && core::sat_mul(options.n_roots, kDavidsonPairsPerRoot) <= u;
}

namespace {

// The exchange-type products split the auxiliary functions into chunks of at least
// kAuxChunk, at most kMaxAuxChunks of them, one task each with its own partial sum;
// the chunks follow from the auxiliary count alone and their sums are added in chunk
// order.
constexpr Eigen::Index kAuxChunk = 32;
constexpr Eigen::Index kMaxAuxChunks = 48;

Eigen::Index aux_chunk(Eigen::Index naux) {
  const Eigen::Index chunks =
      std::clamp<Eigen::Index>((naux + kAuxChunk - 1) / kAuxChunk, 1, kMaxAuxChunks);
  return (naux + chunks - 1) / chunks;
}

// Products of the response matrices with trial vectors (rows, ia = i * nvir + a),
// from the dressed three-index blocks and, for a Kohn–Sham reference, the kernel's
// products on the grid:
//   A x     = D x + 2 J x + F x - c_hf E x
//   (A+B) x = D x + 4 J x + 2 F x - c_hf (E x + X x)
//   (A-B) x = D x - c_hf (E x - X x)
// with D the orbital-energy gaps, (J x)_ia = sum (ia|jb) x_jb, F the kernel,
// (E x)_ia = sum (ij|ab) x_jb and (X x)_ia = sum (ib|ja) x_jb.
class ResponseProducts {
 public:
  ResponseProducts(const std::vector<double>& eps, std::size_t nocc, std::size_t nvir,
                   const Mat& b_ov, const Mat& b_oo, const Mat& b_vv, double c_hf,
                   const XcKernelProducts* fxc)
      : nocc_(static_cast<Eigen::Index>(nocc)),
        nvir_(static_cast<Eigen::Index>(nvir)),
        b_ov_(b_ov),
        b_oo_(b_oo),
        b_vv_(b_vv),
        c_hf_(c_hf),
        fxc_(fxc) {
    gaps_.resize(nocc_ * nvir_);
    for (Eigen::Index i = 0; i < nocc_; ++i)
      for (Eigen::Index a = 0; a < nvir_; ++a)
        gaps_[i * nvir_ + a] =
            eps[static_cast<std::size_t>(nocc_ + a)] - eps[static_cast<std::size_t>(i)];
  }

  const Vec& gaps() const noexcept { return gaps_; }

  Mat tda(const Mat& x) const {
    Mat out = gap_times(x) + 2.0 * coulomb(x);
    if (fxc_) out += fxc_->apply(x);
    if (c_hf_ != 0.0) out -= c_hf_ * exchange(x, Exchange::Ijab);
    return out;
  }

  std::pair<Mat, Mat> casida(const Mat& x) const {
    Mat plus = a_plus_b_without_exchange(x);
    Mat minus = gap_times(x);
    if (c_hf_ != 0.0) {
      const Mat e = exchange(x, Exchange::Ijab), xx = exchange(x, Exchange::Ibja);
      plus -= c_hf_ * (e + xx);
      minus -= c_hf_ * (e - xx);
    }
    return {std::move(plus), std::move(minus)};
  }

  Mat a_plus_b(const Mat& x) const {
    Mat out = a_plus_b_without_exchange(x);
    if (c_hf_ != 0.0) out -= c_hf_ * (exchange(x, Exchange::Ijab) + exchange(x, Exchange::Ibja));
    return out;
  }

  Mat a_minus_b(const Mat& x) const {
    Mat out = gap_times(x);
    if (c_hf_ != 0.0) out -= c_hf_ * (exchange(x, Exchange::Ijab) - exchange(x, Exchange::Ibja));
    return out;
  }

 private:
  enum class Exchange { Ijab, Ibja };

  // D x + 4 J x + 2 F x.
  Mat a_plus_b_without_exchange(const Mat& x) const {
    Mat out = gap_times(x) + 4.0 * coulomb(x);
    if (fxc_) out += 2.0 * fxc_->apply(x);
    return out;
  }

  Mat gap_times(const Mat& x) const { return x.array().rowwise() * gaps_.transpose().array(); }

  Mat coulomb(const Mat& x) const {
    const core::ScopedPhase phase("tddft: Coulomb products");
    Mat t, out;
    core::gemm(x, false, b_ov_, true, t);  // k x naux
    core::gemm(t, false, b_ov_, false, out);
    return out;
  }

  // Ijab: (ij|ab) x_jb = sum_P B_oo[P] (x B_vv[P]^T) with B_oo[P] nocc x nocc and
  // B_vv[P] nvir x nvir; Ibja: (ib|ja) x_jb = sum_P (B_ov[P] x^T) B_ov[P] with B_ov[P]
  // nocc x nvir. All vectors of the block go through each P together, as the rows
  // (i, v) of an (nocc k) x nvir sum.
  Mat exchange(const Mat& x, Exchange kind) const {
    const core::ScopedPhase phase("tddft: exchange products");
    const Eigen::Index k = x.rows(), no = nocc_, nv = nvir_;
    const int ino = static_cast<int>(no), inv = static_cast<int>(nv), ik = static_cast<int>(k);
    const Eigen::Index naux = b_ov_.rows();
    // Ijab reads x as xt[j, v * nv + b]; Ibja as xs[b, v * no + j].
    Mat xr;
    if (kind == Exchange::Ijab) {
      xr.resize(no, k * nv);
      for (Eigen::Index v = 0; v < k; ++v)
        for (Eigen::Index j = 0; j < no; ++j)
          xr.row(j).segment(v * nv, nv) = x.row(v).segment(j * nv, nv);
    } else {
      xr.resize(nv, k * no);
      for (Eigen::Index v = 0; v < k; ++v)
        for (Eigen::Index j = 0; j < no; ++j)
          for (Eigen::Index b = 0; b < nv; ++b) xr(b, v * no + j) = x(v, j * nv + b);
    }
    const Eigen::Index chunk = std::max<Eigen::Index>(aux_chunk(naux), 1);
    const Eigen::Index nchunks = (naux + chunk - 1) / chunk;
    std::vector<Mat> part(static_cast<std::size_t>(nchunks));
    core::with_blas_threads(1, [&] {
      core::pool::parallel_for(0, part.size(), 1, [&](std::size_t c) {
        Mat r = Mat::Zero(no * k, nv);
        Mat t = kind == Exchange::Ijab ? Mat(no, k * nv) : Mat(no, k * no);
        const Eigen::Index p0 = static_cast<Eigen::Index>(c) * chunk;
        for (Eigen::Index p = p0; p < std::min(naux, p0 + chunk); ++p) {
          if (kind == Exchange::Ijab) {
            // t[i, (v, b)] = sum_j B_oo[P][i, j] x_v[j, b];
            // r[(i, v), a] += t[(i, v), b] B_vv[P][a, b]
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, ino, ik * inv, ino, 1.0,
                        b_oo_.row(p).data(), ino, xr.data(), ik * inv, 0.0, t.data(), ik * inv);
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, ino * ik, inv, inv, 1.0, t.data(),
                        inv, b_vv_.row(p).data(), inv, 1.0, r.data(), inv);
          } else {
            // t[i, (v, j)] = sum_b B_ov[P][i, b] x_v[j, b];
            // r[(i, v), a] += t[(i, v), j] B_ov[P][j, a]
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, ino, ik * ino, inv, 1.0,
                        b_ov_.row(p).data(), inv, xr.data(), ik * ino, 0.0, t.data(), ik * ino);
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, ino * ik, inv, ino, 1.0,
                        t.data(), ino, b_ov_.row(p).data(), inv, 1.0, r.data(), inv);
          }
        }
        part[c] = std::move(r);
      });
    });
    Mat sum = std::move(part.front());
    for (std::size_t c = 1; c < part.size(); ++c) sum += part[c];
    Mat out(k, no * nv);
    for (Eigen::Index i = 0; i < no; ++i)
      for (Eigen::Index v = 0; v < k; ++v) out.row(v).segment(i * nv, nv) = sum.row(i * k + v);
    return out;
  }

  Eigen::Index nocc_, nvir_;
  const Mat& b_ov_;
  const Mat& b_oo_;
  const Mat& b_vv_;
  double c_hf_;
  const XcKernelProducts* fxc_;
  Vec gaps_;
};

void reserve_bands(core::MemoryPlan& plan, std::uint64_t naux, std::uint64_t nocc,
                   std::uint64_t nvir) {
  plan.reserve("B(P|ia) [b_ov]", core::sat_mul(naux, core::sat_mul(nocc, nvir)),
               ReservationKind::Resident);
  plan.reserve("B(P|ij) [b_oo]", core::sat_mul(naux, core::sat_mul(nocc, nocc)),
               ReservationKind::Resident);
  plan.reserve("B(P|ab) [b_vv]", core::sat_mul(naux, core::sat_mul(nvir, nvir)),
               ReservationKind::Resident);
}

// The dense route's plan: the u x u matrices, the dressed blocks and the formed kernel.
void reserve_dense(core::MemoryPlan& plan, std::uint64_t naux, std::uint64_t nocc,
                   std::uint64_t nvir, std::uint64_t nbf, bool casida, bool xc) {
  const std::uint64_t u = core::sat_mul(nocc, nvir);
  const std::uint64_t u2 = core::sat_mul(u, u);
  plan.reserve("A (ia,jb)", u2, ReservationKind::Resident);
  if (casida) {
    for (const char* name :
         {"B (ia,jb)", "A+B", "A-B", "(A-B) eigenvectors", "(A-B)^1/2",
          "M = (A-B)^1/2 (A+B) (A-B)^1/2", "M eigenvectors Z", "X = (A-B)^1/2 Z"})
      plan.reserve(name, u2, ReservationKind::Resident);
  } else {
    plan.reserve("build_a_matrix scratch", core::sat_mul(2, u2), ReservationKind::Transient);
    plan.reserve("eigh eigenvectors", u2, ReservationKind::Transient);
  }
  reserve_bands(plan, naux, nocc, nvir);
  if (xc) {
    plan.reserve("f_xc (ia,jb)", u2, ReservationKind::Resident);
    plan.reserve("f_xc grid batch", xc_kernel_batch_elements(u), ReservationKind::Transient);
    plan.reserve("f_xc occupied-pair blocks", xc_kernel_block_elements(nocc, nbf),
                 ReservationKind::Transient);
  }
}

// What both routes read: the orbital spaces, the dressed blocks and the transition
// dipoles.
struct ResponseInputs {
  std::size_t nocc = 0, nvir = 0;
  Mat c_occ, c_vir, b_ov, b_oo, b_vv;
  std::array<Eigen::VectorXd, 3> d;
};

TddftResult dense_roots(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                        const scf::ScfResult& scf, const TddftOptions& options, double c_hf,
                        const ResponseInputs& in, std::uint64_t blas_threads) {
  const bool casida = options.method == TddftMethod::Casida;
  std::optional<Mat> fxc;
  if (options.xc) {
    const core::ScopedPhase phase("tddft: f_xc kernel");
    fxc = singlet_xc_kernel(mol, basis, *options.xc, scf.density, in.c_occ, in.c_vir);
  }
  std::optional<core::ScopedPhase> assembly(std::in_place, "tddft: A and B");
  Mat k;
  core::with_blas_threads(blas_threads, [&] { core::gemm(in.b_ov, true, in.b_ov, false, k); });
  Mat a = core::with_blas_threads(
      blas_threads, [&] { return a_from_k(scf.eps, in.nocc, in.nvir, k, c_hf, in.b_oo, in.b_vv); });
  if (fxc) a += *fxc;
  std::optional<Mat> b;
  if (casida) {
    b = b_from_k(std::move(k), in.nocc, in.nvir, c_hf);
    if (fxc) *b += *fxc;
  }
  k.resize(0, 0);
  fxc.reset();
  assembly.reset();
  return core::with_blas_threads(blas_threads, [&] {
    const core::ScopedPhase phase("tddft: eigensolve");
    return excitations_from_matrices(a, b, in.d, options.n_roots, options.method);
  });
}

// The Davidson route; nothing when its reduced problem breaks down or its lowest
// root is not above zero, where the dense route decides.
std::optional<TddftResult> davidson_roots(const core::Molecule& mol,
                                          const integrals::PreparedBasis& basis,
                                          const scf::ScfResult& scf, const TddftOptions& options,
                                          double c_hf, const ResponseInputs& in,
                                          std::size_t xc_vectors, std::uint64_t keep_values_bytes) {
  std::optional<XcKernelProducts> fxc;
  if (options.xc) {
    const core::ScopedPhase phase("tddft: f_xc grid");
    fxc.emplace(mol, basis, *options.xc, scf.density, in.c_occ, in.c_vir, xc_vectors,
                keep_values_bytes);
  }
  const ResponseProducts op(scf.eps, in.nocc, in.nvir, in.b_ov, in.b_oo, in.b_vv, c_hf,
                            fxc ? &*fxc : nullptr);
  const core::ScopedPhase phase("tddft: Davidson");
  DavidsonSettings settings;
  settings.n_roots = options.n_roots;
  DavidsonRoots roots;
  if (options.method == TddftMethod::Casida) {
    // A reference that is unstable (A - B with a negative eigenvalue) is refused as on
    // the dense route; without exact exchange A - B is the diagonal of the gaps.
    if (c_hf == 0.0) {
      const double smallest_gap = op.gaps().minCoeff();
      check_stable(smallest_gap);
      if (!(smallest_gap > 0.0)) return std::nullopt;
      // A - B is the diagonal D of the gaps: the roots are the square roots of the
      // eigenvalues of the symmetric D^1/2 (A + B) D^1/2, and X + Y = D^1/2 Z / sqrt(omega)
      // for its unit eigenvectors Z. One product and one correction per root and
      // iteration, against two of each for the general pair.
      const Eigen::ArrayXd half = op.gaps().array().sqrt();
      const auto scaled = [&](const Mat& z) -> Mat {
        return z.array().rowwise() * half.transpose();
      };
      roots = davidson_lowest(
          op.gaps().cwiseProduct(op.gaps()),
          [&](const Mat& z) { return scaled(op.a_plus_b(scaled(z))); }, settings);
      if (roots.converged && !roots.values.empty()) {
        if (!(roots.values.front() > 1e-20)) return std::nullopt;
        for (std::size_t k = 0; k < roots.values.size(); ++k) {
          const double omega = std::sqrt(roots.values[k]);
          roots.values[k] = omega;
          auto row = roots.vectors.row(static_cast<Eigen::Index>(k));
          row = (row.array() * half.transpose()) / std::sqrt(omega);
        }
      }
    } else {
      // Only the sign of the lowest eigenvalue matters (and its value in the refusal, to
      // six digits): a residual of 1e-5 puts it within about 1e-10.
      DavidsonSettings lowest;
      lowest.n_roots = 1;
      lowest.n_guess = 8;
      lowest.residual_tol = 1e-5;
      const DavidsonRoots s = davidson_lowest(
          op.gaps(), [&](const Mat& x) { return op.a_minus_b(x); }, lowest);
      if (!s.converged) return std::nullopt;
      check_stable(s.values.front());
      roots = davidson_casida(
          op.gaps(), [&](const Mat& x) { return op.casida(x); }, settings);
      if (roots.breakdown) return std::nullopt;
    }
  } else {
    roots = davidson_lowest(
        op.gaps(), [&](const Mat& x) { return op.tda(x); }, settings);
    if (roots.converged && !roots.values.empty() && !(roots.values.front() > 1e-10))
      return std::nullopt;
  }
  if (!roots.converged) {
    throw QuelixError::general(fmt::format(
        "TDDFT: the Davidson iteration did not converge in {} iterations (largest residual {})",
        roots.iterations, core::exp_fixed(roots.max_residual, 3)));
  }
  TddftResult r;
  r.method = options.method;
  for (std::size_t k = 0; k < roots.values.size(); ++k)
    add_root(r, roots.values[k], roots.vectors.row(static_cast<Eigen::Index>(k)).transpose(), in.d);
  return r;
}

}  // namespace

void validate_settings(const TddftOptions& /*options*/, double c_hf) {
  constexpr std::string_view kLabel = "TDDFT";
  // The share of exact exchange in the response: outside [0, 1] it is no functional's
  // share, and a huge value only makes A and B overflow.
  if (!(std::isfinite(c_hf) && c_hf >= 0.0 && c_hf <= 1.0))
    core::refuse_setting(kLabel, "c_hf", "finite, >= 0 and <= 1",
                         std::isfinite(c_hf) ? fmt::format("{}", c_hf) : core::shortest(c_hf));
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
  validate_settings(options, c_hf);
  // A functional whose kernel cannot be built is refused before any work.
  if (options.xc) (void)kernel_functional(options.xc->functional);
  if (!options.xc && c_hf != 1.0) {
    core::write_stderr(fmt::format(
        "[tddft] WARNING: c_hf = {} with no functional named for the response: exact exchange "
        "is scaled by c_hf but no exchange-correlation kernel (ia|f_xc|jb) is added, so the "
        "excitation energies are APPROXIMATE. Name the reference's functional for its kernel, "
        "or keep c_hf = 1.0 for the exact Hartree-Fock (CIS/TDHF) response.\n",
        core::shortest(c_hf)));
  }
  ResponseInputs in;
  in.nocc = static_cast<std::size_t>(mol.nelec() / 2);
  in.nvir = nbf - std::min(nbf, in.nocc);
  const std::uint64_t u = static_cast<std::uint64_t>(in.nocc) * in.nvir;
  if (u == 0) throw QuelixError::general("TDDFT: no excitations possible (nocc*nvir = 0)");
  // No root asked for: the answer is the empty set, without building the response.
  if (options.n_roots == 0) {
    TddftResult none;
    none.method = options.method;
    return none;
  }
  in.c_occ = scf.mos.leftCols(static_cast<Eigen::Index>(in.nocc));
  in.c_vir = scf.mos.rightCols(static_cast<Eigen::Index>(in.nvir));
  const bool casida = options.method == TddftMethod::Casida;
  const std::string_view stage = casida ? "TDDFT/Casida" : "TDDFT/TDA";
  const bool iterative = uses_davidson(options, u);
  auto plan = core::MemoryPlan::resolve(options.memory_budget, stage);
  const auto op = integrals::Operator::coulomb();
  const Mat metric = integrals::coulomb_metric_2c(op, aux);
  const Mat factor = ri::metric_inverse_sqrt(metric, op);
  const std::uint64_t naux = static_cast<std::uint64_t>(factor.rows());
  std::size_t xc_vectors = 0;
  std::uint64_t keep_values_bytes = 0;
  if (!iterative) {
    reserve_dense(plan, naux, in.nocc, in.nvir, nbf, casida, options.xc.has_value());
  } else {
    reserve_bands(plan, naux, in.nocc, in.nvir);
    DavidsonSettings settings;
    settings.n_roots = options.n_roots;
    const std::uint64_t limit = davidson_subspace_limit(settings, u);
    plan.reserve("Davidson subspace and products",
                 core::sat_mul(casida ? 3 : 2, core::sat_mul(limit, u)), ReservationKind::Resident);
    // Ritz vectors, residuals and corrections, and the exchange products' partial sums,
    // for the largest block of trial vectors a product takes (the guesses, or two
    // corrections per root).
    const std::uint64_t block = core::sat_add(core::sat_mul(2, options.n_roots), 4);
    plan.reserve("Davidson work", core::sat_mul(core::sat_mul(6, block), u),
                 ReservationKind::Transient);
    plan.reserve(
        "exchange products",
        core::sat_mul(core::sat_mul(static_cast<std::uint64_t>(kMaxAuxChunks) + 1, block), u),
        ReservationKind::Transient);
    if (options.xc) {
      // The potentials of as many vectors as half the room holds, and the basis values
      // kept when they fit in half of what is left then.
      const std::uint64_t per_vector = XcKernelProducts::potential_elements(nbf);
      xc_vectors = static_cast<std::size_t>(
          std::min<std::uint64_t>(plan.fit_width(std::max<std::uint64_t>(per_vector, 1), 2),
                                  XcKernelProducts::kMaxVectors));
      plan.reserve("f_xc product potentials", core::sat_mul(xc_vectors, per_vector),
                   ReservationKind::Transient);
      keep_values_bytes = plan.room_bytes() / 2;
    }
  }
  plan.check();
  {
    const core::ScopedPhase phase("tddft: three-index");
    auto source = integrals::ThreeIndexSource::build(op, basis, aux,
                                                     ri::eri3_budget_bytes(options.memory_budget));
    in.b_ov = ri::stream_dressed_mo_band(source, factor, in.c_occ, in.c_vir, std::nullopt);
    in.b_oo = ri::stream_dressed_mo_band(source, factor, in.c_occ, in.c_occ, std::nullopt);
    in.b_vv = ri::stream_dressed_mo_band(source, factor, in.c_vir, in.c_vir, std::nullopt);
  }
  const auto dip = integrals::dipole(basis, {0.0, 0.0, 0.0});
  for (int c = 0; c < 3; ++c) {
    const Mat m = in.c_occ.transpose() * dip[c] * in.c_vir;
    in.d[c] = Eigen::Map<const Eigen::VectorXd>(m.data(), m.size());
  }
  // The dense steps run outside the pool: BLAS and LAPACK may use the opted-in threads.
  const std::uint64_t blas_threads = core::opt_in_blas_threads_for(u);
  if (iterative) {
    std::optional<TddftResult> r = core::with_blas_threads(blas_threads, [&] {
      return davidson_roots(mol, basis, scf, options, c_hf, in, xc_vectors, keep_values_bytes);
    });
    if (r) {
      core::report_phase_totals("tddft");
      return std::move(*r);
    }
    // The dense route decides; its matrices must fit as well.
    auto dense = core::MemoryPlan::resolve(options.memory_budget, stage);
    reserve_dense(dense, naux, in.nocc, in.nvir, nbf, casida, options.xc.has_value());
    dense.check();
  }
  TddftResult r = dense_roots(mol, basis, scf, options, c_hf, in, blas_threads);
  core::report_phase_totals("tddft");
  return r;
}

}  // namespace quelix::tddft
