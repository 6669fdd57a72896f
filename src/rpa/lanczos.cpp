/*
 * Finds eigenpairs of a symmetric operator known through its action on blocks of vectors, and
 * returns them ordered by |λ − 1|, largest first. One route grows a Krylov basis from a seed by
 * block Lanczos steps until the Ritz pairs settle; the other applies the operator to the unit
 * vectors panel by panel and diagonalises the assembled matrix. Both share the LAPACK wrapper for
 * the symmetric eigenproblem and the ordering function, and both run under the BLAS thread count
 * chosen here. Environment settings can override the thread count and the panel width; text that
 * does not parse falls back to the computed value.
 */
#include "quelix/rpa/lanczos.hpp"

#include <fmt/format.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdio>
#include <limits>
#include <numeric>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::rpa {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// An unsigned decimal with an optional "+", as the thread and panel settings take it.
std::optional<std::uint64_t> parse_count(std::string_view text, std::string* why = nullptr) {
  std::string_view s = core::trim(text);
  if (s.empty()) {
    if (why) *why = "cannot parse integer from empty string";
    return std::nullopt;
  }
  // One plus sign is dropped, so "+8" reads as 8, while "+" alone and "++8" are refused as invalid
  // digits.
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) {
    if (why) *why = "invalid digit found in string";
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') {
      if (why) *why = "invalid digit found in string";
      return std::nullopt;
    }
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d <= kMax without forming the product, so the update below cannot wrap. For v
    // = 1844674407370955161 the digit 5 still passes, as it gives kMax itself, and the digit 6 is
    // refused.
    if (v > (kMax - d) / 10) {
      if (why) *why = "number too large to fit in target type";
      return std::nullopt;
    }
    v = v * 10 + d;
  }
  return v;
}

// Element (r, c) lands at c * rows + r, the layout the LAPACK_COL_MAJOR calls expect, whatever the
// storage order of Mat.
void column_major_copy(const Mat& x, std::vector<double>& buf) {
  buf.resize(static_cast<std::size_t>(x.size()));
  for (Eigen::Index c = 0; c < x.cols(); ++c)
    for (Eigen::Index r = 0; r < x.rows(); ++r) buf[c * x.rows() + r] = x(r, c);
}

// QR with R kept.
void qr_factor(const Mat& x, const std::string& prefix, Mat& q, Mat* r) {
  // Needs n <= m, since dorgqr can form at most m orthonormal columns. qr_orthonormalize returns
  // early for wider input, and the iteration comes here only while its basis has fewer columns
  // than rows.
  const lapack_int m = static_cast<lapack_int>(x.rows()), n = static_cast<lapack_int>(x.cols());
  std::vector<double> a;
  column_major_copy(x, a);
  std::vector<double> tau(static_cast<std::size_t>(std::max(n, 1)));
  if (m > 0 && n > 0) {
    lapack_int info = LAPACKE_dgeqrf(LAPACK_COL_MAJOR, m, n, a.data(), m, tau.data());
    if (info != 0) throw QuelixError::general(fmt::format("{}QR failed: dgeqrf info={}", prefix, info));
  }
  // R must be copied out between the two LAPACK calls: dgeqrf leaves it in the upper triangle of
  // a, and dorgqr then overwrites a with the columns of Q.
  if (r) {
    *r = Mat::Zero(n, n);
    for (lapack_int c = 0; c < n; ++c)
      for (lapack_int rr = 0; rr <= c && rr < m; ++rr) (*r)(rr, c) = a[c * m + rr];
  }
  if (m > 0 && n > 0) {
    lapack_int info = LAPACKE_dorgqr(LAPACK_COL_MAJOR, m, n, n, a.data(), m, tau.data());
    if (info != 0) throw QuelixError::general(fmt::format("{}QR failed: dorgqr info={}", prefix, info));
  }
  q.resize(m, n);
  for (lapack_int c = 0; c < n; ++c)
    for (lapack_int rr = 0; rr < m; ++rr) q(rr, c) = a[c * m + rr];
}

}  // namespace

Mat qr_orthonormalize(const Mat& x, const std::string& prefix) {
  if (x.cols() > x.rows()) return x;
  Mat q;
  qr_factor(x, prefix, q, nullptr);
  return q;
}

