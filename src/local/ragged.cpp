// Pair blocks, their algebra, the ragged conjugate-gradient solver and ring products.

#include "quelix/local/ragged.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/core/worker_slots.hpp"
#include "quelix/ri/gemm.hpp"

namespace quelix::local {

namespace {

using Index = Eigen::Index;
using List64 = std::vector<std::uint64_t>;

Index idx(std::uint64_t v) {
  return static_cast<Index>(v);
}

// The comparison is strict: a magnitude equal to eps counts as dropped, and so does a NaN, since
// any comparison with it is false.
bool above(double value, double eps) {
  return std::abs(value) > eps;
}

// Map from pair to block index (pair spaces hold each pair once).
std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> pair_lookup(const Ragged& r) {
  // Should a pair occur twice, the later block would silently replace the earlier one, so the
  // uniqueness of pairs matters to every lookup made from this map.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> out;
  for (std::size_t b = 0; b < r.blocks.size(); ++b) out[{r.blocks[b].i, r.blocks[b].j}] = b;
  return out;
}

// Index matching of block (i, j) with the pair (i, k) = blocks[q], (k, j) = blocks[r].
// Returns false when the contribution is empty.
bool match_triple(const PairBlock& target, const PairBlock& ik, const PairBlock& kj,
                  RingTriple& t) {
  // Matches the shared summation index of the product: p is a column position in block (i, k) and
  // m is the row position of the same virtual in block (k, j). Virtuals held by only one of the
  // two blocks drop out here.
  for (std::size_t p = 0; p < ik.cols.size(); ++p) {
    const std::uint64_t m = kj.row_map[ik.cols[p]];
    if (m != kAbsent) t.inner_pairs.emplace_back(p, m);
  }
  // The early return leaves t partly filled, so a caller must discard it on false, as
  // build_triples does by constructing a new one for each k.
  if (t.inner_pairs.empty()) return false;
  // First is the position in the target block and second the position in the factor that supplies
  // it: block (i, k) for rows, and block (k, j) for the columns matched below. apply_triples
  // relies on this order when it gathers from second and scatters to first.
  for (std::size_t s = 0; s < target.rows.size(); ++s) {
    const std::uint64_t m = ik.row_map[target.rows[s]];
    if (m != kAbsent) t.row_pairs.emplace_back(s, m);
  }
  for (std::size_t u = 0; u < target.cols.size(); ++u) {
    const std::uint64_t m = kj.col_map[target.cols[u]];
    if (m != kAbsent) t.col_pairs.emplace_back(u, m);
  }
  return !t.row_pairs.empty() && !t.col_pairs.empty();
}

// The triples of every block, each with its left factor gathered from `m`.
std::vector<std::vector<RingTriple>> build_triples(const Ragged& ragged, const BlockList& m) {
  // m is parallel to ragged.blocks, and m[q] must have the shape of block q because it is indexed
  // below with that block's local positions.
  QUELIX_ASSERT(m.size() == ragged.blocks.size(), "ring product: one matrix per block");
  const auto lookup = pair_lookup(ragged);
  std::vector<std::vector<RingTriple>> out(ragged.blocks.size());
  for (std::size_t b = 0; b < ragged.blocks.size(); ++b) {
    const PairBlock& blk = ragged.blocks[b];
    const auto it = ragged.by_i.find(blk.i);
    if (it == ragged.by_i.end()) continue;
    // The list by_i holds every block (i, k), so this loop runs over k. For target (0, 1) with
    // blocks (0, 0) and (0, 2) in the list, the partners looked up are (0, 1) and (2, 1); a k
    // without a partner contributes nothing. The lists must have been filled by Ragged::index()
    // for the current blocks.
    for (std::uint64_t q : it->second) {
      const std::uint64_t k = ragged.blocks[q].j;
      const auto f = lookup.find({k, blk.j});
      if (f == lookup.end()) continue;
      RingTriple t;
      t.kj_block = f->second;
      if (!match_triple(blk, ragged.blocks[q], ragged.blocks[f->second], t)) continue;
      // The left factor is copied and compacted to the matched rows and inner positions. The
      // triple therefore does not refer to m afterwards, and later changes to m do not reach it.
      t.left = Mat::Zero(idx(t.row_pairs.size()), idx(t.inner_pairs.size()));
      for (std::size_t s = 0; s < t.row_pairs.size(); ++s)
        for (std::size_t v = 0; v < t.inner_pairs.size(); ++v)
          t.left(idx(s), idx(v)) = m[q](idx(t.row_pairs[s].second), idx(t.inner_pairs[v].first));
      out[b].push_back(std::move(t));
    }
  }
  return out;
}

// Z = sum over triples of left * gathered y, scattered into the block.
Mat apply_triples(const std::vector<RingTriple>& triples, Index rows, Index cols,
                  const BlockList& y) {
  // Starts from zero because each triple covers just the rows and columns it matched and several
  // values of k may add to the same element. Positions that no triple reaches stay zero, and an
  // empty triple list gives a zero block. The block's mask is not applied here.
  Mat z = Mat::Zero(rows, cols);
  for (const RingTriple& t : triples) {
    const Mat& yk = y[t.kj_block];
    // Gathering y into a compact matrix lets the inner sum run as one dense product, even though
    // the matched positions may be scattered through the block.
    Mat ysub(idx(t.inner_pairs.size()), idx(t.col_pairs.size()));
    for (std::size_t v = 0; v < t.inner_pairs.size(); ++v)
      for (std::size_t u = 0; u < t.col_pairs.size(); ++u)
        ysub(idx(v), idx(u)) = yk(idx(t.inner_pairs[v].second), idx(t.col_pairs[u].second));
    const Mat p = t.left * ysub;
    for (std::size_t s = 0; s < t.row_pairs.size(); ++s)
      for (std::size_t u = 0; u < t.col_pairs.size(); ++u)
        z(idx(t.row_pairs[s].first), idx(t.col_pairs[u].first)) += p(idx(s), idx(u));
  }
  return z;
}

// Sum of the element-wise products of one pair of blocks, from -0.0.
double dot_block(const Mat& a, const Mat& b) {
  // Negative zero is the exact additive identity: -0.0 + x gives x for every x, including x =
  // -0.0, whereas 0.0 + -0.0 would give 0.0. An empty block therefore returns -0.0, which leaves
  // an outer sum unchanged.
  double s = -0.0;
  const Index len = a.size();
  const double* pa = a.data();
  const double* pb = b.data();
  for (Index e = 0; e < len; ++e) s += pa[e] * pb[e];
  return s;
}

// The block's product with the virtual Fock blocks, out = F_rows x + x F_cols.
void virtual_fock_part(const PairBlock& blk, const Mat& x, Mat& out) {
  const std::size_t nr = blk.rows.size();
  const std::size_t nc = blk.cols.size();
  QUELIX_ASSERT(x.rows() == idx(nr) && x.cols() == idx(nc),
                "matvec_indexed: matrix shape differs from its block");
  out.resize(idx(nr), idx(nc));
  // The two products must stay in this order. The first is called with factor 0.0 on out, whose
  // contents are unspecified after the resize, and the second with 1.0 so that it adds to the
  // first. The leading dimensions are column counts because the blocks are stored row by row.
  ri::detail::gemm(false, false, nr, nc, nr, 1.0, blk.f_rows.data(), nr, x.data(), nc, 0.0,
                   out.data(), nc);
  ri::detail::gemm(false, false, nr, nc, nc, 1.0, x.data(), nc, blk.f_cols.data(), nc, 1.0,
                   out.data(), nc);
}

// Shared local rows times shared local columns of two blocks: the elements a gather
// between them updates.
std::uint64_t shared_elements(const PairBlock& source, const PairBlock& target) {
  // This gives the same count that gather_into adds to its counter, without doing the gather: 3
  // shared rows and 2 shared columns give 6. FockResidualPlan uses it so that its work figure
  // agrees with matvec_indexed.
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  for (std::uint64_t a : target.rows) rows += source.row_map[a] != kAbsent ? 1 : 0;
  for (std::uint64_t b : target.cols) cols += source.col_map[b] != kAbsent ? 1 : 0;
  return rows * cols;
}

}  // namespace

// Rebuilds both lists from scratch, so it can be called again and must be called after blocks are
// added, removed or reordered. Each list holds block indices in ascending order, which fixes the
// order in which couplings are summed.
void Ragged::index() {
  by_i.clear();
  by_j.clear();
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    by_i[blocks[b].i].push_back(b);
    by_j[blocks[b].j].push_back(b);
  }
}

