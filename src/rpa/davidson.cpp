/*
 * Finds the largest eigenpairs of an operator that is known only through its action on a block of
 * vectors. Each pass projects the operator onto an orthonormal basis, solves the small
 * eigenproblem, and measures the residuals of the top pairs. It then returns, enlarges the basis,
 * or restarts from the best vectors. An optional keep threshold changes which pairs must converge
 * and when the basis counts as large enough. Both entry points run the same loop under a fixed
 * BLAS thread setting and differ only in the seed.
 */
#include "quelix/rpa/davidson.hpp"

#include <algorithm>
#include <cmath>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"

namespace quelix::rpa {

namespace {

// Passes that only widen or restart the basis count towards this limit too.
constexpr int kMaxIterations = 200;

// theta is ascending, so pairs are read from its end: with m = 5 and count = 2, columns 4 and 3
// are copied. count must not exceed m.
DavidsonResult descending(const std::vector<double>& theta, const Mat& x, Eigen::Index count) {
  const Eigen::Index m = static_cast<Eigen::Index>(theta.size());
  DavidsonResult r{{}, Mat(x.rows(), count), true};
  for (Eigen::Index c = 0; c < count; ++c) {
    r.eigenvalues.push_back(theta[m - 1 - c]);
    r.eigenvectors.col(c) = x.col(m - 1 - c);
  }
  return r;
}

DavidsonResult davidson(const Mat& seed, const BlockOperator& apply, std::uint64_t max_subspace,
                        std::uint64_t n_want, double conv_thresh, std::optional<double> keep_thresh) {
  const Eigen::Index n = seed.rows();
  Mat v = seed.rows() < seed.cols() ? seed : qr_orthonormalize(seed, "");
  for (int it = 0; it < kMaxIterations; ++it) {
    core::ParallelContext{}.check_interrupted();
    const Eigen::Index m = v.cols();
    // The operator applied to the basis gives both the projected matrix and the
    // true residuals.
    const Mat av = apply(v);
    const Mat h = v.transpose() * av;
    std::vector<double> theta;
    Mat y;
    symmetric_eigen(h, "Davidson diagonalization", theta, y);
    const Mat x = v * y;
    // The pairs that must converge: the n_want largest, or with a keep threshold the
    // kept ones among them; two more guard the edge of that set.
    std::uint64_t wanted = n_want;
    bool resolved = true;
    if (keep_thresh) {
      std::uint64_t kept = 0;
      for (const double th : theta) kept += th - 1.0 > *keep_thresh ? 1 : 0;
      wanted = std::min(n_want, kept);
      // A Ritz value at or below the threshold shows that the basis reaches past the kept set. If
      // all m values are kept, more may be undiscovered, unless the basis already fills the space.
      resolved = kept < static_cast<std::uint64_t>(m) || m >= n;
    }
    const Eigen::Index t = std::min<Eigen::Index>(static_cast<Eigen::Index>(wanted) + 2, m);
    std::vector<Eigen::VectorXd> corrections;
    double rho_max = 0.0;
    for (Eigen::Index j = m - t; j < m; ++j) {
      const Eigen::VectorXd r = av * y.col(j) - theta[j] * x.col(j);
      const double rho = r.norm();
      if (std::isnan(rho)) continue;
      if (rho > conv_thresh) {
        // The floor stops eigenvalues near 1 from blowing up the correction: theta = 1.02 divides
        // by 0.1, not by 0.02.
        const double d = std::max(std::abs(theta[j] - 1.0), 0.1);
        corrections.push_back(r / d);
      }
      rho_max = std::max(rho_max, rho);
    }
    const std::uint64_t um = static_cast<std::uint64_t>(m);
    // Up to n_want pairs come back here, including those below the keep threshold, and the extra
    // ones need not have converged.
    if (keep_thresh && (rho_max < conv_thresh || corrections.empty()) && resolved)
      return descending(theta, x, static_cast<Eigen::Index>(std::min(um, n_want)));
    if (!keep_thresh && (rho_max < conv_thresh || corrections.empty())) {
      if (um >= n_want) return descending(theta, x, static_cast<Eigen::Index>(n_want));
      if (um >= max_subspace || m >= n) return descending(theta, x, m);
      const Eigen::Index target = static_cast<Eigen::Index>(std::min<std::uint64_t>(max_subspace, n_want));
      // At least 1 here, because the returns above rule out a full basis and one at either limit.
      // With m = 3, n = 10, n_want = 6 and max_subspace = 8, c is 3.
      const Eigen::Index c = std::min(n - m, target - m);
      Mat grown = Mat::Zero(n, m + c);
      grown.leftCols(m) = v;
      Eigen::Index added = 0;
      for (Eigen::Index i = 0; i < n && added < c; ++i) {
        Eigen::VectorXd e = Eigen::VectorXd::Zero(n);
        e(i) = 1.0;
        // Gram-Schmidt against the basis and the columns already added; a unit vector inside their
        // span shrinks to almost nothing and is dropped below.
        for (Eigen::Index q = 0; q < m + added; ++q) e -= grown.col(q).dot(e) * grown.col(q);
        const double norm = e.norm();
        if (norm > 1e-10) grown.col(m + added++) = e / norm;
      }
      if (added > 0) v = grown.leftCols(m + added);
      // The new columns are already orthonormal, so the QR at the end of the loop is skipped.
      continue;
    }
    if (keep_thresh && corrections.empty()) {
      // Every examined pair is converged but the basis has not reached past the
      // kept pairs: widen it by the first unit direction it does not span.
      corrections.push_back(Eigen::VectorXd::Zero(n));
      for (Eigen::Index i = 0; i < n && corrections.back().norm() <= 1e-10; ++i) {
        Eigen::VectorXd e = Eigen::VectorXd::Zero(n);
        e(i) = 1.0;
        corrections.back() = e - v * (v.transpose() * e);
      }
    }
    // Trims the corrections to the room left, so the basis fills up before any restart: at 10
    // columns, a limit of 12 admits 2 of 4 corrections.
    if (keep_thresh && um + corrections.size() > max_subspace && um < max_subspace)
      corrections.resize(static_cast<std::size_t>(max_subspace - um));
    const Eigen::Index nc = static_cast<Eigen::Index>(corrections.size());
    Mat next;
    if (um + corrections.size() > max_subspace) {
      // Restart from the largest Ritz vectors; with a keep threshold from the examined
      // ones only, so that the basis shrinks whatever n_want is.
      const Eigen::Index keep = keep_thresh ? std::min<Eigen::Index>(t, std::max<Eigen::Index>(m - 1, 1))
                                            : static_cast<Eigen::Index>(n_want);
      const Eigen::Index from = std::max<Eigen::Index>(m - keep, 0);
      next = x.middleCols(from, m - from);
    } else {
      next.resize(n, m + nc);
      next.leftCols(m) = v;
      for (Eigen::Index c = 0; c < nc; ++c) next.col(m + c) = corrections[c];
    }
    // The projection above is an ordinary eigenproblem only while the columns of v are
    // orthonormal, which appended corrections break.
    v = qr_orthonormalize(next, "");
  }
  throw QuelixError::general("Davidson did not converge");
}

}  // namespace

DavidsonResult run_davidson_seeded(const Mat& seed, const BlockOperator& apply,
                                   std::uint64_t max_subspace, std::uint64_t n_want,
                                   double conv_thresh, std::optional<double> keep_thresh) {
  return core::with_blas_threads(lanczos_blas_threads(), [&] {
    return davidson(seed, apply, max_subspace, n_want, conv_thresh, keep_thresh);
  });
}

DavidsonResult run_davidson_static(std::uint64_t n, const BlockOperator& apply,
                                   std::uint64_t max_subspace, std::uint64_t n_want,
                                   double conv_thresh) {
  // The seed spans the whole space, so the first pass amounts to a dense solve with residuals at
  // rounding level.
  const Mat identity = Mat::Identity(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  return run_davidson_seeded(identity, apply, max_subspace, n_want, conv_thresh);
}

}  // namespace quelix::rpa
