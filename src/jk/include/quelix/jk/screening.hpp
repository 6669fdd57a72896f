#pragma once
// Screening of shell quartets and the inner kernel of the direct four-index builders.
//
// Shell indices are the shell order of the PreparedBasis; shell s covers the functions
// [offset(s), offset(s) + count(s)). Matrices are dense row-major f64.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/engine_pool.hpp"
#include "quelix/integrals/operator.hpp"

namespace quelix::jk {

// Upper estimate of the size of the integrals (ab|cd).
class Bound {
 public:
  virtual ~Bound() = default;
  virtual double estimate(std::size_t a, std::size_t b, std::size_t c, std::size_t d) const = 0;
};

// Schwarz bounds of one prepared basis for one two-electron operator; read-only once
// computed and shared by reference between threads.
struct SchwarzBounds final : Bound {
  integrals::Operator op;         // the operator the direct builders evaluate
  Mat q;                          // nshells x nshells, symmetric, every entry >= 1e-100
  std::vector<double> row_max;    // largest entry of each row of q (NaN ignored)
  std::uint64_t nshells = 0;

  // q(a,b) = max(sqrt(max_{mu in a, nu in b} |(mu nu|mu nu)|), 1e-100), computed in
  // parallel on the pool. Errors: Libint "operator {kind} not implemented" for kinds
  // other than Coulomb, ErfCoulomb and ErfcCoulomb; engine creation errors.
  static SchwarzBounds compute(const integrals::Operator& op, const integrals::PreparedBasis& basis);
  // Bounds over a given q (square); row_max and nshells are derived from it.
  static SchwarzBounds from_matrix(const integrals::Operator& op, Mat q);

  // q(a,b) * q(c,d); an index at or beyond nshells is a broken invariant.
  double estimate(std::size_t a, std::size_t b, std::size_t c, std::size_t d) const override;
};

// The density factor of the quartet screen.
struct DensityBound {
  enum class Kind { AllPairs, ExchangePairs, Constant, CoulombPairs };
  Kind kind = Kind::Constant;
  const Mat* d_max = nullptr;  // shell-pair density maxima (AllPairs, ExchangePairs)
  double value = 0.0;          // Constant

  // J and K together: max of d(i,j), d(k,l), d(i,k), d(i,l), d(j,k), d(j,l).
  static DensityBound all_pairs(const Mat& d_max) { return {Kind::AllPairs, &d_max, 0.0}; }
  // Exchange only: max of d(i,k), d(i,l), d(j,k), d(j,l).
  static DensityBound exchange_pairs(const Mat& d_max) { return {Kind::ExchangePairs, &d_max, 0.0}; }
  static DensityBound constant(double v) { return {Kind::Constant, nullptr, v}; }
  // Coulomb only: max of d(i,j), d(k,l).
  static DensityBound coulomb_pairs(const Mat& d_max) { return {Kind::CoulombPairs, &d_max, 0.0}; }

