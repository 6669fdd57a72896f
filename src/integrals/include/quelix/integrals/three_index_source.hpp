#pragma once
// The three-index store: raw or metric-dressed density-fitting integrals (P|mu nu) of
// one contiguous band [band_start, band_end) of auxiliary functions, handed to readers
// block by block.
//
// In memory a row keeps only the significant, symmetry-unique function pairs (packed on
// an Eri3Pairs list, see threeindex.hpp): shell pairs whose Schwarz bound on every
// |(P|mu nu)| is below kPairThreshold are neither computed nor stored, and the upper
// triangle is never stored. A dressed store keeps the pairs of its raw store.
//
// Placement is decided once, when the store is built, from the caller's byte budget:
// when the packed band, (band rows) * npairs * 8 bytes, fits, it stays in memory and a
// packed reader sees it as one block; otherwise it is computed block by block and
// written to an anonymous temporary file in $TMPDIR (else /tmp) that has no name in the
// file system and disappears with the store, also when the process is killed. A band is
// never recomputed. Every later pass reads the file again from its start.
//
// Spill file format: no header; the band's rows in increasing order; each row the
// packed row of the store's pairs (npairs values, the order of Eri3Pairs); native
// binary64. The file holds exactly what the band would take in memory.
//
// Two readers: for_each_packed_block hands out packed rows (what the Fock builders and
// the dressing read: GEMM-ready, with unpack() for the full slices of a chunk), and
// for_each_block hands out full symmetric slices (rows x nao x nao), unpacked for the
// reader.
//
// A store is not safe for concurrent passes: a pass rewrites its read buffers and file
// position, so it needs exclusive access (the readers are non-const members).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/zeroed_buffer.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/threeindex.hpp"

namespace quelix::integrals {

namespace detail {
class SpillFile;
}

// A read-only block of a store: rows x nao x nao values, row-major, last index fastest;
// row r holds auxiliary function offset + r. Valid only during the callback.
struct Eri3BlockView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t nao = 0;

  double operator()(std::size_t r, std::size_t mu, std::size_t nu) const {
    return data[(r * nao + mu) * nao + nu];
  }
  const double* row(std::size_t r) const { return data + r * nao * nao; }
};

// A read-only block of packed rows: rows x pairs->size() values, row-major; value k of
// row r is (offset + r | mu[k] nu[k]) of the pair list. Valid only during the callback.
struct Eri3PackedView {
  const double* data = nullptr;
  std::size_t rows = 0;
  const Eri3Pairs* pairs = nullptr;

  std::size_t npairs() const { return pairs->size(); }
  std::size_t nao() const { return pairs->nao; }
  const double* row(std::size_t r) const { return data + r * npairs(); }
  // Rows [r0, r0 + m) as full symmetric slices, m x nao x nao values, row-major, into
  // `target` (every element written; the dropped pairs are 0).
  void unpack(std::size_t r0, std::size_t m, double* target) const;
  // Rows [r0, r0 + m) as the lower triangles (mu >= nu) of full slices, m x nao x nao
  // values, row-major: only the kept pairs' elements are written. The dropped pairs and
  // the upper triangles keep what `target` held, so a target zeroed once serves any
  // number of calls with the same pairs, and a reader of one triangle (a symmetric
  // matrix product) needs no mirrored copy.
  void unpack_lower(std::size_t r0, std::size_t m, double* target) const;
};

enum class StorageKind : int {
  InCore = 0,  // the whole band in memory, packed
  Spill = 1,   // packed on an anonymous temporary file
};

class ThreeIndexSource {
 public:
  // Receives each block and the absolute auxiliary index of its first row. Throwing
  // ends the pass with that error; the next pass starts again from the first block.
  using BlockCallback = std::function<void(const Eri3BlockView& block, std::size_t offset)>;
  using PackedBlockCallback =
      std::function<void(const Eri3PackedView& block, std::size_t offset)>;

  // Shell pairs with a bound on every |(P|mu nu)| below this are left out.
  static constexpr double kPairThreshold = 1e-12;

