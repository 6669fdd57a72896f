#include "quelix/jk/link_k.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quelix/core/phase_times.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/jk/reduce.hpp"

namespace quelix::jk {

namespace {

inline double fold_max(double acc, double x) { return x > acc ? x : acc; }

std::size_t list_entries(const std::vector<std::vector<std::size_t>>& lists) {
  std::size_t n = 0;
  for (const auto& l : lists) n += l.size();
  return n;
}

// Ket pairs already reached for the current bra pair: one bit per ordered shell pair,
// cleared word by word through the list of words that were touched.
class PairBits {
 public:
  explicit PairBits(std::size_t nshells) : n_(nshells), words_((nshells * nshells + 63) / 64, 0) {}
  // True when the bit was clear (and sets it).
  bool insert(std::size_t p, std::size_t q) {
    const std::size_t bit = p * n_ + q;
    std::uint64_t& w = words_[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    if (w & mask) return false;
    if (w == 0) touched_.push_back(bit / 64);
    w |= mask;
    return true;
  }
  void clear() {
    for (std::size_t t : touched_) words_[t] = 0;
    touched_.clear();
  }

 private:
  std::size_t n_;
  std::vector<std::uint64_t> words_;
  std::vector<std::size_t> touched_;
};

}  // namespace

LinkK::LinkK(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
             const SchwarzBounds& bounds, const integrals::Operator& op, double threshold,
             std::uint64_t budget_bytes)
    : significant_(SignificantPairs::build(bounds, basis.nshells, threshold)),
      op_(op),
      ctx_(ctx),
      basis_(basis),
      bounds_(bounds),
      threshold_(threshold),
      budget_bytes_(budget_bytes) {
  // Each ket row by falling Schwarz factor: a bra pair stops walking a row at the first
  // ket that cannot pass even with the largest density block of its bra shells.
  kets_.resize(significant_.partners.size());
  for (std::size_t k = 0; k < kets_.size(); ++k) {
    for (std::size_t l : significant_.partners[k])
      kets_[k].push_back({bounds_.q(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(l)), l});
    std::stable_sort(kets_[k].begin(), kets_[k].end(),
                     [](const Ket& a, const Ket& b) { return a.q > b.q; });
  }
}

void LinkK::update_density(const Mat& density) {
  density_pairs_ = DensityPairs::build(density, bounds_, basis_, threshold_);
}

namespace {

constexpr std::uint64_t kFullBuildEvery = 8;

}  // namespace

std::uint64_t LinkK::build(const Mat& density, Mat& k) {
  const core::ScopedPhase phase("fock: LinK K");
  ctx_.check_interrupted();
  const std::size_t nbf = basis_.nbasis;
  QUELIX_ASSERT(static_cast<std::size_t>(density.rows()) >= nbf &&
                    static_cast<std::size_t>(density.cols()) >= nbf &&
                    static_cast<std::size_t>(k.rows()) >= nbf && static_cast<std::size_t>(k.cols()) >= nbf,
                "LinkK: matrices smaller than nbf x nbf");
  if (!pool_) pool_.emplace(integrals::EnginePool::create(op_, basis_, integrals::kDefaultPrecision));
  QUELIX_ASSERT(pool_.has_value(), "pool initialized above");
  if (!density_pairs_) update_density(density);

  const auto n = static_cast<Eigen::Index>(nbf);
  const Mat d = density.topLeftCorner(n, n);
  const bool incremental = closed_shell_incremental_enabled() && last_density_.has_value() &&
                           builds_since_full_ + 1 < kFullBuildEvery;
  Mat k_new = Mat::Zero(n, n);
  std::uint64_t count = 0;
  if (incremental) {
    // The difference reaches its ket pairs through its own shell blocks, which shrink
    // as the SCF converges.
    k_new = last_k_;
    const Mat delta = d - *last_density_;
    // Kept within the stored lists, which the caller's update_density governs.
    DensityPairs delta_pairs = DensityPairs::build(delta, bounds_, basis_, threshold_);
    for (std::size_t s = 0; s < delta_pairs.partners.size(); ++s) {
      std::vector<std::size_t>& mine = delta_pairs.partners[s];
      const std::vector<std::size_t>& stored = density_pairs_->partners[s];
      std::vector<std::size_t> both;
      std::set_intersection(mine.begin(), mine.end(), stored.begin(), stored.end(),
                            std::back_inserter(both));
      mine = std::move(both);
    }
    count = build_exchange(delta, delta_pairs, k_new);
    ++builds_since_full_;
  } else {
    count = build_exchange(d, *density_pairs_, k_new);
    builds_since_full_ = 0;
  }
  last_density_ = d;
  last_k_ = k_new;
  detail::add_into(k, k_new);
  return count;
}

std::uint64_t LinkK::build_exchange(const Mat& density, const DensityPairs& dp, Mat& k) {
  const std::size_t nbf = basis_.nbasis;
  const std::size_t nshells = basis_.nshells;
  QUELIX_ASSERT(dp.partners.size() >= nshells, "LinkK: density lists smaller than the basis");

  if (core::toggle(core::LINK_DEBUG)) {
    core::write_stderr(fmt::format(
        "[link-debug] LinK::build sp_pairs={} dp_pairs={} (nsh={}, full square={})\n",
        list_entries(significant_.partners), list_entries(dp.partners), nshells, nshells * nshells));
  }

  const Mat d_max = build_d_max_shell(basis_, density);
  std::vector<double> d_row(nshells, 0.0);
  for (std::size_t a = 0; a < nshells; ++a)
    for (std::size_t b = 0; b < nshells; ++b)
      d_row[a] = std::max(d_row[a], d_max(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)));
  std::vector<ShellPair> bras;
  for (std::size_t i = 0; i < nshells; ++i)
    for (std::size_t j : significant_.partners[i])
      if (j <= i) bras.emplace_back(i, j);
  bras = detail::stripe(ctx_, std::move(bras));
  const detail::WorkPlan plan = detail::work_plan(bras.size());
  if (plan.items == 0) return 0;

