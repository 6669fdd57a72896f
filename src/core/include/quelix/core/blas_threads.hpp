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

// The count for a dense step on matrices of order `n`: 1 below kThreadedBlasMinOrder,
// else opt_in_blas_threads(). At small orders a threaded call gains less than its
// helper threads, which keep spinning for a while after it, take from the pool's next
// parallel step (the integral loop that follows a diagonalisation).
inline constexpr std::uint64_t kThreadedBlasMinOrder = 400;
std::uint64_t opt_in_blas_threads_for(std::uint64_t n);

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

namespace detail {

// One-thread scopes of concurrent threads (pool tasks) share one lowering of the
// process-wide count: the first lowers it, the last puts it back. A scope that put the
// count back on its own while another still ran would leave that one's BLAS calls with
// the full count, and routines whose sums depend on their thread count would then give
// results that depend on the interleaving.
class OneThreadScope {
 public:
  OneThreadScope() noexcept;
  ~OneThreadScope();
  OneThreadScope(const OneThreadScope&) = delete;
  OneThreadScope& operator=(const OneThreadScope&) = delete;

 private:
  bool joined_ = false;  // false: the count was already 1, nothing to put back
};

// A raised count for a dense step outside the pool. While other threads' one-thread
// scopes are in force it leaves their count alone.
class RaisedScope {
 public:
  explicit RaisedScope(int wanted) noexcept;
  ~RaisedScope();
  RaisedScope(const RaisedScope&) = delete;
  RaisedScope& operator=(const RaisedScope&) = delete;

 private:
  int saved_ = 1;
  bool active_ = false;
};

}  // namespace detail

// Runs body() with max(n, 1) BLAS threads and restores the previous count afterwards
// (a saved count below 2 is restored as 1). Returns what the body returns. When the
// count already has the wanted value nothing is written; one-thread scopes running at
// the same time on several threads lower the count once and restore it when the last
// of them ends.
template <class F>
decltype(auto) with_blas_threads(std::uint64_t n, F&& body) {
  constexpr std::uint64_t kIntMax = 0x7fffffff;
  const int wanted = n < 1 ? 1 : (n > kIntMax ? static_cast<int>(kIntMax) : static_cast<int>(n));
  if (wanted == 1) {
    const detail::OneThreadScope scope;
    return std::forward<F>(body)();
  }
  const detail::RaisedScope scope(wanted);
  return std::forward<F>(body)();
}

}  // namespace quelix::core
