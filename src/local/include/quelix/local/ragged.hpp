#pragma once
// Ragged pair storage of the local correlation methods: one small dense block per
// retained occupied pair (i, j) over the virtuals that take part in at least one
// retained amplitude, the block algebra every pair solver shares, the
// Jacobi-preconditioned conjugate-gradient solver of the linear pair equations and
// the ring (particle-hole) products of direct RPA.
//
// Virtual indices stored in a block are global (the numbering of the localised
// virtual basis); local rows and columns are numbered from 0. A block list holds one
// matrix per block of a Ragged, in block order, each of its block's shape.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"

namespace quelix::local {

// Marker of a virtual that is not in a block.
inline constexpr std::uint64_t kAbsent = std::numeric_limits<std::uint64_t>::max();

struct PairBlock {
  std::uint64_t i = 0;
  std::uint64_t j = 0;
  std::vector<std::uint64_t> rows;     // global virtual of each row
  std::vector<std::uint64_t> cols;     // global virtual of each column
  std::vector<std::uint8_t> mask;      // rows x cols, 1 = retained element
  std::vector<std::uint64_t> row_map;  // nvir entries: global -> local row or kAbsent
  std::vector<std::uint64_t> col_map;  // nvir entries: global -> local column or kAbsent
  Mat f_rows;                          // virtual Fock block over rows x rows
  Mat f_cols;                          // virtual Fock block over cols x cols
  Mat g;                               // coupling at retained elements, 0 elsewhere
  Mat denom;                           // e_a + e_b - e_i - e_j at every element
};

using BlockList = std::vector<Mat>;

struct Ragged {
  std::vector<PairBlock> blocks;
  std::map<std::uint64_t, std::vector<std::uint64_t>> by_i;  // i -> blocks (i, *), ascending
  std::map<std::uint64_t, std::vector<std::uint64_t>> by_j;  // j -> blocks (*, j), ascending

  // Rebuilds by_i and by_j from the block list.
  void index();
  // Number of retained elements over all blocks.
  std::uint64_t kept_elements() const;
};

// The block of pair (i, j) from the couplings g_cand between candidate positions
// (candidate p is global virtual cand[p]). eps == 0 keeps every element; otherwise a
// candidate row/column is retained when some coupling |g[a,b]| or |g[b,a]| with it
// exceeds eps, and only those elements are retained. No block when nothing is kept.
std::optional<PairBlock> pair_block_from_g_cand(std::uint64_t i, std::uint64_t j, const Mat& g_cand,
                                                const std::vector<std::uint64_t>& cand, double eps,
                                                const Mat& f_vv, const std::vector<double>& eps_occ,
                                                const std::vector<double>& eps_vir);

// Sum over blocks (in order, from -0.0) of the element-wise products.
double dot_blocks(const BlockList& a, const BlockList& b);
// m[r, c] = 0 wherever mask[r * row_stride + c] == 0.
void apply_pattern(Mat& m, const std::vector<std::uint8_t>& mask, std::size_t row_stride);
// out (layout of `target`) += scale * m (layout of `source`) at the virtuals both hold.
void gather_into(Mat& out, const PairBlock& source, const PairBlock& target, const Mat& m,
                 std::uint64_t& counter, double scale);
// Fock part of the pair residual, masked:
// Y_ij = P_ij[F X_ij + X_ij F - sum_k f_ik X_kj - sum_k X_ik f_kj].
BlockList matvec_indexed(const Ragged& ragged, const Mat& f_oo, const BlockList& x,
                         std::uint64_t& counter);

// matvec_indexed planned once for one pair space and one f_oo, on packed vectors: the
// retained elements of every block in row-major order, block after block. For every
// retained element the plan lists, for each occupied coupling term, the blocks of the
// same second (first) orbital that retain the same virtual pair, in ascending block
// order; apply() gathers an orbital's values into one contiguous array in that order and
// sums them per element with the same additions in the same order as matvec_indexed.
// Elements a block holds but does not retain are never read, so the two agree on block
// lists that are zero outside the masks (every iterate of the conjugate-gradient solve).
// The work count added per product is matvec_indexed's, computed once.
class FockResidualPlan {
 public:
  FockResidualPlan(const Ragged& ragged, const Mat& f_oo);
  // The retained elements of a block list, and back (zero elsewhere).
  std::vector<double> pack(const BlockList& x) const;
  // The retained elements of block(b) for every block b, each of its block's shape.
  std::vector<double> pack_field(const std::function<const Mat&(std::size_t)>& block) const;
  BlockList unpack(const std::vector<double>& packed) const;
  // The packed retained elements of matvec_indexed(ragged, f_oo, x) for packed x.
  std::vector<double> apply(const std::vector<double>& x, std::uint64_t& counter) const;
  // The same into y (resized; not x).
  void apply(const std::vector<double>& x, std::vector<double>& y, std::uint64_t& counter) const;
  // Offsets of each block's retained elements in a packed vector (blocks + 1 entries).
  const std::vector<std::uint64_t>& block_starts() const { return kept_start_; }

