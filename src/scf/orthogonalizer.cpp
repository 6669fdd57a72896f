// The orthogonaliser every SCF loop diagonalises through, and the one-shot J/K build
// of an arbitrary density (Newton steps, response terms).

#include "quelix/scf/orthogonalizer.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/scf/direct_jk.hpp"
#include "quelix/scf/jk.hpp"
#include "quelix/scf/pairs.hpp"
#include "quelix/scf/reduce.hpp"
#include "quelix/scf/screening.hpp"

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

std::uint64_t build_jk_with_pool(const core::ParallelContext& ctx,
                                 const integrals::PreparedBasis& basis,
                                 const SchwarzBounds& schwarz, const Mat& density, Mat& j,
                                 double integral_thresh, Mat& k, integrals::EnginePool& pool,
                                 std::uint64_t band_bytes) {
  ctx.check_interrupted();
  const std::size_t nbf = basis.nbasis;
  QUELIX_ASSERT(static_cast<std::size_t>(density.rows()) >= nbf &&
                    static_cast<std::size_t>(density.cols()) >= nbf &&
                    static_cast<std::size_t>(j.rows()) >= nbf && static_cast<std::size_t>(j.cols()) >= nbf &&
                    static_cast<std::size_t>(k.rows()) >= nbf && static_cast<std::size_t>(k.cols()) >= nbf,
                "build_jk: matrices smaller than nbf x nbf");
  const Mat d_max = build_d_max_shell(basis, density);
  const std::vector<ShellPair> pairs = detail::stripe(ctx, canonical_bra_pairs(basis.nshells));

  detail::DirectRequest req;
  req.basis = &basis;
  req.pool = &pool;
  req.q = &schwarz.q;
  req.threshold = integral_thresh;
  req.bound = DensityBound::all_pairs(d_max);
  req.density = &density;
  req.kind = JkMode::Kind::Both;
  req.band_bytes = band_bytes;
  req.variant_message = "internal error: entered unreachable code: build_jk always uses JkMode::Both";
  Mat j_acc = Mat::Zero(static_cast<Eigen::Index>(nbf), static_cast<Eigen::Index>(nbf));
  Mat k_acc = Mat::Zero(static_cast<Eigen::Index>(nbf), static_cast<Eigen::Index>(nbf));
  const std::uint64_t count = detail::run_direct(req, pairs, {&j_acc, &k_acc});
  // No bra pair: the caller's matrices stay exactly as they were.
  if (pairs.empty()) return 0;
  detail::add_into(j, j_acc);
  detail::add_into(k, k_acc);
  return count;
}

std::uint64_t build_jk(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
                       const SchwarzBounds& schwarz, const Mat& density, Mat& j,
                       double integral_thresh, Mat& k) {
  integrals::EnginePool pool =
      integrals::EnginePool::create(schwarz.op, basis, integrals::kDefaultPrecision);
  const std::uint64_t band_bytes = resolve_band_bytes(core::resolve_budget_bytes(std::nullopt));
  return build_jk_with_pool(ctx, basis, schwarz, density, j, integral_thresh, k, pool, band_bytes);
}

}  // namespace quelix::scf
