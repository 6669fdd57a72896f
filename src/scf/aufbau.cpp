/*
 * Checks whether the occupied orbitals lie below the empty ones in energy, and reorders orbitals
 * so that the first nocc columns are those that carry a given density. Coefficients and energies
 * are permuted together, and the energy check runs on the resulting order.
 */
#include "aufbau.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace quelix::scf {

AufbauCheck aufbau_check(const std::vector<double>& eps, std::size_t nocc, double tol) {
  AufbauCheck out;
  const std::size_t n = eps.size();
  // Without both an occupied and an empty orbital there is no gap to test, so the overlap is minus
  // infinity and the flag keeps its default.
  if (nocc == 0 || nocc >= n) {
    out.overlap = -std::numeric_limits<double>::infinity();
    return out;
  }
  // The extremes are searched because a reordered set need not be sorted by energy. For energies
  // -0.5, 0.1, -0.2 and nocc = 2 the overlap is 0.1 - (-0.2) = 0.3.
  const double homo = *std::max_element(eps.begin(), eps.begin() + static_cast<std::ptrdiff_t>(nocc));
  const double lumo = *std::min_element(eps.begin() + static_cast<std::ptrdiff_t>(nocc), eps.end());
  out.overlap = homo - lumo;
  out.aufbau = !(out.overlap > tol);
  return out;
}

AufbauCheck occupy_as_density(Orbitals& orb, const Mat& s, const Mat& d, std::size_t nocc,
                              double tol) {
  const auto n = static_cast<std::size_t>(orb.c.cols());
  if (nocc == 0 || nocc >= n) return aufbau_check(orb.eps, nocc, tol);
  // Occupation of each orbital in the density: diag(C^T S D S C).
  const Mat sc = s * orb.c;
  const Mat dsc = d * sc;
  std::vector<double> occ(n);
  for (std::size_t p = 0; p < n; ++p) {
    const auto q = static_cast<Eigen::Index>(p);
    // The column-wise dot product gives the diagonal without the full matrix product. It relies on
    // s being symmetric.
    occ[p] = sc.col(q).dot(dsc.col(q));
  }
  // The lowest nocc orbitals carry the density (up to a degenerate level the density
  // shares with the next orbitals): the order stays.
  double lowest = 0.0;
  for (std::size_t p = 0; p < nocc; ++p) lowest += occ[p];
  // The density must count at most one electron per orbital. For nocc = 3, occupations 1, 1, 0.98
  // sum to 2.98 > 2.5 and the order stays; 1, 1, 0.02 sum to 2.02 and the orbitals are reordered.
  if (lowest > static_cast<double>(nocc) - 0.5) return aufbau_check(orb.eps, nocc, tol);
  // Otherwise the nocc largest occupations, ties by position.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return occ[a] > occ[b]; });
  std::vector<char> occupied(n, 0);
  for (std::size_t k = 0; k < nocc; ++k) occupied[order[k]] = 1;
  std::vector<std::size_t> cols;
  cols.reserve(n);
  // Two passes keep the original order inside each group: if orbitals 0, 1 and 3 of five are
  // occupied, cols is 0, 1, 3, 2, 4.
  for (std::size_t p = 0; p < n; ++p)
    if (occupied[p]) cols.push_back(p);
  for (std::size_t p = 0; p < n; ++p)
    if (!occupied[p]) cols.push_back(p);
  {
    Mat c(orb.c.rows(), orb.c.cols());
    std::vector<double> eps(n);
    for (std::size_t k = 0; k < n; ++k) {
      c.col(static_cast<Eigen::Index>(k)) = orb.c.col(static_cast<Eigen::Index>(cols[k]));
      eps[k] = orb.eps[cols[k]];
    }
    orb.c = std::move(c);
    orb.eps = std::move(eps);
  }
  return aufbau_check(orb.eps, nocc, tol);
}

bool occupy_as_densities(Orbitals& alpha, Orbitals& beta, const Mat& s, const Mat& d_alpha,
                         const Mat& d_beta, std::size_t n_alpha, std::size_t n_beta, double tol) {
  // Both calls are made before the flags are combined. Writing them inside the && would skip the
  // beta reordering whenever alpha fails the check.
  const bool a = occupy_as_density(alpha, s, d_alpha, n_alpha, tol).aufbau;
  const bool b = occupy_as_density(beta, s, d_beta, n_beta, tol).aufbau;
  return a && b;
}

}  // namespace quelix::scf
