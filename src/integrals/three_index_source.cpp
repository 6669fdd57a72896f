/*
 * Stores three-index integrals as one row of packed orbital pairs per auxiliary function, in
 * memory or, when they exceed the byte budget, in a spill file. build_band computes a band of
 * rows; dress_in_place and the build_dressed methods multiply a full store by a matrix over the
 * auxiliary index. Readers receive blocks through callbacks, either packed or unpacked to square
 * matrices. A spilled store uses tensor_ as its read buffer and shares one file position, so its
 * passes must run one at a time and must not be nested.
 */
#include "quelix/integrals/three_index_source.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include <cblas.h>
#include <fmt/format.h>

#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "spill_file.hpp"

namespace quelix::integrals {

using core::sat_add;
using core::sat_mul;
using detail::SpillFile;

namespace {

std::string gb2(std::uint64_t bytes) { return core::fixed(static_cast<double>(bytes) / 1e9, 2); }

std::uint64_t tri(std::size_t nao) {
  // nao(nao+1)/2 without overflow for any realistic size, saturating otherwise.
  const std::uint64_t a = nao, b = static_cast<std::uint64_t>(nao) + 1;
  // One of two neighbouring numbers is even, and halving that one before the product keeps the
  // result exact: nao = 7 gives 7 * 4 = 28, nao = 4 gives 2 * 5 = 10.
  return (a % 2 == 0) ? sat_mul(a / 2, b) : sat_mul(a, b / 2);
}

// Bytes of one full nao x nao slice. Callers divide by it, so an empty basis yields 1 instead of
// 0.
std::uint64_t row_bytes_of(std::size_t nao) {
  const std::uint64_t r = sat_mul(sat_mul(nao, nao), 8);
  return r == 0 ? 1 : r;
}

// Saturates, so an enormous size compares as over budget instead of wrapping round to a small
// number.
std::uint64_t pairs_bytes(std::size_t rows, std::size_t npairs) {
  return sat_mul(sat_mul(rows, npairs), 8);
}

void check_band(std::size_t p0, std::size_t p1, std::size_t naux) {
  QUELIX_ASSERT(p0 <= p1 && p1 <= naux,
                fmt::format("invalid aux band [{},{}) for naux={}", p0, p1, naux));
}

// One computed block or the error that ended the producer.
using Handover = std::variant<std::vector<double>, std::exception_ptr>;

// A channel without capacity: send() returns only once the receiver has taken the item
// (true) or has closed its end (false, the item is dropped).
class Rendezvous {
 public:
  // Blocks until the item's fate is known, which keeps the producer at most one block ahead of the
  // writer. It is written for a single sender and a single receiver.
  bool send(Handover&& item) {
    std::unique_lock lock(mutex_);
    if (rx_closed_) return false;
    slot_.emplace(std::move(item));
    // Both sides wait on the same condition variable, each with its own predicate, so every change
    // of state wakes them all.
    cv_.notify_all();
    cv_.wait(lock, [&] { return !slot_.has_value() || rx_closed_; });
    // The wait ended with the item still in place, so the receiver closed without taking it.
    if (slot_.has_value()) {
      slot_.reset();
      return false;
    }
    return true;
  }
  // Nothing once the sender has closed its end and no item waits.
  std::optional<Handover> recv() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return slot_.has_value() || tx_closed_; });
    if (!slot_.has_value()) return std::nullopt;
    std::optional<Handover> out(std::move(slot_));
    // Moving from an optional leaves it holding a moved-from value. Without the reset, send would
    // go on waiting and the next recv would hand out an empty shell.
    slot_.reset();
    cv_.notify_all();
    return out;
  }
  void close_tx() {
    std::lock_guard lock(mutex_);
    tx_closed_ = true;
    cv_.notify_all();
  }
  // Wakes a sender stuck in send; build_band relies on this to join its producer after a failed
  // write.
  void close_rx() {
    std::lock_guard lock(mutex_);
    rx_closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Handover> slot_;
  bool tx_closed_ = false;
  bool rx_closed_ = false;
};

// Auxiliary columns per partial product and output rows per task of the dressing, and
// the width of the column tiles the products are split into for the pool. All fixed:
// they set the shape of every product, so results do not depend on the thread count.
constexpr std::size_t kDressK = 128;
constexpr std::size_t kDressRows = 256;
constexpr std::size_t kDressCols = 2048;

