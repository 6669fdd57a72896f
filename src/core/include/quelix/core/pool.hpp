#pragma once
// The work-stealing pool (oneTBB) behind one thin facade: every parallel loop
// of the system goes through these functions, so "am I inside a pool task",
// "how many workers" and "which worker" have one answer everywhere.

#include <cstddef>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace quelix::core::pool {

namespace detail {
// Depth of pool task bodies running on this thread.
inline thread_local int t_task_depth = 0;
struct TaskScope {
  TaskScope() { ++t_task_depth; }
  ~TaskScope() { --t_task_depth; }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
};
}  // namespace detail

// True while the calling thread runs the body of a pool task (a worker, or the
// calling thread helping with its own loop). Dense BLAS calls stay single-threaded there.
inline bool in_pool_task() { return detail::t_task_depth > 0; }

// Number of threads of the pool in whose context the caller runs.
inline int worker_count() { return tbb::this_task_arena::max_concurrency(); }

// 0-based slot of the calling thread in its pool, below worker_count().
inline int worker_index() {
  int i = tbb::this_task_arena::current_thread_index();
  return i < 0 ? 0 : i;
}

// Runs body(i) for i in [begin, end) on the pool; `grain` items at least per task.
// The body must write disjoint outputs: scheduling order is not fixed.
template <class Body>
void parallel_for(std::size_t begin, std::size_t end, std::size_t grain, Body&& body) {
  if (begin >= end) return;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, grain == 0 ? 1 : grain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      detail::TaskScope scope;
                      for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                    });
}

// Runs body(lo, hi) over sub-ranges of [begin, end) on the pool.
template <class Body>
void parallel_for_range(std::size_t begin, std::size_t end, std::size_t grain, Body&& body) {
  if (begin >= end) return;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, grain == 0 ? 1 : grain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      detail::TaskScope scope;
                      body(r.begin(), r.end());
                    });
}

// parallel_for whose waiting caller runs only this loop's tasks: called inside a pool
// task, the caller does not pick up other outer tasks meanwhile (which would nest them on
// its stack, each with its own scratch), while idle workers still help with this loop.
template <class Body>
void parallel_for_isolated(std::size_t begin, std::size_t end, std::size_t grain, Body&& body) {
  tbb::this_task_arena::isolate([&] { parallel_for(begin, end, grain, body); });
}

// A private pool of a fixed number of threads (free-atom SCF runs, tests that
// compare thread counts). Everything run through execute() sees this pool as its context.
class PrivatePool {
 public:
  explicit PrivatePool(int threads) : arena_(threads < 1 ? 1 : threads) {}
  template <class F>
  decltype(auto) execute(F&& f) {
    return arena_.execute(std::forward<F>(f));
  }
  int threads() { return arena_.max_concurrency(); }

 private:
  tbb::task_arena arena_;
};

// Runs f with a pool of exactly `threads` threads as its context.
template <class F>
decltype(auto) with_threads(int threads, F&& f) {
  PrivatePool pool(threads);
  return pool.execute(std::forward<F>(f));
}

}  // namespace quelix::core::pool
