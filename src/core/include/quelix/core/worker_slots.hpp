#pragma once
// One value per worker of the pool in whose context the set is made, plus one for
// threads outside it, each behind its own lock: per-worker scratch (engines, buffers)
// kept for the length of one parallel step. A task borrows its worker's value; should
// that one be held already (a task run while the same thread waits inside another), the
// task is told so and uses a value of its own.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "quelix/core/pool.hpp"

namespace quelix::core {

template <class T>
class WorkerSlots {
 public:
  WorkerSlots() {
    const std::size_t n = static_cast<std::size_t>(std::max(pool::worker_count(), 1)) + 1;
    slots_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) slots_.push_back(std::make_unique<Slot>());
  }

  // Returns body(value), value being the calling thread's T, or nullptr when that one is
  // in use already.
  template <class Body>
  decltype(auto) with(Body&& body) {
    const std::size_t last = slots_.size() - 1;
    const std::size_t index =
        pool::in_pool_task() ? std::min(static_cast<std::size_t>(pool::worker_index()), last)
                             : last;
    Slot& slot = *slots_[index];
    std::unique_lock lock(slot.mutex, std::try_to_lock);
    return body(lock.owns_lock() ? &slot.value : static_cast<T*>(nullptr));
  }

 private:
  struct Slot {
    std::mutex mutex;
    T value{};
  };
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace quelix::core