// Whether m[r0..r1, q0..q1] is all zeros: its product adds nothing to finite integrals
// and is skipped (a triangular dressing matrix then costs half the dense one).
bool zero_block(const double* m, std::size_t ldm, std::size_t r0, std::size_t r1,
                std::size_t q0, std::size_t q1) {
  // A NaN compares unequal to zero, so a block of m that contains one is not skipped.
  for (std::size_t r = r0; r < r1; ++r)
    for (std::size_t q = q0; q < q1; ++q)
      if (m[r * ldm + q] != 0.0) return false;
  return true;
}

// out[r, :] += sum_q m[r, q0 + q] * blk[q, :] for r < rows, q < n, with ncols columns
// per row; m has leading dimension ldm. Parallel over fixed tiles of rows x columns,
// each accumulated in place (beta = 1) over consecutive groups of kDressK terms.
void dress_accumulate(const double* m, std::size_t ldm, std::size_t rows, const double* blk,
                      std::size_t n, std::size_t ncols, double* out) {
  if (rows == 0 || n == 0 || ncols == 0) return;
  // Rounded up, so the last tile in either direction may be smaller. 600 rows and 5000 columns
  // give 3 x 3 tiles.
  const std::size_t row_tiles = (rows + kDressRows - 1) / kDressRows;
  const std::size_t col_tiles = (ncols + kDressCols - 1) / kDressCols;
  core::pool::parallel_for(0, row_tiles * col_tiles, 1, [&](std::size_t t) {
    // The task number runs along the column tiles first. In the 3 x 3 case, t = 5 is row tile 1
    // and column tile 2: rows 256 to 511, columns 4096 to 4999. No two tasks write the same
    // element of out, so no lock is needed.
    const std::size_t r0 = (t / col_tiles) * kDressRows;
    const std::size_t r1 = std::min(r0 + kDressRows, rows);
    const std::size_t c0 = (t % col_tiles) * kDressCols;
    const std::size_t c1 = std::min(c0 + kDressCols, ncols);
    // The groups of one tile are added in ascending order within one task, so the order of the
    // floating-point additions does not depend on scheduling.
    for (std::size_t q0 = 0; q0 < n; q0 += kDressK) {
      const std::size_t q1 = std::min(q0 + kDressK, n);
      if (zero_block(m, ldm, r0, r1, q0, q1)) continue;
      cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(r1 - r0),
                  static_cast<int>(c1 - c0), static_cast<int>(q1 - q0), 1.0,
                  m + r0 * ldm + q0, static_cast<int>(ldm), blk + q0 * ncols + c0,
                  static_cast<int>(ncols), 1.0, out + r0 * ncols + c0, static_cast<int>(ncols));
    }
  });
}

}  // namespace

// --- helpers ---------------------------------------------------------------------

std::string spill_directory() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return std::string(t);
  return "/tmp";
}

