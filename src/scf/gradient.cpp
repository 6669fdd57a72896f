// The Hartree-Fock gradient drivers: densities and energy-weighted densities of a
// converged result, then the one-electron, two-electron and ECP terms added in a
// fixed order.

#include <string>
#include <utility>

#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/scf/gradient.hpp"
#include "quelix/scf/validate.hpp"
#include "gradient_checks.hpp"
#include "gradient_jk.hpp"

namespace quelix::scf {

namespace {


// Sum over the first n orbitals of eps_i c_i c_i^T, which requires the occupied orbitals to be the
// leading columns. One orbital (0.6, 0.8) with eps = -0.5 gives -0.18 and -0.32 on the diagonal
// and -0.24 off it. With n = 0 the result is a zero matrix of full size.
Mat weighted(const Mat& c, const std::vector<double>& eps, std::size_t n) {
  QUELIX_ASSERT(n <= eps.size() && static_cast<Eigen::Index>(n) <= c.cols(),
                "energy-weighted density: more occupied orbitals than the result holds");
  const auto k = static_cast<Eigen::Index>(n);
  Mat x = c.leftCols(k);
  for (Eigen::Index j = 0; j < k; ++j) x.col(j) *= eps[static_cast<std::size_t>(j)];
  return x * c.leftCols(k).transpose();
}


// Hartree-Fock's exchange: the whole of it, no range separation.
constexpr ExchangeMix kHartreeFock{1.0, 1.0, 0.0};

}  // namespace

// The factor 2 counts both electrons of each closed-shell orbital; nocc is the number of orbitals,
// not of electrons.
Mat build_energy_weighted_density(const ScfResult& result, std::size_t nocc) {
  return 2.0 * weighted(result.mos_r(), result.eps_r(), nocc);
}

// Singly occupied spin orbitals carry no factor 2. Without beta orbitals or energies in the
// result, the alpha part alone is returned.
Mat build_energy_weighted_density_uhf(const ScfResult& result, std::size_t n_alpha,
                                      std::size_t n_beta) {
  Mat w = weighted(result.mos, result.eps, n_alpha);
  if (result.mos_beta && result.eps_beta) w += weighted(*result.mos_beta, *result.eps_beta, n_beta);
  return w;
}

// Takes ready-made matrices instead of a converged result, so p and w must belong together. It
// adds no ECP term, which the drivers below do.
Mat hf_gradient_with_density(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                             const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                             const Mat& p, const Mat& w, const core::ExternalPotential* ext) {
  Mat g = oneelectron_gradient(mol, basis, p, w, ext);
  g += twoelectron_gradient(basis, op, bounds, p);
  return g;
}

Mat rhf_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                 const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                 const ScfResult& result, const core::ExternalPotential* ext,
                 const JkFitting& fitting) {
  refuse_ghosts(mol, Spin::Restricted, false);
  const std::size_t nocc = checked_closed_count("rhf_gradient", mol, result);
  const Mat& p = result.density_r();
  // w carries the response of the orbitals to the moving basis through the overlap derivative, so
  // no orbital derivatives have to be solved for.
  const Mat w = build_energy_weighted_density(result, nocc);
  Mat g = timed("gradient: one-electron", [&] { return oneelectron_gradient(mol, basis, p, w, ext); });
  g += timed("gradient: two-electron", [&] {
    return closed_two_electron_gradient(mol, basis, op, bounds, fitting, kHartreeFock, p,
                                        result.coulomb_fit);
  });
  g += timed("gradient: ecp", [&] { return ecp_gradient(mol, basis.basis_set, p); });
  core::report_phase_totals("rhf gradient");
  return g;
}