// Counts entries equal to 1, while apply_pattern clears entries equal to 0. The two agree because
// masks hold only these two values, and a mask built elsewhere must keep to that.
std::uint64_t Ragged::kept_elements() const {
  std::uint64_t n = 0;
  for (const PairBlock& b : blocks)
    for (std::uint8_t m : b.mask) n += m == 1 ? 1 : 0;
  return n;
}

// Screens the coupling matrix down to the candidates that keep at least one element, then builds a
// self-contained block with local Fock matrices, denominators and position maps. g_cand is indexed
// by position in cand, while f_vv and eps_vir are indexed by the virtual number stored there. An
// empty candidate list, or one where nothing survives, returns nullopt.
std::optional<PairBlock> pair_block_from_g_cand(std::uint64_t i, std::uint64_t j, const Mat& g_cand,
                                                const std::vector<std::uint64_t>& cand, double eps,
                                                const Mat& f_vv, const std::vector<double>& eps_occ,
                                                const std::vector<double>& eps_vir) {
  const std::size_t nc = cand.size();
  if (nc == 0) return std::nullopt;
  QUELIX_ASSERT(i < eps_occ.size() && j < eps_occ.size(), "pair block: occupied index");
  QUELIX_ASSERT(g_cand.rows() >= idx(nc) && g_cand.cols() >= idx(nc),
                "pair block: coupling smaller than the candidate list");
  // A zero threshold needs its own case because the strict test in above() would drop elements
  // that are exactly zero.
  const bool keep_all = eps == 0.0;
  // An element survives if either it or its transpose exceeds eps, which makes the pattern
  // symmetric. With cand = {4, 7, 9} and only g_cand(0, 1) above eps, both (0, 1) and (1, 0) are
  // kept, so rows and cols are both {4, 7} and the mask is 0, 1, 1, 0.
  auto kept = [&](std::size_t a, std::size_t b) {
    return keep_all || above(g_cand(idx(a), idx(b)), eps) || above(g_cand(idx(b), idx(a)), eps);
  };
  std::vector<std::size_t> pos_rows;
  std::vector<std::size_t> pos_cols;
  for (std::size_t a = 0; a < nc; ++a) {
    bool row = false;
    bool col = false;
    for (std::size_t b = 0; b < nc && !(row && col); ++b) {
      if (kept(a, b)) row = true;
      if (kept(b, a)) col = true;
    }
    if (row) pos_rows.push_back(a);
    if (col) pos_cols.push_back(a);
  }
  if (pos_rows.empty() || pos_cols.empty()) return std::nullopt;
  PairBlock blk;
  blk.i = i;
  blk.j = j;
  const std::size_t nvir = eps_vir.size();
  for (std::size_t p : pos_rows) {
    QUELIX_ASSERT(cand[p] < nvir, "pair block: candidate outside the virtual space");
    blk.rows.push_back(cand[p]);
  }
  // The columns need no range check of their own: kept() is symmetric, so pos_cols holds the same
  // positions as pos_rows, which were checked just above.
  for (std::size_t p : pos_cols) blk.cols.push_back(cand[p]);
  const Index nr = idx(blk.rows.size());
  const Index nk = idx(blk.cols.size());
  blk.mask.assign(blk.rows.size() * blk.cols.size(), 0);
  blk.g = Mat::Zero(nr, nk);
  blk.denom = Mat(nr, nk);
  for (Index r = 0; r < nr; ++r) {
    for (Index c = 0; c < nk; ++c) {
      const std::size_t a = pos_rows[static_cast<std::size_t>(r)];
      const std::size_t b = pos_cols[static_cast<std::size_t>(c)];
      if (kept(a, b)) {
        // A retained element takes its true coupling even when that value is itself below eps and
        // was kept for its transpose. Elements that fail the test stay zero in both g and mask.
        blk.mask[static_cast<std::size_t>(r * nk + c)] = 1;
        blk.g(r, c) = g_cand(idx(a), idx(b));
      }
      // Denominators are filled for every element, retained or not, because the block-list solver
      // divides whole blocks by them. Virtual energies 0.5 and 0.7 with occupied energies -0.4 and
      // -0.6 give 2.2.
      blk.denom(r, c) = eps_vir[blk.rows[static_cast<std::size_t>(r)]] +
                        eps_vir[blk.cols[static_cast<std::size_t>(c)]] - eps_occ[i] - eps_occ[j];
    }
  }
  blk.f_rows = Mat(nr, nr);
  for (Index r = 0; r < nr; ++r)
    for (Index s = 0; s < nr; ++s)
      blk.f_rows(r, s) = f_vv(idx(blk.rows[static_cast<std::size_t>(r)]),
                              idx(blk.rows[static_cast<std::size_t>(s)]));
  blk.f_cols = Mat(nk, nk);
  for (Index r = 0; r < nk; ++r)
    for (Index s = 0; s < nk; ++s)
      blk.f_cols(r, s) = f_vv(idx(blk.cols[static_cast<std::size_t>(r)]),
                              idx(blk.cols[static_cast<std::size_t>(s)]));
  // The maps span the whole virtual space and turn a virtual number into a local position, with
  // kAbsent for virtuals outside the block. For rows {4, 7}, row_map[7] is 1 and row_map[5] is
  // kAbsent. Code that matches two blocks must test for kAbsent before using the result as an
  // index.
  blk.row_map.assign(nvir, kAbsent);
  blk.col_map.assign(nvir, kAbsent);
  for (std::size_t r = 0; r < blk.rows.size(); ++r) blk.row_map[blk.rows[r]] = r;
  for (std::size_t c = 0; c < blk.cols.size(); ++c) blk.col_map[blk.cols[c]] = c;
  return blk;
}

