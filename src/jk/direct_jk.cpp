/*
 * Builds Coulomb and exchange matrices from a list of bra shell pairs. The DirectJK methods check
 * sizes, screen the pairs against the density and the bounds, and hand a request to
 * run_direct_sets. That cuts the list into items, scatters each item into partial matrices of its
 * own, and sums the partials band by band in item order. When every density is symmetric it sums
 * halves instead and completes them with their transposes at the end. The engine pool must exist
 * before a request is made, which screened_bra_pairs sees to.
 */
#include "quelix/jk/direct_jk.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "quelix/core/phase_times.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/jk/reduce.hpp"

namespace quelix::jk {

namespace detail {

// The plan depends on the number of pairs alone, not on the thread count, so the partials are
// grouped the same way on any machine. No pairs gives the default plan, which run_direct_sets
// recognises by items == 0.
WorkPlan work_plan(std::size_t n_pairs) {
  WorkPlan plan;
  if (n_pairs == 0) return plan;
  // Rounding up caps the plan at 1024 items: 3000 pairs give per_item = 4023 / 1024 = 3 and items
  // = 3002 / 3 = 1000.
  plan.per_item = std::max<std::size_t>(1, (n_pairs + 1023) / 1024);
  plan.items = (n_pairs + plan.per_item - 1) / plan.per_item;
  return plan;
}

// Deals the pairs out by position: of 10 pairs on 4 ranks, rank 1 keeps positions 1, 5 and 9.
// Every rank must pass the same list in the same order, or pairs would be lost or counted twice.
std::vector<ShellPair> stripe(const core::ParallelContext& ctx, std::vector<ShellPair> pairs) {
  if (pairs.empty()) return pairs;
  QUELIX_ASSERT(ctx.size != 0, "a parallel context has at least one rank");
  if (ctx.size == 1) return pairs;
  std::vector<ShellPair> out;
  for (std::size_t p = 0; p < pairs.size(); ++p)
    if (p % ctx.size == ctx.rank) out.push_back(pairs[p]);
  return out;
}

// NaN entries fail the comparison and are passed over; an empty matrix gives 0.
double max_abs(const Mat& m) {
  double best = 0.0;
  const double* x = m.data();
  for (Eigen::Index t = 0; t < m.size(); ++t) {
    const double a = std::abs(x[t]);
    if (a > best) best = a;
  }
  return best;
}

void add_into(Mat& dst, const Mat& src) {
  const Mat* one[1] = {&src};
  add_in_order(dst, one);
}

// Returns the leading n x n block made exactly symmetric, or nullopt when it is not symmetric to
// within rounding, which sends the build down the general path.
std::optional<Mat> symmetric_copy(const Mat& d, std::size_t n) {
  QUELIX_ASSERT(static_cast<std::size_t>(d.rows()) >= n && static_cast<std::size_t>(d.cols()) >= n,
                "density smaller than the block to symmetrise");
  double largest = 0.0, skew = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    // The row stride is d.cols(), not n, because the density may be larger than the block.
    const double* row = d.data() + r * static_cast<std::size_t>(d.cols());
    for (std::size_t c = 0; c < n; ++c) {
      largest = std::max(largest, std::abs(row[c]));
      const double diff = std::abs(row[c] - d(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(r)));
      // std::max(skew, diff) would silently drop a NaN, so it has to be caught here.
      if (std::isnan(diff)) return std::nullopt;  // NaN entries: the general path
      skew = std::max(skew, diff);
    }
  }
  // The tolerance is relative for large entries and absolute below 1: a largest entry of 50 allows
  // a skew of 5e-13, one of 0.2 allows 1e-14.
  if (!(skew <= 1e-14 * std::max(1.0, largest))) return std::nullopt;
  const auto m = static_cast<Eigen::Index>(n);
  const auto block = d.topLeftCorner(m, m);
  // Averaging gives (r, c) and (c, r) the same bits, since a + b equals b + a in floating point.
  // Assigning to a Mat evaluates the expression into storage of its own, independent of d.
  Mat out = 0.5 * (block + block.transpose());
  return out;
}

void add_symmetrised(Mat& dst, const Mat& h) {
  const auto n = static_cast<std::size_t>(h.rows());
  QUELIX_ASSERT(static_cast<std::size_t>(h.cols()) == n && static_cast<std::size_t>(dst.rows()) >= n &&
                    static_cast<std::size_t>(dst.cols()) >= n,
                "half matrix not square or larger than its destination");
  const auto ldd = static_cast<std::size_t>(dst.cols());
  // Each task writes only its own rows of dst and merely reads h, so no locking is needed; dst and
  // h must be different matrices.
  core::pool::parallel_for(0, n, 16, [&](std::size_t r) {
    double* out = dst.data() + r * ldd;
    const double* row = h.data() + r * n;
    for (std::size_t c = 0; c < n; ++c) out[c] += row[c] + h.data()[c * n + r];
  });
}

namespace {

// Rows of the accumulator processed together by one task of the ordered sums below.
constexpr std::size_t kRowGrain = 8;

// The shell of every basis function.
std::vector<std::size_t> function_shells(const integrals::PreparedBasis& basis) {
  // With shell dimensions 1 and 3 the result is {0, 1, 1, 1}.
  std::vector<std::size_t> out(basis.nbasis, 0);
  for (std::size_t s = 0; s < basis.nshells; ++s)
    for (std::size_t f = 0; f < basis.shell_dims[s]; ++f) out[basis.shell_offsets[s] + f] = s;
  return out;
}

// rows = the largest extent of the views (extent(v)), at most nbf; then, in parallel
// over those rows of acc, add_row(r, acc row r) adds the partials' share of row r in
// item order.
template <class Extent, class AddRow>
void add_by_rows(Mat& acc, const std::vector<const Mat*>& views, std::size_t nbf, Extent&& extent,
                 AddRow&& add_row) {
  std::size_t rows = 0;
  for (const Mat* v : views) rows = std::max(rows, static_cast<std::size_t>(extent(*v)));
  // The clamp keeps r a valid index into the function-to-shell table that both callers look up.
  rows = std::min(rows, nbf);
  const std::size_t lda = static_cast<std::size_t>(acc.cols());
  // A row belongs to exactly one task, which adds the partials to it in sequence. Floating-point
  // sums depend on their order, so this is what makes the result independent of the thread count.
  core::pool::parallel_for_range(0, rows, kRowGrain, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) add_row(r, acc.data() + r * lda);
  });
}