// Throws unless the spill and its margin both fit; an exact fit passes. The margin is 2 % of the
// free space but at least 2 GB: with 500 GB free about 490 GB may be spilled, with 50 GB free 48
// GB.
void check_spill_space(std::uint64_t bytes, std::uint64_t free_bytes, std::string_view dir) {
  const std::uint64_t two_percent =
      core::f64_to_u64_sat(std::floor(0.02 * static_cast<double>(free_bytes)));
  const std::uint64_t margin = std::max<std::uint64_t>(two_percent, 2'000'000'000ULL);
  if (sat_add(bytes, margin) <= free_bytes) return;
  throw QuelixError::general(fmt::format(
      "3-index disk spill needs {} GB in {} but only {} GB is free there (a {} GB safety margin "
      "is reserved so the spill cannot fill the partition out from under the rest of the "
      "system). Remedies: raise the in-core ceiling so the tensor never spills ([memory] "
      "budget_gb / QUELIX_MEM_BUDGET_GB); point the spill elsewhere (TMPDIR=/path/with/room); "
      "use a smaller auxiliary basis; or use a K builder that does not materialize the 3-index "
      "tensor ([scf] k_builder).",
      gb2(bytes), dir, gb2(free_bytes), gb2(margin)));
}

namespace {

// Held per thread: a stage set on one thread is not seen by a spill that another one starts. The
// pointers are stored, not the text, so the strings must outlive the SpillStage that set them.
thread_local const char* spill_stage = nullptr;
thread_local const char* spill_unit = nullptr;

}  // namespace

SpillStage::SpillStage(const char* stage, const char* unit)
    : previous_stage_(spill_stage), previous_unit_(spill_unit) {
  spill_stage = stage;
  spill_unit = unit;
}

// Restores what was set before, so stages can be nested if they end in reverse order on the thread
// that began them.
SpillStage::~SpillStage() {
  spill_stage = previous_stage_;
  spill_unit = previous_unit_;
}

// The estimate divides by 1.5e8 bytes per second: 90 GB takes 600 seconds and is reported as about
// 10 minutes per pass.
std::string spill_warning(std::uint64_t bytes, std::string_view dir) {
  const double g = static_cast<double>(bytes) / 1e9;
  const char* stage = spill_stage != nullptr ? spill_stage : "the three-index store";
  const char* unit = spill_unit != nullptr ? spill_unit : "pass over it";
  return fmt::format(
      "[quelix] warning: 3-index tensor ({} GB) of {} exceeds the memory budget and is being "
      "spilled to disk in {}. This is a performance cliff, not just a memory tradeoff: {} "
      "re-reads the ENTIRE spilled tensor on every {}, so each pays roughly (tensor size / "
      "disk bandwidth) in pure IO on top of its compute \u2014 at {} GB and ~150 MB/s that is "
      "~{} min per {}. Raise [memory] budget_gb / QUELIX_MEM_BUDGET_GB to keep it in core, or "
      "use a smaller auxiliary basis.\n",
      core::fixed(g, 2), stage, dir, stage, unit, core::fixed(g, 2),
      core::fixed(static_cast<double>(bytes) / 1.5e8 / 60.0, 0), unit);
}

// Warns first and then checks the room, so the warning appears even if the check throws. When the
// free space cannot be determined, the spill goes ahead unchecked.
void preflight_spill(std::uint64_t bytes) {
  const std::string dir = spill_directory();
  {
    // Once per stage: a later stage that spills pays its own cost and says so.
    static std::mutex mutex;
    static std::set<std::string> warned;
    // Guards the set of stages already named, which all threads share.
    const std::lock_guard<std::mutex> lock(mutex);
    if (warned.insert(spill_stage != nullptr ? spill_stage : "").second)
      core::write_stderr(spill_warning(bytes, dir));
  }
  if (dir.find('\0') != std::string::npos) return;
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return;
  std::uint64_t free_bytes = 0;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so the product is
  // what this process can count on.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail),
                             static_cast<std::uint64_t>(st.f_frsize), &free_bytes))
    return;
  check_spill_space(bytes, free_bytes, dir);
}

// Data must reach the disk first, because the advice to drop pages has no effect on those still
// waiting to be written. A length of 0 means up to the end of the file. The result is that of
// posix_fadvise: 0 or an error number.
int drop_page_cache(int fd) {
  (void)::fdatasync(fd);
  return ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

// Backwards over the packed values, each lower-triangle value moves to its place at or
// after its packed position, so the expansion also works in place; the upper triangles
// are mirrored afterwards.
void unpack_lower_triangle(const double* packed, std::size_t nao, std::size_t rows,
                           double* target) {
  // With nao = 3 a packed row has 6 values and a full one 9: packed 5 goes to 8, packed 3 to 6,
  // packed 1 to 3. Moving upwards from the front would overwrite packed values that have not been
  // read yet.
  const std::size_t nt = nao * (nao + 1) / 2;
  const std::size_t n2 = nao * nao;
  for (std::size_t i = rows; i-- > 0;) {
    for (std::size_t mu = nao; mu-- > 0;) {
      const double* src = packed + i * nt + mu * (mu + 1) / 2;
      double* dst = target + i * n2 + mu * nao;
      for (std::size_t nu = mu + 1; nu-- > 0;) dst[nu] = src[nu];
    }
  }
  for (std::size_t i = 0; i < rows; ++i) {
    double* t = target + i * n2;
    // Runs after all the moves, since in place the upper triangles may still hold packed values
    // until then.
    for (std::size_t mu = 0; mu < nao; ++mu)
      for (std::size_t nu = 0; nu < mu; ++nu) t[nu * nao + mu] = t[mu * nao + nu];
  }
}

// Forwards, each value moves to a place at or before its own: works in place too.
void pack_lower_triangle(const double* full, std::size_t nao, std::size_t rows, double* packed) {
  // The reverse mapping: for nao = 3, full position 8 goes to packed 5 and position 3 to packed 1.
  // Elements above the diagonal are not read, so the input must be symmetric for nothing to be
  // lost.
  const std::size_t nt = nao * (nao + 1) / 2;
  const std::size_t n2 = nao * nao;
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t mu = 0; mu < nao; ++mu) {
      const double* src = full + i * n2 + mu * nao;
      double* dst = packed + i * nt + mu * (mu + 1) / 2;
      for (std::size_t nu = 0; nu <= mu; ++nu) dst[nu] = src[nu];
    }
}

