// Checks the Hartree-Fock and Kohn-Sham gradient drivers share.

#include "gradient_checks.hpp"

#include <string>

#include "quelix/core/error.hpp"

namespace quelix::scf {

namespace {

// Largest deviation a density may show from the one of its first n orbitals and still
// count as built from them: far above what a converged loop leaves behind, far below
// any fractional occupation.
constexpr double kOccupationTolerance = 1e-3;

}  // namespace

void check_integer_occupations(const char* who, const Mat& c, std::size_t n, double occ,
                               const Mat& density) {
  const auto k = static_cast<Eigen::Index>(n);
  const Mat d = occ * c.leftCols(k) * c.leftCols(k).transpose();
  const double dev = (d - density).cwiseAbs().maxCoeff();
  if (!(dev <= kOccupationTolerance))
    throw QuelixError::general(
        std::string(who) +
        ": the result's density is not that of its occupied orbitals (fractional or smeared "
        "occupations); analytic gradients need integer occupations");
}

}  // namespace quelix::scf