// acc += the partials in item order, where partial t holds only the rows of the shells
// listed in modes[t].k_shells. The rows a partial leaves out are zero in the square form,
// and adding zero leaves every sum as it was, so this is the square sum of add_in_order
// bit for bit.
void add_rows_in_order(Mat& acc, const std::vector<JkMode>& modes,
                       const std::vector<const Mat*>& views,
                       const integrals::PreparedBasis& basis) {
  const std::vector<std::size_t> shell_of = function_shells(basis);
  // The extent is the column count because the rows are packed: the number of rows does not tell
  // how far the functions of a partial reach.
  add_by_rows(acc, views, shell_of.size(), [](const Mat& v) { return v.cols(); },
              [&](std::size_t r, double* out) {
    const std::size_t sh = shell_of[r];
    const std::size_t in_shell = r - basis.shell_offsets[sh];
    for (std::size_t t = 0; t < views.size(); ++t) {
      const Mat& p = *views[t];
      if (p.size() == 0) continue;
      for (const JkMode::KShellRows& e : modes[t].k_shells) {
        if (e.shell != sh) continue;
        const std::size_t nc = static_cast<std::size_t>(p.cols());
        // Packed row of this function: if the shell's block starts at first_row 6, its function
        // number 1 is read from row 7.
        const double* in = p.data() + (e.first_row + in_shell) * nc;
        for (std::size_t c = 0; c < nc; ++c) out[c] += in[c];
        // An item lists a shell at most once, so the first match is the only one.
        break;
      }
    }
  });
}

