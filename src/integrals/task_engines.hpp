#pragma once
// Engines for the parallel loops of the integral services, made on first use: one per
// worker of the pool in whose context the set is made, plus one for threads outside it.
// A library engine sizes its work space for the largest primitive product of the basis
// (megabytes for generally contracted sets), so making one per task range cost more than
// the integrals of small molecules. A task borrows its worker's engine; should that one
// be held already (a task nested in a waiting task of the same thread), it makes a
// private one instead. Which engine computes a block never changes its values.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "quelix/core/pool.hpp"
#include "quelix/integrals/engine.hpp"

namespace quelix::integrals::detail {

template <class Make>
class TaskEngines {
 public:
  // `make` returns a new Engine; it is called at most once per slot plus once per
  // nested borrow.
  explicit TaskEngines(Make make) : make_(std::move(make)) {
    const std::size_t n = static_cast<std::size_t>(std::max(core::pool::worker_count(), 1)) + 1;
    slots_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) slots_.push_back(std::make_unique<Slot>());
  }

  // Runs body(engine) with the calling thread's engine.
  template <class Body>
  void with(Body&& body) {
    const std::size_t last = slots_.size() - 1;
    const std::size_t index =
        core::pool::in_pool_task()
            ? std::min(static_cast<std::size_t>(core::pool::worker_index()), last)
            : last;
    Slot& slot = *slots_[index];
    std::unique_lock lock(slot.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      Engine own = make_();
      body(own);
      return;
    }
    if (!slot.engine) slot.engine.emplace(make_());
    body(*slot.engine);
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<Engine> engine;
  };
  Make make_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace quelix::integrals::detail