// Rows per dressing block: half the budget divided by the size of a full slice. With 8 GB and nao
// = 1000 a slice is 8 MB and the block 500 rows. The result is at least 1, even if one slice is
// over budget, so that loops stepping by it move on.
std::size_t dressing_block_naux(std::uint64_t budget_bytes, std::size_t nao) {
  const std::uint64_t b = (budget_bytes / 2) / row_bytes_of(nao);
  return b < 1 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(b, SIZE_MAX));
}

namespace {
core::MemoryPlan blocked_dressing_plan(std::uint64_t budget_bytes, bool include_out_band,
                                       std::size_t rows, std::size_t block_naux,
                                       std::size_t npairs) {
  core::MemoryPlan plan = core::MemoryPlan::with_budget_bytes(budget_bytes, "DF dressing (blocked)");
  // The band in memory is itself the accumulator, so one of the two is reserved, not both.
  if (include_out_band) {
    plan.reserve("dressed band B[P,mu,nu]", sat_mul(rows, npairs), core::ReservationKind::Resident);
  } else {
    plan.reserve("dressing accum block", sat_mul(block_naux, npairs), core::ReservationKind::Resident);
  }
  return plan;
}
}  // namespace

// Empty when the planned peak fits the budget, otherwise the text of the plan for the caller's
// warning. It does not throw, as a block of one row cannot be made smaller.
std::optional<std::string> blocked_dressing_overshoot_report(std::uint64_t budget_bytes,
                                                             bool include_out_band,
                                                             std::size_t rows,
                                                             std::size_t block_naux,
                                                             std::size_t nao,
                                                             std::size_t npairs) {
  (void)nao;
  core::MemoryPlan plan =
      blocked_dressing_plan(budget_bytes, include_out_band, rows, block_naux, npairs);
  if (plan.peak_bytes() <= budget_bytes) return std::nullopt;
  return plan.report();
}

// Assumes that all nao(nao+1)/2 pairs are stored, the largest case; a screened list needs less.
std::optional<std::string> blocked_dressing_overshoot_report(std::uint64_t budget_bytes,
                                                             bool include_out_band,
                                                             std::size_t rows,
                                                             std::size_t block_naux,
                                                             std::size_t nao) {
  return blocked_dressing_overshoot_report(budget_bytes, include_out_band, rows, block_naux, nao,
                                           static_cast<std::size_t>(tri(nao)));
}

// --- the store -------------------------------------------------------------------

void Eri3PackedView::unpack(std::size_t r0, std::size_t m, double* target) const {
  // Writes m square matrices, starting from packed row r0. Each value goes to (mu, nu) and (nu,
  // mu); on the diagonal both are the same element.
  const std::size_t n = pairs->nao;
  const std::size_t n2 = n * n;
  const std::size_t np = pairs->size();
  const std::uint32_t* mu = pairs->mu.data();
  const std::uint32_t* nu = pairs->nu.data();
  // Pairs missing from the list get no write below, so their elements have to be cleared here or
  // they would keep what the buffer held before.
  if (!pairs->complete()) std::fill(target, target + m * n2, 0.0);
  for (std::size_t r = 0; r < m; ++r) {
    const double* src = row(r0 + r);
    double* t = target + r * n2;
    for (std::size_t k = 0; k < np; ++k) {
      const double v = src[k];
      t[mu[k] * n + nu[k]] = v;
      t[nu[k] * n + mu[k]] = v;
    }
  }
}

// Writes one element per stored pair and nothing else: no mirroring, and no clearing for pairs
// left out of the list. Whoever reads those elements must have set them beforehand.
void Eri3PackedView::unpack_lower(std::size_t r0, std::size_t m, double* target) const {
  const std::size_t n = pairs->nao;
  const std::size_t n2 = n * n;
  const std::size_t np = pairs->size();
  const std::uint32_t* mu = pairs->mu.data();
  const std::uint32_t* nu = pairs->nu.data();
  for (std::size_t r = 0; r < m; ++r) {
    const double* src = row(r0 + r);
    double* t = target + r * n2;
    for (std::size_t k = 0; k < np; ++k) t[std::size_t{mu[k]} * n + nu[k]] = src[k];
  }
}

ThreeIndexSource::ThreeIndexSource(ThreeIndexSource&&) noexcept = default;
ThreeIndexSource& ThreeIndexSource::operator=(ThreeIndexSource&&) noexcept = default;
ThreeIndexSource::~ThreeIndexSource() = default;

std::uint64_t ThreeIndexSource::packed_bytes() const {
  return pairs_bytes(band_end_ - band_start_, npairs());
}

ThreeIndexSource ThreeIndexSource::build(const Operator& op, const PreparedBasis& basis,
                                         const PreparedBasis& aux, std::uint64_t budget_bytes) {
  return build_band(op, basis, aux, budget_bytes, 0, aux.nbasis);
}