double dot_blocks(const BlockList& a, const BlockList& b) {
  double acc = -0.0;
  // Blocks beyond the shorter list are ignored. Within a pair the length comes from the block of
  // a, so the block of b must hold at least as many elements.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t k = 0; k < n; ++k) acc += dot_block(a[k], b[k]);
  return acc;
}

// The mask is read at r * row_stride + c, so row_stride is the column count of the block the mask
// was made for. With a stride of 3, element (1, 2) is governed by mask[5].
void apply_pattern(Mat& m, const std::vector<std::uint8_t>& mask, std::size_t row_stride) {
  for (Index r = 0; r < m.rows(); ++r)
    for (Index c = 0; c < m.cols(); ++c)
      if (mask[static_cast<std::size_t>(r) * row_stride + static_cast<std::size_t>(c)] == 0)
        m(r, c) = 0.0;
}

// Adds scale times m to out wherever the two blocks share a row and a column virtual. out must
// already have the target's shape and m the source's; elements that are not shared keep their
// value. The counter grows by the number of elements updated.
void gather_into(Mat& out, const PairBlock& source, const PairBlock& target, const Mat& m,
                 std::uint64_t& counter, double scale) {
  // The shared columns once, as runs that are consecutive in both blocks (domains are
  // ascending, so most shared columns fall into a few long runs), then one pass per
  // shared row.
  struct Run {
    Index c = 0;
    Index cb = 0;
    Index len = 0;
  };
  std::vector<Run> runs;
  std::uint64_t shared = 0;
  for (std::size_t c = 0; c < target.cols.size(); ++c) {
    const std::uint64_t cb = source.col_map[target.cols[c]];
    if (cb == kAbsent) continue;
    ++shared;
    // A run grows only if the new column follows directly in both blocks. For target columns {2,
    // 3, 5, 9} and source columns {2, 3, 4, 5, 9}, the source positions are 0, 1, 3, 4. This gives
    // the runs (0, 0, 2) and (2, 3, 2), because position 2 in the source is skipped.
    if (!runs.empty() && runs.back().c + runs.back().len == idx(c) &&
        runs.back().cb + runs.back().len == idx(cb))
      ++runs.back().len;
    else
      runs.push_back({idx(c), idx(cb), 1});
  }
  if (runs.empty()) return;
  QUELIX_ASSERT(out.data() != m.data(), "gather_into: output aliases the source");
  for (std::size_t r = 0; r < target.rows.size(); ++r) {
    const std::uint64_t ra = source.row_map[target.rows[r]];
    if (ra == kAbsent) continue;
    // Row starts are computed as row times column count, which holds only for row-major storage.
    double* dst = out.data() + idx(r) * out.cols();
    const double* src = m.data() + idx(ra) * m.cols();
    for (const Run& run : runs)
      Eigen::Map<Eigen::ArrayXd>(dst + run.c, run.len) +=
          Eigen::Map<const Eigen::ArrayXd>(src + run.cb, run.len) * scale;
    counter += shared;
  }
}

