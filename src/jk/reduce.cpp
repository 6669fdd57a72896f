#include "quelix/jk/reduce.hpp"

#include <algorithm>
#include <optional>

#include "quelix/core/config.hpp"
#include "quelix/core/memory.hpp"

namespace quelix::jk {

std::uint64_t band_width(std::uint64_t nbf, std::uint64_t bytes) {
  const std::uint64_t n = std::max<std::uint64_t>(nbf, 1);
  // n^2 * 8 saturates instead of wrapping for absurd sizes.
  const std::uint64_t per = std::max<std::uint64_t>(1, core::sat_mul(core::sat_mul(n, n), 8));
  return std::max<std::uint64_t>(1, bytes / per);
}

std::uint64_t resolve_band_bytes(std::uint64_t budget_bytes) {
  bool rejected = false;
  const std::uint64_t value = core::resolve_or_default(core::BAND_BYTES, &rejected);
  // A value from the environment (or the default that replaced a rejected one) is used
  // as it stands: an explicit setting is not capped by the budget.
  if (rejected || core::env_lookup(core::BAND_BYTES.name).has_value()) return value;
  return std::min(core::transient_share(budget_bytes, 0), core::BAND_BYTES.default_value);
}

std::uint64_t default_band_bytes() { return resolve_band_bytes(core::resolve_budget_bytes(std::nullopt)); }

void add_in_order(Mat& acc, std::span<const Mat* const> partials) {
  std::size_t rows = 0;
  std::size_t work = 0;
  for (const Mat* p : partials) {
    if (p == nullptr) continue;
    QUELIX_ASSERT(p->rows() <= acc.rows() && p->cols() <= acc.cols(),
                  "partial matrix larger than the accumulator");
    rows = std::max<std::size_t>(rows, static_cast<std::size_t>(p->rows()));
    work += static_cast<std::size_t>(p->size());
  }
  if (rows == 0) return;
  auto add_rows = [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      double* out = acc.data() + r * static_cast<std::size_t>(acc.cols());
      for (const Mat* p : partials) {
        if (p == nullptr || r >= static_cast<std::size_t>(p->rows())) continue;
        const std::size_t nc = static_cast<std::size_t>(p->cols());
        const double* in = p->data() + r * nc;
        for (std::size_t c = 0; c < nc; ++c) out[c] += in[c];
      }
    }
  };
  // Small sums are not worth a trip through the pool.
  if (work < (std::size_t{1} << 16)) {
    add_rows(0, rows);
  } else {
    core::pool::parallel_for_range(0, rows, 8, add_rows);
  }
}

}  // namespace quelix::jk
