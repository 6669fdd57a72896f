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
