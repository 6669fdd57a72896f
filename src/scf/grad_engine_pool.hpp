#pragma once
// Derivative engines of one gradient term: one per pool worker plus one, each behind
// its own lock. A worker uses slot min(worker index, n - 1); a thread outside the pool
// the last slot. Chunking and summation of the terms follow the item count only.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/jk/reduce.hpp"

namespace quelix::scf::detail {

class GradEnginePool {
 public:
  template <class Factory>
  explicit GradEnginePool(Factory&& make) {
    const int workers = core::pool::worker_count();
    const std::size_t n = workers > 0 ? static_cast<std::size_t>(workers) + 1 : 2;
    slots_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) slots_.push_back(std::make_unique<Slot>(make()));
  }

  // Runs f(engine) with the calling thread's engine locked.
  template <class F>
  void with_engine(F&& f) {
    const std::size_t n = slots_.size();
    std::size_t i = n - 1;
    if (core::pool::in_pool_task())
      i = std::min(static_cast<std::size_t>(core::pool::worker_index()), n - 1);
    Slot& s = *slots_[i];
    std::lock_guard<std::mutex> guard(s.lock);
    f(s.engine);
  }

 private:
  struct Slot {
    explicit Slot(integrals::Engine&& e) : engine(std::move(e)) {}
    std::mutex lock;
    integrals::Engine engine;
  };
  std::vector<std::unique_ptr<Slot>> slots_;
};

// The canonical shell pairs (a >= b) in enumeration order.
inline std::vector<std::array<std::size_t, 2>> canonical_shell_pairs(std::size_t nshells) {
  std::vector<std::array<std::size_t, 2>> out;
  out.reserve(nshells * (nshells + 1) / 2);
  for (std::size_t a = 0; a < nshells; ++a)
    for (std::size_t b = 0; b <= a; ++b) out.push_back({a, b});
  return out;
}

// Sums body(partial, k) over the n work units [0, n) into a rows x 3 array: below
// `serial_below` units one engine serves them in order; otherwise at most 1024 items of
// consecutive units run on the pool, their partials added in item order.
template <class Factory, class Body>
Mat par_gradient_items(std::size_t rows, std::size_t n, std::size_t serial_below,
                       Factory&& make_engine, Body&& body) {
  Mat g = Mat::Zero(static_cast<Eigen::Index>(rows), 3);
  if (n == 0) return g;
  if (n < serial_below) {
    integrals::Engine e = make_engine();
    for (std::size_t k = 0; k < n; ++k) body(g, e, k);
    return g;
  }
  GradEnginePool pool(make_engine);
  const std::size_t chunk = (n + 1023) / 1024;
  const std::size_t items = (n + chunk - 1) / chunk;
  const std::uint64_t band = jk::resolve_band_bytes(core::resolve_budget_bytes(std::nullopt));
  jk::grouped_deterministic_sum(
      g, items, std::max<std::size_t>(rows, 2), band, [&](std::uint64_t t) {
        Mat part = Mat::Zero(static_cast<Eigen::Index>(rows), 3);
        const std::size_t lo = static_cast<std::size_t>(t) * chunk;
        const std::size_t hi = std::min(n, lo + chunk);
        for (std::size_t k = lo; k < hi; ++k)
          pool.with_engine([&](integrals::Engine& e) { body(part, e, k); });
        return part;
      });
  return g;
}

// 1 + the largest atom index carried by a shell (1 without shells).
inline std::size_t basis_atom_rows(const integrals::PreparedBasis& basis) {
  std::size_t n = 0;
  for (std::size_t a : basis.shell_atom) n = std::max(n, a + 1);
  return std::max<std::size_t>(n, 1);
}

}  // namespace quelix::scf::detail
