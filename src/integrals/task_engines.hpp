#pragma once
// Engines for the parallel loops of the integral services, made on first use: one per
// worker of the pool in whose context the set is made, plus one for threads outside it.
// A library engine sizes its work space for the largest primitive product of the basis
// (megabytes for generally contracted sets), so making one per task range cost more than
// the integrals of small molecules. A task borrows its worker's engine; should that one
// be held already (a task nested in a waiting task of the same thread), it makes a
// private one instead. Which engine computes a block never changes its values.

#include <utility>

#include "quelix/core/worker_slots.hpp"
#include "quelix/integrals/engine.hpp"

namespace quelix::integrals::detail {

template <class Make>
class TaskEngines {
 public:
  // `make` returns a new Engine; it is called at most once per slot plus once per
  // nested borrow.
  explicit TaskEngines(Make make) : make_(std::move(make)) {}

  // Runs body(engine) with the calling thread's engine.
  template <class Body>
  void with(Body&& body) {
    const auto engine = slots_.borrow(make_);
    body(*engine);
  }

 private:
  Make make_;
  core::LazyWorkerSlots<Engine> slots_;
};

}  // namespace quelix::integrals::detail