  const std::span<const std::size_t> counts(basis_.shell_dims);
  const std::span<const std::size_t> offsets =
      std::span<const std::size_t>(basis_.shell_offsets).first(nshells);
  // Every quartet of bra pair (i, j) lies in shells <= i, so an item's partial covers
  // only the functions up to its largest bra shell.
  std::vector<std::size_t> reach(nshells, 0);
  for (std::size_t s = 0; s < nshells; ++s)
    reach[s] = std::max(s == 0 ? std::size_t{0} : reach[s - 1], offsets[s] + counts[s]);
  std::vector<std::size_t> dims(plan.items, 0);
  for (std::size_t t = 0; t < plan.items; ++t) {
    const std::size_t lo = t * plan.per_item, hi = std::min(lo + plan.per_item, bras.size());
    std::size_t top = 0;
    for (std::size_t p = lo; p < hi; ++p) top = std::max(top, bras[p].first);
    dims[t] = reach[top];
  }

  // A symmetric density takes the symmetric path: the items sum halves H of K, which is
  // then H + H^T.
  const std::optional<Mat> d_sym = symmetric_jk_enabled() ? detail::symmetric_copy(density, nbf)
                                                          : std::nullopt;
  const Mat& dens = d_sym ? *d_sym : density;
  const Mat& q = bounds_.q;
  ++builds_;
  const bool timed = core::phase_timing_enabled();
  ScatterStats stats;
  ScatterStats* const stats_ptr = timed ? &stats : nullptr;
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = timed ? core::process_cpu_seconds() : 0.0;
  const double* dm = d_max.data();
  const auto ldm = static_cast<std::size_t>(d_max.cols());
  std::atomic<std::uint64_t> total{0};
  auto item = [&](std::uint64_t t) -> Mat {
    JkMode mode = JkMode::deferred(JkMode::Kind::KOnly, dims[t]);
    mode.symmetric = d_sym.has_value();
    PairBits seen(nshells);
    // e[x] = the larger of d_max(i, x) and d_max(j, x) for the current bra, so that the
    // exchange bound of a ket (p, q) is the larger of e[p] and e[q].
    std::vector<double> e(nshells, 0.0);
    // Blocks computed on the pool in batches, scattered in the order of this walk.
    QuartetBatches batches(*pool_, basis_, counts, offsets, dens, mode, stats_ptr);
    const auto walk0 = std::chrono::steady_clock::now();
    const std::size_t lo = t * plan.per_item, hi = std::min(lo + plan.per_item, bras.size());
    for (std::size_t pos = lo; pos < hi; ++pos) {
      const auto [i, j] = bras[pos];
      seen.clear();
      const std::vector<std::size_t>& a = dp.partners[i];
      const std::vector<std::size_t>& b = dp.partners[j];
      if (a.empty() && b.empty()) continue;
      const double* di = dm + i * ldm;
      const double* dj = dm + j * ldm;
      // Only shells up to i can begin a ket of this bra.
      for (std::size_t x = 0; x <= i; ++x) e[x] = fold_max(fold_max(0.0, di[x]), dj[x]);
      // No ket with q(k,l) below this passes: Bd <= max(d_row(i), d_row(j)).
      const double q_ij = q(i, j);
      const double bra_cap = q_ij * std::max(d_row[i], d_row[j]);
      std::size_t ia = 0, ib = 0;
      while (ia < a.size() || ib < b.size()) {
        std::size_t kshell;
        if (ib >= b.size() || (ia < a.size() && a[ia] < b[ib])) {
          kshell = a[ia++];
        } else if (ia >= a.size() || b[ib] < a[ia]) {
          kshell = b[ib++];
        } else {
          kshell = a[ia];
          ++ia;
          ++ib;
        }
        // Every quartet reached through a shell after i belongs to a later bra pair.
        if (kshell > i) break;
        for (const Ket& ket : kets_[kshell]) {
          if (threshold_ > bra_cap * ket.q) break;
          const std::size_t l = ket.l;
          const std::size_t p = std::max(kshell, l), qq = std::min(kshell, l);
          if (p > i || (p == i && qq > j)) continue;  // belongs to the bra pair (p, q)
          if (!seen.insert(p, qq)) continue;
          const double bd = fold_max(e[p], e[qq]);
          if (threshold_ > q_ij * q(p, qq) * bd) continue;
          batches.add(i, j, p, qq);
        }
      }
    }
    if (timed) {
      const double walk = std::chrono::duration<double>(std::chrono::steady_clock::now() - walk0).count() -
                          batches.flushed_seconds();
      stats.screen_ns.fetch_add(static_cast<std::uint64_t>(std::max(walk, 0.0) * 1e9),
                                std::memory_order_relaxed);
    }
    total.fetch_add(batches.finish(), std::memory_order_relaxed);
    mode.materialize();
    return std::move(mode.k);
  };
  // An item holds its partial and its integral batches; a thread waiting for one item's
  // batch may start another item of the same band, so both count against the band.
  const std::uint64_t scratch = QuartetBatches::scratch_bytes(basis_.maxdim());
  auto item_bytes = [&](std::uint64_t t) -> std::uint64_t {
    const std::uint64_t n = std::max<std::size_t>(dims[t], 1);
    return core::sat_add(core::sat_mul(n * n, 8), scratch);
  };
  Mat acc = Mat::Zero(static_cast<Eigen::Index>(nbf), static_cast<Eigen::Index>(nbf));
  grouped_deterministic_sum_sized(acc, plan.items, resolve_band_bytes(budget_bytes_), item_bytes,
                                  item);
  if (d_sym) {
    detail::add_symmetrised(k, acc);
  } else {
    detail::add_into(k, acc);
  }
  if (timed) {
    const double cpu = core::process_cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    write_build_timing("link-k", builds_, bras.size(), total.load(), wall, cpu, stats);
  }
  return total.load();
}

}  // namespace quelix::jk