  // The bound of quartet (ij|kl); maxima ignore NaN.
  double at(std::size_t i, std::size_t j, std::size_t k, std::size_t l) const;
};

// d_max(a,b) = max |D(mu,nu)| over mu in shell a, nu in shell b (0 for an empty shell),
// nshells x nshells. D must be at least nbf x nbf.
Mat build_d_max_shell(const integrals::PreparedBasis& basis, const Mat& density);
// d_max(a,b) = max (|Da(mu,nu)| + |Db(mu,nu)|) over the block.
Mat build_d_max_shell_spin_sum(const integrals::PreparedBasis& basis, const Mat& d_alpha,
                               const Mat& d_beta);
// The same over explicit shell tables (offsets and counts per shell).
Mat build_d_max_shell(std::span<const std::size_t> offsets, std::span<const std::size_t> counts,
                      const Mat& density);
Mat build_d_max_shell_spin_sum(std::span<const std::size_t> offsets,
                               std::span<const std::size_t> counts, const Mat& d_alpha,
                               const Mat& d_beta);

// What a quartet is scattered into. The matrices are created zero, square, of any size
// n that covers every function of the shells the item visits (nbf always does; items
// whose bra shells end at shell s may use offset(s) + count(s)): they are leading blocks
// of the nbf x nbf results.
struct JkMode {
  enum class Kind { JOnly, KOnly, Both, Uhf };
  Kind kind = Kind::Both;
  Mat j;                          // JOnly, Both, Uhf: J of the density argument
  Mat k;                          // KOnly, Both: K; Uhf: K_alpha of d_alpha
  Mat k_beta;                     // Uhf: K_beta of d_beta
  const Mat* d_alpha = nullptr;   // Uhf only
  const Mat* d_beta = nullptr;    // Uhf only
  std::vector<double> scratch;    // kernel work space
  // Optional D + D^T of the density argument (at least as large as the partials' reach),
  // which the Coulomb additions then read in place of D(r,s) + D(s,r); same sums.
  const Mat* d_sym = nullptr;
  // Set by builds whose densities (the density argument and, for Uhf, both spin
  // densities) are exactly symmetric: of every pair of updates that are transposes of
  // each other only one is accumulated, weighted so that the caller's M + M^T of the
  // summed partials is the full J and K (exactly symmetric). d_sym is not read then.
  bool symmetric = false;
  // When set, the matrices are created (zero, this size) by the first scatter only, so
  // a work item that scatters nothing never allocates them (they stay 0 x 0).
  std::size_t deferred_dim = 0;
  // Symmetric path only: the exchange updates of a bra pair (i, j) touch only the rows of
  // shells i and j, so a work item may keep its K partials as just the rows of its bra
  // shells: k_shells lists each such shell with its first row there, k_row_count rows
  // in all (the columns stay those of the full partial). Empty: full square partials.
  struct KShellRows {
    std::size_t shell;
    std::size_t first_row;
  };
  std::vector<KShellRows> k_shells;
  std::size_t k_row_count = 0;

  // Row `first_function` of the K partial m (k or k_beta), the first function of `shell`,
  // wherever the partial keeps it.
  double* k_rows_of(Mat& m, std::size_t shell, std::size_t first_function) const;

  static JkMode j_only(std::size_t n);
  static JkMode k_only(std::size_t n);
  static JkMode both(std::size_t n);
  static JkMode new_uhf(std::size_t n, const Mat& d_alpha, const Mat& d_beta);
  // The same variant with its matrices deferred until the first scatter.
  static JkMode deferred(Kind kind, std::size_t n, const Mat* d_alpha = nullptr,
                         const Mat* d_beta = nullptr);
  // Creates deferred matrices now (no-op otherwise).
  void materialize();
  // Side of the partial matrices.
  std::size_t dim() const;
  // Number of partial matrices the variant owns.
  static std::size_t matrices(Kind kind);
};

// Ket shell pairs arranged so that a bra pair reaches only the kets that can pass its
// screen (skipping the rest costs nothing): per ket row k the l <= k sorted by falling
// q(k,l), and per row the largest q. Built once per build for its q and density bound;
// the quartets kept and their order are exactly those of the plain ket loop.
class KetScreen {
 public:
  static KetScreen build(const Mat& q, const DensityBound& bound);

  struct Entry {
    double q;         // q(k,l), NaN stored as +inf so that it is never passed over
    std::uint32_t l;
  };