// acc += the square partials in item order, reading of each row only the columns up to
// the end of the row's shell: the Coulomb halves of the symmetric path are zero above
// the shell diagonal (bra and ket pairs are canonical, the column shell never larger
// than the row shell), so the skipped additions are additions of zero.
void add_lower_in_order(Mat& acc, const std::vector<const Mat*>& views,
                        const integrals::PreparedBasis& basis) {
  const std::vector<std::size_t> shell_of = function_shells(basis);
  add_by_rows(acc, views, shell_of.size(), [](const Mat& v) { return v.rows(); },
              [&](std::size_t r, double* out) {
    const std::size_t sh = shell_of[r];
    // The row's own shell is read in full, also right of the diagonal: with shell dimensions 1 and
    // 3, row 2 has end = 4 and reads columns 0 to 3.
    const std::size_t end = basis.shell_offsets[sh] + basis.shell_dims[sh];
    for (const Mat* v : views) {
      // A partial covers only the functions its item reaches, so the shorter ones have nothing for
      // the later rows.
      if (r >= static_cast<std::size_t>(v->rows())) continue;
      const std::size_t nc = static_cast<std::size_t>(v->cols());
      const std::size_t upto = std::min(nc, end);
      const double* in = v->data() + r * nc;
      for (std::size_t c = 0; c < upto; ++c) out[c] += in[c];
    }
  });
}

// The densities one build scatters with: the caller's, or their exactly symmetric
// copies when all of them are symmetric and the request allows the symmetric path.
struct BuildDensities {
  // Borrowed pointers: the caller's matrices must outlive the build.
  DensitySet caller;
  std::optional<Mat> d, d_alpha, d_beta;  // the copies, symmetric path only
  // While this is false the accessors ignore the copies, even those already made. run_direct_sets
  // relies on that when it clears the flag because another set is not symmetric.
  bool symmetric = false;

  // The address is taken anew at each call, as moving the struct into a vector also moves the
  // copies; a stored pointer would dangle.
  const Mat* density() const { return symmetric ? &*d : caller.density; }
  const Mat* alpha() const { return symmetric && d_alpha ? &*d_alpha : caller.d_alpha; }
  const Mat* beta() const { return symmetric && d_beta ? &*d_beta : caller.d_beta; }
};

// Leaves symmetric false at the first density that fails the test, so a single skewed spin density
// is enough to keep the whole set on the general path.
BuildDensities build_densities(const DensitySet& set, JkMode::Kind kind, bool symmetric_path,
                               std::size_t nbf) {
  QUELIX_ASSERT(kind != JkMode::Kind::Uhf || (set.d_alpha != nullptr && set.d_beta != nullptr),
                "open-shell build without spin densities");
  BuildDensities out;
  out.caller = set;
  if (!symmetric_path) return out;
  out.d = symmetric_copy(*set.density, nbf);
  if (!out.d) return out;
  if (kind == JkMode::Kind::Uhf) {
    out.d_alpha = symmetric_copy(*set.d_alpha, nbf);
    if (!out.d_alpha) return out;
    out.d_beta = symmetric_copy(*set.d_beta, nbf);
    if (!out.d_beta) return out;
  }
  out.symmetric = true;
  return out;
}

// Gives the order of the partials: J first, then K, then the beta K. The accumulator lists of the
// callers must follow the same order, as {J, K_alpha, K_beta} does for Uhf.
const Mat& mode_matrix(const JkMode& mode, std::size_t m) {
  switch (mode.kind) {
    case JkMode::Kind::JOnly:
      return mode.j;
    case JkMode::Kind::KOnly:
      return mode.k;
    case JkMode::Kind::Both:
      return m == 0 ? mode.j : mode.k;
    case JkMode::Kind::Uhf:
      return m == 0 ? mode.j : (m == 1 ? mode.k : mode.k_beta);
  }
  return mode.j;
}

}  // namespace

// Wraps one density set and one accumulator list as spans of length one; both live on this stack
// frame until the call has finished.
std::uint64_t run_direct(const DirectRequest& req, const std::vector<ShellPair>& pairs,
                         const std::vector<Mat*>& accumulators) {
  const DensitySet set{req.density, req.d_alpha, req.d_beta};
  return run_direct_sets(req, std::span<const DensitySet>(&set, 1), pairs,
                         std::span<const std::vector<Mat*>>(&accumulators, 1));
}