// Keeps rows p0 to p1 - 1. The packed size decides between memory and file, and an exact fit stays
// in memory. In the spill case the integrals are computed on a second thread while this one
// writes.
ThreeIndexSource ThreeIndexSource::build_band(const Operator& op, const PreparedBasis& basis,
                                              const PreparedBasis& aux,
                                              std::uint64_t budget_bytes, std::size_t p0,
                                              std::size_t p1) {
  const std::size_t naux = aux.nbasis;
  const std::size_t nao = basis.nbasis;
  check_band(p0, p1, naux);
  const std::size_t rows = p1 - p0;

  ThreeIndexSource s;
  s.naux_ = naux;
  s.nao_ = nao;
  s.band_start_ = p0;
  s.band_end_ = p1;
  // The screening is given the whole auxiliary basis, not the band, so different bands of one
  // basis come out with the same pair list and their packed columns match. An empty band has
  // nothing to screen for.
  s.pairs_ = std::make_shared<const Eri3Pairs>(
      rows == 0 ? all_eri3_pairs(basis)
                : significant_eri3_pairs(op, basis, aux, kPairThreshold));
  const Eri3Pairs& pairs = *s.pairs_;
  const std::uint64_t needed = pairs_bytes(rows, pairs.size());
  const bool in_core = needed <= budget_bytes;
  if (core::toggle(core::OOC_TRACE)) {
    core::write_stderr(fmt::format("[OOC build] naux={} band=[{},{}) nao={} needed={}GB budget={}GB -> {}\n",
                                   naux, p0, p1, nao, gb2(needed), gb2(budget_bytes),
                                   in_core ? "InCore" : "Spill"));
  }
  if (in_core) {
    s.tensor_ = eri3_block_packed_buffer(op, basis, aux, pairs, p0, p1);
    // At least 1 even for an empty band, since the value serves as a loop step.
    s.block_naux_ = std::max<std::size_t>(rows, 1);
    s.storage_ = StorageKind::InCore;
    return s;
  }

  preflight_spill(needed);
  // Counted in full slices although the file holds packed rows, because tensor_ later has to take
  // a whole block unpacked. A budget of 4 GB with nao = 1000 gives 250 rows per block.
  const std::uint64_t blk64 = (budget_bytes / 2) / row_bytes_of(nao);
  const std::size_t block = blk64 < 1 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(blk64, rows));
  // Created before the thread starts: if it throws, there is no producer left to join.
  auto file = std::make_unique<SpillFile>(SpillFile::create(spill_directory()));

  // The producer computes block k + 1 while this thread writes block k; the channel has
  // no capacity, so at most two blocks are alive at once.
  Rendezvous channel;
  // Captures locals by reference, which is valid because this function joins the thread before it
  // returns or rethrows.
  std::thread producer([&] {
    for (std::size_t a = p0; a < p1; a += block) {
      const std::size_t b = std::min(a + block, p1);
      Handover item;
      try {
        // An exception must not leave the thread function, as that would end the program. It
        // travels through the channel like a block and is thrown again by the receiving side.
        item = eri3_block_packed(op, basis, aux, pairs, a, b);
      } catch (...) {
        item = std::current_exception();
      }
      const bool is_error = std::holds_alternative<std::exception_ptr>(item);
      // Stops on a closed receiver or after an error, so no further integrals are computed in
      // vain.
      if (!channel.send(std::move(item)) || is_error) break;
    }
    // Ends the receiving loop; without it recv would wait for ever after the last block.
    channel.close_tx();
  });
  std::exception_ptr failure;
  try {
    while (std::optional<Handover> item = channel.recv()) {
      if (auto* err = std::get_if<std::exception_ptr>(&*item)) std::rethrow_exception(*err);
      const std::vector<double>& blk = std::get<std::vector<double>>(*item);
      file->write_all(blk.data(), blk.size() * sizeof(double), "spill write");
      // Done after each block, so that the written tensor does not pile up in the page cache and
      // take the memory that the spill was meant to spare.
      file->drop_cache();
    }
  } catch (...) {
    // Held back instead of leaving at once: destroying a thread that has not been joined
    // terminates the program.
    failure = std::current_exception();
  }
  // Must come before the join, because after a failed write the producer may still be waiting in
  // send for its block to be taken.
  channel.close_rx();
  producer.join();
  if (failure) std::rethrow_exception(failure);  // the file closes, and so vanishes

  file->drop_cache();
  s.block_naux_ = block;
  // The read buffer for later passes, large enough for one block of full slices. It is allocated
  // after the producer has finished, when the computed blocks are gone.
  s.tensor_.assign(block * nao * nao, 0.0);
  s.storage_ = StorageKind::Spill;
  s.file_ = std::move(file);
  return s;
}

