#include <algorithm>
#include <string>

#include "quelix/core/error.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/jk/pairs.hpp"
#include "quelix/jk/reduce.hpp"

namespace quelix::jk {

std::uint64_t KBuilder::build_from_occ(const Mat& c_occ, Mat& k) {
  const Mat density = c_occ * c_occ.transpose();
  return build(density, k);
}

std::uint64_t DirectK::build(const Mat& density, Mat& k) {
  const std::size_t nbf = basis_.nbasis;
  QUELIX_ASSERT(static_cast<std::size_t>(density.rows()) >= nbf &&
                    static_cast<std::size_t>(density.cols()) >= nbf &&
                    static_cast<std::size_t>(k.rows()) >= nbf && static_cast<std::size_t>(k.cols()) >= nbf,
                "DirectK: matrices smaller than nbf x nbf");
  // Exchange couples bra and ket through the density, so a bra pair (i,j) is kept
  // when its bound times the largest ket bound and the largest density block can pass;
  // each quartet is then screened by the density blocks its exchange reads,
  // max |D| over (i,k), (i,l), (j,k), (j,l).
  const Mat d_max = build_d_max_shell(basis_, density);
  double d_top = 0.0, q_top = 0.0;
  for (Eigen::Index t = 0; t < d_max.size(); ++t) d_top = std::max(d_top, d_max.data()[t]);
  for (Eigen::Index t = 0; t < bounds_.q.size(); ++t) q_top = std::max(q_top, bounds_.q.data()[t]);
  std::vector<ShellPair> all = canonical_bra_pairs(bounds_.nshells);
  std::vector<ShellPair> kept;
  kept.reserve(all.size());
  for (const ShellPair& p : all) {
    const double q = bounds_.q(static_cast<Eigen::Index>(p.first), static_cast<Eigen::Index>(p.second));
    // NaN bounds and densities keep the pair (the per-quartet screen decides).
    if (!(q * q_top * d_top < threshold_)) kept.push_back(p);
  }
  std::vector<ShellPair> pairs = detail::stripe(ctx_, std::move(kept));
  const detail::DirectRequest req = detail::make_request(
      basis_, detail::engine_pool(pool_, bounds_, basis_), bounds_, threshold_, budget_bytes_,
      density, DensityBound::exchange_pairs(d_max), JkMode::Kind::KOnly,
      "DirectK::build runs its tasks in JkMode::KOnly only");
  return detail::run_direct(req, pairs, {&k});
}

}  // namespace quelix::jk
