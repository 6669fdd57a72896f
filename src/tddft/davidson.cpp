#include "quelix/tddft/davidson.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/parallel.hpp"

namespace quelix::tddft {

namespace {

using Small = Eigen::MatrixXd;  // the reduced problems, column-major

// A correction that keeps less than this of its norm once the subspace is taken
// out of it adds nothing new and is dropped.
constexpr double kDropNorm = 1e-8;
// Smallest magnitude of a preconditioner's denominator.
constexpr double kMinDenominator = 1e-8;

// Unit rows on the k smallest entries of diag, ties taken in index order.
Mat unit_guesses(const Vec& diag, std::size_t k) {
  std::vector<Eigen::Index> idx(static_cast<std::size_t>(diag.size()));
  std::iota(idx.begin(), idx.end(), Eigen::Index{0});
  std::stable_sort(idx.begin(), idx.end(),
                   [&](Eigen::Index x, Eigen::Index y) { return diag[x] < diag[y]; });
  Mat g = Mat::Zero(static_cast<Eigen::Index>(k), diag.size());
  for (std::size_t r = 0; r < k; ++r) g(static_cast<Eigen::Index>(r), idx[r]) = 1.0;
  return g;
}

std::size_t guess_count(const DavidsonSettings& s, std::size_t nr, std::size_t u) {
  const std::size_t want = s.n_guess > 0 ? s.n_guess : std::max(2 * nr, nr + 4);
  return std::min(u, std::max(want, nr));
}

std::size_t subspace_limit(const DavidsonSettings& s, std::size_t nr, std::size_t ng,
                           std::size_t u) {
  const std::size_t want =
      s.max_subspace > 0 ? s.max_subspace : std::max<std::size_t>(20 * nr, 100);
  // Room for the kept Ritz vectors and one full block of corrections.
  return std::min(u, std::max(want, ng + 4 * nr));
}

// The symmetric part of x y^T (both m x u): the reduced matrix of an operator whose
// products with the basis x are the rows of y.
Small reduced(const Mat& x, const Mat& y) {
  Mat g;
  core::gemm(x, false, y, true, g);
  Small s =
      Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
          g.data(), g.rows(), g.cols());
  return 0.5 * (s + s.transpose());
}

// c^T v: the rows of the combinations (columns of c) of the rows of v.
Mat combine(const Small& c, const Mat& v) {
  const Mat ct = c.transpose();
  Mat out;
  core::gemm(ct, false, v, false, out);
  return out;
}

// The rows of w made orthogonal to the rows of `basis` and to each other (two
// passes each) and normalised, without those that keep almost nothing; each row is
// normalised first, so the test is relative to its own size.
Mat orthonormal_complement(const Mat& basis, Mat w) {
  for (Eigen::Index r = 0; r < w.rows(); ++r) {
    const double n = w.row(r).norm();
    if (n > 0.0) w.row(r) /= n;
  }
  for (int pass = 0; pass < 2 && basis.rows() > 0; ++pass) {
    Mat overlap, back;
    core::gemm(w, false, basis, true, overlap);
    core::gemm(overlap, false, basis, false, back);
    w -= back;
  }
  std::vector<Eigen::Index> kept;
  for (Eigen::Index r = 0; r < w.rows(); ++r) {
    for (int pass = 0; pass < 2; ++pass)
      for (const Eigen::Index k : kept) w.row(r) -= w.row(r).dot(w.row(k)) * w.row(k);
    const double n = w.row(r).norm();
    if (!(n > kDropNorm)) continue;
    w.row(r) /= n;
    kept.push_back(r);
  }
  Mat out(static_cast<Eigen::Index>(kept.size()), w.cols());
  for (std::size_t k = 0; k < kept.size(); ++k)
    out.row(static_cast<Eigen::Index>(k)) = w.row(kept[k]);
  return out;
}

void append_rows(Mat& m, const Mat& rows) {
  const Eigen::Index old = m.rows();
  if (old == 0) {
    m = rows;
    return;
  }
  m.conservativeResize(old + rows.rows(), Eigen::NoChange);
  m.bottomRows(rows.rows()) = rows;
}

double clamp_denominator(double d) {
  return std::abs(d) < kMinDenominator ? std::copysign(kMinDenominator, d) : d;
}

// Orthonormal columns spanning the columns of c (m x k), by Householder QR.
Small orthonormal_columns(const Small& c) {
  Eigen::HouseholderQR<Small> qr(c);
  return qr.householderQ() * Small::Identity(c.rows(), c.cols());
}

// The roots wanted, the subspace limit and the unit guesses of a solve.
struct Start {
  std::size_t roots = 0, limit = 0;
  Mat guesses;
};

Start start(const Vec& diag, const DavidsonSettings& settings) {
  const std::size_t u = static_cast<std::size_t>(diag.size());
  Start st;
  st.roots = std::min(settings.n_roots, u);
  if (st.roots == 0) return st;
  const std::size_t ng = guess_count(settings, st.roots, u);
  st.limit = subspace_limit(settings, st.roots, ng, u);
  st.guesses = unit_guesses(diag, ng);
  return st;
}

// No roots asked for: nothing to iterate, and nothing unconverged.
DavidsonRoots no_roots_wanted() {
  DavidsonRoots out;
  out.converged = true;
  return out;
}

}  // namespace

