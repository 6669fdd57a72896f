// Checks the Hartree-Fock and Kohn-Sham gradient drivers share.

#include "gradient_checks.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "quelix/core/error.hpp"
#include "quelix/scf/validate.hpp"

namespace quelix::scf {

namespace {

// Largest deviation a density may show from the one of its first n orbitals and still
// count as built from them: far above what a converged loop leaves behind, far below
// any fractional occupation.
constexpr double kOccupationTolerance = 1e-3;

std::size_t count(std::int64_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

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

void refuse_ghosts(const core::Molecule& mol, Spin reference, bool kohn_sham) {
  if (auto e = ghost_gradient_problem(mol, reference, kohn_sham)) throw std::move(*e);
}

std::size_t checked_closed_count(const char* who, const core::Molecule& mol,
                                 const ScfResult& result) {
  const std::size_t nocc = count(mol.nelec() / 2);
  check_integer_occupations(who, result.mos_r(), nocc, 2.0, result.density_r());
  return nocc;
}

std::pair<std::size_t, std::size_t> checked_unrestricted_counts(const char* who,
                                                                const core::Molecule& mol,
                                                                const ScfResult& result) {
  const std::int64_t nelec = mol.nelec();
  const auto m = static_cast<std::int64_t>(mol.multiplicity);
  const std::size_t na = count((nelec + m - 1) / 2), nb = count((nelec - m + 1) / 2);
  check_integer_occupations(who, result.mos, na, 1.0, result.density_alpha);
  if (result.mos_beta)
    check_integer_occupations(who, *result.mos_beta, nb, 1.0, *result.density_beta);
  return {na, nb};
}

}  // namespace quelix::scf