// Scatters every pair for all the sets and adds the results to accumulators[set][matrix],
// returning the sum of the counts reported by scatter_bra_pairs. An empty pair list returns 0
// before the accumulators are checked or touched.
std::uint64_t run_direct_sets(const DirectRequest& req, std::span<const DensitySet> sets,
                              const std::vector<ShellPair>& pairs,
                              std::span<const std::vector<Mat*>> accumulators) {
  const WorkPlan plan = work_plan(pairs.size());
  if (plan.items == 0) return 0;
  const integrals::PreparedBasis& basis = *req.basis;
  const std::size_t nshells = basis.nshells;
  const std::span<const std::size_t> counts(basis.shell_dims);
  const std::span<const std::size_t> offsets =
      std::span<const std::size_t>(basis.shell_offsets).first(nshells);
  const std::size_t nmat = JkMode::matrices(req.kind);
  const std::size_t nsets = sets.size();
  QUELIX_ASSERT(nsets > 0 && accumulators.size() == nsets, "one accumulator list per density set");
  for (const std::vector<Mat*>& acc : accumulators)
    QUELIX_ASSERT(acc.size() == nmat, "one accumulator per partial matrix");

  // Every quartet of a bra pair (i, j) lies in shells <= i: the item's partials need
  // only cover the functions up to its largest bra shell.
  std::vector<std::size_t> reach(nshells, 0);
  // reach[s] is the end of the functions of shells 0 to s. Dimensions 1, 3, 1 give 1, 4, 5, so an
  // item whose largest bra shell is 1 gets 4 x 4 partials.
  for (std::size_t s = 0; s < nshells; ++s)
    reach[s] = std::max(s == 0 ? std::size_t{0} : reach[s - 1], offsets[s] + counts[s]);
  std::vector<std::size_t> dims(plan.items, 0);
  for (std::size_t t = 0; t < plan.items; ++t) {
    const std::size_t lo = t * plan.per_item;
    const std::size_t hi = std::min(lo + plan.per_item, pairs.size());
    std::size_t top = 0;
    // Looking at first is enough, since the second shell of a canonical pair is never the larger
    // one.
    for (std::size_t p = lo; p < hi; ++p) top = std::max(top, pairs[p].first);
    dims[t] = reach[top];
  }

  // Built once here and shared by all the items.
  const KetScreen kets = KetScreen::build(*req.q, req.bound);
  // The symmetric path serves a build only when every density of every set is
  // symmetric: the sets share one walk and one way of completing the halves.
  std::vector<BuildDensities> dens;
  dens.reserve(nsets);
  for (const DensitySet& set : sets)
    dens.push_back(build_densities(set, req.kind, req.symmetric_path, basis.nbasis));
  const bool symmetric =
      std::all_of(dens.begin(), dens.end(), [](const BuildDensities& d) { return d.symmetric; });
  // One set that is not symmetric puts all of them back on the caller's densities, so no set mixes
  // the two paths.
  if (!symmetric)
    for (BuildDensities& d : dens) d.symmetric = false;
  std::vector<const Mat*> densities(nsets);
  // These pointers may lead into dens, so dens must not grow or be moved from here on. They are
  // taken after the flags are settled, because the flags decide which matrix is meant.
  for (std::size_t s = 0; s < nsets; ++s) densities[s] = dens[s].density();
  // The general path's Coulomb side reads D(r,s) + D(s,r) from one matrix (one build's
  // worth of adds).
  std::vector<Mat> d_sym(nsets);
  // Where no sum is formed the entry keeps size 0, and the items take that as the sign to leave
  // d_sym unset.
  if (req.kind != JkMode::Kind::KOnly && !symmetric) {
    const auto n = static_cast<Eigen::Index>(basis.nbasis);
    for (std::size_t s = 0; s < nsets; ++s) {
      const auto d = sets[s].density->topLeftCorner(n, n);
      d_sym[s] = d + d.transpose();
    }
  }
  // The symmetric path sums halves H, added to the accumulators as H + H^T at the end.
  std::vector<std::vector<Mat>> halves(nsets);
  // Starts as the caller's accumulators; on the symmetric path each entry is redirected to a
  // zeroed half, so the caller's matrices stay untouched until the final step.
  std::vector<std::vector<Mat*>> sums(accumulators.begin(), accumulators.end());
  if (symmetric) {
    const auto n = static_cast<Eigen::Index>(basis.nbasis);
    for (std::size_t s = 0; s < nsets; ++s) {
      halves[s].assign(nmat, Mat::Zero(n, n));
      for (std::size_t m = 0; m < nmat; ++m) sums[s][m] = &halves[s][m];
    }
  }
  // Items run concurrently and only the sum matters, so relaxed additions suffice; it is read
  // after all the bands are done.
  std::atomic<std::uint64_t> total{0};

  // On the symmetric path the exchange halves of an item live in the rows of its bra
  // shells only, so its K partials keep just those rows.
  const bool compact_k = symmetric && req.kind != JkMode::Kind::JOnly;
  auto item = [&](std::uint64_t t) -> std::vector<JkMode> {
    // The matrix extent and the row layout are settled on one JkMode first and then copied, so the
    // partials of every set in the item share the same shape.
    JkMode first = JkMode::deferred(req.kind, dims[t]);
    first.symmetric = symmetric;
    const std::size_t lo = t * plan.per_item;
    const std::size_t hi = std::min(lo + plan.per_item, pairs.size());
    if (compact_k) {
      auto add_shell = [&](std::size_t sh) {
        for (const JkMode::KShellRows& e : first.k_shells)
          if (e.shell == sh) return;
        // A shell's block begins where the rows so far end. Pairs (5,2) and (5,3), with 6
        // functions in shell 5 and 3 in shell 2, place shell 5 at row 0, shell 2 at row 6 and
        // shell 3 at row 9.
        first.k_shells.push_back({sh, first.k_row_count});
        first.k_row_count += counts[sh];
      };
      for (std::size_t p = lo; p < hi; ++p) {
        add_shell(pairs[p].first);
        add_shell(pairs[p].second);
      }
    }
    std::vector<JkMode> modes(nsets, first);
    for (std::size_t s = 0; s < nsets; ++s) {
      // Without spin densities these are the caller's null pointers.
      modes[s].d_alpha = dens[s].alpha();
      modes[s].d_beta = dens[s].beta();
      if (d_sym[s].size() != 0) modes[s].d_sym = &d_sym[s];
    }
    // One call scatters this slice of pairs for all the sets together.
    const std::uint64_t count = scatter_bra_pairs(
        *req.pool, basis, counts, offsets, req.threshold, *req.q, req.bound,
        std::span<const Mat* const>(densities), std::span<const ShellPair>(pairs).subspan(lo, hi - lo),
        std::span<JkMode>(modes), &kets, req.stats);
    total.fetch_add(count, std::memory_order_relaxed);
    // The summing below reads only the partial matrices, so the scratch is cleared before the item
    // waits for the rest of its band.
    for (JkMode& mode : modes) mode.scratch = {};
    return modes;
  };
  // An item holds its partials and the batches of its parallel integral evaluation; a
  // thread waiting for one item's batch may start another item of the same band, so
  // both count against the band's bytes.
  const std::uint64_t scratch = QuartetBatches::scratch_bytes(basis.maxdim());
  auto item_bytes = [&](std::uint64_t t) -> std::uint64_t {
    // Eight bytes per entry, for every matrix and set: dims 1000 with 3 matrices and 2 sets makes
    // 48,000,000 bytes plus scratch. Packed K partials are charged as full squares too, so for
    // them this is an upper estimate.
    const std::uint64_t n = std::max<std::size_t>(dims[t], 1);
    return core::sat_add(core::sat_mul(core::sat_mul(core::sat_mul(n * n, 8), nmat), nsets),
                         scratch);
  };

  detail::for_each_band(plan.items, req.band_bytes, item_bytes,
                        [&](std::uint64_t start, std::uint64_t end) {
    // The partials of a band live only until this lambda returns, so they must be summed into the
    // accumulators here.
    std::vector<std::vector<JkMode>> items =
        detail::ordered_collect<std::vector<JkMode>>(start, end, item);
    std::vector<JkMode> modes(items.size());
    std::vector<const Mat*> views(items.size());
    for (std::size_t s = 0; s < nsets; ++s) {
      for (std::size_t t = 0; t < items.size(); ++t) {
        QUELIX_ASSERT(items[t][s].kind == req.kind, req.variant_message);
        // Moves one set's partials out of the items, replacing those of the set before. The views
        // below point into modes and therefore have to be refilled for each set and matrix.
        modes[t] = std::move(items[t][s]);
      }
      for (std::size_t m = 0; m < nmat; ++m) {
        for (std::size_t t = 0; t < modes.size(); ++t) views[t] = &mode_matrix(modes[t], m);
        // Matrix 0 is the Coulomb one except in a KOnly build, where it is the exchange.
        const bool is_k = req.kind == JkMode::Kind::KOnly || m > 0;
        if (compact_k && is_k) {
          // Packed rows must be mapped back to their shells; the plain sums would take a packed
          // row number for a function number.
          add_rows_in_order(*sums[s][m], modes, views, basis);
        } else if (symmetric) {
          add_lower_in_order(*sums[s][m], views, basis);
        } else {
          add_in_order(*sums[s][m], views);
        }
      }
    }
  });
  // On the general path halves[s] is empty and nothing happens here. On the symmetric path this is
  // the only write to the caller's accumulators, made once after the last band so that the
  // transpose is taken of complete halves.
  for (std::size_t s = 0; s < nsets; ++s)
    for (std::size_t m = 0; m < halves[s].size(); ++m)
      add_symmetrised(*accumulators[s][m], halves[s][m]);
  return total.load();
}

