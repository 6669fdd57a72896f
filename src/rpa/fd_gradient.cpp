#include <cmath>
#include <string>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/rpa/gradient.hpp"

namespace quelix::rpa {

Mat central_difference_gradient(const core::Molecule& mol, double h, const TotalEnergyFn& energy) {
  if (!(std::isfinite(h) && h > 0.0))
    throw core::QuelixError::general("finite-difference gradient: step h must be finite and > 0 (got " +
                                     core::shortest(h) + ")");
  const Eigen::Index n = static_cast<Eigen::Index>(mol.atoms.size());
  Mat g = Mat::Zero(n, 3);
  for (Eigen::Index a = 0; a < n; ++a)
    for (int x = 0; x < 3; ++x) {
      core::Molecule plus = mol, minus = mol;
      plus.atoms[static_cast<std::size_t>(a)].position[x] += h;
      minus.atoms[static_cast<std::size_t>(a)].position[x] -= h;
      const double ep = energy(plus);
      const double em = energy(minus);
      g(a, x) = (ep - em) / (2.0 * h);
    }
  return g;
}

std::pair<double, Mat> total_fd_gradient(const core::Molecule& mol, double h,
                                         const TotalEnergyFn& energy) {
  const double e = energy(mol);
  return {e, central_difference_gradient(mol, h, energy)};
}

scf::ScfOptimizeResult optimize_geometry_fd(const core::Molecule& mol, double h,
                                            const scf::OptimizeConfig& settings,
                                            const TotalEnergyFn& energy) {
  return scf::run_bfgs(mol, settings,
                       [&](const core::Molecule& m) { return total_fd_gradient(m, h, energy); });
}

}  // namespace quelix::rpa