// Ranges of absolute auxiliary indices: the band [10, 35) with blocks of 10 gives (10, 20), (20,
// 30) and (30, 35). For a store in memory the whole band is one range, whereas for_each_block may
// hand it out in smaller pieces.
std::vector<std::pair<std::size_t, std::size_t>> ThreeIndexSource::block_edges() const {
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  const std::size_t step = std::max<std::size_t>(block_naux_, 1);
  for (std::size_t a = band_start_; a < band_end_; a += step)
    edges.emplace_back(a, std::min(a + step, band_end_));
  return edges;
}

// The callback receives a view and the absolute index of its first row. In memory this is the
// whole band in one call. From a file the view points into tensor_ and holds only until the
// callback returns, as the next block overwrites it.
void ThreeIndexSource::for_each_packed_block(const PackedBlockCallback& callback) {
  const std::size_t rows = band_end_ - band_start_;
  if (rows == 0) return;
  const std::size_t np = npairs();
  if (storage_ == StorageKind::InCore) {
    callback(Eri3PackedView{tensor_.data(), rows, pairs_.get()}, band_start_);
    return;
  }
  const std::size_t step = std::max<std::size_t>(block_naux_, 1);
  // Each pass starts from the beginning of the file, so passes can be repeated.
  file_->rewind();
  // The packed rows are read into the front of the read buffer (it holds step full
  // slices, more than step packed rows) and viewed there.
  for (std::size_t r = 0; r < rows; r += step) {
    const std::size_t k = std::min(step, rows - r);
    file_->read_exact(tensor_.data(), k * np * sizeof(double));
    callback(Eri3PackedView{tensor_.data(), k, pairs_.get()}, band_start_ + r);
  }
  (void)drop_page_cache(file_->fd());
}

// Hands out full symmetric slices. The views point into a buffer that is reused for the next
// block, so a callback must copy what it wants to keep.
void ThreeIndexSource::for_each_block(const BlockCallback& callback) {
  const std::size_t rows = band_end_ - band_start_;
  if (rows == 0) return;
  const std::size_t step = std::max<std::size_t>(block_naux_, 1);
  if (storage_ == StorageKind::InCore) {
    // Unpacks in pieces of about kUnpackBytes, so a store in memory never needs its full square
    // form at once. The clamp gives at least one row, however large a slice is, and at most the
    // band.
    const std::uint64_t piece64 = kUnpackBytes / row_bytes_of(nao_);
    const std::size_t piece = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(piece64, 1, static_cast<std::uint64_t>(rows)));
    std::vector<double> full(piece * nao_ * nao_);
    const Eri3PackedView band{tensor_.data(), rows, pairs_.get()};
    for (std::size_t r = 0; r < rows; r += piece) {
      const std::size_t k = std::min(piece, rows - r);
      band.unpack(r, k, full.data());
      callback(Eri3BlockView{full.data(), k, nao_}, band_start_ + r);
    }
    return;
  }
  file_->rewind();
  const std::size_t np = npairs();
  // Here the packed rows need their own buffer: unpack scatters values by the pair list and,
  // unlike unpack_lower_triangle, cannot work on top of its input.
  std::vector<double> packed(std::min(step, rows) * np);
  for (std::size_t r = 0; r < rows; r += step) {
    const std::size_t k = std::min(step, rows - r);
    file_->read_exact(packed.data(), k * np * sizeof(double));
    Eri3PackedView{packed.data(), k, pairs_.get()}.unpack(0, k, tensor_.data());
    callback(Eri3BlockView{tensor_.data(), k, nao_}, band_start_ + r);
  }
  (void)drop_page_cache(file_->fd());
}

// --- dressing --------------------------------------------------------------------