// The one-electron and ECP terms need only the total density, while exchange acts within one spin,
// so the two-electron term receives the alpha and beta densities separately.
Mat uhf_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                 const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                 const ScfResult& result, const core::ExternalPotential* ext,
                 const JkFitting& fitting) {
  refuse_ghosts(mol, Spin::Unrestricted, false);
  QUELIX_ASSERT(result.spin == Spin::Unrestricted, "uhf_gradient: ScfResult.spin must be Unrestricted");
  QUELIX_ASSERT(result.density_beta.has_value(), "uhf_gradient: missing density_beta");
  const auto [na, nb] = checked_unrestricted_counts("uhf_gradient", mol, result);
  const Mat p = result.density_alpha + *result.density_beta;
  const Mat w = build_energy_weighted_density_uhf(result, na, nb);
  Mat g = oneelectron_gradient(mol, basis, p, w, ext);
  g += open_two_electron_gradient(mol, basis, op, bounds, fitting, kHartreeFock,
                                  result.density_alpha, *result.density_beta, result.coulomb_fit);
  g += ecp_gradient(mol, basis.basis_set, p);
  return g;
}

// Differs from the unrestricted driver in the energy-weighted density, which is formed from
// rebuilt spin Fock matrices and not from orbital energies. That costs one more Fock build before
// the gradient terms.
Mat rohf_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                  const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                  const ScfResult& result, const core::ExternalPotential* ext,
                  const JkFitting& fitting) {
  refuse_ghosts(mol, Spin::RestrictedOpen, false);
  QUELIX_ASSERT(result.spin == Spin::RestrictedOpen,
                "rohf_gradient: ScfResult.spin must be RestrictedOpen");
  QUELIX_ASSERT(result.density_beta.has_value(), "rohf_gradient: missing density_beta");
  const Mat& da = result.density_alpha;
  const Mat& db = *result.density_beta;
  const Mat p = da + db;
  // The effective Fock matrix's eigenvalues are not Lagrange multipliers of the
  // energy; the spin Fock matrices of the final densities are: W = sum_s Ds Fs Ds.
  const auto n = static_cast<Eigen::Index>(basis.nbasis);
  // Contains the ECP and any external potential, since the Fock matrices behind w must hold the
  // same one-electron terms as the energy being differentiated.
  const Mat h = integrals::hcore_ecp_with_external(basis, mol, basis.basis_set, ext);
  Mat fa, fb;
  // When fitting applies to a term, the Fock matrices have to come from the fitted route as well;
  // otherwise w would not match the fitted two-electron gradient added below.
  if (fits_any_term(fitting, kHartreeFock)) {
    auto [ga, gb] = open_two_electron_fock(mol, basis, op, bounds, fitting, kHartreeFock, da, db);
    fa = h + ga;
    fb = h + gb;
  } else {
    // Both build_jk calls pass the same j, which has to accumulate to the Coulomb matrix of the
    // total density, while ka and kb keep exchange apart by spin. A fresh j per call would lose
    // the repulsion between the spins.
    Mat j = Mat::Zero(n, n), ka = Mat::Zero(n, n), kb = Mat::Zero(n, n);
    const core::ParallelContext ctx{};
    jk::build_jk(ctx, basis, bounds, da, j, 1e-14, ka);
    jk::build_jk(ctx, basis, bounds, db, j, 1e-14, kb);
    fa = h + j - ka;
    fb = h + j - kb;
  }
  // With D = C C^T for one spin, D F D expands to the occupied block of F in the orbital basis,
  // off-diagonal elements included. If F were diagonal there, it would reduce to the sum of eps_i
  // c_i c_i^T that weighted forms.
  const Mat w = da * fa * da + db * fb * db;
  Mat g = oneelectron_gradient(mol, basis, p, w, ext);
  g += open_two_electron_gradient(mol, basis, op, bounds, fitting, kHartreeFock, da, db,
                                  result.coulomb_fit);
  g += ecp_gradient(mol, basis.basis_set, p);
  return g;
}

Mat scf_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                 const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                 const ScfResult& result, const core::ExternalPotential* ext,
                 const JkFitting& fitting) {
  // Dispatches on the spin kind stored in the result, so the caller does not have to repeat which
  // SCF produced it.
  switch (result.spin) {
    case Spin::Restricted: return rhf_gradient(mol, basis, op, bounds, result, ext, fitting);
    case Spin::Unrestricted: return uhf_gradient(mol, basis, op, bounds, result, ext, fitting);
    case Spin::RestrictedOpen: return rohf_gradient(mol, basis, op, bounds, result, ext, fitting);
  }
  QUELIX_ASSERT(false, "scf_gradient: unknown spin kind");
  return {};
}

}  // namespace quelix::scf
