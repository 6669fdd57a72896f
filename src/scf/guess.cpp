/*
 * Builds SCF starting matrices from one-electron integrals: a closed-shell density from
 * eigenvectors of h in an orthogonalized basis, or a Fock matrix from h's diagonal and the
 * overlap.
 */
#include "quelix/scf/guess.hpp"

#include <fmt/format.h>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "orthogonalizer.hpp"
#include "quelix/scf/setup.hpp"

namespace quelix::scf {

Mat hcore_guess(const Mat& s, const Mat& h, std::uint64_t nocc) {
  const Mat x = canonical_orthogonalizer(s);
  const auto m = static_cast<std::uint64_t>(x.cols());
  const auto nbf = static_cast<std::uint64_t>(s.rows());
  // Canonical orthogonalization can leave m below nbf; leftCols(occ) below needs nocc columns.
  if (m < nocc)
    throw QuelixError::general(fmt::format(
        "nocc = {} exceeds the orthogonalized basis dimension {} (nbasis = {}) \u2014 check "
        "charge and basis set",
        nocc, m, nbf));
  return core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    const core::Eigh eig = detail::eigh_in_basis(h, x, "H' diag");
    const auto occ = static_cast<Eigen::Index>(nocc);
    Mat c_occ;
    detail::gemm(x, false, Mat(eig.vectors.leftCols(occ)), false, c_occ);
    Mat d;
    detail::gemm(c_occ, false, c_occ, true, d);
    // Two electrons per orbital: trace(D S) = 2 nocc, so nocc = 5 gives 10.
    d *= 2.0;
    return d;
  });
}

Mat wolfsberg_helmholz_fock(const Mat& h, const Mat& s) {
  constexpr double kHalfK = 0.875;  // K / 2 with the customary K = 1.75
  const Eigen::Index n = h.rows();
  Mat f(n, n);
  // The diagonal is set apart because the off-diagonal formula would give 1.75 h(i, i) at unit
  // overlap.
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j)
      f(i, j) = i == j ? h(i, i) : kHalfK * (h(i, i) + h(j, j)) * s(i, j);
  return f;
}

}  // namespace quelix::scf
