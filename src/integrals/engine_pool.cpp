/*
 * Lends integral engines to threads, one lockable slot per pool worker plus a last one shared by
 * threads outside pool tasks. acquire picks the slot by thread, locks it, builds its engine on
 * first use and returns a Guard that unlocks on destruction. The pool keeps only a pointer to the
 * basis, so the basis must outlive it.
 */
#include "quelix/integrals/engine_pool.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::integrals {

EnginePool EnginePool::create(const Operator& op, const PreparedBasis& basis, double precision) {
  const int workers = core::pool::worker_count();
  const std::size_t count = static_cast<std::size_t>(std::max(workers, 1)) + 1;
  EnginePool pool;
  pool.op_ = op;
  pool.basis_ = &basis;
  pool.precision_ = precision;
  pool.slots_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) pool.slots_.push_back(std::make_unique<Slot>());
  // The last slot (threads outside the pool) is made now: it proves the engine can be
  // built and returns the error if not.
  pool.slots_.back()->engine.emplace(Engine::new_2e(op, basis, precision));
  return pool;
}

// With 4 workers there are 5 slots: a pool task gets at most index 4, other threads exactly 4.
std::size_t EnginePool::index_for_current_thread() const {
  const std::size_t last = slots_.size() - 1;
  if (!core::pool::in_pool_task()) return last;
  return std::min(static_cast<std::size_t>(core::pool::worker_index()), last);
}

EnginePool::Guard EnginePool::acquire() {
  Slot* slot = slots_[index_for_current_thread()].get();
  slot->mutex.lock();
  if (slot->poisoned) {
    slot->mutex.unlock();
    QUELIX_ASSERT(false, "engine pool: engine poisoned by a task that failed while holding it");
  }
  if (!slot->engine) {
    try {
      slot->engine.emplace(Engine::new_2e(op_, *basis_, precision_));
    } catch (...) {
      // No Guard exists yet, so nothing else would release the lock on this path.
      slot->mutex.unlock();
      QUELIX_ASSERT(false, "engine pool: an engine like the first one could not be built");
    }
  }
  return Guard(slot);
}

EnginePool::Guard::Guard(Slot* slot) : slot_(slot), uncaught_(std::uncaught_exceptions()) {}

EnginePool::Guard::Guard(Guard&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)), uncaught_(other.uncaught_) {}

EnginePool::Guard::~Guard() {
  if (slot_ == nullptr) return;
  // Comparing with the count at construction ignores an exception that was already unwinding when
  // the Guard was made.
  if (std::uncaught_exceptions() > uncaught_) slot_->poisoned = true;
  slot_->mutex.unlock();
}

}  // namespace quelix::integrals