// The request borrows the basis, the pool, the bounds and the density, which must all outlive it.
// The spin densities are not set here: an Uhf caller either fills them in or passes its own
// density sets.
DirectRequest make_request(const integrals::PreparedBasis& basis, integrals::EnginePool& pool,
                           const SchwarzBounds& bounds, double threshold, std::uint64_t budget_bytes,
                           const Mat& density, const DensityBound& bound, JkMode::Kind kind,
                           const char* variant_message) {
  DirectRequest req;
  req.basis = &basis;
  req.pool = &pool;
  req.q = &bounds.q;
  req.threshold = threshold;
  req.bound = bound;
  req.density = &density;
  req.kind = kind;
  req.band_bytes = resolve_band_bytes(budget_bytes);
  req.variant_message = variant_message;
  req.symmetric_path = symmetric_jk_enabled();
  return req;
}

// Once the pool exists, the bounds and basis arguments are ignored, so a pool must stay with the
// basis it was created for.
integrals::EnginePool& engine_pool(std::optional<integrals::EnginePool>& pool,
                                   const SchwarzBounds& bounds,
                                   const integrals::PreparedBasis& basis) {
  if (!pool) pool.emplace(integrals::EnginePool::create(bounds.op, basis, integrals::kDefaultPrecision));
  return *pool;
}

}  // namespace detail