// Eigenvalues come back ascending, with the matching eigenvectors in the columns of `vectors`. One
// triangle is read, so `a` has to be symmetric already; the callers here average it with its
// transpose first.
void symmetric_eigen(const Mat& a, const std::string& what, std::vector<double>& values, Mat& vectors) {
  const lapack_int n = static_cast<lapack_int>(a.rows());
  values.assign(static_cast<std::size_t>(n), 0.0);
  if (n == 0) {
    vectors.resize(0, 0);
    return;
  }
  // Row-major storage read as column-major is the transpose: its lower triangle is
  // the upper triangle of `a`.
  std::vector<double> buf(a.data(), a.data() + a.size());
  const lapack_int info = LAPACKE_dsyev(LAPACK_COL_MAJOR, 'V', 'L', n, buf.data(), n, values.data());
  if (info != 0) throw QuelixError::general(fmt::format("{} failed: dsyev info={}", what, info));
  vectors.resize(n, n);
  for (lapack_int c = 0; c < n; ++c)
    for (lapack_int r = 0; r < n; ++r) vectors(r, c) = buf[c * n + r];
}

// Returns indices instead of sorted values so that the caller can reorder the eigenvectors by the
// same permutation. For lambda = {1.0, 1.5, 3.0, 0.2} the keys are 0, 0.5, 2 and 0.8, and the
// result is {2, 3, 1, 0}. Equal keys keep their input order.
std::vector<std::size_t> order_by_distance_from_one(const std::vector<double>& lambda) {
  std::vector<std::size_t> idx(lambda.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    const double ka = std::abs(lambda[a] - 1.0), kb = std::abs(lambda[b] - 1.0);
    // Descending in the total order: NaN keys sort first.
    const bool na = std::isnan(ka), nb = std::isnan(kb);
    // Two NaN keys count as equivalent, which keeps the comparison a strict weak ordering as
    // std::stable_sort requires.
    if (na || nb) return na && !nb;
    return std::strong_order(kb, ka) < 0;
  });
  return idx;
}

std::uint64_t lanczos_blas_threads() {
  // Inside a pool task: one thread so that the workers do not oversubscribe.
  if (core::pool::in_pool_task()) return 1;
  // This setting wins over the general opt-in count. A value of 0 is raised to 1, and text that
  // does not parse is passed over without a message.
  if (const auto text = core::env_lookup("QUELIX_LANCZOS_BLAS_THREADS")) {
    if (const auto v = parse_count(*text)) return std::max<std::uint64_t>(*v, 1);
  }
  return std::max<std::uint64_t>(core::opt_in_blas_threads(), 1);
}

// Number of unit vectors the full-rank route hands to the operator at once, kept between 1 and
// max(n, 1). The environment setting comes first, then an explicit memory budget, then a fixed
// default.
std::uint64_t lanczos_panel_width(std::uint64_t n, std::uint64_t nov,
                                  std::optional<std::uint64_t> memory_budget) {
  const std::uint64_t v = std::max<std::uint64_t>(n, 1);
  if (const auto text = core::env_lookup("QUELIX_LANCZOS_PANEL")) {
    std::string why;
    if (const auto value = parse_count(*text, &why)) return std::min(v, std::max<std::uint64_t>(*value, 1));
    core::write_stderr("[config] QUELIX_LANCZOS_PANEL: " + why + "; using budget-derived width\n");
  }
  const core::BudgetResolution budget = core::resolve_budget(memory_budget);
  // An automatic or fallback budget is not turned into a width, so the default does not vary with
  // the memory found.
  if (budget.source == core::BudgetSource::Auto || budget.source == core::BudgetSource::Fallback) {
    return std::min<std::uint64_t>(v, 256);
  }
  // A column is charged n + nov doubles, and half the budget goes to the panel. With n = 1000, nov
  // = 9000 and 16,000,000 bytes, per_col is 80,000 and the width 8,000,000 / 80,000 = 100. Sum and
  // product saturate at kMax instead of wrapping.
  const std::uint64_t sum = n > kMax - nov ? kMax : n + nov;
  const std::uint64_t per_col = std::max<std::uint64_t>(sum > kMax / 8 ? kMax : 8 * sum, 1);
  return std::min(v, std::max<std::uint64_t>(1, (budget.bytes / 2) / per_col));
}

std::size_t kept_pair_count(const std::vector<double>& values, double keep_thresh) {
  std::size_t n = 0;
  for (const double l : values) n += std::abs(l - 1.0) > keep_thresh ? 1 : 0;
  return n;
}

