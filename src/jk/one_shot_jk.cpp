// The one-shot J/K build of an arbitrary density (Newton steps, response terms).

#include <optional>
#include <vector>

#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/pairs.hpp"
#include "quelix/jk/reduce.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::jk {

namespace {

// One pass over every bra pair of the basis with the densities and kind that `req`
// holds (the rest of the request is filled here), added into `out` in the order of the
// kind's matrices. No bra pair: the caller's matrices stay exactly as they were.
std::uint64_t one_shot(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
                       const SchwarzBounds& schwarz, double integral_thresh,
                       integrals::EnginePool& pool, std::uint64_t band_bytes, const Mat& d_max,
                       detail::DirectRequest req, const std::vector<Mat*>& out) {
  // Covers pairs (i, j) with j <= i, so 3 shells give 6 pairs, and stripe may leave this call none
  // of them.
  const std::vector<ShellPair> pairs = detail::stripe(ctx, canonical_bra_pairs(basis.nshells));
  // The request is this function's own copy but holds only addresses, so the basis, pool, bounds
  // and densities must live until run_direct returns.
  req.basis = &basis;
  req.pool = &pool;
  req.q = &schwarz.q;
  req.threshold = integral_thresh;
  // Exchange updates read density blocks that join a bra shell to a ket shell, so the bound is
  // built for all pairs and not just for the two Coulomb blocks.
  req.bound = DensityBound::all_pairs(d_max);
  req.band_bytes = band_bytes;
  req.symmetric_path = symmetric_jk_enabled();
  const auto n = static_cast<Eigen::Index>(basis.nbasis);
  // The build sums into zeroed matrices of exactly nbasis x nbasis, because the caller's may be
  // larger. If run_direct throws, the caller's matrices have not been touched.
  std::vector<Mat> acc(out.size(), Mat::Zero(n, n));
  std::vector<Mat*> sums;
  for (Mat& a : acc) sums.push_back(&a);
  const std::uint64_t count = detail::run_direct(req, pairs, sums);
  // The test follows the call, so run_direct also runs with an empty list, and only the additions
  // are skipped.
  if (pairs.empty()) return 0;
  for (std::size_t m = 0; m < out.size(); ++m) detail::add_into(*out[m], acc[m]);
  return count;
}

bool covers(const Mat& m, std::size_t nbf) {
  return static_cast<std::size_t>(m.rows()) >= nbf && static_cast<std::size_t>(m.cols()) >= nbf;
}

}  // namespace

std::uint64_t build_jk_with_pool(const core::ParallelContext& ctx,
                                 const integrals::PreparedBasis& basis,
                                 const SchwarzBounds& schwarz, const Mat& density, Mat& j,
                                 double integral_thresh, Mat& k, integrals::EnginePool& pool,
                                 std::uint64_t band_bytes) {
  ctx.check_interrupted();
  const std::size_t nbf = basis.nbasis;
  // Larger matrices are accepted, smaller ones are not.
  QUELIX_ASSERT(covers(density, nbf) && covers(j, nbf) && covers(k, nbf),
                "build_jk: matrices smaller than nbf x nbf");
  const Mat d_max = build_d_max_shell(basis, density);
  detail::DirectRequest req;
  req.density = &density;
  req.kind = JkMode::Kind::Both;
  req.variant_message = "build_jk runs its tasks in JkMode::Both only";
  // The target order must match JkMode::Kind::Both: Coulomb first, then exchange.
  return one_shot(ctx, basis, schwarz, integral_thresh, pool, band_bytes, d_max, req, {&j, &k});
}

std::uint64_t build_open_shell_jk_with_pool(const core::ParallelContext& ctx,
                                            const integrals::PreparedBasis& basis,
                                            const SchwarzBounds& schwarz, const Mat& d_alpha,
                                            const Mat& d_beta, double integral_thresh, Mat& j,
                                            Mat& k_alpha, Mat& k_beta,
                                            integrals::EnginePool& pool,
                                            std::uint64_t band_bytes) {
  ctx.check_interrupted();
  const std::size_t nbf = basis.nbasis;
  QUELIX_ASSERT(covers(d_alpha, nbf) && covers(d_beta, nbf) && covers(j, nbf) &&
                    covers(k_alpha, nbf) && covers(k_beta, nbf),
                "build_open_shell_jk: matrices smaller than nbf x nbf");
  // Coulomb terms read this total density, exchange terms the separate spin densities. The sum
  // needs d_alpha and d_beta of equal dimensions, and it is a named matrix because the request
  // keeps its address.
  const Mat density = d_alpha + d_beta;
  // The bound takes both spin densities, since their sum can hide elements: 0.5 and -0.5 add up to
  // 0, yet each still feeds its own exchange matrix.
  const Mat d_max = build_d_max_shell_spin_sum(basis, d_alpha, d_beta);
  detail::DirectRequest req;
  req.density = &density;
  req.d_alpha = &d_alpha;
  req.d_beta = &d_beta;
  req.kind = JkMode::Kind::Uhf;
  req.variant_message = "build_open_shell_jk runs its tasks in JkMode::Uhf only";
  return one_shot(ctx, basis, schwarz, integral_thresh, pool, band_bytes, d_max, req,
                  {&j, &k_alpha, &k_beta});
}

std::uint64_t build_jk(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
                       const SchwarzBounds& schwarz, const Mat& density, Mat& j,
                       double integral_thresh, Mat& k) {
  // The pool takes its operator from the Schwarz bounds, so that integrals and screening refer to
  // the same one. It lives for this call only; a caller with a pool at hand uses
  // build_jk_with_pool.
  integrals::EnginePool pool =
      integrals::EnginePool::create(schwarz.op, basis, integrals::kDefaultPrecision);
  const std::uint64_t band_bytes = resolve_band_bytes(core::resolve_budget_bytes(std::nullopt));
  return build_jk_with_pool(ctx, basis, schwarz, density, j, integral_thresh, k, pool, band_bytes);
}

}  // namespace quelix::jk
