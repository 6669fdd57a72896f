#include "smearing.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

namespace quelix::scf {

namespace {

// Beyond |x| = 40 the occupation is 0 or 1 to double precision; skipping the
// exponential there also keeps it from overflowing.
double fermi(double eps, double mu, double sigma) {
  const double x = (eps - mu) / sigma;
  if (x > 40.0) return 0.0;
  if (x < -40.0) return 1.0;
  return 1.0 / (std::exp(x) + 1.0);
}

}  // namespace

FermiOccupations solve_fermi_level(const std::vector<double>& eps, double n_electrons, double sigma,
                                   double spin_degeneracy) {
  using core::shortest;
  if (sigma <= 0.0) {
    throw QuelixError::general(
        fmt::format("smearing width σ must be positive, got {}", shortest(sigma)));
  }
  if (spin_degeneracy <= 0.0) {
    throw QuelixError::general(
        fmt::format("spin_degeneracy must be positive, got {}", shortest(spin_degeneracy)));
  }
  const std::size_t n = eps.size();
  if (n == 0) throw QuelixError::general("cannot smear occupations over an empty MO set");
  const double target = n_electrons / spin_degeneracy;
  const double n_orb = static_cast<double>(n);
  if (target < -1e-12 || target > n_orb + 1e-12) {
    throw QuelixError::general(fmt::format(
        "per-spin electron target {} outside [0, {}] — cannot be reached by Fermi occupations",
        shortest(target), shortest(n_orb)));
  }

  double emin = std::numeric_limits<double>::infinity();
  double emax = -std::numeric_limits<double>::infinity();
  for (double e : eps) {
    if (std::isnan(e)) continue;
    if (e < emin) emin = e;
    if (e > emax) emax = e;
  }
  double lo = emin - (20.0 * sigma + 1.0);
  double hi = emax + (20.0 * sigma + 1.0);

  for (int step = 0; step < 200; ++step) {
    const double mid = 0.5 * (lo + hi);
    double count = 0.0;
    for (double e : eps) count += fermi(e, mid, sigma);
    if (count > target) {
      hi = mid;
    } else {
      lo = mid;
    }
    if (hi - lo < 1e-14) break;
  }

  FermiOccupations out;
  out.mu = 0.5 * (lo + hi);
  out.occupations.reserve(n);
  double s = 0.0;
  for (double e : eps) {
    const double f = fermi(e, out.mu, sigma);
    out.occupations.push_back(f);
    if (f > 0.0 && f < 1.0) s += -f * std::log(f) - (1.0 - f) * std::log(1.0 - f);
  }
  out.entropy = spin_degeneracy * s;
  return out;
}

Mat density_from_occupations(const Mat& c, const std::vector<double>& occupations,
                             double degeneracy) {
  QUELIX_ASSERT(occupations.size() == static_cast<std::size_t>(c.cols()),
                "one occupation per orbital column required");
  const Eigen::Map<const Eigen::VectorXd> f(occupations.data(),
                                            static_cast<Eigen::Index>(occupations.size()));
  Mat weighted = c * f.asDiagonal();
  Mat d = degeneracy * (weighted * c.transpose());
  return d;
}

}  // namespace quelix::scf
