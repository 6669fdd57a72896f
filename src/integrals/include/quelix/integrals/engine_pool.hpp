#pragma once
// One four-centre engine per worker of the work-stealing pool plus one, each behind its
// own lock. Worker w borrows engine min(w, size-1); threads outside the pool share the
// last one. Build one per J/K build (or solver call) and let its tasks borrow engines.
// Only the first engine is made by create(); the others are made by the first acquire()
// of their slot. A library engine sizes its work space for the largest primitive product
// of the basis (megabytes for generally contracted sets), so a pool whose loop runs on
// few threads (a small basis, a free atom) makes no more engines than it uses. The basis
// given to create() must outlive the pool.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/operator.hpp"

namespace quelix::integrals {

class EnginePool {
  struct Slot {
    std::mutex mutex;
    bool poisoned = false;
    std::optional<Engine> engine;
  };

 public:
  // Exclusive access to one engine; released on destruction. A guard destroyed while an
  // exception unwinds marks its engine poisoned: acquiring it again is a fatal assertion.
  class Guard {
   public:
    Engine& operator*() const { return *slot_->engine; }
    Engine* operator->() const { return &*slot_->engine; }
    Engine& engine() const { return *slot_->engine; }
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
  // engine from Engine::new_2e (the first one's error is returned unchanged, nothing
  // stays allocated; the others cannot fail differently).
  static EnginePool create(const Operator& op, const PreparedBasis& basis, double precision);

  // Locks the engine of the calling thread, waiting while another thread holds it.
  Guard acquire();
  // The engine index acquire() would choose on this thread.
  std::size_t index_for_current_thread() const;
  std::size_t size() const { return slots_.size(); }

 private:
  EnginePool() = default;
  std::vector<std::unique_ptr<Slot>> slots_;
  Operator op_;
  const PreparedBasis* basis_ = nullptr;
  double precision_ = 0.0;
};

}  // namespace quelix::integrals
