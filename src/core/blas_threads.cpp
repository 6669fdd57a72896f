#include "quelix/core/blas_threads.hpp"

#include <cblas.h>

#include <cstdlib>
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

}  // namespace quelix::core