// Computes F_rows x + x F_cols minus the couplings through f_oo for each block, then restricts the
// result to the retained pattern. The coupling sums include the block itself, which brings in the
// diagonal elements of f_oo. FockResidualPlan::apply gives the packed form of this product for
// inputs that are zero outside the pattern.
BlockList matvec_indexed(const Ragged& ragged, const Mat& f_oo, const BlockList& x,
                         std::uint64_t& counter) {
  const std::size_t nb = ragged.blocks.size();
  QUELIX_ASSERT(x.size() == nb, "matvec_indexed: one matrix per block");
  BlockList y(nb);
  // Each task counts into its own slot and the slots are added after the loop, so the shared
  // counter is never written from several threads.
  std::vector<std::uint64_t> work(nb, 0);
  core::pool::parallel_for(0, nb, 1, [&](std::size_t b) {
    const PairBlock& blk = ragged.blocks[b];
    const std::size_t nr = blk.rows.size();
    const std::size_t nc = blk.cols.size();
    Mat out;
    virtual_fock_part(blk, x[b], out);
    std::uint64_t w = 0;
    const auto jt = ragged.by_j.find(blk.j);
    QUELIX_ASSERT(jt != ragged.by_j.end(), "no entry found for key");
    // Blocks (k, j) share the second index with this one and enter with -f_oo(i, k). The loop over
    // by_i below handles blocks (i, k) with -f_oo(k, j).
    for (std::uint64_t q : jt->second) {
      const double c = f_oo(idx(blk.i), idx(ragged.blocks[q].i));
      if (c != 0.0) gather_into(out, ragged.blocks[q], blk, x[q], w, -c);
    }
    const auto it = ragged.by_i.find(blk.i);
    QUELIX_ASSERT(it != ragged.by_i.end(), "no entry found for key");
    for (std::uint64_t q : it->second) {
      const double c = f_oo(idx(ragged.blocks[q].j), idx(blk.j));
      if (c != 0.0) gather_into(out, ragged.blocks[q], blk, x[q], w, -c);
    }
    // Must come last: the Fock products and the gathers also write elements outside the retained
    // pattern, and these have to be cleared from the result.
    apply_pattern(out, blk.mask, blk.cols.size());
    work[b] = nr * nc * (nr + nc) + w;
    y[b] = std::move(out);
  });
  for (std::uint64_t w : work) counter += w;
  return y;
}

namespace {

// acc plus the gathered values of one row times their holders' couplings, in holder
// order; exact zero couplings are skipped as in matvec_indexed.
double add_couplings(double acc, const std::uint64_t* row, const std::uint32_t* holder,
                     const double* values, std::uint64_t first, const double* coupling) {
  // row points into row_start, so row[0] and row[1] bound the entries of one virtual pair. values
  // holds one orbital only and is rebased by first: with first = 10 and the range 12 to 14,
  // values[2] and values[3] are read.
  for (std::uint64_t p = row[0]; p < row[1]; ++p) {
    const double c = coupling[holder[p]];
    if (c != 0.0) acc += values[p - first] * c;
  }
  return acc;
}

// Per-worker buffers of one product: an orbital's gathered values and two dense blocks.
struct ProductScratch {
  std::vector<double> values;
  Mat x;
  Mat fock;
};

}  // namespace