 private:
  // The retained elements of the blocks sharing one occupied index, one row per distinct
  // virtual pair of each such orbital, each row listing its holders in block order.
  struct Grouping {
    std::vector<std::uint64_t> members;      // occupied index of each orbital's blocks
    std::vector<std::uint64_t> entry_start;  // per orbital: first entry (orbitals + 1)
    std::vector<std::uint64_t> row_start;    // per row: first entry (rows + 1)
    std::vector<std::uint32_t> row_of;       // per retained element: its row
    std::vector<std::uint32_t> source;       // per entry: the holder's packed element
    std::vector<std::uint32_t> holder;       // per entry: the holder's other occupied index
  };
  void plan_grouping(const std::map<std::uint64_t, std::vector<std::uint64_t>>& groups,
                     bool by_second, Grouping& g);

  const Ragged& ragged_;
  Mat neg_f_;   // -f_oo: row i couples the blocks (k, j) to (i, j)
  Mat neg_ft_;  // -f_oo^T: row j couples the blocks (i, k) to (i, j)
  std::vector<std::uint64_t> kept_start_;  // blocks + 1 offsets into kept_
  std::vector<std::uint32_t> kept_;        // retained elements, offset r * cols + c
  Grouping by_second_;                     // blocks (k, j) of each j, for the f_ik term
  Grouping by_first_;                      // blocks (i, k) of each i, for the f_kj term
  std::uint64_t work_ = 0;
};

struct RaggedCgResult {
  BlockList x;
  std::uint64_t iterations = 0;
  double relres = 0.0;
  bool converged = false;
  std::uint64_t work_per_iteration = 0;
};

using RaggedOperator = std::function<BlockList(const BlockList&, std::uint64_t&)>;

// Solves A X = -G on the retained elements, Jacobi-preconditioned on the blocks'
// denominators, stopping when the relative residual is below tol (strict).
RaggedCgResult solve_ragged_with(const Ragged& ragged, std::uint64_t max_iter, double tol,
                                 const RaggedOperator& op);
// solve_ragged_with on the planned Fock part of the pair residual (FockResidualPlan).
RaggedCgResult solve_ragged(const Ragged& ragged, const Mat& f_oo, std::uint64_t max_iter,
                            double tol);

// One (i, k) x (k, j) contribution to block (i, j) with the left factor gathered.
struct RingTriple {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> inner_pairs;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> row_pairs;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> col_pairs;
  Mat left;
  std::uint64_t kj_block = 0;
};

// The index matching of (M x Y) for a fixed left factor M.
struct RingPlan {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> shapes;
  std::vector<std::vector<RingTriple>> triples;

  RingPlan(const Ragged& ragged, const BlockList& m);
};

// Z_ij[a, b] = sum_k sum_c M_ik[a, c] Y_kj[c, b] over the virtuals the blocks share;
// not masked.
BlockList ring_product_planned(const RingPlan& plan, const BlockList& y);
BlockList ring_product(const Ragged& ragged, const BlockList& x, const BlockList& y);

// A dense matrix over occupied pairs handed to pair solvers: element (slot(i, j),
// slot(k, l)) belongs to the pairs (i, j) and (k, l), typically the fitted (ij|kl).
struct OoGram {
  std::vector<std::uint64_t> pair_slot;  // n^2 entries, slot of pair (i, j) at i*n + j
  Mat gram;
  std::uint64_t n_occ = 0;

  // Every pair present: slot(i, j) = i*n + j. The matrix is taken as it is.
  static OoGram dense(Mat matrix, std::uint64_t n);
};

// Zero matrices of every block's shape.
BlockList zero_blocks(const Ragged& ragged);

}  // namespace quelix::local
