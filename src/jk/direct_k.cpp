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
  // Exchange couples bra and ket through the density, so no bra pair is dropped up
  // front; the per-quartet screen does the work.
  std::vector<ShellPair> pairs = detail::stripe(ctx_, canonical_bra_pairs(bounds_.nshells));
  const detail::DirectRequest req = detail::make_request(
      basis_, detail::engine_pool(pool_, bounds_, basis_), bounds_, threshold_, budget_bytes_,
      density, DensityBound::constant(detail::max_abs(density)), JkMode::Kind::KOnly,
      "internal error: entered unreachable code: DirectK::build always uses JkMode::KOnly");
  return detail::run_direct(req, pairs, {&k});
}

}  // namespace quelix::jk