ThreeIndexSource ThreeIndexSource::dress_in_place(ThreeIndexSource&& raw, const Mat& m) {
  QUELIX_ASSERT(raw.band_start_ == 0 && raw.band_end_ == raw.naux_ &&
                    raw.storage_ == StorageKind::InCore,
                "dress_in_place requires a full raw store held in memory");
  const std::size_t naux = raw.naux_;
  QUELIX_ASSERT(static_cast<std::size_t>(m.rows()) == naux && static_cast<std::size_t>(m.cols()) == naux,
                fmt::format("dressing matrix {}x{} is not {}x{}", m.rows(), m.cols(), naux, naux));
  const std::size_t np = raw.npairs();
  // The move comes after the checks, so a failed one leaves the caller's store as it was.
  ThreeIndexSource out = std::move(raw);
  if (naux == 0 || np == 0) return out;
  const std::size_t ldm = static_cast<std::size_t>(m.cols());
  double* t = out.tensor_.data();
  const std::size_t col_tiles = (np + kInPlaceCols - 1) / kInPlaceCols;
  // Which blocks of m hold a nonzero, found once for every tile: a triangular m then
  // costs half the products.
  const std::size_t row_blocks = (naux + kDressRows - 1) / kDressRows;
  const std::size_t k_blocks = (naux + kDressK - 1) / kDressK;
  // One char per block: tasks write neighbouring entries at the same time, which the shared bits
  // of a vector<bool> would not allow.
  std::vector<char> nonzero(row_blocks * k_blocks);
  core::pool::parallel_for(0, row_blocks, 1, [&](std::size_t rb) {
    const std::size_t r0 = rb * kDressRows, r1 = std::min(r0 + kDressRows, naux);
    // For a lower triangular m with naux = 1024 there are 4 row blocks and 8 column blocks, and 2
    // + 4 + 6 + 8 = 20 of the 32 can hold a nonzero.
    for (std::size_t kb = 0; kb < k_blocks; ++kb) {
      const std::size_t q0 = kb * kDressK, q1 = std::min(q0 + kDressK, naux);
      nonzero[rb * k_blocks + kb] = zero_block(m.data(), ldm, r0, r1, q0, q1) ? 0 : 1;
    }
  });
  core::pool::parallel_for(0, col_tiles, 1, [&](std::size_t tile) {
    const std::size_t c0 = tile * kInPlaceCols;
    const std::size_t w = std::min(kInPlaceCols, np - c0);
    std::vector<double> s(naux * w);
    // The old values move to the scratch copy and their places are cleared, because the products
    // below add to what is there. All rows of the tile must be copied before the first product,
    // since each output row may draw on every one of them.
    for (std::size_t q = 0; q < naux; ++q) {
      double* col = t + q * np + c0;
      std::copy(col, col + w, s.data() + q * w);
      std::fill(col, col + w, 0.0);
    }
    for (std::size_t r0 = 0; r0 < naux; r0 += kDressRows) {
      const std::size_t r1 = std::min(r0 + kDressRows, naux);
      for (std::size_t q0 = 0; q0 < naux; q0 += kDressK) {
        const std::size_t q1 = std::min(q0 + kDressK, naux);
        if (nonzero[(r0 / kDressRows) * k_blocks + q0 / kDressK] == 0) continue;
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(r1 - r0),
                    static_cast<int>(w), static_cast<int>(q1 - q0), 1.0, m.data() + r0 * ldm + q0,
                    static_cast<int>(ldm), s.data() + q0 * w, static_cast<int>(w), 1.0,
                    t + r0 * np + c0, static_cast<int>(np));
      }
    }
  });
  return out;
}

// The band that covers all naux rows.
ThreeIndexSource ThreeIndexSource::build_dressed(ThreeIndexSource& raw, const Mat& m,
                                                 std::uint64_t budget_bytes) {
  return build_dressed_band(raw, m, budget_bytes, 0, raw.naux_);
}

