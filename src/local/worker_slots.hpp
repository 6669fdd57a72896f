#pragma once
// Per-worker objects of the local methods' parallel loops (private).

#include <cstddef>
#include <optional>
#include <vector>

#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::local {

// One object per worker slot, made on first use by that slot; a slot is only ever used
// by the thread that owns it, one leaf task at a time.
template <class T>
class WorkerSlots {
 public:
  WorkerSlots() : slots_(static_cast<std::size_t>(core::pool::worker_count()) + 1) {}
  template <class Make>
  T& get(Make&& make) {
    const std::size_t w = static_cast<std::size_t>(core::pool::worker_index());
    QUELIX_ASSERT(w < slots_.size(), "worker slot beyond the pool size");
    if (!slots_[w]) slots_[w].emplace(make());
    return *slots_[w];
  }

 private:
  std::vector<std::optional<T>> slots_;
};

}  // namespace quelix::local
