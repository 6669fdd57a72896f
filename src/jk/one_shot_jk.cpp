// The one-shot J/K build of an arbitrary density (Newton steps, response terms).

#include <initializer_list>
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
  req.variant_message = "build_jk runs its tasks in JkMode::Both only";
  req.symmetric_path = symmetric_jk_enabled();
  Mat j_acc = Mat::Zero(static_cast<Eigen::Index>(nbf), static_cast<Eigen::Index>(nbf));
  Mat k_acc = Mat::Zero(static_cast<Eigen::Index>(nbf), static_cast<Eigen::Index>(nbf));
  const std::uint64_t count = detail::run_direct(req, pairs, {&j_acc, &k_acc});
  // No bra pair: the caller's matrices stay exactly as they were.
  if (pairs.empty()) return 0;
  detail::add_into(j, j_acc);
  detail::add_into(k, k_acc);
  return count;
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
  const std::initializer_list<const Mat*> all{&d_alpha, &d_beta, &j, &k_alpha, &k_beta};
  for (const Mat* m : all)
    QUELIX_ASSERT(static_cast<std::size_t>(m->rows()) >= nbf &&
                      static_cast<std::size_t>(m->cols()) >= nbf,
                  "build_open_shell_jk: matrices smaller than nbf x nbf");
  const Mat density = d_alpha + d_beta;
  const Mat d_max = build_d_max_shell_spin_sum(basis, d_alpha, d_beta);
  const std::vector<ShellPair> pairs = detail::stripe(ctx, canonical_bra_pairs(basis.nshells));

  detail::DirectRequest req;
  req.basis = &basis;
  req.pool = &pool;
  req.q = &schwarz.q;
  req.threshold = integral_thresh;
  req.bound = DensityBound::all_pairs(d_max);
  req.density = &density;
  req.d_alpha = &d_alpha;
  req.d_beta = &d_beta;
  req.kind = JkMode::Kind::Uhf;
  req.band_bytes = band_bytes;
  req.variant_message = "build_open_shell_jk runs its tasks in JkMode::Uhf only";
  req.symmetric_path = symmetric_jk_enabled();
  const auto n = static_cast<Eigen::Index>(nbf);
  Mat j_acc = Mat::Zero(n, n), ka_acc = Mat::Zero(n, n), kb_acc = Mat::Zero(n, n);
  const std::uint64_t count = detail::run_direct(req, pairs, {&j_acc, &ka_acc, &kb_acc});
  if (pairs.empty()) return 0;
  detail::add_into(j, j_acc);
  detail::add_into(k_alpha, ka_acc);
  detail::add_into(k_beta, kb_acc);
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

}  // namespace quelix::jk
