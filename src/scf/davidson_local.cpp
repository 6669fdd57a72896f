// The seeded Davidson eigensolver of the augmented-Hessian step, and the QR
// orthonormalisation of its subspace.

#include <lapacke.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/parallel.hpp"
#include "second_order.hpp"

namespace quelix::scf {

namespace {
constexpr std::uint64_t kMaxIterations = 200;
// Smallest denominator magnitude for a correction, so a correction is at most ten times its
// residual even when theta nearly hits a diagonal element.
constexpr double kMinDistance = 0.1;
// A unit vector with no more than this left after projection is taken to lie in the span already;
// normalising it would only amplify rounding.
constexpr double kPadNorm = 1e-10;

using ColMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;

// Mat is row-major, so a column is not contiguous and is copied out for the operator.
std::vector<double> column(const Mat& m, Eigen::Index j) {
  std::vector<double> v(static_cast<std::size_t>(m.rows()));
  for (Eigen::Index i = 0; i < m.rows(); ++i) v[static_cast<std::size_t>(i)] = m(i, j);
  return v;
}

Mat columns_of(const Mat& m, const std::vector<Eigen::Index>& idx) {
  Mat out(m.rows(), static_cast<Eigen::Index>(idx.size()));
  for (std::size_t c = 0; c < idx.size(); ++c) out.col(static_cast<Eigen::Index>(c)) = m.col(idx[c]);
  return out;
}
}  // namespace

// Returns dim x min(dim, cols) orthonormal columns, so input wider than it is tall loses the
// surplus. Householder reflections keep the result orthonormal even when the input columns are
// nearly dependent, which happens as corrections shrink.
Mat qr_orthonormalize(const Mat& m) {
  const Eigen::Index dim = m.rows();
  const Eigen::Index kq = std::min(dim, m.cols());
  if (kq == 0) return Mat(dim, 0);
  ColMat a = m;
  std::vector<double> tau(static_cast<std::size_t>(kq));
  const auto lm = static_cast<lapack_int>(dim);
  const auto ln = static_cast<lapack_int>(m.cols());
  lapack_int info = LAPACKE_dgeqrf(LAPACK_COL_MAJOR, lm, ln, a.data(), lm, tau.data());
  if (info != 0) throw QuelixError::general(fmt::format("QR failed: dgeqrf info={}", info));
  // dgeqrf leaves the reflectors below the diagonal of a and their factors in tau; dorgqr expands
  // both into explicit columns of Q, so neither may change in between.
  ColMat q = a.leftCols(kq);
  info = LAPACKE_dorgqr(LAPACK_COL_MAJOR, lm, static_cast<lapack_int>(kq),
                        static_cast<lapack_int>(kq), q.data(), lm, tau.data());
  if (info != 0) throw QuelixError::general(fmt::format("QR failed: dorgqr info={}", info));
  return Mat(q);
}

// Each pass projects the operator onto the basis v, solves the small eigenproblem and measures
// residuals, then returns, pads, grows or restarts the basis. Padding and restarts count towards
// the iteration cap too.
DavidsonSolution run_davidson_seeded(const Mat& seed, const VectorOperator& op,
                                     std::uint64_t max_subspace, std::uint64_t n_roots,
                                     bool lowest, double tol, const std::vector<double>* diagonal) {
  const Eigen::Index dim = seed.rows();
  Mat v = seed.cols() > seed.rows() ? seed : qr_orthonormalize(seed);
  const auto roots = static_cast<Eigen::Index>(n_roots);
  for (std::uint64_t iter = 0; iter < kMaxIterations; ++iter) {
    core::ParallelContext{}.check_interrupted();
    const Eigen::Index k = v.cols();
    Mat av(dim, k);
    // The operator is applied to the whole basis again on every pass, because the QR step or a
    // restart replaces v; a pass costs k applications.
    for (Eigen::Index j = 0; j < k; ++j) {
      const std::vector<double> out = op(column(v, j));
      for (Eigen::Index i = 0; i < dim; ++i) av(i, j) = out[static_cast<std::size_t>(i)];
    }
    Mat t;
    core::gemm(v, true, av, false, t);
    core::Eigh eig;
    try {
      eig = core::eigh_dc(t, true);
    } catch (const QuelixError& e) {
      throw QuelixError::general("Davidson diagonalization failed: " + e.message());
    }
    Mat x;
    // x holds the Ritz vectors and axy the operator applied to them, obtained from av by the same
    // rotation without further operator calls.
    core::gemm(v, false, eig.vectors, false, x);
    Mat axy;
    core::gemm(av, false, eig.vectors, false, axy);

    // Up to two pairs beyond the requested roots are refined and must converge too. With roots = 1
    // and k = 5, m is 3: pairs 0 to 2 for the lowest end, 2 to 4 for the highest.
    const Eigen::Index m = std::min(roots + 2, k);
    const Eigen::Index first = lowest ? 0 : k - m;
    std::vector<Mat> corrections;
    double rho_max = 0.0;
    for (Eigen::Index j = first; j < first + m; ++j) {
      const double theta = eig.values[static_cast<std::size_t>(j)];
      const Mat r = axy.col(j) - theta * x.col(j);
      const double rho = r.norm();
      if (!std::isnan(rho)) rho_max = std::max(rho_max, rho);
      if (rho > tol) {
        if (diagonal) {
          // Davidson's correction with the operator's diagonal: t = r / (diag - theta),
          // denominators floored in magnitude.
          Mat t(dim, 1);
          for (Eigen::Index i = 0; i < dim; ++i) {
            double dist = (*diagonal)[static_cast<std::size_t>(i)] - theta;
            // The floor keeps the sign of the distance: -0.02 becomes -0.1, while 0.02 and an
            // exact zero become 0.1.
            if (std::isnan(dist) || std::abs(dist) < kMinDistance)
              dist = dist < 0.0 ? -kMinDistance : kMinDistance;
            t(i, 0) = r(i, 0) / dist;
          }
          corrections.push_back(std::move(t));
        } else {
          // Without a diagonal the correction is the residual times one positive factor, which
          // leaves the span of the grown basis unchanged.
          double dist = std::abs(theta - 1.0);
          if (std::isnan(dist) || dist < kMinDistance) dist = kMinDistance;
          corrections.push_back(r / dist);
        }
      }
    }

    // The second test covers a residual exactly equal to tol, which is not below it yet produces
    // no correction to grow with.
    if (rho_max < tol || corrections.empty()) {
      DavidsonSolution sol;
      std::vector<Eigen::Index> pick;
      if (k >= roots) {
        // Pairs are returned from the wanted end inwards: for the highest two of k = 5, pair 4 and
        // then pair 3.
        for (Eigen::Index j = 0; j < roots; ++j) pick.push_back(lowest ? j : k - 1 - j);
      } else if (static_cast<Eigen::Index>(max_subspace) <= k || dim <= k) {
        // The basis cannot grow any further, so the caller gets k pairs, fewer than it asked for.
        for (Eigen::Index j = 0; j < k; ++j) pick.push_back(lowest ? j : k - 1 - j);
      } else {
        // Too few pairs for the roots asked: pad the basis with unit vectors.
        const Eigen::Index n_add = std::min({roots - k, static_cast<Eigen::Index>(max_subspace) - k,
                                             dim - k});
        Mat padded = v;
        Eigen::Index added = 0;
        for (Eigen::Index c = 0; c < dim && added < n_add; ++c) {
          Eigen::VectorXd e = Eigen::VectorXd::Zero(dim);
          e(c) = 1.0;
          // Each projection uses the already reduced e and includes the unit vectors added so far,
          // so the padded basis stays orthonormal.
          for (Eigen::Index b = 0; b < padded.cols(); ++b) {
            const Eigen::VectorXd col = padded.col(b);
            e -= col.dot(e) * col;
          }
          const double nrm = e.norm();
          if (nrm > kPadNorm) {
            padded.conservativeResize(Eigen::NoChange, padded.cols() + 1);
            padded.col(padded.cols() - 1) = e / nrm;
            ++added;
          }
        }
        v = std::move(padded);
        // The padded basis needs a fresh projection before its pairs mean anything, so nothing is
        // returned on this pass.
        continue;
      }
      for (Eigen::Index j : pick) sol.eigenvalues.push_back(eig.values[static_cast<std::size_t>(j)]);
      sol.eigenvectors = columns_of(x, pick);
      return sol;
    }

    const auto nc = static_cast<Eigen::Index>(corrections.size());
    if (static_cast<std::uint64_t>(k + nc) <= max_subspace) {
      Mat grown(dim, k + nc);
      grown.leftCols(k) = v;
      for (Eigen::Index c = 0; c < nc; ++c) grown.col(k + c) = corrections[static_cast<std::size_t>(c)];
      v = qr_orthonormalize(grown);
    } else {
      // No room to grow: the basis collapses to the wanted Ritz vectors and this pass's
      // corrections are dropped. The next pass then has at most n_roots vectors and as many
      // corrections, so a max_subspace of 2 * n_roots leaves room for them.
      std::vector<Eigen::Index> keep;
      if (lowest) {
        for (Eigen::Index j = 0; j < std::min(roots, k); ++j) keep.push_back(j);
      } else {
        for (Eigen::Index j = std::max<Eigen::Index>(k - roots, 0); j < k; ++j) keep.push_back(j);
      }
      v = qr_orthonormalize(columns_of(x, keep));
    }
  }
  throw QuelixError::general("Davidson did not converge");
}

}  // namespace quelix::scf