// Collects, for each shared orbital, all retained elements with the same virtual pair into one
// row. If blocks (0, j) and (2, j) both retain a pair, their elements share a row with holders 0
// and 2. Each of them then gets its coupling sum by walking that row with its own line of the Fock
// matrix. It reads kept_ and kept_start_, which must be complete first.
void FockResidualPlan::plan_grouping(const std::map<std::uint64_t, List64>& groups,
                                     bool by_second, Grouping& g) {
  struct Item {
    std::uint64_t pair;  // row virtual * nvir + column virtual
    std::uint32_t element;
    std::uint32_t holder;
  };
  std::vector<const List64*> members;
  for (const auto& [key, list] : groups) {
    g.members.push_back(key);
    members.push_back(&list);
  }
  // Per orbital: its items sorted by virtual pair (stable, so the holders of one pair stay
  // in block order) and the item offsets where a new pair begins.
  std::vector<std::vector<Item>> items(members.size());
  std::vector<List64> starts(members.size());
  core::pool::parallel_for(0, members.size(), 1, [&](std::size_t m) {
    std::vector<Item>& it = items[m];
    for (std::uint64_t q : *members[m]) {
      const PairBlock& blk = ragged_.blocks[q];
      const std::uint64_t nvir = blk.row_map.size();
      const std::uint64_t nc = blk.cols.size();
      // The holder is the occupied index that varies within the group: i when the blocks share j,
      // and j when they share i. It later selects the coupling for the entry.
      const auto h = static_cast<std::uint32_t>(by_second ? blk.i : blk.j);
      // A local element number splits into row and column by the block's column count: element 6
      // with nc = 4 is row 1, column 2. The pair key then uses virtual numbers, so virtuals 3 and
      // 7 with nvir = 10 give 37 in every block of the group.
      for (std::uint64_t e = kept_start_[q]; e < kept_start_[q + 1]; ++e)
        it.push_back({blk.rows[kept_[e] / nc] * nvir + blk.cols[kept_[e] % nc],
                      static_cast<std::uint32_t>(e), h});
    }
    std::stable_sort(it.begin(), it.end(),
                     [](const Item& x, const Item& y) { return x.pair < y.pair; });
    for (std::size_t k = 0; k < it.size(); ++k)
      if (k == 0 || it[k].pair != it[k - 1].pair) starts[m].push_back(k);
  });
  const std::size_t total = kept_.size();
  g.row_of.assign(total, 0);
  g.source.assign(total, 0);
  g.holder.assign(total, 0);
  g.row_start.assign(1, 0);
  g.entry_start.assign(1, 0);
  std::uint64_t entry = 0;
  for (std::size_t m = 0; m < members.size(); ++m) {
    const List64& st = starts[m];
    for (std::size_t r = 0; r < st.size(); ++r) {
      const auto row = static_cast<std::uint32_t>(g.row_start.size() - 1);
      const std::size_t end = r + 1 < st.size() ? st[r + 1] : items[m].size();
      for (std::size_t k = st[r]; k < end; ++k) {
        const Item& it = items[m][k];
        // row_of goes from a packed element to its row, while source and holder are indexed by
        // entry. Entries of one row are adjacent, and those of one orbital are bounded by
        // entry_start.
        g.row_of[it.element] = row;
        g.source[entry] = it.element;
        g.holder[entry] = it.holder;
        ++entry;
      }
      g.row_start.push_back(entry);
    }
    g.entry_start.push_back(entry);
    // Releases this orbital's items as soon as they are copied, so the temporary lists shrink
    // while the plan is being filled.
    items[m] = {};
  }
  QUELIX_ASSERT(entry == total, "residual plan: every retained element in one group");
}

// Precomputes which elements are retained, how they couple and what one product costs, so that
// apply() needs no map matching between blocks. The Fock matrix is stored negated, and also
// transposed, so that -f_ik and -f_kj for all k each lie in one contiguous row.
FockResidualPlan::FockResidualPlan(const Ragged& ragged, const Mat& f_oo)
    : ragged_(ragged), neg_f_(-f_oo), neg_ft_(-f_oo.transpose()) {
  const std::size_t nb = ragged.blocks.size();
  kept_start_.assign(nb + 1, 0);
  for (std::size_t b = 0; b < nb; ++b) {
    const PairBlock& blk = ragged.blocks[b];
    QUELIX_ASSERT(blk.rows.size() * blk.cols.size() <= std::numeric_limits<std::uint32_t>::max(),
                  "residual plan: block too large");
    std::uint64_t n = 0;
    for (std::uint8_t m : blk.mask) n += m == 1 ? 1 : 0;
    // A running sum gives each block its range in the packed vectors. Retained counts of 3, 0 and
    // 2 give starts 0, 3, 3, 5, so an empty block has an empty range. The ranges do not overlap,
    // which lets the parallel loop below fill kept_ without locking.
    kept_start_[b + 1] = kept_start_[b] + n;
  }
  // Packed element numbers are stored in 32 bits in the groupings, so the total must fit.
  QUELIX_ASSERT(kept_start_[nb] <= std::numeric_limits<std::uint32_t>::max(),
                "residual plan: too many retained elements");
  kept_.resize(kept_start_[nb]);
  List64 work(nb, 0);
  core::pool::parallel_for(0, nb, 1, [&](std::size_t b) {
    const PairBlock& blk = ragged.blocks[b];
    std::uint64_t e = kept_start_[b];
    for (std::size_t k = 0; k < blk.mask.size(); ++k)
      if (blk.mask[k] == 1) kept_[e++] = static_cast<std::uint32_t>(k);
    const std::uint64_t nr = blk.rows.size();
    const std::uint64_t nc = blk.cols.size();
    // Follows the count in matvec_indexed: the two dense Fock products plus the shared elements of
    // each nonzero coupling.
    std::uint64_t w = nr * nc * (nr + nc);
    const auto jt = ragged.by_j.find(blk.j);
    QUELIX_ASSERT(jt != ragged.by_j.end(), "no entry found for key");
    for (std::uint64_t q : jt->second)
      if (f_oo(idx(blk.i), idx(ragged.blocks[q].i)) != 0.0)
        w += shared_elements(ragged.blocks[q], blk);
    const auto it = ragged.by_i.find(blk.i);
    QUELIX_ASSERT(it != ragged.by_i.end(), "no entry found for key");
    for (std::uint64_t q : it->second)
      if (f_oo(idx(ragged.blocks[q].j), idx(blk.j)) != 0.0)
        w += shared_elements(ragged.blocks[q], blk);
    work[b] = w;
  });
  for (std::uint64_t w : work) work_ += w;
  plan_grouping(ragged.by_j, true, by_second_);
  plan_grouping(ragged.by_i, false, by_first_);
}