// Forms rows p0 to p1 - 1 of m times the raw tensor. Each output row sums over the whole auxiliary
// index, so raw must be a full store even if the band is narrow. raw is not const because reading
// a spilled store moves its file position and fills its buffer.
ThreeIndexSource ThreeIndexSource::build_dressed_band(ThreeIndexSource& raw, const Mat& m,
                                                      std::uint64_t budget_bytes,
                                                      std::size_t p0, std::size_t p1) {
  QUELIX_ASSERT(raw.band_start_ == 0 && raw.band_end_ == raw.naux_,
                fmt::format("build_dressed_band requires a FULL raw source (all Q); got raw band [{},{})",
                            raw.band_start_, raw.band_end_));
  const std::size_t naux = raw.naux_;
  const std::size_t nao = raw.nao_;
  check_band(p0, p1, naux);
  const std::size_t rows = p1 - p0;
  const std::size_t np = raw.npairs();
  const std::uint64_t needed = pairs_bytes(rows, np);
  const std::size_t block = dressing_block_naux(budget_bytes, nao);
  const bool out_in_core = needed <= budget_bytes;
  if (core::toggle(core::OOC_TRACE)) {
    core::write_stderr(fmt::format(
        "[OOC dress] naux={} band=[{},{}) nao={} needed={}GB budget={}GB block_naux={} -> {}\n",
        naux, p0, p1, nao, gb2(needed), gb2(budget_bytes), block, out_in_core ? "InCore" : "Spill"));
  }
  if (rows > 0) {
    QUELIX_ASSERT(static_cast<std::size_t>(m.rows()) >= p1 && static_cast<std::size_t>(m.cols()) >= naux,
                  fmt::format("dressing matrix {}x{} too small for rows [{},{}) x {} columns",
                              m.rows(), m.cols(), p0, p1, naux));
  }
  const std::size_t ldm = static_cast<std::size_t>(m.cols());
  // Points to the start of row f of m; dress_accumulate then steps from row to row by ldm.
  auto m_rows = [&](std::size_t f) { return m.data() + f * ldm; };

  ThreeIndexSource out;
  out.naux_ = naux;
  out.nao_ = nao;
  out.band_start_ = p0;
  out.band_end_ = p1;
  // Dressing acts on the auxiliary index alone, so both stores share one pair list.
  out.pairs_ = raw.pairs_;

  std::unique_ptr<SpillFile> file;
  if (!out_in_core) {
    preflight_spill(needed);
    file = std::make_unique<SpillFile>(SpillFile::create(spill_directory()));
  }

  // Both tensors are in memory: a single product over all raw rows, with no pass through
  // callbacks.
  if (out_in_core && raw.storage_ == StorageKind::InCore) {
    core::MemoryPlan plan = core::MemoryPlan::with_budget_bytes(budget_bytes, "DF dressing (in-core)");
    // The products accumulate straight into the band: it is the only large buffer.
    plan.reserve("dressed band B[P,mu,nu]", sat_mul(rows, np), core::ReservationKind::Resident);
    plan.check();
    // Has to start at zero, as dress_accumulate adds to its output.
    out.tensor_ = core::zeroed_buffer(rows * np);
    if (np > 0) dress_accumulate(m_rows(p0), ldm, rows, raw.tensor_.data(), naux, np, out.tensor_.data());
    out.block_naux_ = std::max<std::size_t>(rows, 1);
    out.storage_ = StorageKind::InCore;
    return out;
  }

  // Blocked path: one pass over the raw store per output block. A band kept in memory
  // is one block accumulated in place; a spilled band goes through one accumulator of
  // `block` packed rows, written as it stands.
  if (std::optional<std::string> report =
          blocked_dressing_overshoot_report(budget_bytes, out_in_core, rows, block, nao, np)) {
    core::write_stderr(fmt::format(
        "[quelix] WARNING: DF dressing (blocked/spilled) exceeds the byte budget: a single "
        "auxiliary row of the dressed band is larger than the budget; the block holds one row:\n{}\n",
        *report));
  }
  // One pass over the raw store that fills output rows f to u - 1. A raw block starting at q0
  // pairs with the columns of m from q0 on, hence the offset; the partial sums of all blocks add
  // up in acc.
  auto pass = [&](std::size_t f, std::size_t u, double* acc) {
    raw.for_each_packed_block([&](const Eri3PackedView& blk, std::size_t q0) {
      dress_accumulate(m_rows(f) + q0, ldm, u - f, blk.data, blk.rows, np, acc);
    });
  };
  // The raw store is on disk but the result fits in memory, so one pass over the file is enough.
  if (out_in_core) {
    out.tensor_ = core::zeroed_buffer(rows * np);
    if (rows > 0 && np > 0) pass(p0, p1, out.tensor_.data());
    out.block_naux_ = std::max<std::size_t>(rows, 1);
    out.storage_ = StorageKind::InCore;
    return out;
  }
  std::vector<double> acc;
  // Each round reads the raw store from start to end: 1000 rows in blocks of 300 take four passes,
  // the last for 100 rows. A smaller budget therefore costs more reading, not only smaller writes.
  for (std::size_t f = p0; f < p1; f += block) {
    const std::size_t u = std::min(f + block, p1);
    // Cleared for each block, since the pass adds to it; the last block may be shorter.
    acc.assign((u - f) * np, 0.0);
    if (np > 0) pass(f, u, acc.data());
    file->write_all(acc.data(), acc.size() * sizeof(double), "dress write");
    file->drop_cache();
  }
  // Assigning an empty vector gives the memory back, which clear() would not, before the read
  // buffer is allocated.
  acc = std::vector<double>();
  file->sync();
  out.block_naux_ = block;
  // Room for one block of full slices, as for_each_block unpacks into it.
  out.tensor_.assign(block * nao * nao, 0.0);
  out.storage_ = StorageKind::Spill;
  out.file_ = std::move(file);
  return out;
}

}  // namespace quelix::integrals