  std::vector<std::vector<Entry>> rows;  // per k: l <= k, q falling
  std::vector<double> row_q_max;         // per k: largest key of the row
  double q_max = 0.0;                    // largest key of all rows
  std::vector<double> d_row_max;         // per shell: largest d_max of the row (density bounds)
  double d_max_all = 0.0;                // largest d_max entry
};

// Scatters every symmetry-unique quartet (ij|kl), (k,l) <= (i,j) in canonical order,
// that passes threshold <= q(k,l) * q(i,j) * B (B from `bound`) into `mode`, with all
// eight permutational symmetries. Returns the number of quartets for which the engine
// produced a block. With `check_interrupt`, every hundredth ket shell looks at the
// process-wide interrupt flag and stops early when it is raised. `kets` (optional,
// built for the same q and bound) lets the ket loop skip screened kets without testing
// each of them; the result is the same either way.
std::uint64_t scatter_bra_pair(integrals::Engine& engine, const integrals::PreparedBasis& basis,
                               std::span<const std::size_t> counts,
                               std::span<const std::size_t> offsets, double threshold,
                               const Mat& q, const DensityBound& bound, const Mat& density,
                               std::size_t i, std::size_t j, JkMode& mode, bool check_interrupt,
                               const KetScreen* kets = nullptr);

// Seconds of a build's parts, summed over the threads that did them (collected only
// when a caller asks, for the per-build timing lines).
struct ScatterStats {
  std::atomic<std::uint64_t> compute_ns{0};  // integral blocks, copies included
  std::atomic<std::uint64_t> scatter_ns{0};  // additions into the partials
  std::atomic<std::uint64_t> screen_ns{0};   // ket walks and bound tests
};

// Writes one build's line, "[timing] <builder> build=<n> bra_pairs= quartets= wall= cpu=
// busy= integrals= scatter= screen=", to standard error; busy is the processor time over
// the wall time of all pool workers (1 when none waited).
void write_build_timing(std::string_view builder, std::uint64_t build, std::size_t bra_pairs,
                        std::uint64_t quartets, double wall, double cpu, const ScatterStats& stats);

// scatter_bra_pair for each of `bras` in order (interrupt checks on; a raised flag also
// skips the remaining pairs), with the integral blocks evaluated in parallel on the
// pool: candidate quartets are gathered in batches, their blocks computed by pool tasks
// (each borrowing the engine of its worker from `pool`), then scattered in the order of
// the plain loop by the calling thread. The partial matrices are therefore the same as
// from the serial loop, bit for bit, while one work item keeps several cores busy.
std::uint64_t scatter_bra_pairs(integrals::EnginePool& pool, const integrals::PreparedBasis& basis,
                                std::span<const std::size_t> counts,
                                std::span<const std::size_t> offsets, double threshold,
                                const Mat& q, const DensityBound& bound, const Mat& density,
                                std::span<const std::pair<std::size_t, std::size_t>> bras,
                                JkMode& mode, const KetScreen* kets = nullptr,
                                ScatterStats* stats = nullptr);
// The same walk scattering every block into several densities' partials at once:
// modes[s] receives the updates of densities[s]. One integral evaluation serves them
// all; `bound` must bound every one of the densities. Each mode's partials are those of
// its own single-density walk under the same bound, bit for bit.
std::uint64_t scatter_bra_pairs(integrals::EnginePool& pool, const integrals::PreparedBasis& basis,
                                std::span<const std::size_t> counts,
                                std::span<const std::size_t> offsets, double threshold,
                                const Mat& q, const DensityBound& bound,
                                std::span<const Mat* const> densities,
                                std::span<const std::pair<std::size_t, std::size_t>> bras,
                                std::span<JkMode> modes, const KetScreen* kets = nullptr,
                                ScatterStats* stats = nullptr);

// Quartets queued in the caller's walk order, their blocks computed on the pool in
// batches and scattered into `mode` in the order they were queued. Within a batch the
// quartets are sorted by angular-momentum class and primitive count and handed in ranges
// to the engines' batch entry (each range with the engine of its worker from `pool`); a
// quartet's values do not depend on its neighbours, so the partials are those of the
// one-by-one loop in queue order, bit for bit, whichever threads computed the blocks.
// While one batch is scattered the next one is computed.
class QuartetBatches {
 public:
  QuartetBatches(integrals::EnginePool& pool, const integrals::PreparedBasis& basis,
                 std::span<const std::size_t> counts, std::span<const std::size_t> offsets,
                 const Mat& density, JkMode& mode, ScatterStats* stats = nullptr);
  // Every block scattered into modes[s] with densities[s], for each s in turn.
  QuartetBatches(integrals::EnginePool& pool, const integrals::PreparedBasis& basis,
                 std::span<const std::size_t> counts, std::span<const std::size_t> offsets,
                 std::span<const Mat* const> densities, std::span<JkMode> modes,
                 ScatterStats* stats = nullptr);
  QuartetBatches(const QuartetBatches&) = delete;
  QuartetBatches& operator=(const QuartetBatches&) = delete;

