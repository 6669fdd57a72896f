// The orthogonaliser every SCF loop diagonalises through.

#include "orthogonalizer.hpp"

#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"

namespace quelix::scf {

namespace {

// The threshold of this call. Every SCF diagonalises an overlap, the free atoms of
// the atomic-density guess included, so a bad setting would print its line many times
// per run: it is reported once per process for each text it has.
double lindep_threshold() {
  const auto r = core::resolve(core::LINDEP);
  if (r) return r.value().value;
  static std::mutex mutex;
  static std::set<std::string> reported;
  const std::string text = core::env_lookup(core::LINDEP.name).value_or(std::string());
  bool first = false;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    first = reported.insert(text).second;
  }
  if (first)
    core::detail::report_rejected(core::LINDEP.name, r.error(),
                                  core::detail::default_text(core::LINDEP.default_value));
  return core::LINDEP.default_value;
}

}  // namespace

Mat canonical_orthogonalizer(const Mat& s) {
  QUELIX_ASSERT(s.rows() == s.cols(), "overlap matrix must be square");
  const Eigen::Index n = s.rows();
  core::Eigh eig;
  try {
    eig = core::with_blas_threads(core::opt_in_blas_threads(), [&] { return core::eigh_dc(s, true); });
  } catch (const QuelixError& e) {
    throw QuelixError::lapack("S diag: " + e.message());
  }
  const double thresh = lindep_threshold();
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
