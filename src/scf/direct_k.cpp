/*
 * Builds exchange matrices directly from integrals, without storing them. Occupied orbitals are
 * first turned into a density, and the density build assembles a request for the shared direct
 * driver, which fills k over the striped shell pairs.
 */
#include <string>

#include "quelix/core/error.hpp"
#include "quelix/scf/direct_jk.hpp"
#include "quelix/scf/pairs.hpp"
#include "quelix/scf/reduce.hpp"

namespace quelix::scf {

// The density is C C^T with no factor of two, so each column counts as one electron.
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
  // The engine pool is created on the first build and reused by later ones.
  if (!pool_) pool_.emplace(integrals::EnginePool::create(bounds_.op, basis_, integrals::kDefaultPrecision));
  QUELIX_ASSERT(pool_.has_value(), "pool initialized above");

  detail::DirectRequest req;
  req.basis = &basis_;
  req.pool = &*pool_;
  req.q = &bounds_.q;
  req.threshold = threshold_;
  // One bound, the largest |D| element, serves every quartet: simpler than per-shell bounds, but
  // looser.
  req.bound = DensityBound::constant(detail::max_abs(density));
  req.density = &density;
  req.kind = JkMode::Kind::KOnly;
  req.band_bytes = resolve_band_bytes(budget_bytes_);
  req.variant_message = "internal error: entered unreachable code: DirectK::build always uses JkMode::KOnly";
  return detail::run_direct(req, pairs, {&k});
}

}  // namespace quelix::scf
