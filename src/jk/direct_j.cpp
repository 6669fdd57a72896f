/*
 * Adds the Coulomb matrix of a density to the caller's J: the sizes are asserted, canonical shell
 * pairs are screened, this rank takes its share of the survivors, and detail::run_direct scatters
 * them. The engine pool is created here if pool_ is still empty, and later builds reuse it.
 */
#include <algorithm>
#include <string>

#include "quelix/core/error.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/jk/reduce.hpp"

namespace quelix::jk {

std::uint64_t DirectJ::build(const Mat& density, Mat& j) {
  const std::size_t nbf = basis_.nbasis;
  QUELIX_ASSERT(static_cast<std::size_t>(density.rows()) >= nbf &&
                    static_cast<std::size_t>(density.cols()) >= nbf &&
                    static_cast<std::size_t>(j.rows()) >= nbf && static_cast<std::size_t>(j.cols()) >= nbf,
                "DirectJ: matrices smaller than nbf x nbf");
  // Coulomb pairs are screened by the bounds alone: the density enters per quartet.
  double q_max = 0.0;
  for (Eigen::Index t = 0; t < bounds_.q.size(); ++t)
    if (bounds_.q.data()[t] > q_max) q_max = bounds_.q.data()[t];
  // A pair survives when q(i, jj) * q_max exceeds the threshold: with threshold 1e-10 and q_max 10
  // its own bound must be above 1e-11.
  const double t_bra = q_max > 0.0 ? threshold_ / q_max : threshold_;
  std::vector<ShellPair> pairs;
  for (std::size_t i = 0; i < bounds_.nshells; ++i)
    for (std::size_t jj = 0; jj <= i; ++jj)
      if (bounds_.q(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(jj)) > t_bra) pairs.emplace_back(i, jj);
  pairs = detail::stripe(ctx_, std::move(pairs));
  const detail::DirectRequest req = detail::make_request(
      basis_, detail::engine_pool(pool_, bounds_, basis_), bounds_, threshold_, budget_bytes_,
      density, DensityBound::constant(detail::max_abs(density)), JkMode::Kind::JOnly,
      "internal error: entered unreachable code: DirectJ::build always uses JkMode::JOnly");
  // Partials go straight into the caller's J, in item order.
  return detail::run_direct(req, pairs, {&j});
}

}  // namespace quelix::jk