namespace {

// Checks for a minimum size, not for squareness: larger matrices pass, and the builds work on
// their leading nbf x nbf block.
void check_square(const Mat& m, std::size_t nbf, const char* what) {
  QUELIX_ASSERT(static_cast<std::size_t>(m.rows()) >= nbf && static_cast<std::size_t>(m.cols()) >= nbf,
                std::string(what) + " smaller than nbf x nbf");
}

// Compares signed values, unlike detail::max_abs: a matrix without positive entries gives 0.
double largest_entry(const Mat& m) {
  double best = 0.0;
  const double* x = m.data();
  for (Eigen::Index t = 0; t < m.size(); ++t)
    if (x[t] > best) best = x[t];
  return best;
}

Mat zeros(std::size_t n) {
  return Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
}

}  // namespace

// Forwards a request for a single density set to the overload below, wrapped as spans of length
// one.
std::uint64_t DirectJK::run_timed(detail::DirectRequest req, const std::vector<ShellPair>& pairs,
                                  const std::vector<Mat*>& accumulators) {
  const detail::DensitySet set{req.density, req.d_alpha, req.d_beta};
  return run_timed(req, pairs, std::span<const detail::DensitySet>(&set, 1),
                   std::span<const std::vector<Mat*>>(&accumulators, 1));
}

