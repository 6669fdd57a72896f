/*
 * Builds the density matrix of one spin from its orbital coefficients, with whole or fractional
 * occupations, and measures the spin expectation value of a pair of alpha and beta orbital sets.
 * Occupation goes by column position, so the columns must stand in ascending energy order. The
 * fractional builder falls back on the whole-number one unless the highest occupied and lowest
 * empty orbitals are nearly degenerate. The spin value takes its contamination term from the
 * overlap of the two occupied spaces.
 */
#include <cmath>
#include <cstdlib>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/scf/setup.hpp"
#include "quelix/scf/uhf.hpp"

namespace quelix::scf {

namespace {

// Orbitals closer than this (hartree, strict) count as one degenerate level.
constexpr double kDegeneracyWindow = 0.05;

}  // namespace

Mat density(const Mat& c, std::size_t n) {
  const Eigen::Index nbf = c.rows();
  const auto occ = static_cast<Eigen::Index>(n);
  QUELIX_ASSERT(occ <= c.cols(), "density: more occupied orbitals than columns");
  // An empty spin channel, such as beta in a hydrogen atom, gives a zero matrix of full size, so
  // callers can still add it.
  if (occ == 0) return Mat::Zero(nbf, nbf);
  Mat d;
  core::with_blas_threads(core::opt_in_blas_threads_for(static_cast<std::uint64_t>(nbf)), [&] {
    const Mat c_occ = c.leftCols(occ);
    detail::gemm(c_occ, false, c_occ, true, d);
  });
  return d;
}

Mat density_fractional(const Mat& c, const std::vector<double>& eps, std::size_t n) {
  const std::size_t nbf = static_cast<std::size_t>(c.cols());
  QUELIX_ASSERT(eps.size() == nbf, "density_fractional: one orbital energy per column required");
  if (n == 0) return Mat::Zero(c.rows(), c.rows());
  if (n >= nbf) return density(c, n);

  const std::size_t homo = n - 1;
  const std::size_t lumo = n;
  // Written as a negated "less than" so that a NaN gap also takes the whole-number path.
  if (!(std::abs(eps[lumo] - eps[homo]) < kDegeneracyWindow)) return density(c, n);

  // Each block is measured from its own end orbital, not from the other block.
  std::size_t lo = homo;
  while (lo > 0 && std::abs(eps[lo - 1] - eps[homo]) < kDegeneracyWindow) --lo;
  std::size_t hi = lumo;
  while (hi + 1 < nbf && std::abs(eps[hi + 1] - eps[lumo]) < kDegeneracyWindow) ++hi;

  // For n = 2 and energies -1.0, -0.30, -0.28, -0.27: lo = 1, hi = 3 and f = (2 - 1) / 3. One full
  // orbital plus three thirds keeps the two electrons.
  const double f = static_cast<double>(n - lo) / static_cast<double>(hi - lo + 1);
  Mat d = density(c, lo);
  for (std::size_t k = lo; k <= hi; ++k) {
    const auto col = c.col(static_cast<Eigen::Index>(k));
    d.noalias() += f * (col * col.transpose());
  }
  return d;
}

double occupied_overlap_sum(const Mat& c_alpha, const Mat& c_beta, const Mat& s,
                            std::size_t n_alpha, std::size_t n_beta) {
  if (n_alpha == 0 || n_beta == 0) return 0.0;
  const Mat o = (c_alpha.leftCols(static_cast<Eigen::Index>(n_alpha)).transpose() * s) *
                c_beta.leftCols(static_cast<Eigen::Index>(n_beta));
  double sum = 0.0;
  for (Eigen::Index i = 0; i < o.rows(); ++i)
    for (Eigen::Index j = 0; j < o.cols(); ++j) sum += o(i, j) * o(i, j);
  return sum;
}

double expectation_s_squared(const Mat& c_alpha, const Mat& c_beta, const Mat& s,
                             std::size_t n_alpha, std::size_t n_beta) {
  // Subtracted as signed integers, since an unsigned difference would wrap when beta outnumbers
  // alpha.
  const double sz = 0.5 * static_cast<double>(static_cast<std::int64_t>(n_alpha) -
                                              static_cast<std::int64_t>(n_beta));
  const double base = sz * (sz + 1.0);
  if (n_alpha == 0 || n_beta == 0) return base;
  return base + static_cast<double>(n_beta) -
         occupied_overlap_sum(c_alpha, c_beta, s, n_alpha, n_beta);
}

}  // namespace quelix::scf
