/*
 * Solves a dense square system for one right-hand side with LAPACK's dgesv. Shape and finiteness
 * are checked first, the inputs are copied, and the library then factors the copy in place and
 * leaves the solution in the vector that is returned. Rejected input and a nonzero status both
 * surface as a lapack error.
 */
#include "quelix/core/lu.hpp"

#include <lapacke.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"

namespace quelix::core {

std::vector<double> lu_solve(const MatIn& a, const std::vector<double>& b) {
  const Eigen::Index n = a.rows();
  if (a.cols() != n)
    throw QuelixError::lapack(fmt::format("dgesv: matrix is {}x{}, not square", n, a.cols()));
  if (static_cast<std::size_t>(n) != b.size())
    throw QuelixError::lapack(
        fmt::format("dgesv: right-hand side has {} entries for order {}", b.size(), n));
  if (n > std::numeric_limits<lapack_int>::max())
    throw QuelixError::lapack(
        fmt::format("dgesv: matrix of order {} exceeds the 32-bit LAPACK index range", n));
  if (n == 0) return {};
  std::vector<double> buf(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = 0; i < n; ++i) {
      const double v = a(i, j);
      // LAPACK propagates non-finite entries silently; a solve on them means nothing.
      if (!std::isfinite(v)) throw QuelixError::lapack("dgesv: matrix has a non-finite entry");
      // Column-major order, as passed to dgesv below: for n = 3, entry (1, 2) lands at 1 + 2 * 3 =
      // 7.
      buf[static_cast<std::size_t>(i + j * n)] = v;
    }
  }
  // dgesv reads the right-hand side from x and overwrites it with the solution, so b itself stays
  // unchanged.
  std::vector<double> x = b;
  for (double v : x) {
    if (!std::isfinite(v)) throw QuelixError::lapack("dgesv: right-hand side has a non-finite entry");
  }
  std::vector<lapack_int> ipiv(static_cast<std::size_t>(n));
  const lapack_int ln = static_cast<lapack_int>(n);
  const lapack_int info = with_blas_threads(opt_in_blas_threads(), [&] {
    return LAPACKE_dgesv(LAPACK_COL_MAJOR, ln, 1, buf.data(), ln, ipiv.data(), x.data(), ln);
  });
  // A positive info is the 1-based index of the zero pivot; the factorization finished but no
  // solution was computed, so x must not be returned.
  if (info > 0)
    throw QuelixError::lapack(
        fmt::format("dgesv: U({},{}) is exactly zero (singular matrix)", info, info));
  if (info < 0) throw QuelixError::lapack(fmt::format("dgesv: argument {} is invalid", -info));
  return x;
}

}  // namespace quelix::core