// Each step applies the operator to the newest block, records a diagonal block A and a coupling
// block B, and diagonalises the block tridiagonal T built from them. Basis times the eigenvectors
// of T gives the Ritz vectors. The operator must be symmetric and keep the block's shape. If the
// steps run out, the pairs of the last one are returned with converged = false.
LanczosResult lanczos_iterations(const Mat& seed, const BlockOperator& op, std::uint64_t n_want,
                                 std::uint64_t max_iter, double conv_thresh, bool verbose,
                                 std::optional<double> keep_thresh) {
  const Eigen::Index n = seed.rows();
  LanczosResult empty{{}, Mat(n, 0), 0.0, true};
  if (n_want == 0) return empty;
  Mat q = qr_orthonormalize(seed);
  const Eigen::Index b = q.cols();
  if (b == 0) return empty;
  const std::uint64_t ub = static_cast<std::uint64_t>(b);
  // The step count is limited both by max_iter + 1 blocks and by the n columns a basis can hold.
  // With n = 100, b = 8 and max_iter = 20, prod is 168, the limit is 100, and 12 steps fill 96
  // columns.
  const std::uint64_t prod = (max_iter + 1) > kMax / ub ? kMax : (max_iter + 1) * ub;
  const std::uint64_t steps = std::max<std::uint64_t>(1, std::min<std::uint64_t>(n, prod) / ub);

  Mat basis = q;
  Mat prev;
  std::vector<Mat> diag, coupling;
  LanczosResult last;
  std::optional<std::size_t> kept_before;
  for (std::uint64_t i = 0; i < steps; ++i) {
    core::ParallelContext{}.check_interrupted();
    Mat w = op(q);
    const Mat a = q.transpose() * w;
    diag.push_back(0.5 * (a + a.transpose()));
    w -= q * a;
    if (i > 0) w -= prev * coupling[i - 1].transpose();
    // The recurrence above loses orthogonality in floating point, so w is projected against the
    // whole basis, twice because one pass leaves a remainder when most of w cancels.
    for (int pass = 0; pass < 2; ++pass) w -= basis * (basis.transpose() * w);

    bool next = false;
    Mat q_next, r;
    // A basis of n columns spans the whole space. No further block exists then, `next` stays false
    // and the step counts as converged.
    if (basis.cols() < n) {
      qr_factor(w, "Lanczos ", q_next, &r);
      // When W has lost rank (the Krylov space is nearly exhausted) the trailing
      // columns of Q are not spanned by W and need not be orthogonal to the basis;
      // left so, the projected matrix no longer equals Vᵀ ε V and the Ritz values
      // leave the spectrum. Orthogonalising Q against the basis once more, and
      // carrying its triangle into B, keeps W = Q B and V orthonormal.
      for (int pass = 0; pass < 2; ++pass) q_next -= basis * (basis.transpose() * q_next);
      Mat again, r2;
      qr_factor(q_next, "Lanczos ", again, &r2);
      q_next = std::move(again);
      r = r2 * r;
      // A vanishing coupling means that the basis spans an invariant subspace, in which the Ritz
      // pairs are exact; the iteration ends with a residual of 0.
      if (r.norm() >= 1e-14) {
        coupling.push_back(r);
        next = true;
      }
    }
    const Eigen::Index nd = static_cast<Eigen::Index>(diag.size());
    const Eigen::Index m = b * nd;
    Mat t = Mat::Zero(m, m);
    for (Eigen::Index j = 0; j < nd; ++j) t.block(j * b, j * b, b, b) = diag[j];
    // When `next` is set, the last coupling leads to a block that is not in the basis yet, so the
    // limit nd - 1 leaves it out of T.
    const Eigen::Index nc = std::min<Eigen::Index>(static_cast<Eigen::Index>(coupling.size()), nd - 1);
    for (Eigen::Index j = 0; j < nc; ++j) {
      t.block(j * b, (j + 1) * b, b, b) = coupling[j].transpose();
      t.block((j + 1) * b, j * b, b, b) = coupling[j];
    }
    t = 0.5 * (t + t.transpose()).eval();
    std::vector<double> theta;
    Mat y;
    symmetric_eigen(t, "Lanczos T-diag", theta, y);
    const auto idx = order_by_distance_from_one(theta);
    const Eigen::Index k = std::min<Eigen::Index>(m, static_cast<Eigen::Index>(n_want));
    Mat ysel(m, k);
    std::vector<double> values;
    for (Eigen::Index c = 0; c < k; ++c) {
      ysel.col(c) = y.col(static_cast<Eigen::Index>(idx[c]));
      values.push_back(theta[idx[c]]);
    }
    // The pairs whose residual decides convergence: all k returned ones, or those
    // the caller keeps (the returned pairs are ordered by |θ − 1|, so a prefix).
    const std::size_t kept = keep_thresh ? kept_pair_count(values, *keep_thresh) : static_cast<std::size_t>(k);
    double residual = 0.0;
    if (next && k > 0) {
      // For a Ritz vector V y the norm of op(V y) − θ V y equals that of B times the last b
      // entries of y, so the residual needs no further operator call.
      const Mat tail = coupling.back() * ysel.bottomRows(b);
      for (Eigen::Index c = 0; c < static_cast<Eigen::Index>(kept); ++c) {
        const double rc = tail.col(c).norm();
        if (!std::isnan(rc)) residual = std::max(residual, rc);
      }
    }
    if (verbose) {
      std::printf("%s\n", fmt::format("Lanczos iter={:4}  block={:4}  krylov_dim={:5}  max_resid={:.3e}  "
                                      "conv_thresh={:.3e}",
                                      i, b, m, residual, conv_thresh)
                              .c_str());
    }
    // With a threshold, a returned pair must already fall below it (kept < k), and the kept count
    // must equal that of the step before: counts 5, 7, 7 can pass at the third step. The first
    // step has no earlier count and cannot match.
    const bool resolved = keep_thresh ? kept < static_cast<std::size_t>(k) && kept_before == kept
                                      : static_cast<std::uint64_t>(m) >= n_want;
    kept_before = kept;
    last = LanczosResult{std::move(values), basis * ysel, residual,
                         !next || (residual < conv_thresh && resolved)};
    if (last.converged) return last;
    // Not converged implies that `next` is true, so q_next holds a valid block here.
    Mat grown(n, basis.cols() + b);
    grown << basis, q_next;
    basis = std::move(grown);
    prev = std::move(q);
    q = std::move(q_next);
  }
  return last;
}