  // Queues (ij|kl); a full batch is computed (and the one before it scattered) here.
  void add(std::size_t i, std::size_t j, std::size_t k, std::size_t l) {
    filling_.quartets.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j),
                                 static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(l),
                                 filling_.used, false});
    filling_.used += counts_[i] * counts_[j] * counts_[k] * counts_[l];
    if (filling_.used >= kValues || filling_.quartets.size() >= kQuartets) flush();
  }
  // Computes and scatters everything still queued; returns the number of quartets for
  // which the engine produced a block, over the whole life of the object.
  std::uint64_t finish();
  // Seconds spent inside batch flushes so far (time the walk did not spend walking).
  double flushed_seconds() const { return flushed_; }

  // Upper bound of the scratch bytes one object holds, for shells of at most
  // `max_shell_functions` functions.
  static std::uint64_t scratch_bytes(std::size_t max_shell_functions);

 private:
  static constexpr std::size_t kValues = std::size_t{1} << 16;
  static constexpr std::size_t kQuartets = 4096;
  // Sort keys: l clipped to 3 in each of the four places, few primitives or not.
  static constexpr std::size_t kSortKeys = 512;
  struct Quartet {
    std::uint32_t i, j, k, l;
    std::size_t offset;  // first value in the batch buffer
    bool present;
  };
  struct Batch {
    std::vector<Quartet> quartets;
    // Every value read is written first (only present blocks are scattered), so the
    // buffer is left uninitialised rather than cleared on every growth.
    std::unique_ptr<double[]> values;
    std::size_t capacity = 0;
    std::size_t used = 0;
    // The engine's view of the quartets in class order, kept between batches so that
    // neither a batch nor a range of it allocates: four shells, the output offset and
    // the engine's present flag per quartet, and the sort's order, keys and counts.
    std::vector<int> shells;
    std::vector<std::size_t> at;
    std::vector<std::uint8_t> present;
    std::vector<std::uint32_t> order, key, start;
  };
  void flush();
  void compute(Batch& b);
  void scatter(const Batch& b);

  integrals::EnginePool& pool_;
  const integrals::PreparedBasis& basis_;
  std::span<const std::size_t> counts_;
  std::span<const std::size_t> offsets_;
  std::vector<const Mat*> densities_;
  std::span<JkMode> modes_;
  ScatterStats* stats_;
  Batch filling_, ready_;
  bool have_ready_ = false;
  std::uint64_t count_ = 0;
  double flushed_ = 0.0;
};

// The scatter of one integral block (ij|kl) (n_i n_j n_k n_l values, i slowest) into
// `mode`: what scatter_bra_pair does with each block the engine returns. Exposed for
// kernels that obtain their blocks elsewhere. With mode.symmetric the density (and the
// spin densities) must be exactly symmetric and the partials hold one half of the
// result, to be completed as M + M^T.
void scatter_block(std::span<const double> block, std::span<const std::size_t> counts,
                   std::span<const std::size_t> offsets, const Mat& density, std::size_t i,
                   std::size_t j, std::size_t k, std::size_t l, JkMode& mode);

}  // namespace quelix::jk
