#pragma once
// Convergence, divergence and stall bookkeeping shared by every SCF loop.

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "quelix/core/mat.hpp"

namespace quelix::scf {

struct ScfMonitor {
  std::vector<double> err_history;  // err_max per iteration, kept only with a stall window
  double last_energy = 0.0;         // total energy of the previous iteration
  double last_drms = std::numeric_limits<double>::infinity();  // RMS density change
  double last_dmax = std::numeric_limits<double>::infinity();  // largest density change
  std::uint64_t energy_rises = 0;  // consecutive rises above the divergence tolerance

  // last_drms = sqrt(sum (new - old)^2 / max(n, 1)) with n the element count of
  // `new_density`; last_dmax = max |new - old| ignoring NaN. The differences run
  // over the first min(n, n_old) elements in storage order.
  void record_density_change(const Mat& new_density, const Mat& old_density);

  // Stall test. No window: false, nothing recorded. Otherwise appends err_max and
  // returns true when w > 0, err_max >= 1e-4 (NaN counts as not small), the
  // history holds at least 2w values and min(last w) >= 0.9 * min(w before them),
  // minima ignoring NaN.
  bool stalled(std::optional<std::uint64_t> window, double err_max);

  // Divergence test (only with a tolerance): a rise E - last_energy > tol counts
  // one more consecutive rise, anything else (also NaN) resets the count; true
  // at the third consecutive rise. Does not update last_energy.
  bool diverged(std::optional<double> tol, double energy);

  // Convergence test: iteration >= 2, |E - last_energy| < energy_conv,
  // last_drms < density_conv and last_dmax < 10 density_conv; NaN never passes.
  bool converged(std::uint64_t iteration, double energy, double energy_conv,
                 double density_conv) const;

  // The orbital-gradient side of the convergence test: err_max (the largest element of
  // the loop's error vector) below kStationaryFactor * density_conv; NaN never passes.
  // A step moves the density by about err_max / (gap + shift), so an ordinary run meets
  // the density test with an error far under this bound, while a step held still (a
  // huge level shift, an extrapolation stuck on old Fock matrices) meets the energy and
  // density tests with a large error and must not end the run.
  static bool stationary(double err_max, double density_conv);
  static constexpr double kStationaryFactor = 1e3;
};

}  // namespace quelix::scf