// Copies the retained elements block by block into one vector and ignores the rest. The callback
// runs on several workers at once and must return a reference that stays valid while the block is
// read.
std::vector<double> FockResidualPlan::pack_field(
    const std::function<const Mat&(std::size_t)>& block) const {
  std::vector<double> out(kept_.size());
  core::pool::parallel_for(0, ragged_.blocks.size(), 16, [&](std::size_t b) {
    const PairBlock& blk = ragged_.blocks[b];
    const Mat& m = block(b);
    QUELIX_ASSERT(m.rows() == idx(blk.rows.size()) && m.cols() == idx(blk.cols.size()),
                  "matvec_indexed: matrix shape differs from its block");
    for (std::uint64_t e = kept_start_[b]; e < kept_start_[b + 1]; ++e)
      out[e] = m.data()[kept_[e]];
  });
  return out;
}

std::vector<double> FockResidualPlan::pack(const BlockList& x) const {
  QUELIX_ASSERT(x.size() == ragged_.blocks.size(), "matvec_indexed: one matrix per block");
  return pack_field([&](std::size_t b) -> const Mat& { return x[b]; });
}

BlockList FockResidualPlan::unpack(const std::vector<double>& packed) const {
  QUELIX_ASSERT(packed.size() == kept_.size(), "residual plan: packed vector size");
  BlockList out(ragged_.blocks.size());
  core::pool::parallel_for(0, out.size(), 16, [&](std::size_t b) {
    const PairBlock& blk = ragged_.blocks[b];
    // Starting from zero gives every element outside the pattern a defined value, so pack()
    // followed by unpack() equals masking the blocks.
    out[b] = Mat::Zero(idx(blk.rows.size()), idx(blk.cols.size()));
    for (std::uint64_t e = kept_start_[b]; e < kept_start_[b + 1]; ++e)
      out[b].data()[kept_[e]] = packed[e];
  });
  return out;
}

std::vector<double> FockResidualPlan::apply(const std::vector<double>& x,
                                            std::uint64_t& counter) const {
  std::vector<double> y;
  apply(x, y, counter);
  return y;
}

void FockResidualPlan::apply(const std::vector<double>& x, std::vector<double>& y,
                             std::uint64_t& counter) const {
  QUELIX_ASSERT(x.size() == kept_.size(), "residual plan: packed vector size");
  // Input and output must differ because the second pass still reads x after the first has written
  // y.
  QUELIX_ASSERT(&x != &y, "residual plan: output aliases the input");
  y.resize(kept_.size());
  core::LazyWorkerSlots<ProductScratch> scratch;
  auto make_scratch = [] { return ProductScratch{}; };
  // Gathers orbital m's values of grouping g into the worker's array, in entry order.
  auto gather = [&](const Grouping& g, std::size_t m, ProductScratch& s) {
    const std::uint64_t first = g.entry_start[m];
    const std::uint64_t n = g.entry_start[m + 1] - first;
    s.values.resize(n);
    for (std::uint64_t p = 0; p < n; ++p) s.values[p] = x[g.source[first + p]];
  };
  // The virtual Fock part and the f_ik couplings, orbital j by orbital j: every block
  // (i, j) reads the blocks (k, j).
  core::pool::parallel_for(0, by_second_.members.size(), 1, [&](std::size_t m) {
    const auto held = scratch.borrow(make_scratch);
    ProductScratch& s = *held;
    // Gathered once per orbital, since all blocks of the group read from the same values.
    gather(by_second_, m, s);
    const std::uint64_t first = by_second_.entry_start[m];
    for (std::uint64_t b : ragged_.by_j.at(by_second_.members[m])) {
      const PairBlock& blk = ragged_.blocks[b];
      // The Fock products need a dense block, so the retained values are spread over zeros. The
      // scratch block is reused between blocks and has to be cleared each time.
      s.x.setZero(idx(blk.rows.size()), idx(blk.cols.size()));
      for (std::uint64_t e = kept_start_[b]; e < kept_start_[b + 1]; ++e)
        s.x.data()[kept_[e]] = x[e];
      virtual_fock_part(blk, s.x, s.fock);
      const double* coupling = neg_f_.data() + idx(blk.i) * neg_f_.cols();
      // This pass assigns and the one over by_first_ adds, so their order is fixed. Every block
      // belongs to exactly one orbital in each grouping, so tasks within a pass write separate
      // ranges of y.
      for (std::uint64_t e = kept_start_[b]; e < kept_start_[b + 1]; ++e)
        y[e] = add_couplings(s.fock.data()[kept_[e]], &by_second_.row_start[by_second_.row_of[e]],
                             by_second_.holder.data(), s.values.data(), first, coupling);
    }
  });
  // The f_kj couplings, orbital i by orbital i: every block (i, j) reads the blocks (i, k).
  core::pool::parallel_for(0, by_first_.members.size(), 1, [&](std::size_t m) {
    const auto held = scratch.borrow(make_scratch);
    ProductScratch& s = *held;
    gather(by_first_, m, s);
    const std::uint64_t first = by_first_.entry_start[m];
    for (std::uint64_t b : ragged_.by_i.at(by_first_.members[m])) {
      const PairBlock& blk = ragged_.blocks[b];
      const double* coupling = neg_ft_.data() + idx(blk.j) * neg_ft_.cols();
      for (std::uint64_t e = kept_start_[b]; e < kept_start_[b + 1]; ++e)
        y[e] = add_couplings(y[e], &by_first_.row_start[by_first_.row_of[e]],
                             by_first_.holder.data(), s.values.data(), first, coupling);
    }
  });
  counter += work_;
}

