/*
 * Computes the Coulomb matrix of one density, dropping hopeless bra pairs before any quartet is
 * looked at. The surviving pairs are striped and handed to detail::run_direct with a Coulomb-only
 * request, which screens with the same shell-block density maxima.
 */
#include "quelix/jk/pair_screened_j.hpp"

#include <algorithm>
#include <vector>

#include "quelix/core/error.hpp"
#include "quelix/core/phase_times.hpp"
#include "quelix/jk/direct_jk.hpp"

namespace quelix::jk {

std::uint64_t PairScreenedJ::build(const Mat& density, Mat& j) {
  const core::ScopedPhase phase("fock: direct J");
  ctx_.check_interrupted();
  const std::size_t nbf = basis_.nbasis;
  QUELIX_ASSERT(static_cast<std::size_t>(density.rows()) >= nbf &&
                    static_cast<std::size_t>(density.cols()) >= nbf &&
                    static_cast<std::size_t>(j.rows()) >= nbf && static_cast<std::size_t>(j.cols()) >= nbf,
                "PairScreenedJ: matrices smaller than nbf x nbf");
  const Mat d_max = build_d_max_shell(basis_, density);
  // A bra pair can pass only with the largest ket factor and the largest density block.
  const double q_max = detail::max_abs(bounds_.q);
  const double g = detail::max_abs(d_max);
  // With threshold 1e-10, g = 2 and q_max = 5, a pair needs a factor above 1e-11. The floor 1e-30
  // keeps the divisor nonzero for a zero density, where the cut becomes huge and the list ends up
  // empty.
  const double t_bra = q_max > 0.0 ? threshold_ / (std::max(g, 1e-30) * q_max) : threshold_;
  std::vector<ShellPair> pairs;
  for (std::size_t i = 0; i < bounds_.nshells; ++i)
    for (std::size_t jj = 0; jj <= i; ++jj)
      if (bounds_.q(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(jj)) > t_bra) pairs.emplace_back(i, jj);
  pairs = detail::stripe(ctx_, std::move(pairs));
  // Without pairs, j is left untouched.
  if (pairs.empty()) return 0;
  const detail::DirectRequest req = detail::make_request(
      basis_, detail::engine_pool(pool_, bounds_, basis_), bounds_, threshold_, budget_bytes_,
      density, DensityBound::coulomb_pairs(d_max), JkMode::Kind::JOnly,
      "PairScreenedJ::build runs its tasks in JkMode::JOnly only");
  return detail::run_direct(req, pairs, {&j});
}

}  // namespace quelix::jk