// Non-convergence is reported on standard error and not thrown, so a caller has to look at
// `converged` itself.
LanczosResult run_lanczos_seeded(const Mat& seed, const BlockOperator& op, std::uint64_t n_want,
                                 std::uint64_t max_iter, double conv_thresh, bool verbose,
                                 std::optional<double> keep_thresh) {
  LanczosResult r = core::with_blas_threads(lanczos_blas_threads(), [&] {
    return lanczos_iterations(seed, op, n_want, max_iter, conv_thresh, verbose, keep_thresh);
  });
  if (!r.converged) {
    // A residual below the tolerance is not called a failure of the residual: the
    // space then ran out of steps before it resolved every wanted pair.
    const std::string why =
        r.max_residual < conv_thresh
            ? fmt::format("worst residual={} is below conv_thresh={}, but the Krylov space did not "
                          "resolve every wanted pair",
                          core::exp_fixed(r.max_residual, 3), core::exp_fixed(conv_thresh, 3))
            : fmt::format("conv_thresh={}, worst residual={}", core::exp_fixed(conv_thresh, 3),
                          core::exp_fixed(r.max_residual, 3));
    core::write_stderr(fmt::format(
        "quelix-rpa WARNING: block Lanczos did not converge within max_iter={} ({}); returned Ritz "
        "pairs are the best available, not verified eigenpairs of the dielectric matrix.\n",
        max_iter, why));
  }
  return r;
}

// Builds the full n x n matrix as op(I) and solves it directly, so it holds n² doubles and reports
// converged with a residual of 0.
LanczosResult run_lanczos_full_rank_budgeted(std::uint64_t n, std::uint64_t nov,
                                             const BlockOperator& op, std::uint64_t n_want,
                                             std::optional<std::uint64_t> memory_budget) {
  return core::with_blas_threads(lanczos_blas_threads(), [&] {
    const Eigen::Index nn = static_cast<Eigen::Index>(n);
    if (n == 0 || n_want == 0) return LanczosResult{{}, Mat(nn, 0), 0.0, true};
    const Eigen::Index w = static_cast<Eigen::Index>(lanczos_panel_width(n, nov, memory_budget));
    Mat e = Mat::Zero(nn, nn);
    for (Eigen::Index l = 0; l < nn; l += w) {
      // The last panel takes what is left: n = 600 and w = 256 give panels of 256, 256 and 88
      // columns.
      const Eigen::Index c = std::min(w, nn - l);
      Mat p = Mat::Zero(nn, c);
      for (Eigen::Index j = 0; j < c; ++j) p(l + j, j) = 1.0;
      e.middleCols(l, c) = op(p);
    }
    for (Eigen::Index i = 0; i < nn; ++i)
      for (Eigen::Index j = i + 1; j < nn; ++j) {
        const double x = (e(j, i) + e(i, j)) * 0.5;
        e(j, i) = x;
        e(i, j) = x;
      }
    std::vector<double> lambda;
    Mat u;
    symmetric_eigen(e, "Full-rank PDEP eigh", lambda, u);
    const auto idx = order_by_distance_from_one(lambda);
    const Eigen::Index k = std::min<Eigen::Index>(nn, static_cast<Eigen::Index>(n_want));
    LanczosResult r{{}, Mat(nn, k), 0.0, true};
    for (Eigen::Index c = 0; c < k; ++c) {
      r.eigenvectors.col(c) = u.col(static_cast<Eigen::Index>(idx[c]));
      r.eigenvalues.push_back(lambda[idx[c]]);
    }
    return r;
  });
}

}  // namespace quelix::rpa
