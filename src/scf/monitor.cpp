/*
 * Keeps and tests the per-iteration numbers that decide whether an SCF loop goes on.
 * record_density_change stores the two density measures that converged reads later, stalled
 * maintains its own error history, and diverged counts rises against last_energy. None of these
 * methods writes last_energy, so the loop has to update it, and only after the energy tests of the
 * iteration have compared against the old value.
 */
#include "monitor.hpp"

#include <algorithm>
#include <cmath>

namespace quelix::scf {

void ScfMonitor::record_density_change(const Mat& new_density, const Mat& old_density) {
  const Eigen::Index n = new_density.size();
  const Eigen::Index m = std::min(n, old_density.size());
  const double* a = new_density.data();
  const double* b = old_density.data();
  double sum_sq = 0.0;
  double dmax = 0.0;
  for (Eigen::Index i = 0; i < m; ++i) {
    const double d = a[i] - b[i];
    sum_sq += d * d;
    const double ad = std::abs(d);
    if (ad > dmax) dmax = ad;  // a NaN difference never replaces the maximum
  }
  last_drms = std::sqrt(sum_sq / static_cast<double>(std::max<Eigen::Index>(n, 1)));
  last_dmax = dmax;
}

namespace {

double min_ignoring_nan(const double* first, const double* last) {
  double m = std::numeric_limits<double>::infinity();
  for (const double* p = first; p != last; ++p) {
    if (*p < m) m = *p;
  }
  return m;
}

}  // namespace

bool ScfMonitor::stalled(std::optional<std::uint64_t> window, double err_max) {
  if (!window) return false;
  // Recorded before the early returns, so the windows also count iterations whose error was too
  // small to be judged.
  err_history.push_back(err_max);
  const std::uint64_t w = *window;
  const std::uint64_t len = err_history.size();
  if (w == 0) return false;
  if (err_max < 1e-4) return false;
  if (len / 2 < w) return false;  // len < 2w without overflowing 2w
  const double* end = err_history.data() + len;
  const double recent = min_ignoring_nan(end - w, end);
  const double previous = min_ignoring_nan(end - 2 * w, end - w);
  // Example with w = 2 and history 4, 3, 2.9, 2.8: the minima are 2.8 and 3, and 2.8 >= 2.7
  // reports a stall.
  return recent >= 0.9 * previous;
}

bool ScfMonitor::diverged(std::optional<double> tol, double energy) {
  if (!tol) return false;
  if (energy - last_energy > *tol) {
    ++energy_rises;
    return energy_rises > 2;
  }
  energy_rises = 0;
  return false;
}

bool ScfMonitor::converged(std::uint64_t iteration, double energy, double energy_conv,
                           double density_conv) const {
  return iteration >= 2 && std::abs(energy - last_energy) < energy_conv &&
         last_drms < density_conv && last_dmax < 10.0 * density_conv;
}

bool ScfMonitor::stationary(double err_max, double density_conv) {
  return err_max < kStationaryFactor * density_conv;
}

}  // namespace quelix::scf
