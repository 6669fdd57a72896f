/*
 * Tabulates the spherical average of an atomic density on given radii and reads the table back by
 * linear interpolation. The lookup bisects the radii, so they must be ascending; the builder
 * stores them in the order given.
 */
#include "quelix/mm/proatom.hpp"

#include <fmt/format.h>

#include "quelix/core/elements.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/ao_grid.hpp"
#include "quelix/quadrature/lebedev.hpp"

namespace quelix::mm {

double RadialProatom::at(double x) const {
  const std::size_t n = r.size();
  // Below the first radius the first value is held; an empty table gives zero.
  if (n == 0 || x <= r[0]) return rho.empty() ? 0.0 : rho[0];
  // The density is cut to zero from the last radius on, that radius included.
  if (x >= r[n - 1]) return 0.0;
  std::size_t lo = 0, hi = n - 1;
  // Keeps r[lo] <= x < r[hi] until the two are neighbours.
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (x >= r[mid]) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // Between radii 1 and 2 with densities 0.4 and 0.2, x = 1.25 gives t = 0.25 and 0.35.
  const double t = (x - r[lo]) / (r[hi] - r[lo]);
  return t * rho[hi] + (1.0 - t) * rho[lo];
}

RadialProatom spherically_averaged_proatom(std::int32_t z, const core::BasisSet& basis,
                                           const Mat& density, const std::vector<double>& radii) {
  core::Molecule atom;
  const std::optional<std::string_view> sym = core::z_to_symbol(z);
  atom.atoms.push_back({sym ? std::string(*sym) : std::string("X"), {0.0, 0.0, 0.0}, z, 0, false});
  const quadrature::LebedevRule rule = quadrature::lebedev(110);
  RadialProatom out;
  if (radii.empty()) return out;
  out.r = radii;
  out.rho.reserve(radii.size());
  std::vector<integrals::ao_grid::Point> pts(rule.points.size());
  for (double ri : radii) {
    for (std::size_t l = 0; l < pts.size(); ++l)
      pts[l] = {ri * rule.points[l][0], ri * rule.points[l][1], ri * rule.points[l][2]};
    Mat chi;
    try {
      chi = integrals::ao_grid::eval_basis_on_points(atom, basis, pts);
    } catch (const QuelixError& e) {
      throw QuelixError::general(fmt::format("proatom chi eval: {}", e.message()));
    }
    const Mat m = density * chi;
    double avg = 0.0;
    for (std::size_t l = 0; l < pts.size(); ++l) {
      const auto il = static_cast<Eigen::Index>(l);
      // The density at a point is chi^T D chi, with one column of chi per point.
      avg += rule.weights[l] * chi.col(il).dot(m.col(il));
    }
    // Negative averages, and NaN as well, are stored as zero.
    out.rho.push_back(avg > 0.0 ? avg : 0.0);
  }
  return out;
}

}  // namespace quelix::mm