std::size_t davidson_subspace_limit(const DavidsonSettings& settings, std::size_t u) {
  const std::size_t nr = std::min(settings.n_roots, u);
  return subspace_limit(settings, nr, guess_count(settings, nr, u), u);
}

DavidsonRoots davidson_lowest(const Vec& diag, const BlockProduct& product,
                              const DavidsonSettings& settings) {
  Start st = start(diag, settings);
  if (st.roots == 0) return no_roots_wanted();
  const std::size_t u = static_cast<std::size_t>(diag.size()), nr = st.roots, limit = st.limit;
  Mat v = std::move(st.guesses);
  DavidsonRoots out;
  Mat av = product(v);
  QUELIX_ASSERT(av.rows() == v.rows() && av.cols() == v.cols(), "a product row per trial vector");
  const auto n = static_cast<Eigen::Index>(nr);
  for (std::size_t it = 1; it <= settings.max_iterations; ++it) {
    core::poll_interrupt();
    const Eigen::SelfAdjointEigenSolver<Small> eig(reduced(v, av));
    if (eig.info() != Eigen::Success)
      throw QuelixError::general(
          "Davidson diagonalization failed: the reduced problem did not converge");
    const Small c = eig.eigenvectors().leftCols(n);
    Mat x = combine(c, v), ax = combine(c, av);
    Mat r = ax;
    for (Eigen::Index k = 0; k < n; ++k) r.row(k) -= eig.eigenvalues()[k] * x.row(k);
    out.iterations = it;
    out.max_residual = 0.0;
    std::vector<Eigen::Index> open;
    for (Eigen::Index k = 0; k < n; ++k) {
      const double norm = r.row(k).norm();
      out.max_residual = std::max(out.max_residual, norm);
      if (!(norm <= settings.residual_tol)) open.push_back(k);
    }
    // The whole space leaves nothing to add: its Ritz pairs are exact.
    if (open.empty() || static_cast<std::size_t>(v.rows()) == u) {
      out.values.assign(eig.eigenvalues().data(), eig.eigenvalues().data() + n);
      out.vectors = std::move(x);
      out.converged = true;
      return out;
    }
    Mat w(static_cast<Eigen::Index>(open.size()), v.cols());
    for (std::size_t q = 0; q < open.size(); ++q) {
      const Eigen::Index k = open[q];
      const double theta = eig.eigenvalues()[k];
      for (Eigen::Index j = 0; j < v.cols(); ++j)
        w(static_cast<Eigen::Index>(q), j) = r(k, j) / clamp_denominator(theta - diag[j]);
    }
    if (static_cast<std::size_t>(v.rows() + w.rows()) > limit) {
      // Collapse onto the lowest Ritz vectors (orthonormal, and their products known).
      const Eigen::Index keep = std::min<Eigen::Index>(v.rows(), 2 * n);
      const Small ck = eig.eigenvectors().leftCols(keep);
      Mat nv = combine(ck, v), nav = combine(ck, av);
      v = std::move(nv);
      av = std::move(nav);
    }
    Mat fresh = orthonormal_complement(v, std::move(w));
    if (fresh.rows() == 0) break;  // nothing new: the iteration has stalled
    Mat afresh = product(fresh);
    append_rows(v, fresh);
    append_rows(av, afresh);
  }
  return out;
}

