/*
 * Provides the pieces of the MP2 orbital response: an amplitude-contracted three-index
 * intermediate, the dressed factor over full orbital pairs, Fock-like responses to a density, and
 * a solver for the Z-vector equations. solve_zvector runs conjugate gradients on the
 * gap-plus-Hessian operator, calling orbital_hessian_product for the two-electron part. That
 * product goes through the AO basis, so the four-index orbital Hessian is never stored. The solver
 * reuses one engine pool across its iterations.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/reduce.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/mp2/zvector.hpp"

namespace quelix::mp2 {

namespace {

double max_abs(const Mat& m) {
  double v = 0.0;
  for (Eigen::Index r = 0; r < m.rows(); ++r)
    for (Eigen::Index c = 0; c < m.cols(); ++c)
      if (std::abs(m(r, c)) > v) v = std::abs(m(r, c));  // NaN never compares greater
  return v;
}

double dot(const Mat& a, const Mat& b) { return (a.array() * b.array()).sum(); }

}  // namespace

// t2 is a flat nov by nov array indexed by compound pairs i * nvir + a. With n_act = 2 and nvir =
// 3, the entry i=1, a=2, j=0, b=1 is 2 t2[31] - t2[26].
Mat build_x_ov(const std::vector<double>& t2, const Mat& b_ov, std::uint64_t n_act,
               std::uint64_t nvir) {
  const std::size_t nov = n_act * nvir;
  const Eigen::Index naux = b_ov.rows();
  Mat gamma = Mat::Zero(naux, static_cast<Eigen::Index>(nov));
  if (nov == 0) return gamma;
  // One task per active i writes the columns of i: Gamma_i = b_ov * T_i^T with
  // T_i[a, jb] = 2 t[ia, jb] - t[ib, ja].
  core::pool::parallel_for(0, n_act, 1, [&](std::size_t i) {
    Mat ti(static_cast<Eigen::Index>(nvir), static_cast<Eigen::Index>(nov));
    for (std::size_t a = 0; a < nvir; ++a)
      for (std::size_t j = 0; j < n_act; ++j)
        for (std::size_t b = 0; b < nvir; ++b)
          ti(a, j * nvir + b) = 2.0 * t2[(i * nvir + a) * nov + j * nvir + b] -
                                t2[(i * nvir + b) * nov + j * nvir + a];
    // The column blocks of different i do not overlap, which is why the tasks can write gamma
    // without a lock.
    gamma.middleCols(static_cast<Eigen::Index>(i * nvir), static_cast<Eigen::Index>(nvir)) =
        b_ov * ti.transpose();
  });
  return gamma;
}

Mat compute_b_full_mo(const integrals::PreparedBasis& basis, const integrals::PreparedBasis& aux,
                      const integrals::Operator& op, const Mat& c, std::uint64_t budget_bytes) {
  const Mat linv = ri::cholesky_inverse_sqrt(integrals::coulomb_metric_2c(op, aux));
  integrals::ThreeIndexSource source = integrals::ThreeIndexSource::build(op, basis, aux, budget_bytes);
  // Passing c for both orbital sides gives pairs over its full set of columns, not just
  // occupied-virtual ones.
  return ri::stream_dressed_mo_band_budgeted(source, linv, c, c, std::nullopt, false, 0);
}

// Applies the two-electron part of the closed-shell orbital Hessian to y, a virtual by occupied
// matrix. The orbital gap term is left out and added by the caller.
Mat orbital_hessian_product(const Mat& c, const Mat& y, std::uint64_t nocc,
                            const integrals::PreparedBasis& basis,
                            const jk::SchwarzBounds& bounds, integrals::EnginePool& pool,
                            std::uint64_t budget_bytes) {
  const Eigen::Index no = static_cast<Eigen::Index>(nocc);
  const Eigen::Index nv = y.rows();
  // Occupied orbitals are the leading columns of c and virtuals the trailing ones, so nocc plus
  // the rows of y should span the columns of c.
  const Mat cv = c.rightCols(nv);
  const Mat co = c.leftCols(no);
  const Mat half = cv * y * co.transpose();
  // Adding the transpose makes the trial density symmetric, so a single J and K build covers both
  // index orders of the Hessian.
  const Mat d = half + half.transpose();
  Mat j = Mat::Zero(c.rows(), c.rows());
  Mat k = Mat::Zero(c.rows(), c.rows());
  jk::build_jk_with_pool(core::ParallelContext{}, basis, bounds, d, j, 1e-12, k, pool,
                         jk::resolve_band_bytes(budget_bytes));
  core::ParallelContext{}.check_interrupted();
  const Mat g = 2.0 * j - k;
  return cv.transpose() * g * co;
}

// Gives the response in the full MO basis, where p may be non-symmetric. For real integrals J
// depends only on the symmetric part of d, and K of a transposed density is the transpose of K. So
// 4J - K - K^T equals the 2J - K form of orbital_hessian_product taken for d + d^T, at the cost of
// one build.
Mat fock_response_mo(const Mat& c, const Mat& p, const integrals::PreparedBasis& basis,
                     const jk::SchwarzBounds& bounds) {
  const Mat d = c * p * c.transpose();
  Mat j = Mat::Zero(c.rows(), c.rows());
  Mat k = Mat::Zero(c.rows(), c.rows());
  jk::build_jk(core::ParallelContext{}, basis, bounds, d, j, 1e-12, k);
  core::ParallelContext{}.check_interrupted();
  return c.transpose() * (4.0 * j - k - k.transpose()) * c;
}

// Solves (gap + Hessian) y = rhs for a virtual by occupied y. Failure to converge is not an
// exception: the last iterate is returned with converged false, so callers have to look at that
// flag.
ZvectorSolution solve_zvector(const Mat& c, const std::vector<double>& eps, const Mat& rhs,
                              std::uint64_t nocc, const integrals::PreparedBasis& basis,
                              const jk::SchwarzBounds& bounds, std::uint64_t budget_bytes,
                              std::uint64_t max_iter, double tol) {
  const Eigen::Index nv = rhs.rows();
  const Eigen::Index no = rhs.cols();
  Mat delta(nv, no);
  for (Eigen::Index a = 0; a < nv; ++a)
    for (Eigen::Index k = 0; k < no; ++k) {
      // Virtual energies start at offset nocc in eps. For energies of -0.5 and 0.3 the gap is 0.8.
      delta(a, k) = eps[static_cast<std::size_t>(nocc + a)] - eps[static_cast<std::size_t>(k)];
      if (!(std::abs(delta(a, k)) > 1e-12))
        throw core::QuelixError::general(fmt::format(
            "Z-vector: occupied orbital {} and virtual orbital {} are degenerate (gap {:.3e}); "
            "the orbital response is undefined",
            k, nocc + a, delta(a, k)));
    }
  const bool trace = core::debug_toggle("QUELIX_ZVEC_TRACE");
  auto trace_line = [&](std::uint64_t it, double resid) {
    if (trace)
      core::write_stderr(fmt::format("  [zvec] iter={:3}  max_resid={}\n", it,
                                     core::exp_fixed(resid, 3)));
  };
  ZvectorSolution out;
  out.y = Mat::Zero(nv, no);
  // An empty space has nothing to solve and returns before any engines are created.
  if (nv == 0 || no == 0) {
    out.converged = true;
    return out;
  }
  integrals::EnginePool pool = integrals::EnginePool::create(bounds.op, basis, 1e-14);
  auto apply = [&](const Mat& v) -> Mat {
    return (delta.array() * v.array()).matrix() +
           orbital_hessian_product(c, v, nocc, basis, bounds, pool, budget_bytes);
  };
  // Preconditioned conjugate gradients from the diagonal guess.
  Mat& x = out.y;
  // Dividing by the gaps is exact when the two-electron part vanishes, which makes it both the
  // starting guess and the preconditioner. With max_iter = 0 this guess is what comes back.
  x = (rhs.array() / delta.array()).matrix();
  Mat r = rhs - apply(x);
  Mat z = (r.array() / delta.array()).matrix();
  Mat p = z;
  double rz = dot(r, z);
  out.max_residual = max_abs(r);
  trace_line(0, out.max_residual);
  for (std::uint64_t it = 1; it <= max_iter && !(out.max_residual < tol); ++it) {
    const Mat ap = apply(p);
    const double pap = dot(p, ap);
    if (!(pap > 0.0)) break;  // not positive definite: an unstable reference
    const double alpha = rz / pap;
    x += alpha * p;
    // The residual is updated by recurrence, so an iteration needs just one Hessian product, the
    // one in ap.
    r -= alpha * ap;
    out.iterations = it;
    out.max_residual = max_abs(r);
    trace_line(it, out.max_residual);
    if (out.max_residual < tol) break;
    z = (r.array() / delta.array()).matrix();
    const double rz_new = dot(r, z);
    // The ratio of new to old rz keeps the directions conjugate, so rz may be replaced only after
    // this line.
    p = z + (rz_new / rz) * p;
    rz = rz_new;
  }
  out.converged = out.max_residual < tol;
  if (!out.converged && trace)
    core::write_stderr(fmt::format("  [zvec] DID NOT CONVERGE in {} iters\n", out.iterations));
  return out;
}

}  // namespace quelix::mp2
