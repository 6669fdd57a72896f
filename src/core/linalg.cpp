/*
 * Dense linear algebra on top of LAPACK and BLAS: symmetric eigenproblems, the logarithm of a
 * determinant, and matrix products. The eigenvalue and determinant functions refuse non-square
 * input, answer order 0 without calling LAPACK, check the index range, and then let LAPACK
 * overwrite a private copy, so the caller's matrix is left unchanged. Both eigenvalue functions go
 * through run_dsyevd, and LAPACK failures surface as QuelixError::lapack. The product instead
 * states its preconditions as assertions and writes into the caller's output matrix.
 */
#include "quelix/core/linalg.hpp"

#include <cblas.h>
#include <lapacke.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

namespace quelix::core {

namespace {

// LAPACK here takes 32-bit indices: the order and every workspace length must fit
// into lapack_int, or the call would overflow instead of failing.
void check_index_range(const char* routine, std::int64_t n, std::int64_t work_len) {
  constexpr std::int64_t kMax = std::numeric_limits<lapack_int>::max();
  // The workspace usually sets the limit: with eigenvectors, 1 + 6n + 2n² is 2147418109 at n =
  // 32766 and still fits, while n = 32767 gives 2147549181 and is refused.
  if (n > kMax || work_len > kMax) {
    throw QuelixError::lapack(
        fmt::format("{}: matrix of order {} exceeds the 32-bit LAPACK index range", routine, n));
  }
}

// Takes the order from the rows alone, so callers must have checked that the matrix is square.
std::vector<double> column_major_copy(const MatIn& a) {
  const Eigen::Index n = a.rows();
  std::vector<double> buf(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = 0; i < n; ++i) buf[static_cast<std::size_t>(i + j * n)] = a(i, j);
  }
  return buf;
}

// Runs dsyevd with its workspace query; `buf` holds the column-major matrix and
// receives the eigenvectors when vectors are wanted.
std::vector<double> run_dsyevd(const char* routine, bool vectors, bool upper,
                               std::vector<double>& buf, std::int64_t n) {
  const char jobz = vectors ? 'V' : 'N';
  // Only the chosen triangle is read; symmetry is not checked, and differing values in the other
  // triangle are ignored.
  const char uplo = upper ? 'U' : 'L';
  // The minimum lengths dsyevd documents; for n = 10 with vectors they are 261 doubles and 53
  // integers.
  const std::int64_t min_lwork = vectors ? 1 + 6 * n + 2 * n * n : 2 * n + 1;
  const std::int64_t min_liwork = vectors ? 5 * n + 3 : 1;
  check_index_range(routine, n, min_lwork);
  const auto ln = static_cast<lapack_int>(n);
  std::vector<double> w(static_cast<std::size_t>(n), 0.0);
  double work_query = 0.0;
  lapack_int iwork_query = 0;
  // Lengths of -1 make this a query: it only reports the preferred workspace sizes.
  lapack_int info = LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, jobz, uplo, ln, buf.data(), ln, w.data(),
                                        &work_query, -1, &iwork_query, -1);
  if (info != 0) {
    throw QuelixError::lapack(
        fmt::format("{}: dsyevd_ workspace query failed (info={})", routine, info));
  }
  // The size comes back as a double, so the documented minimum serves as a floor.
  std::int64_t lwork = std::max<std::int64_t>(static_cast<std::int64_t>(work_query), min_lwork);
  std::int64_t liwork = std::max<std::int64_t>(iwork_query, min_liwork);
  // The preferred lengths may exceed the minimum already checked, and the casts to lapack_int
  // below rely on this second check.
  check_index_range(routine, n, std::max(lwork, liwork));
  std::vector<double> work(static_cast<std::size_t>(lwork), 0.0);
  std::vector<lapack_int> iwork(static_cast<std::size_t>(liwork), 0);
  info = LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, jobz, uplo, ln, buf.data(), ln, w.data(),
                             work.data(), static_cast<lapack_int>(lwork), iwork.data(),
                             static_cast<lapack_int>(liwork));
  if (info != 0) {
    throw QuelixError::lapack(
        fmt::format("{}: dsyevd_ failed to converge or bad argument (info={})", routine, info));
  }
  // Eigenvalues are in ascending order.
  return w;
}

}  // namespace

Eigh eigh_dc(const MatIn& a, bool upper) {
  if (a.rows() != a.cols()) {
    throw QuelixError::lapack(
        fmt::format("eigh_dc: matrix must be square, got {}x{}", a.rows(), a.cols()));
  }
  const Eigen::Index n = a.rows();
  Eigh out;
  if (n == 0) {
    out.vectors = Mat(0, 0);
    return out;
  }
  // Checked before the copy, so an oversized order is refused before n² doubles are allocated.
  check_index_range("eigh_dc", n, 1 + 6 * n + 2 * n * n);
  std::vector<double> buf = column_major_copy(a);
  out.values = run_dsyevd("eigh_dc", true, upper, buf, n);
  // Column k of the result is the eigenvector belonging to values[k].
  out.vectors = Eigen::Map<const Eigen::MatrixXd>(buf.data(), n, n);
  return out;
}