  // build_band over [0, naux).
  static ThreeIndexSource build(const Operator& op, const PreparedBasis& basis,
                                const PreparedBasis& aux, std::uint64_t budget_bytes);
  // The band [p0, p1), on the significant pairs of `op`. In memory when
  // (p1-p0)*npairs*8 <= budget_bytes; otherwise spilled in blocks of
  // max(1, floor(budget/2 / (nao^2*8))) rows, computed on a producer thread while the
  // previous block is written. p1 < p0 or p1 > naux is a broken invariant.
  // Errors: the engines' errors; the General errors of preflight_spill, "tempfile: {}"
  // and "spill write: {}". Nothing is left on disk after an error.
  static ThreeIndexSource build_band(const Operator& op, const PreparedBasis& basis,
                                     const PreparedBasis& aux, std::uint64_t budget_bytes,
                                     std::size_t p0, std::size_t p1);

  // Dressing B[P, mu, nu] = sum_Q M[P, Q] (Q|mu nu) of a raw store that covers [0, naux):
  // build_dressed_band over [0, naux).
  static ThreeIndexSource build_dressed(ThreeIndexSource& raw, const Mat& m,
                                        std::uint64_t budget_bytes);
  // The dressed band [p0, p1) on the raw store's pairs; reads rows p0..p1-1 and columns
  // 0..naux-1 of `m`. The result stays in memory when (p1-p0)*npairs*8 <= budget_bytes
  // (the products then
  // accumulate straight into it, in one pass over the raw store), else it is spilled in
  // the file format above, in blocks of dressing_block_naux rows, each one accumulator
  // of at most half the budget and one pass over the raw store. Uses the raw store's read
  // buffer and file position (exclusive access). Errors: the General errors of the reads of a spilled raw store ("seek: {}",
  // "spill read: {}"), of preflight_spill, "tempfile: {}" and "dress write: {}".
  static ThreeIndexSource build_dressed_band(ThreeIndexSource& raw, const Mat& m,
                                             std::uint64_t budget_bytes, std::size_t p0,
                                             std::size_t p1);

  // The dressing of build_dressed done in place on a raw store held in memory that covers
  // [0, naux), with a square naux x naux `m`: the raw rows become the dressed ones, so a
  // store that fits the budget once but not twice needs no second copy. Columns of pairs
  // are dressed in tiles of kInPlaceCols, each copied once (naux x kInPlaceCols scratch
  // per task); tiles write disjoint columns, so the result does not depend on the thread
  // count. Blocks of m that are all zeros are skipped, so a triangular m costs half.
  // Summing in other tiles than build_dressed, it agrees with it to rounding.
  static ThreeIndexSource dress_in_place(ThreeIndexSource&& raw, const Mat& m);
  static constexpr std::size_t kInPlaceCols = 512;

  ThreeIndexSource(ThreeIndexSource&&) noexcept;
  ThreeIndexSource& operator=(ThreeIndexSource&&) noexcept;
  ThreeIndexSource(const ThreeIndexSource&) = delete;
  ThreeIndexSource& operator=(const ThreeIndexSource&) = delete;
  ~ThreeIndexSource();

  // Blocks as absolute (start, end) pairs: block_naux rows each from band_start, the last
  // ending at band_end; empty for an empty band.
  std::vector<std::pair<std::size_t, std::size_t>> block_edges() const;
  // Calls `callback` once per block of packed rows, in order: an in-memory band is one
  // block viewed in place, a spilled band comes in blocks of block_naux rows. Errors:
  // "seek: {}", "spill read: {}" (also for a file shorter than the band), or the
  // callback's own error.
  void for_each_packed_block(const PackedBlockCallback& callback);
  // The same blocks as full symmetric slices. An in-memory band is unpacked in pieces of
  // at most max(1, kUnpackBytes / (nao^2*8)) rows (one piece for a small band), so the
  // callback may see consecutive pieces of one block. Errors as above.
  void for_each_block(const BlockCallback& callback);
  // Bytes of full slices the reader of an in-memory band unpacks at a time.
  static constexpr std::uint64_t kUnpackBytes = std::uint64_t{256} << 20;

