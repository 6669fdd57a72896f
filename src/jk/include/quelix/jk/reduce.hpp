#pragma once
// Deterministic sums of parallel partial matrices.
//
// Work items are evaluated in parallel on the pool, but their partial matrices are
// always added into the accumulator one after another in item order, so the result is
// bit for bit the same for any number of threads. Items run in bands so that only one
// band's partials are alive at a time; the band size follows from a byte budget, never
// from the number of workers (it changes memory use, never the result).
//
// A partial may be smaller than the accumulator: it is then added into the leading
// block (rows [0, partial.rows()), columns [0, partial.cols())). Items of the direct
// J/K builders touch only the functions up to their last bra shell and hand out just
// that block, which lets many more items share one band.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quelix/core/error.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::jk {

// Number of nbf x nbf f64 matrices that fit in `bytes`: max(1, bytes / (n^2 * 8)),
// n = max(nbf, 1). Never 0.
std::uint64_t band_width(std::uint64_t nbf, std::uint64_t bytes);

// Byte budget of one banded reduction for a calculation whose memory budget is
// `budget_bytes`: a valid QUELIX_REDUCE_BAND_BYTES is used as it stands (not capped);
// a rejected one prints its "[config]" line and gives 536870912; when the variable is
// absent, min(budget / 4 (at least 1), 536870912). Read anew at every call.
std::uint64_t resolve_band_bytes(std::uint64_t budget_bytes);

// resolve_band_bytes of the process budget resolved with no explicit value.
std::uint64_t default_band_bytes();

// Adds the partials into acc in list order, element by element: every element of acc
// becomes (((acc + p0) + p1) + ...). Partials may be leading blocks of acc (null
// entries are skipped). Rows are spread over the pool; each element is still summed in
// list order, so the result does not depend on the thread count.
void add_in_order(Mat& acc, std::span<const Mat* const> partials);

namespace detail {

// Evaluates item(i) for i in [start, end) on the pool and returns the results in index
// order. The first error recorded by the workers is rethrown after the band has
// stopped; items that had not started by then are never run.
template <class R, class Item>
std::vector<R> ordered_collect(std::uint64_t start, std::uint64_t end, Item& item) {
  const std::size_t n = static_cast<std::size_t>(end - start);
  std::vector<std::optional<R>> slots(n);
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_lock;
  core::pool::parallel_for(0, n, 1, [&](std::size_t k) {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      slots[k].emplace(item(start + k));
    } catch (...) {
      std::lock_guard<std::mutex> guard(error_lock);
      if (!first_error) first_error = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  });
  if (first_error) std::rethrow_exception(first_error);
  std::vector<R> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// Splits [0, n_items) into consecutive bands whose item sizes (item_bytes(t)) sum to
// at most band_bytes, each band holding at least one item, and calls band(start, end)
// for each in increasing order.
template <class Bytes, class Band>
void for_each_band(std::uint64_t n_items, std::uint64_t band_bytes, Bytes&& item_bytes,
                   Band&& band) {
  std::uint64_t start = 0;
  while (start < n_items) {
    std::uint64_t end = start + 1;
    std::uint64_t used = item_bytes(start);
    while (end < n_items) {
      const std::uint64_t next = item_bytes(end);
      if (next > band_bytes || used > band_bytes - next) break;
      used += next;
      ++end;
    }
    band(start, end);
    start = end;
  }
}

}  // namespace detail

// acc += item(0) + item(1) + ... + item(n_items - 1), added in item order, with bands of
// band_width(nbf, band_bytes) items evaluated in parallel. `item` maps an item index to
// a partial (acc's shape or a leading block of it) and may throw QuelixError: the
// first error recorded ends the reduction and is rethrown; bands completed before the
// failing one stay added into acc, nothing of the failing band is, and no later band
// is evaluated. acc is added into, never cleared.
template <class Item>
void grouped_deterministic_sum(Mat& acc, std::uint64_t n_items, std::uint64_t nbf,
                               std::uint64_t band_bytes, Item&& item) {
  if (n_items == 0) return;
  const std::uint64_t band = band_width(nbf, band_bytes);
  for (std::uint64_t start = 0; start < n_items; start += band) {
    const std::uint64_t end = start + band < n_items ? start + band : n_items;
    std::vector<Mat> partials = detail::ordered_collect<Mat>(start, end, item);
    std::vector<const Mat*> views;
    views.reserve(partials.size());
    for (const Mat& p : partials) views.push_back(&p);
    add_in_order(acc, views);
  }
}

// As grouped_deterministic_sum, for items whose partials differ in size: item t
// produces a partial of item_bytes(t) bytes, and each band holds as many consecutive
// items as fit in band_bytes together (at least one).
template <class Bytes, class Item>
void grouped_deterministic_sum_sized(Mat& acc, std::uint64_t n_items, std::uint64_t band_bytes,
                                     Bytes&& item_bytes, Item&& item) {
  detail::for_each_band(n_items, band_bytes, item_bytes, [&](std::uint64_t start, std::uint64_t end) {
    std::vector<Mat> partials = detail::ordered_collect<Mat>(start, end, item);
    std::vector<const Mat*> views;
    views.reserve(partials.size());
    for (const Mat& p : partials) views.push_back(&p);
    add_in_order(acc, views);
  });
}

}  // namespace quelix::jk
