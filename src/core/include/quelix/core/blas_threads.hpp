#pragma once
// BLAS thread control. OpenBLAS runs single-threaded by default so that it does not
// oversubscribe the cores next to the work-stealing pool; a dense step that is not
// itself running on a pool worker may raise the count for its own duration.

#include <cstdint>
#include <utility>

namespace quelix::core {

namespace detail {
int blas_get_threads() noexcept;
void blas_set_threads(int n) noexcept;
}  // namespace detail

// Sets the start-up BLAS thread count: a parsable OPENBLAS_NUM_THREADS gives that
// many threads (at least one) and stays as it is; anything else gives one thread and
// writes "1" into the environment so that libraries loaded later agree.
void init_threading();

// The BLAS thread count a dense step may use: 1 inside a pool task, otherwise
// QUELIX_BLAS_THREADS (default and unparsable text: 1), at least 1.
std::uint64_t opt_in_blas_threads();

// The current OpenBLAS thread count.
int blas_threads_now() noexcept;

// Puts the saved BLAS thread count back when the scope ends, also by unwinding.
class Restore {
 public:
  // `active` false: the scope changed nothing, so there is nothing to write back.
  explicit Restore(int saved, bool active = true) noexcept : saved_(saved), active_(active) {}
  ~Restore() {
    if (active_) detail::blas_set_threads(saved_);
  }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  int saved_;
  bool active_;
};

// Runs body() with max(n, 1) BLAS threads and restores the previous count afterwards
// (a saved count below 2 is restored as 1). Returns what the body returns. When the
// count already has the wanted value nothing is written, so pool tasks asking for one
// thread never touch the process-global setting concurrently.
template <class F>
decltype(auto) with_blas_threads(std::uint64_t n, F&& body) {
  const int current = detail::blas_get_threads();
  const int saved = current < 2 ? 1 : current;
  constexpr std::uint64_t kIntMax = 0x7fffffff;
  const int wanted = n < 1 ? 1 : (n > kIntMax ? static_cast<int>(kIntMax) : static_cast<int>(n));
  const bool change = current != wanted;
  Restore restore(saved, change || current != saved);
  if (change) detail::blas_set_threads(wanted);
  return std::forward<F>(body)();
}

}  // namespace quelix::core
