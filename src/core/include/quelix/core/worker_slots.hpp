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
#include <optional>
#include <utility>
#include <vector>

#include "quelix/core/pool.hpp"

namespace quelix::core {

template <class T>
class WorkerSlots {
  struct Slot {
    std::mutex mutex;
    T value{};
  };

 public:
  WorkerSlots() {
    const std::size_t n = static_cast<std::size_t>(std::max(pool::worker_count(), 1)) + 1;
    slots_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) slots_.push_back(std::make_unique<Slot>());
  }

  // The calling thread's slot, held until the lease ends; get() is nullptr when another
  // task on this thread holds it already.
  class Lease {
   public:
    explicit Lease(Slot& slot) : slot_(slot), lock_(slot.mutex, std::try_to_lock) {}
    T* get() const { return lock_.owns_lock() ? &slot_.value : nullptr; }

   private:
    Slot& slot_;
    std::unique_lock<std::mutex> lock_;
  };

  Lease lease() {
    const std::size_t last = slots_.size() - 1;
    const std::size_t index =
        pool::in_pool_task() ? std::min(static_cast<std::size_t>(pool::worker_index()), last)
                             : last;
    return Lease(*slots_[index]);
  }

  // Returns body(value), value being the calling thread's T, or nullptr when that one is
  // in use already.
  template <class Body>
  decltype(auto) with(Body&& body) {
    const Lease held = lease();
    return body(held.get());
  }

 private:
  std::vector<std::unique_ptr<Slot>> slots_;
};

// Per-worker values made on first use by make(), for values without a cheap default
// (engines sized for a basis, scratch of a given shape). A borrow that finds its
// worker's value held makes a private one for its own length.
template <class T>
class LazyWorkerSlots {
 public:
  // The calling thread's value for the borrower's scope; neither copied nor moved (it
  // may hold the value itself), so it lives where borrow() returns it.
  class Borrowed {
   public:
    template <class Make>
    Borrowed(WorkerSlots<std::optional<T>>& slots, Make&& make) : lease_(slots.lease()) {
      std::optional<T>* slot = lease_.get();
      if (slot == nullptr) {
        own_.emplace(make());
        value_ = &*own_;
        return;
      }
      if (!*slot) slot->emplace(make());
      value_ = &**slot;
    }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    typename WorkerSlots<std::optional<T>>::Lease lease_;
    std::optional<T> own_;
    T* value_ = nullptr;
  };

  template <class Make>
  Borrowed borrow(Make&& make) {
    return Borrowed(slots_, std::forward<Make>(make));
  }

 private:
  WorkerSlots<std::optional<T>> slots_;
};

}  // namespace quelix::core
