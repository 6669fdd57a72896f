#include "quelix/core/blas_threads.hpp"

#include <cblas.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "quelix/core/config.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::core {

namespace detail {
int blas_get_threads() noexcept {
  return openblas_get_num_threads();
}
void blas_set_threads(int n) noexcept {
  openblas_set_num_threads(n);
}
namespace {

// The shared lowering of the one-thread scopes.
std::mutex g_scopes;
int g_lowered = 0;               // one-thread scopes in force that joined the lowering
int g_held = 1;                  // the count the last of them puts back
thread_local int t_lowered = 0;  // those of them on this thread

}  // namespace

OneThreadScope::OneThreadScope() noexcept {
  const std::lock_guard<std::mutex> lock(g_scopes);
  if (g_lowered == 0) {
    const int current = blas_get_threads();
    if (current == 1) return;
    g_held = current < 2 ? 1 : current;
    blas_set_threads(1);
  }
  joined_ = true;
  ++g_lowered;
  ++t_lowered;
}

OneThreadScope::~OneThreadScope() {
  if (!joined_) return;
  const std::lock_guard<std::mutex> lock(g_scopes);
  --t_lowered;
  if (--g_lowered == 0 && g_held != 1) blas_set_threads(g_held);
}

RaisedScope::RaisedScope(int wanted) noexcept {
  const std::lock_guard<std::mutex> lock(g_scopes);
  // Other threads' one-thread scopes keep their count.
  if (g_lowered > t_lowered) return;
  const int current = blas_get_threads();
  saved_ = current < 2 ? 1 : current;
  active_ = current != wanted || current != saved_;
  if (current != wanted) blas_set_threads(wanted);
}

RaisedScope::~RaisedScope() {
  if (!active_) return;
  const std::lock_guard<std::mutex> lock(g_scopes);
  if (t_lowered == 0 && g_lowered > 0) {
    // Other threads lowered the count meanwhile: the last of them puts back the count
    // this scope found.
    g_held = saved_;
  } else {
    blas_set_threads(saved_);
  }
}

}  // namespace detail

int blas_threads_now() noexcept {
  return openblas_get_num_threads();
}

void init_threading() {
  if (std::optional<std::string> text = env_lookup("OPENBLAS_NUM_THREADS")) {
    Outcome<std::uint64_t> n = parse_u64(trim(*text));
    if (n) {
      constexpr std::uint64_t kIntMax = 0x7fffffff;
      const std::uint64_t v = n.value() < 1 ? 1 : (n.value() > kIntMax ? kIntMax : n.value());
      openblas_set_num_threads(static_cast<int>(v));
      return;
    }
  }
  openblas_set_num_threads(1);
  ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
}

std::uint64_t opt_in_blas_threads() {
  if (pool::in_pool_task()) return 1;
  // The parser of this record never fails: unset or unparsable text gives 1.
  Outcome<ResolvedVar<std::uint64_t>> r = resolve(BLAS_THREADS);
  const std::uint64_t n = r ? r.value().value : 1;
  return n < 1 ? 1 : n;
}

std::uint64_t opt_in_blas_threads_for(std::uint64_t n) {
  return n < kThreadedBlasMinOrder ? 1 : opt_in_blas_threads();
}

}  // namespace quelix::core