std::vector<double> eigvalsh_dc(const MatIn& a, bool upper) {
  if (a.rows() != a.cols()) {
    throw QuelixError::lapack(
        fmt::format("eigvalsh_dc: matrix must be square, got {}x{}", a.rows(), a.cols()));
  }
  const Eigen::Index n = a.rows();
  if (n == 0) return {};
  check_index_range("eigvalsh_dc", n, 2 * n + 1);
  std::vector<double> buf = column_major_copy(a);
  return run_dsyevd("eigvalsh_dc", false, upper, buf, n);
}

double logdet_lu(const MatIn& a) {
  if (a.rows() != a.cols()) {
    throw QuelixError::lapack(
        fmt::format("logdet_lu: matrix must be square, got {}x{}", a.rows(), a.cols()));
  }
  const Eigen::Index n = a.rows();
  // The empty determinant is 1, so its logarithm is 0.
  if (n == 0) return 0.0;
  check_index_range("logdet_lu", n, n * n);
  // The row-major copy read as column-major is the transpose: same determinant.
  std::vector<double> buf(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) buf[static_cast<std::size_t>(i * n + j)] = a(i, j);
  }
  const auto ln = static_cast<lapack_int>(n);
  std::vector<lapack_int> pivots(static_cast<std::size_t>(n), 0);
  const lapack_int info =
      LAPACKE_dgetrf_work(LAPACK_COL_MAJOR, ln, ln, buf.data(), ln, pivots.data());
  if (info < 0) {
    throw QuelixError::lapack(fmt::format("logdet_lu: dgetrf_ bad argument (info={})", info));
  }
  // info is 1-based: info = 3 reports U[2,2].
  if (info > 0) {
    const lapack_int k = info - 1;
    throw QuelixError::lapack(fmt::format(
        "logdet_lu: matrix is exactly singular (U[{},{}] = 0, dgetrf_ info={}); ln det is "
        "undefined",
        k, k, info));
  }
  unsigned parity = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    // Pivots are 1-based, and each entry other than i + 1 is one row swap, flipping the sign. For
    // [[0,1],[1,0]] they are {2,2}: one swap, determinant -1.
    if (pivots[static_cast<std::size_t>(i)] != static_cast<lapack_int>(i + 1)) parity ^= 1u;
  }
  double sum = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double u = buf[static_cast<std::size_t>(i + i * n)];
    // Adding logarithms avoids leaving the range of double: 400 diagonal entries of 0.1 multiply
    // to an underflowing 1e-400, but sum to about -921.
    sum += std::log(std::fabs(u));
    if (u < 0.0) parity ^= 1u;
  }
  if (parity != 0) {
    throw QuelixError::lapack(
        "logdet_lu: determinant is negative \u2014 ln det is undefined over the reals (a "
        "dielectric matrix at imaginary frequency must be positive-definite)");
  }
  // A NaN on the diagonal does not count as negative above, but it carries into the sum and is
  // caught here.
  if (!std::isfinite(sum)) {
    throw QuelixError::lapack(fmt::format(
        "logdet_lu: non-finite ln det ({}) \u2014 NaN/Inf or numerically singular input matrix",
        shortest(sum)));
  }
  return sum;
}

void gemm(const Mat& a, bool trans_a, const Mat& b, bool trans_b, Mat& c) {
  const Eigen::Index m = trans_a ? a.cols() : a.rows();
  const Eigen::Index k = trans_a ? a.rows() : a.cols();
  const Eigen::Index kb = trans_b ? b.cols() : b.rows();
  const Eigen::Index n = trans_b ? b.rows() : b.cols();
  QUELIX_ASSERT(k == kb, "gemm: inner dimensions differ");
  // An empty output is exempt because equal data pointers, such as null ones, then mean no
  // overlap.
  QUELIX_ASSERT(c.size() == 0 || (c.data() != a.data() && c.data() != b.data()),
                "gemm: output aliases an input");
  c.resize(m, n);
  if (m == 0 || n == 0) return;
  // The sum over no terms is zero, and resize does not clear the storage.
  if (k == 0) {
    c.setZero();
    return;
  }
  // Storage is row-major, so each leading dimension is the stored column count, even when
  // transposed: a 3x5 input with trans_a gives m = 5, k = 3 and leading dimension 5.
  cblas_dgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans,
              trans_b ? CblasTrans : CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
              static_cast<int>(k), 1.0, a.data(), static_cast<int>(a.cols()), b.data(),
              static_cast<int>(b.cols()), 0.0, c.data(), static_cast<int>(n));
}

}  // namespace quelix::core