// The slot table is the identity, so each pair number has a slot of its own: n = 3 gives slots 0
// to 8. The matrix is moved in rather than copied again.
OoGram OoGram::dense(Mat matrix, std::uint64_t n) {
  OoGram g;
  g.pair_slot.resize(n * n);
  for (std::uint64_t k = 0; k < n * n; ++k) g.pair_slot[k] = k;
  g.gram = std::move(matrix);
  g.n_occ = n;
  return g;
}

BlockList zero_blocks(const Ragged& ragged) {
  BlockList out;
  out.reserve(ragged.blocks.size());
  // Shapes come from g, so the blocks must already hold their couplings.
  for (const PairBlock& b : ragged.blocks) out.push_back(Mat::Zero(b.g.rows(), b.g.cols()));
  return out;
}

namespace {

// The Jacobi-preconditioned conjugate-gradient iteration over vectors of one segment per
// block: Vec is a block list or a packed vector, seg(v, b) the block's elements of v as
// one contiguous span and denom[b] their denominators; op(p, ap, counter) sets ap = A p.
// Every block update runs on its own and every inner product is the block-ordered sum of
// per-block sums from -0.0 (dot_blocks), so the iterates do not depend on the number of
// threads.
template <class Vec, class Seg, class Op, class Finish>
RaggedCgResult conjugate_gradient(std::size_t nb, const Seg& seg,
                                  const std::vector<const double*>& denom, Vec x, Vec b,
                                  std::uint64_t max_iter, double tol, Op&& op, Finish&& finish) {
  auto for_blocks = [&](auto&& body) {
    core::pool::parallel_for(0, nb, 16, [&](std::size_t k) { body(k); });
  };
  auto dot = [&](Vec& u, Vec& v) {
    std::vector<double> part(nb);
    for_blocks([&](std::size_t k) {
      const std::span<double> su = seg(u, k);
      const std::span<double> sv = seg(v, k);
      double acc = -0.0;
      for (std::size_t e = 0; e < su.size(); ++e) acc += su[e] * sv[e];
      part[k] = acc;
    });
    double acc = -0.0;
    for (double s : part) acc += s;
    return acc;
  };
  auto precondition = [&](Vec& r, Vec& z) {
    for_blocks([&](std::size_t k) {
      const std::span<double> sr = seg(r, k);
      const std::span<double> sz = seg(z, k);
      for (std::size_t e = 0; e < sr.size(); ++e) sz[e] = sr[e] / denom[k][e];
    });
  };
  RaggedCgResult res;
  const double bb = dot(b, b);
  // A zero right-hand side is solved by the zero start vector; returning here also avoids dividing
  // by the zero norm in relres.
  if (bb == 0.0) {
    res.x = finish(x);
    res.relres = 0.0;
    res.converged = true;
    return res;
  }
  // The right-hand side is only needed for its norm from here on: it becomes the residual.
  Vec r = std::move(b);
  // The copy only gives z the right shape; precondition() overwrites its elements.
  Vec z = r;
  precondition(r, z);
  Vec p = z;
  double rz = dot(r, z);
  if (max_iter == 0) {
    res.x = finish(x);
    res.relres = 1.0;
    return res;
  }
  std::uint64_t counter = 0;
  std::uint64_t iters = 0;
  double relres = 1.0;
  bool converged = false;
  Vec ap;
  while (iters < max_iter) {
    op(p, ap, counter);
    const double pap = dot(p, ap);
    ++iters;
    const double alpha = rz / pap;
    for_blocks([&](std::size_t k) {
      const std::span<double> sp = seg(p, k);
      const std::span<double> sa = seg(ap, k);
      const std::span<double> sx = seg(x, k);
      const std::span<double> sr = seg(r, k);
      for (std::size_t e = 0; e < sp.size(); ++e) sx[e] = sx[e] + alpha * sp[e];
      for (std::size_t e = 0; e < sp.size(); ++e) sr[e] = sr[e] - alpha * sa[e];
    });
    // The residual is the one updated by recurrence, not recomputed from x. With b.b = 4 and r.r =
    // 0.04, relres is 0.2 / 2 = 0.1. The test against tol is strict, so tol = 0 never reports
    // convergence from this loop.
    relres = std::sqrt(dot(r, r)) / std::sqrt(bb);
    if (relres < tol) {
      converged = true;
      break;
    }
    precondition(r, z);
    const double rz_new = dot(r, z);
    // Needs the previous rz, so rz is replaced only after the new direction has been formed.
    const double beta = rz_new / rz;
    for_blocks([&](std::size_t k) {
      const std::span<double> sz = seg(z, k);
      const std::span<double> sp = seg(p, k);
      for (std::size_t e = 0; e < sz.size(); ++e) sp[e] = sz[e] + beta * sp[e];
    });
    rz = rz_new;
  }
  res.x = finish(x);
  res.iterations = iters;
  res.relres = relres;
  res.converged = converged;
  res.work_per_iteration = iters == 0 ? 0 : counter / iters;
  return res;
}

}  // namespace

