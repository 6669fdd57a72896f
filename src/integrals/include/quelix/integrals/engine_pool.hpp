#pragma once
// One four-centre engine per worker of the work-stealing pool plus one, each behind its
// own lock. Worker w borrows engine min(w, size-1); threads outside the pool share the
// last one. Build one per J/K build (or solver call) and let its tasks borrow engines.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/operator.hpp"

namespace quelix::integrals {

class EnginePool {
  struct Slot {
    std::mutex mutex;
    bool poisoned = false;
    Engine engine;
    explicit Slot(Engine&& e) : engine(std::move(e)) {}
  };

 public:
  // Exclusive access to one engine; released on destruction. A guard destroyed while an
  // exception unwinds marks its engine poisoned: acquiring it again is a fatal assertion.
  class Guard {
   public:
    Engine& operator*() const { return slot_->engine; }
    Engine* operator->() const { return &slot_->engine; }
    Engine& engine() const { return slot_->engine; }
    Guard(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class EnginePool;
    explicit Guard(Slot* slot);
    Slot* slot_;
    int uncaught_;
  };

  // count = (workers of the pool in whose context the call runs) + 1, at least 2; every
  // engine from Engine::new_2e (its error is returned unchanged, nothing stays allocated).
  static EnginePool create(const Operator& op, const PreparedBasis& basis, double precision);

  // Locks the engine of the calling thread, waiting while another thread holds it.
  Guard acquire();
  // The engine index acquire() would choose on this thread.
  std::size_t index_for_current_thread() const;
  std::size_t size() const { return slots_.size(); }

 private:
  EnginePool() = default;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace quelix::integrals
