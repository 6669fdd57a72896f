#include "smearing.hpp"

#include <algorithm>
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

// Each term is non-decreasing in mu and the sum runs in index order, so the count is
// non-decreasing in mu as computed, not only in exact arithmetic.
double electron_count(const std::vector<double>& eps, double mu, double sigma) {
  double count = 0.0;
  for (double e : eps) count += fermi(e, mu, sigma);
  return count;
}

std::vector<double> fermi_occupations(const std::vector<double>& eps, double mu, double sigma) {
  std::vector<double> f;
  f.reserve(eps.size());
  for (double e : eps) f.push_back(fermi(e, mu, sigma));
  return f;
}

// Halving any interval of doubles reaches two adjacent doubles within this many steps
// (2^11 binades of 2^52 values each).
constexpr int kMaxBisectionSteps = 2200;

// Shrinks [lo, hi] until no double lies between its ends: `above(mu)` says that mu
// lies above the point sought. A fixed width would stop wherever sigma is narrower
// than it, with the Fermi function a step inside the last bracket.
template <class Above>
void bisect(double& lo, double& hi, const Above& above) {
  for (int step = 0; step < kMaxBisectionSteps; ++step) {
    const double mid = lo + 0.5 * (hi - lo);
    if (!(mid > lo && mid < hi)) return;
    if (above(mid)) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
}

// Per-spin electrons the occupations may miss the target by.
double count_tolerance(double target) { return 1e-10 * std::max(1.0, target); }

}  // namespace

FermiOccupations solve_fermi_level(const std::vector<double>& eps, double n_electrons, double sigma,
                                   double spin_degeneracy) {
  using core::shortest;
  if (!(sigma > 0.0)) {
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
  const double lo0 = emin - (20.0 * sigma + 1.0);
  const double hi0 = emax + (20.0 * sigma + 1.0);
  const auto count_at = [&](double mu) { return electron_count(eps, mu, sigma); };

  FermiOccupations out;
  if (target >= n_orb - count_tolerance(target)) {
    // Every orbital full: the Fermi level lies above the whole spectrum, further up
    // than any bracket for a wide smearing.
    out.mu = hi0;
    out.occupations.assign(n, 1.0);
  } else {
    // The highest mu whose count does not exceed the target:
    // count(lo) <= target < count(hi).
    double lo = lo0, hi = hi0;
    bisect(lo, hi, [&](double mu) { return count_at(mu) > target; });
    const double count_lo = count_at(lo);
    const double mid = lo + 0.5 * (hi - lo);
    if (count_lo == target && target > 0.0) {
      // The count holds the target exactly over a range of mu, a gap wider than the
      // smearing: mu is the middle of that range, whose lower end is the lowest mu at
      // the target.
      double lower = lo0, upper = lo;
      bisect(lower, upper, [&](double mu) { return count_at(mu) >= target; });
      out.mu = upper + 0.5 * (lo - upper);
      out.occupations = fermi_occupations(eps, out.mu, sigma);
    } else if (std::abs(count_at(mid) - target) <= count_tolerance(target)) {
      out.mu = mid;
      out.occupations = fermi_occupations(eps, mid, sigma);
    } else {
      // Orbitals closer to mu than sigma over the resolution of mu: between two
      // adjacent values of mu their occupations jump, so the Fermi function is a step
      // there. The occupations between the two ends, in the proportion that holds the
      // target, are the limit the Fermi function reaches at a mu in between;
      // degenerate orbitals share their electrons equally.
      const std::vector<double> f_lo = fermi_occupations(eps, lo, sigma);
      const std::vector<double> f_hi = fermi_occupations(eps, hi, sigma);
      const double count_hi = count_at(hi);
      const double lambda =
          count_hi > count_lo ? (target - count_lo) / (count_hi - count_lo) : 0.0;
      out.mu = lo + lambda * (hi - lo);
      out.occupations.reserve(n);
      for (std::size_t i = 0; i < n; ++i)
        out.occupations.push_back(f_lo[i] + lambda * (f_hi[i] - f_lo[i]));
    }
  }

  double held = 0.0, s = 0.0;
  for (double f : out.occupations) {
    held += f;
    if (f > 0.0 && f < 1.0) s += -f * std::log(f) - (1.0 - f) * std::log(1.0 - f);
  }
  // A density that holds another number of electrons than the molecule's is a
  // different system, whatever its energy.
  if (!(std::abs(held - target) <= count_tolerance(target))) {
    throw QuelixError::general(fmt::format(
        "Fermi occupations at smearing width σ = {} hold {} electrons per spin instead of {}; "
        "no Fermi level reproduces the electron count",
        shortest(sigma), shortest(held), shortest(target)));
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