// Takes the request by value so that it can attach a local stats object without changing the
// caller's copy.
std::uint64_t DirectJK::run_timed(detail::DirectRequest req, const std::vector<ShellPair>& pairs,
                                  std::span<const detail::DensitySet> sets,
                                  std::span<const std::vector<Mat*>> accumulators) {
  // Counts every build, timed or not, so the number written with the timings is the build's
  // position in the life of this object.
  ++builds_;
  if (!core::phase_timing_enabled()) return detail::run_direct_sets(req, sets, pairs, accumulators);
  ScatterStats stats;
  req.stats = &stats;
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = core::process_cpu_seconds();
  const std::uint64_t count = detail::run_direct_sets(req, sets, pairs, accumulators);
  const double cpu = core::process_cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const std::string builder =
      sets.size() == 1 ? std::string("direct-jk") : fmt::format("direct-jk x{}", sets.size());
  write_build_timing(builder, builds_, pairs.size(), count, wall, cpu, stats);
  return count;
}

// Returns this rank's share of the bra pairs worth computing, and creates the engine pool as a
// side effect. The builds dereference pool_ right after this call, so it has to come before
// make_request.
std::vector<ShellPair> DirectJK::screened_bra_pairs(const Mat& d_max) {
  detail::engine_pool(pool_, bounds_, basis_);
  // A pair is kept when q(i, j) * q_max * g exceeds the threshold: 1e-10 with g = 2 and q_max = 5
  // gives t_bra = 1e-11. The floor of 1e-30 avoids a division by zero for a zero density, where
  // the same numbers give 2e19 and drop practically everything.
  const double g = largest_entry(d_max);
  const double q_max = largest_entry(bounds_.q);
  // The best any ket could contribute is q_max times the largest density block.
  const double t_bra = q_max > 0.0 ? threshold_ / (std::max(g, 1e-30) * q_max) : threshold_;
  std::vector<ShellPair> pairs;
  const std::size_t n = bounds_.nshells;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j)
      if (bounds_.q(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) > t_bra) pairs.emplace_back(i, j);
  return detail::stripe(ctx_, std::move(pairs));
}

// Adds to J and K rather than overwriting them, so a caller wanting the plain matrices must pass
// zeroed ones.
std::uint64_t DirectJK::build(const Mat& density, Mat& j, Mat& k) {
  const core::ScopedPhase phase("fock: direct J+K");
  ctx_.check_interrupted();
  const std::size_t nbf = basis_.nbasis;
  check_square(density, nbf, "density");
  check_square(j, nbf, "J");
  check_square(k, nbf, "K");
  const Mat d_max = build_d_max_shell(basis_, density);
  const std::vector<ShellPair> pairs = screened_bra_pairs(d_max);
  QUELIX_ASSERT(pool_.has_value(), "pool initialized by screened_bra_pairs");

  const detail::DirectRequest req = detail::make_request(
      basis_, *pool_, bounds_, threshold_, budget_bytes_, density, DensityBound::all_pairs(d_max),
      JkMode::Kind::Both,
      "DirectJK::build runs its tasks in JkMode::Both only");
  // The build is summed from zero and added to the caller's matrices once, so its rounding does
  // not depend on what they already held.
  Mat j_acc = zeros(nbf);
  Mat k_acc = zeros(nbf);
  // Called for an empty pair list as well, which keeps the build count going.
  const std::uint64_t count = run_timed(req, pairs, {&j_acc, &k_acc});
  // No bra pair: the caller's matrices stay exactly as they were.
  if (pairs.empty()) return 0;
  detail::add_into(j, j_acc);
  detail::add_into(k, k_acc);
  return count;
}