DavidsonRoots davidson_casida(const Vec& diag, const CasidaProduct& product,
                              const DavidsonSettings& settings) {
  Start st = start(diag, settings);
  if (st.roots == 0) return no_roots_wanted();
  const std::size_t u = static_cast<std::size_t>(diag.size()), nr = st.roots, limit = st.limit;
  Mat v = std::move(st.guesses);
  DavidsonRoots out;
  auto [p, q] = product(v);  // (A + B) v and (A - B) v
  const auto n = static_cast<Eigen::Index>(nr);
  for (std::size_t it = 1; it <= settings.max_iterations; ++it) {
    core::poll_interrupt();
    out.iterations = it;
    const Small a = reduced(v, p), s = reduced(v, q);
    // s = L L^T; the roots are those of the symmetric L^T a L, and with its unit
    // eigenvectors z, X + Y has coefficients L z / sqrt(omega) and X - Y
    // a (X + Y) / omega, so that (X + Y) . (X - Y) = 1.
    const Eigen::LLT<Small> llt(s);
    if (llt.info() != Eigen::Success) {
      out.breakdown = true;
      return out;
    }
    const Small l = llt.matrixL();
    const Small h = l.transpose() * a * l;
    const Eigen::SelfAdjointEigenSolver<Small> eig(0.5 * (h + h.transpose()));
    if (eig.info() != Eigen::Success)
      throw QuelixError::general(
          "Davidson diagonalization failed: the reduced problem did not converge");
    if (!(eig.eigenvalues()[0] > 1e-20)) {  // ascending: the lowest decides
      out.breakdown = true;
      return out;
    }
    Eigen::VectorXd omega(n);
    for (Eigen::Index k = 0; k < n; ++k) omega[k] = std::sqrt(eig.eigenvalues()[k]);
    Small xc = l * eig.eigenvectors().leftCols(n);
    for (Eigen::Index k = 0; k < n; ++k) xc.col(k) /= std::sqrt(omega[k]);
    Small yc = a * xc;
    for (Eigen::Index k = 0; k < n; ++k) yc.col(k) /= omega[k];
    Mat xpy = combine(xc, v), xmy = combine(yc, v);
    Mat r1 = combine(xc, p), r2 = combine(yc, q);
    for (Eigen::Index k = 0; k < n; ++k) {
      r1.row(k) -= omega[k] * xmy.row(k);
      r2.row(k) -= omega[k] * xpy.row(k);
    }
    out.max_residual = 0.0;
    std::vector<Eigen::Index> open;
    for (Eigen::Index k = 0; k < n; ++k) {
      const double norm = std::max(r1.row(k).norm(), r2.row(k).norm());
      out.max_residual = std::max(out.max_residual, norm);
      if (!(norm <= settings.residual_tol)) open.push_back(k);
    }
    if (open.empty() || static_cast<std::size_t>(v.rows()) == u) {
      out.values.assign(omega.data(), omega.data() + n);
      out.vectors = std::move(xpy);
      out.converged = true;
      return out;
    }
    // Corrections from the diagonal model of both equations: with D for A + B and
    // A - B alike, (D dx - omega dy, D dy - omega dx) = -(r1, r2) pair by pair.
    Mat w(2 * static_cast<Eigen::Index>(open.size()), v.cols());
    for (std::size_t o = 0; o < open.size(); ++o) {
      const Eigen::Index k = open[o];
      const double om = omega[k];
      for (Eigen::Index j = 0; j < v.cols(); ++j) {
        const double d = diag[j];
        const double den = clamp_denominator(om * om - d * d);
        w(2 * static_cast<Eigen::Index>(o), j) = (d * r1(k, j) + om * r2(k, j)) / den;
        w(2 * static_cast<Eigen::Index>(o) + 1, j) = (d * r2(k, j) + om * r1(k, j)) / den;
      }
    }
    if (static_cast<std::size_t>(v.rows() + w.rows()) > limit) {
      // Collapse onto the span of X + Y and X - Y of the lowest roots.
      const Eigen::Index keep = std::min<Eigen::Index>(n, v.rows() / 2);
      Small span(v.rows(), 2 * keep);
      span << xc.leftCols(keep), yc.leftCols(keep);
      const Small basis = orthonormal_columns(span);
      Mat nv = combine(basis, v), np = combine(basis, p), nq = combine(basis, q);
      v = std::move(nv);
      p = std::move(np);
      q = std::move(nq);
    }
    Mat fresh = orthonormal_complement(v, std::move(w));
    if (fresh.rows() == 0) break;
    auto [pf, qf] = product(fresh);
    append_rows(v, fresh);
    append_rows(p, pf);
    append_rows(q, qf);
  }
  return out;
}

}  // namespace quelix::tddft
