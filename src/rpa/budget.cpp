/*
 * Sums the bytes an RPA run is expected to hold at its peak, and prints stage timings to stderr
 * when the timing toggle is on. Each term of the estimate is a product of array dimensions, and
 * products and sums saturate at the largest 64-bit value, so a huge job reads as too large instead
 * of wrapping to a small number. A timing stage is separate from this: it notes its start when
 * constructed and prints one line when told it is done.
 */
#include "quelix/rpa/budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "quelix/core/config.hpp"
#include "quelix/core/log.hpp"

namespace quelix::rpa {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept {
  // The division detects overflow before the product is formed; zero is tested first because it
  // would be the divisor.
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}
std::uint64_t mul(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
  return mul(mul(a, b), c);
}
std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept { return b > kMax - a ? kMax : a + b; }
// Needs a nonzero b. It avoids forming a + b, which could wrap: 1025 over 1024 gives 1 + 1 = 2.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0); }

std::uint64_t grid_term(const PeakGridTerm& g) noexcept {
  // For 2500 points c is 3, chunk is 834 and f is 3. With no points all three are 1, which keeps
  // both later divisors nonzero.
  const std::uint64_t c = std::max<std::uint64_t>(ceil_div(g.n_grid_points, 1024), 1);
  const std::uint64_t chunk = std::max<std::uint64_t>(ceil_div(g.n_grid_points, c), 1);
  const std::uint64_t f = std::max<std::uint64_t>(ceil_div(g.n_grid_points, chunk), 1);
  const std::uint64_t workers = std::max<std::uint64_t>(g.n_workers, 1);
  const std::uint64_t g1 = mul(mul(8, g.n_basis), mul(f, workers));
  const std::uint64_t g2 = mul(40, g.n_grid_points);
  const std::uint64_t g3 = mul(mul(24, g.n_atoms), mul(g.n_basis, g.n_basis));
  const std::uint64_t g4 = mul(g3, std::max<std::uint64_t>(g.rows, 1));
  return add(add(add(g1, g2), g3), g4);
}

}  // namespace

std::uint64_t estimate_peak_bytes(const PeakEstimateInput& in) noexcept {
  const std::uint64_t nov = mul(in.n_occ, in.n_vir);
  const std::uint64_t k = std::max<std::uint64_t>(std::min(in.n_eig, in.naux), 1);
  const std::uint64_t l = std::max(in.naux, k);
  const std::uint64_t w = std::max<std::uint64_t>(in.n_workers, 1);
  const std::uint64_t q = std::max<std::uint64_t>(in.n_quad, 1);
  const std::uint64_t naux2 = mul(in.naux, in.naux);
  std::uint64_t total = mul(24, naux2);
  total = add(total, mul(8, in.naux, nov));
  total = add(total, in.nbf == 0 ? 0 : mul(mul(8, in.naux), mul(in.nbf, in.nbf)));
  total = add(total, mul(16, naux2));
  total = add(total, mul(mul(w, 8), add(mul(l, nov), mul(l, l))));
  total = add(total, mul(8, k, nov));
  total = add(total, mul(16, in.naux, k));
  if (in.grid) total = add(total, grid_term(*in.grid));
  // The frequency rule (nodes, weights and the work of building them) and the table of
  // k eigenvalues at each node grow with the node count whatever is kept.
  total = add(total, mul(40, q));
  total = add(total, mul(8, q, k));
  if (in.keep_inverse_dielectric) {
    total = add(total, mul(mul(8, q), mul(k, k)));
    total = add(total, mul(mul(8, std::min(q, w)), mul(k, nov)));
  }
  return total;
}

namespace timing {

bool enabled() {
  // The toggle is read at the first call only, so changing it later has no effect.
  static const bool on = core::toggle(core::TIMING);
  return on;
}

std::string line(const std::string& label, double milliseconds) {
  return fmt::format("[timing] {:<48} {:>9.1f} ms\n", label, milliseconds);
}

Stage::Stage(std::string label) : label_(std::move(label)) {
  if (enabled()) start_ = std::chrono::steady_clock::now();
}

void Stage::done() {
  // start_ is empty when timing is off or the stage was already reported, so a second call prints
  // nothing.
  if (!start_) return;
  const auto elapsed = std::chrono::steady_clock::now() - *start_;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  core::write_stderr(line(label_, ms));
  start_.reset();
}

}  // namespace timing

}  // namespace quelix::rpa