// J is formed from density and the two exchange matrices from the spin densities. Screening looks
// at the spin densities only, so density has to be their sum for the bounds to cover J.
std::uint64_t DirectJK::build_uhf(const Mat& density, const Mat& d_alpha, const Mat& d_beta,
                                  Mat& j, Mat& k_alpha, Mat& k_beta) {
  const core::ScopedPhase phase("fock: direct J+K");
  ctx_.check_interrupted();
  const std::size_t nbf = basis_.nbasis;
  check_square(density, nbf, "density");
  check_square(d_alpha, nbf, "alpha density");
  check_square(d_beta, nbf, "beta density");
  check_square(j, nbf, "J");
  check_square(k_alpha, nbf, "K_alpha");
  check_square(k_beta, nbf, "K_beta");
  const Mat d_max = build_d_max_shell_spin_sum(basis_, d_alpha, d_beta);
  const std::vector<ShellPair> pairs = screened_bra_pairs(d_max);
  QUELIX_ASSERT(pool_.has_value(), "pool initialized by screened_bra_pairs");

  detail::DirectRequest req = detail::make_request(
      basis_, *pool_, bounds_, threshold_, budget_bytes_, density, DensityBound::all_pairs(d_max),
      JkMode::Kind::Uhf,
      "DirectJK::build_uhf runs its tasks in JkMode::Uhf only");
  // Needed before the run: build_densities asserts that both are set for an Uhf build.
  req.d_alpha = &d_alpha;
  req.d_beta = &d_beta;
  Mat j_acc = zeros(nbf);
  Mat ka_acc = zeros(nbf);
  Mat kb_acc = zeros(nbf);
  const std::uint64_t count = run_timed(req, pairs, {&j_acc, &ka_acc, &kb_acc});
  if (pairs.empty()) return 0;
  detail::add_into(j, j_acc);
  detail::add_into(k_alpha, ka_acc);
  detail::add_into(k_beta, kb_acc);
  return count;
}

// Handles several spin density pairs in one walk over the shell pairs. Unlike build_uhf it returns
// fresh matrices, which stay zero for a set when no pair survives.
std::vector<DirectJK::SpinJK> DirectJK::build_uhf_sets(
    const std::vector<std::pair<Mat, Mat>>& spin_densities) {
  const core::ScopedPhase phase("fock: direct J+K");
  ctx_.check_interrupted();
  const std::size_t nbf = basis_.nbasis;
  const auto n = static_cast<Eigen::Index>(nbf);
  // Sized in full at once, because the accumulators below hold pointers to its elements.
  std::vector<SpinJK> out(spin_densities.size(), SpinJK{zeros(nbf), zeros(nbf), zeros(nbf)});
  if (spin_densities.empty()) return out;
  std::vector<Mat> totals;
  totals.reserve(spin_densities.size());
  Mat d_max = Mat::Zero(static_cast<Eigen::Index>(basis_.nshells),
                        static_cast<Eigen::Index>(basis_.nshells));
  for (const auto& [da, db] : spin_densities) {
    check_square(da, nbf, "alpha density");
    check_square(db, nbf, "beta density");
    totals.push_back(da.topLeftCorner(n, n) + db.topLeftCorner(n, n));
    // Takes the largest block over all the sets, so a pair that matters to one set is walked for
    // all: 0.1 in one and 0.8 in another screens with 0.8.
    d_max = d_max.cwiseMax(build_d_max_shell_spin_sum(basis_, da, db));
  }
  const std::vector<ShellPair> pairs = screened_bra_pairs(d_max);
  QUELIX_ASSERT(pool_.has_value(), "pool initialized by screened_bra_pairs");
  // The run reads its densities from sets, so totals[0] merely fills the density slot of the
  // request.
  detail::DirectRequest req = detail::make_request(
      basis_, *pool_, bounds_, threshold_, budget_bytes_, totals[0], DensityBound::all_pairs(d_max),
      JkMode::Kind::Uhf, "DirectJK::build_uhf_sets runs its tasks in JkMode::Uhf only");
  std::vector<detail::DensitySet> sets;
  std::vector<std::vector<Mat*>> accumulators;
  for (std::size_t s = 0; s < spin_densities.size(); ++s) {
    // The addresses are taken only now that totals is complete and will not reallocate.
    sets.push_back({&totals[s], &spin_densities[s].first, &spin_densities[s].second});
    accumulators.push_back({&out[s].j, &out[s].k_alpha, &out[s].k_beta});
  }
  run_timed(req, pairs, sets, accumulators);
  return out;
}

// Asked by make_request for each request; when it is false, even symmetric densities take the
// general path.
bool symmetric_jk_enabled() {
  return core::exact_toggle(JK_SYMMETRIC);
}

bool combined_open_shell_jk_enabled() {
  return core::exact_toggle(SCF_COMBINED_JK);
}

bool open_shell_incremental_enabled() {
  return core::exact_toggle(SCF_UHF_INCREMENTAL);
}

bool closed_shell_incremental_enabled() {
  return core::exact_toggle(SCF_INCREMENTAL);
}

}  // namespace quelix::jk