// Solves A x = -g with the operator supplied by the caller. The right-hand side is masked, but the
// iterates stay on the retained pattern only if op also returns masked blocks. Each returned block
// must have the shape of its pair block. The denominator pointers refer to ragged, which must not
// change during the solve.
RaggedCgResult solve_ragged_with(const Ragged& ragged, std::uint64_t max_iter, double tol,
                                 const RaggedOperator& op) {
  const std::size_t nb = ragged.blocks.size();
  BlockList b(nb);
  std::vector<const double*> denom(nb);
  for (std::size_t k = 0; k < nb; ++k) {
    b[k] = -ragged.blocks[k].g;
    apply_pattern(b[k], ragged.blocks[k].mask, ragged.blocks[k].cols.size());
    denom[k] = ragged.blocks[k].denom.data();
  }
  auto seg = [](BlockList& v, std::size_t k) {
    return std::span<double>(v[k].data(), static_cast<std::size_t>(v[k].size()));
  };
  BlockList x0 = zero_blocks(ragged);
  return conjugate_gradient(
      nb, seg, denom, std::move(x0), std::move(b), max_iter, tol,
      [&](const BlockList& p, BlockList& ap, std::uint64_t& counter) { ap = op(p, counter); },
      [](BlockList& x) { return std::move(x); });
}

RaggedCgResult solve_ragged(const Ragged& ragged, const Mat& f_oo, std::uint64_t max_iter,
                            double tol) {
  // The iterates live on the retained elements only: every vector of the solve is zero
  // elsewhere, and the planned product reads and writes nothing else.
  const FockResidualPlan plan(ragged, f_oo);
  const std::size_t nb = ragged.blocks.size();
  const std::vector<std::uint64_t>& start = plan.block_starts();
  std::vector<double> b =
      plan.pack_field([&](std::size_t k) -> const Mat& { return ragged.blocks[k].g; });
  for (double& v : b) v = -v;
  const std::vector<double> denom_packed =
      plan.pack_field([&](std::size_t k) -> const Mat& { return ragged.blocks[k].denom; });
  std::vector<const double*> denom(nb);
  // These pointers lead into denom_packed, which must therefore stay alive and unresized until the
  // solve returns.
  for (std::size_t k = 0; k < nb; ++k) denom[k] = denom_packed.data() + start[k];
  auto seg = [&](std::vector<double>& v, std::size_t k) {
    return std::span<double>(v.data() + start[k], start[k + 1] - start[k]);
  };
  std::vector<double> x0(b.size(), 0.0);
  return conjugate_gradient(
      nb, seg, denom, std::move(x0), std::move(b), max_iter, tol,
      [&](const std::vector<double>& p, std::vector<double>& ap, std::uint64_t& counter) {
        plan.apply(p, ap, counter);
      },
      [&](const std::vector<double>& x) { return plan.unpack(x); });
}

// Stores the block shapes and copies of the left factors, so the product needs neither ragged nor
// m again. A change in m requires a new plan.
RingPlan::RingPlan(const Ragged& ragged, const BlockList& m) {
  shapes.reserve(ragged.blocks.size());
  for (const PairBlock& b : ragged.blocks) shapes.emplace_back(b.rows.size(), b.cols.size());
  triples = build_triples(ragged, m);
}

// Only the right factor varies between calls. y must follow the block order and shapes of the
// Ragged the plan was built from, since the triples hold block numbers and local positions into
// it.
BlockList ring_product_planned(const RingPlan& plan, const BlockList& y) {
  BlockList z(plan.shapes.size());
  core::pool::parallel_for(0, plan.shapes.size(), 1, [&](std::size_t b) {
    z[b] = apply_triples(plan.triples[b], idx(plan.shapes[b].first), idx(plan.shapes[b].second), y);
  });
  return z;
}

BlockList ring_product(const Ragged& ragged, const BlockList& x, const BlockList& y) {
  // The plan is built for this one call; repeated products with the same x avoid the matching by
  // keeping a RingPlan.
  const RingPlan plan(ragged, x);
  return ring_product_planned(plan, y);
}

}  // namespace quelix::local
