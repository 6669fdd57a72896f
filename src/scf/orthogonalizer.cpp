// The orthogonaliser every SCF loop diagonalises through.

#include "quelix/scf/orthogonalizer.hpp"

#include <cmath>
#include <vector>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"

namespace quelix::scf {

Mat canonical_orthogonalizer(const Mat& s) {
  QUELIX_ASSERT(s.rows() == s.cols(), "overlap matrix must be square");
  const Eigen::Index n = s.rows();
  core::Eigh eig;
  try {
    eig = core::with_blas_threads(core::opt_in_blas_threads(), [&] { return core::eigh_dc(s, true); });
  } catch (const QuelixError& e) {
    throw QuelixError::lapack("S diag: " + e.message());
  }
  const double thresh = core::resolve_or_default(core::LINDEP);
  std::vector<Eigen::Index> kept;
  for (Eigen::Index i = 0; i < n; ++i)
    if (eig.values[static_cast<std::size_t>(i)] >= thresh) kept.push_back(i);  // NaN is never kept
  Mat x = Mat::Zero(n, static_cast<Eigen::Index>(kept.size()));
  for (std::size_t c = 0; c < kept.size(); ++c) {
    const Eigen::Index k = kept[c];
    x.col(static_cast<Eigen::Index>(c)) =
        eig.vectors.col(k) * (1.0 / std::sqrt(eig.values[static_cast<std::size_t>(k)]));
  }
  return x;
}

}  // namespace quelix::scf
