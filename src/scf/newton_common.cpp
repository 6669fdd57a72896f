// What the second-order steps share: blocks, the conjugate-gradient solve of the
// Newton equations, the step cap, the Cayley rotation and the trial J/K build.

#include <lapacke.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/reduce.hpp"
#include "second_order.hpp"

namespace quelix::scf {

namespace {
// Smallest magnitude gap_block lets through as a denominator; the solver divides residuals by
// these values.
constexpr double kGapFloor = 1e-6;
// Bound on |p.Hp|, by which the conjugate-gradient step length is divided.
constexpr double kCurvatureGuard = 1e-30;
constexpr double kEnginePrecision = 1e-14;

// a / d element by element over every block.
std::vector<Mat> divided(const std::vector<Mat>& a, const std::vector<Mat>& d) {
  std::vector<Mat> out(a.size());
  for (std::size_t b = 0; b < a.size(); ++b) out[b] = a[b].cwiseQuotient(d[b]);
  return out;
}

double inner_all(const std::vector<Mat>& a, const std::vector<Mat>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += inner(a[i], b[i]);
  return s;
}
}  // namespace

double newton_shift(double level_shift) { return std::max(level_shift, 1e-6); }

Mat occ_virt_block(const Mat& m, std::size_t nocc, std::size_t n) {
  // With nothing occupied or nothing virtual the block has no elements but keeps its shape: n x 0
  // for nocc = 0, 0 x nocc for nocc >= n. The min stops the unsigned difference from wrapping when
  // nocc exceeds n.
  if (nocc == 0 || nocc >= n) return Mat(static_cast<Eigen::Index>(n - std::min(nocc, n)),
                                         static_cast<Eigen::Index>(nocc));
  const auto o = static_cast<Eigen::Index>(nocc);
  const auto v = static_cast<Eigen::Index>(n - nocc);
  return m.block(o, 0, v, o);
}

double inner(const Mat& a, const Mat& b) {
  QUELIX_ASSERT(a.rows() == b.rows() && a.cols() == b.cols(), "inner: block shapes differ");
  double s = 0.0;
  const double* pa = a.data();
  const double* pb = b.data();
  for (Eigen::Index i = 0; i < a.size(); ++i) s += pa[i] * pb[i];
  return s;
}

// Largest magnitude over all blocks together, with NaN entries skipped; 0 when there are no
// elements.
double max_abs_blocks(const std::vector<Mat>& blocks) {
  double m = 0.0;
  for (const Mat& b : blocks) {
    const double* p = b.data();
    for (Eigen::Index i = 0; i < b.size(); ++i) {
      const double a = std::abs(p[i]);
      if (!std::isnan(a) && a > m) m = a;
    }
  }
  return m;
}

Mat gap_block(const std::vector<double>& eps, std::size_t r0, std::size_t r1, std::size_t c0,
              std::size_t c1, double shift) {
  Mat d(static_cast<Eigen::Index>(r1 - r0), static_cast<Eigen::Index>(c1 - c0));
  for (std::size_t i = r0; i < r1; ++i)
    for (std::size_t j = c0; j < c1; ++j) {
      double v = eps[i] - eps[j] + shift;
      // A near-zero value of either sign becomes +1e-6, but a clearly negative one keeps its sign:
      // -1e-9 turns into 1e-6, while -0.1 stays -0.1.
      if (std::abs(v) < kGapFloor) v = kGapFloor;
      d(static_cast<Eigen::Index>(i - r0), static_cast<Eigen::Index>(j - c0)) = v;
    }
  return d;
}

std::vector<double> diagonal_of(const Mat& m) {
  std::vector<double> e(static_cast<std::size_t>(m.rows()));
  for (Eigen::Index p = 0; p < m.rows(); ++p) e[static_cast<std::size_t>(p)] = m(p, p);
  return e;
}

// Solves H x = -g by conjugate gradients, with division by d as the preconditioner. The blocks act
// as one long vector: inner products and the convergence test run over all of them, so they share
// a single step length. The method relies on h being linear and symmetric. At most max_inner + 1
// products with h are made, one of them for the starting residual.
std::vector<Mat> solve_newton_equations(const std::vector<Mat>& g, const std::vector<Mat>& d,
                                        const BlockOperator& h, std::uint64_t max_inner,
                                        double tol) {
  std::vector<Mat> minus_g(g.size());
  for (std::size_t b = 0; b < g.size(); ++b) minus_g[b] = -g[b];
  std::vector<Mat> x = divided(minus_g, d);
  std::vector<Mat> hx = h(x);
  std::vector<Mat> r(g.size());
  for (std::size_t b = 0; b < g.size(); ++b) r[b] = minus_g[b] - hx[b];
  std::vector<Mat> z = divided(r, d);
  std::vector<Mat> p = z;
  double rho = inner_all(r, z);
  // With no inner iterations allowed, or a gradient already below tol, the answer is the diagonal
  // step -g / d.
  if (max_inner == 0 || max_abs_blocks(g) < tol) return x;
  for (std::uint64_t it = 0; it < max_inner; ++it) {
    // The Hessian product need not build J/K through the checked builders.
    core::ParallelContext{}.check_interrupted();
    if (max_abs_blocks(r) < tol) break;
    const std::vector<Mat> q = h(p);
    const double pi = inner_all(p, q);
    // The direction has almost no curvature and rho / pi would blow up, so the x reached so far is
    // returned.
    if (std::abs(pi) < kCurvatureGuard) break;
    const double t = rho / pi;
    for (std::size_t b = 0; b < g.size(); ++b) {
      x[b] += t * p[b];
      // The residual is updated from q rather than recomputed from x, which keeps the cost at one
      // h product per iteration.
      r[b] -= t * q[b];
    }
    z = divided(r, d);
    const double rho_new = inner_all(r, z);
    // Mixing in the old direction with this ratio makes the new one conjugate to it under h; z
    // alone would be plain preconditioned steepest descent.
    const double gamma = rho_new / rho;
    for (std::size_t b = 0; b < g.size(); ++b) p[b] = z[b] + gamma * p[b];
    rho = rho_new;
  }
  return x;
}

// Scales every block by one common factor, so the step keeps its direction, and returns the size
// before scaling. A largest element of 0.5 with max_step 0.2 scales all blocks by 0.4 and returns
// 0.5.
double cap_step(std::vector<Mat>& x, double max_step) {
  const double s = max_abs_blocks(x);
  if (s > max_step)
    for (Mat& b : x) b *= max_step / s;
  return s;
}

// Returns C U with U = (I - K/2)^-1 (I + K/2). For an antisymmetric K this U is orthogonal, so
// orthonormal orbitals stay orthonormal without a matrix exponential. For two orbitals coupled by
// 0.2 the rotation angle is 2 atan(0.1), about 0.199. The label only prefixes the error text.
Mat cayley_rotate(const Mat& c, const Mat& k, const char* label) {
  const Eigen::Index n = k.rows();
  if (n == 0) return c;
  Mat a = Mat::Identity(n, n) - 0.5 * k;
  Mat u = Mat::Identity(n, n) + 0.5 * k;  // overwritten by the solution
  std::vector<lapack_int> piv(static_cast<std::size_t>(n));
  const auto ln = static_cast<lapack_int>(n);
  lapack_int info = LAPACKE_dgetrf(LAPACK_ROW_MAJOR, ln, ln, a.data(), ln, piv.data());
  if (info == 0)
    info = LAPACKE_dgetrs(LAPACK_ROW_MAJOR, 'N', ln, ln, a.data(), ln, piv.data(), u.data(), ln);
  if (info != 0)
    throw QuelixError::lapack(fmt::format(
        "{}: {}", label,
        info > 0 ? fmt::format("I - K/2 is singular (dgetrf info={})", info)
                 : fmt::format("bad argument {} to dgetrf/dgetrs", -info)));
  Mat out;
  core::gemm(c, false, u, false, out);
  return out;
}

Mat to_mo(const Mat& c, const Mat& g) {
  Mat gc, out;
  core::gemm(g, false, c, false, gc);
  core::gemm(c, true, gc, false, out);
  return out;
}

// Hessian product for an occupied-virtual step: the response matrix g taken to the MO basis, plus
// each element of x times its orbital energy gap. Only the diagonal of fock_mo is used, so the gap
// term is complete only if its occupied-occupied and virtual-virtual blocks are diagonal.
Mat ov_response(const Mat& c, const Mat& g, const Mat& fock_mo, const Mat& x, std::size_t nocc) {
  const auto n = static_cast<std::size_t>(c.cols());
  const std::vector<double> eps = diagonal_of(fock_mo);
  Mat hx = occ_virt_block(to_mo(c, g), nocc, n);
  for (Eigen::Index a = 0; a < hx.rows(); ++a)
    for (Eigen::Index i = 0; i < hx.cols(); ++i)
      hx(a, i) += (eps[nocc + static_cast<std::size_t>(a)] - eps[static_cast<std::size_t>(i)]) *
                  x(a, i);
  return hx;
}

// Embeds x in an n x n antisymmetric matrix, the form cayley_rotate needs for an orthogonal
// result. With nocc = 1 and n = 3, x(1, 0) goes to k(2, 0) and its negative to k(0, 2); rotations
// within the occupied or the virtual set stay zero.
Mat ov_generator(const Mat& x, std::size_t nocc, std::size_t n) {
  const auto ni = static_cast<Eigen::Index>(n);
  const auto o = static_cast<Eigen::Index>(nocc);
  Mat k = Mat::Zero(ni, ni);
  for (Eigen::Index a = 0; a < x.rows(); ++a)
    for (Eigen::Index i = 0; i < x.cols(); ++i) {
      k(o + a, i) = x(a, i);
      k(i, o + a) = -x(a, i);
    }
  return k;
}

integrals::EnginePool second_order_engines(const integrals::PreparedBasis& basis,
                                           const jk::SchwarzBounds& schwarz) {
  return integrals::EnginePool::create(schwarz.op, basis, kEnginePrecision);
}

// The pool is borrowed, so one set from second_order_engines can serve many trial densities. Both
// returned matrices are n x n whatever need_k says.
TrialJk trial_jk(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
                 const jk::SchwarzBounds& schwarz, const Mat& density, double threshold,
                 integrals::EnginePool& pool, std::uint64_t budget_bytes, bool need_k) {
  const Eigen::Index n = density.rows();
  TrialJk out{Mat::Zero(n, n), Mat::Zero(n, n)};
  (void)need_k;  // the pooled direct build makes both
  jk::build_jk_with_pool(ctx, basis, schwarz, density, out.j, threshold, out.k, pool,
                         jk::resolve_band_bytes(budget_bytes));
  // An interrupt raised during the build leaves partial matrices: stop here.
  ctx.check_interrupted();
  return out;
}

}  // namespace quelix::scf