  std::size_t naux() const { return naux_; }  // functions of the whole auxiliary basis
  std::size_t nao() const { return nao_; }
  std::size_t block_naux() const { return block_naux_; }
  std::size_t band_start() const { return band_start_; }
  std::size_t band_end() const { return band_end_; }
  StorageKind storage() const { return storage_; }
  bool spilled() const { return storage_ == StorageKind::Spill; }
  const Eri3Pairs& pairs() const { return *pairs_; }
  std::size_t npairs() const { return pairs_->size(); }
  // Bytes the band takes in memory: (band rows) * npairs * 8 (saturating).
  std::uint64_t packed_bytes() const;
  // InCore: the packed band (rows x npairs). Spill: the read buffer of the last pass.
  const core::ZeroedBuffer& buffer() const { return tensor_; }

 private:
  ThreeIndexSource() = default;

  std::size_t naux_ = 0;
  std::size_t nao_ = 0;
  std::size_t block_naux_ = 1;
  std::size_t band_start_ = 0;
  std::size_t band_end_ = 0;
  core::ZeroedBuffer tensor_;
  std::shared_ptr<const Eri3Pairs> pairs_;
  StorageKind storage_ = StorageKind::InCore;
  std::unique_ptr<detail::SpillFile> file_;  // Spill only
};

// The system temporary directory: $TMPDIR when set and non-empty, else /tmp.
std::string spill_directory();

// Names, while alive on this thread, the stage whose three-index tensor may spill and
// how often that stage reads it back ("SCF iteration", "pass", ...), so that the spill
// warning says who pays the cost. Innermost wins; without one the warning names the
// three-index store and a pass over it. `stage` and `unit` must outlive the object
// (string literals).
class SpillStage {
 public:
  SpillStage(const char* stage, const char* unit);
  ~SpillStage();
  SpillStage(const SpillStage&) = delete;
  SpillStage& operator=(const SpillStage&) = delete;

 private:
  const char* previous_stage_;
  const char* previous_unit_;
};

// The spill warning of a tensor of `bytes` in `dir`, naming the stage of the innermost
// SpillStage.
std::string spill_warning(std::uint64_t bytes, std::string_view dir);

// Before a spill of `bytes`: prints the spill warning once per process and stage (also
// when the check then fails) and refuses when bytes plus a safety margin of
// max(2 % of free, 2 GB) exceed the free space of the temporary directory. A directory
// whose free space cannot be queried passes.
void preflight_spill(std::uint64_t bytes);
// The free-space rule alone, with the free byte count given: General error naming the
// directory, the need, the free space and the margin; bytes + margin == free passes.
void check_spill_space(std::uint64_t bytes, std::uint64_t free_bytes, std::string_view dir);

// Data sync of `fd` (failure ignored), then posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
// returns the hint's status.
int drop_page_cache(int fd);

// For every row i < rows and mu < nao, nu <= mu: packed[i*nt + mu(mu+1)/2 + nu] goes to
// target[i, mu, nu] and target[i, nu, mu]; target holds rows*nao*nao values.
void unpack_lower_triangle(const double* packed, std::size_t nao, std::size_t rows,
                           double* target);
// The inverse: the lower triangles of rows x nao x nao values, row after row.
void pack_lower_triangle(const double* full, std::size_t nao, std::size_t rows, double* packed);

// Rows per block of the blocked dressing: max(1, floor(floor(budget/2) / (nao^2*8))).
// Derived from the budget alone (never from the thread count): it fixes the shape of
// the matrix products and so the rounding of the result.
std::size_t dressing_block_naux(std::uint64_t budget_bytes, std::size_t nao);

// The memory plan of the blocked dressing ("DF dressing (blocked)"), in packed sizes:
// the dressed band of rows * npairs values when it stays in memory (the products
// accumulate into it), else one accumulator block of block_naux * npairs values.
// Nothing when it fits the budget, else the plan's report text. Without npairs every
// pair is kept (npairs = nao(nao+1)/2).
std::optional<std::string> blocked_dressing_overshoot_report(std::uint64_t budget_bytes,
                                                             bool include_out_band,
                                                             std::size_t rows,
                                                             std::size_t block_naux,
                                                             std::size_t nao,
                                                             std::size_t npairs);
std::optional<std::string> blocked_dressing_overshoot_report(std::uint64_t budget_bytes,
                                                             bool include_out_band,
                                                             std::size_t rows,
                                                             std::size_t block_naux,
                                                             std::size_t nao);

}  // namespace quelix::integrals
