#pragma once
// The parallel frame of the potential and field loops: one independent element per
// atom or point, BLAS held at one thread, per-split state (an integral engine) created
// once inside each split, results in index order. When elements fail, the error of the
// lowest failing index is thrown, so the outcome does not depend on scheduling. An
// interrupt skips the elements not yet begun and ends the map with the interrupt error.

#include <cstddef>
#include <optional>
#include <vector>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::props::detail {

template <class R, class Init, class Elem>
std::vector<R> probe_map(std::size_t n, std::size_t grain, Init&& init, Elem&& elem) {
  std::vector<R> out(n);
  std::vector<std::optional<QuelixError>> errors(n);
  core::with_blas_threads(1, [&] {
    core::pool::parallel_for_range(0, n, grain, [&](std::size_t lo, std::size_t hi) {
      std::optional<decltype(init())> state;
      try {
        state.emplace(init());
      } catch (const QuelixError& e) {
        for (std::size_t i = lo; i < hi; ++i) errors[i] = e;
        return;
      }
      for (std::size_t i = lo; i < hi; ++i) {
        if (core::INTERRUPT.load(std::memory_order_relaxed)) return;
        try {
          out[i] = elem(*state, i);
        } catch (const QuelixError& e) {
          errors[i] = e;
        }
      }
    });
  });
  core::ParallelContext{}.check_interrupted();
  for (auto& e : errors) {
    if (e) throw *e;
  }
  return out;
}

}  // namespace quelix::props::detail
