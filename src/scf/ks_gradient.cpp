// The Kohn-Sham gradient drivers: the Hartree-Fock one-electron and ECP terms, the
// two-electron terms with the functional's exchange shares, then the
// exchange-correlation and VV10 gradients, added in that order.

#include "quelix/scf/ks_gradient.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "gradient_checks.hpp"
#include "gradient_jk.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/dft/ks.hpp"
#include "quelix/dft/xc_gradient.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/scf/gradient.hpp"
#include "quelix/scf/kohn_sham.hpp"
#include "quelix/scf/validate.hpp"

namespace quelix::scf {

namespace {

// The resolved functional: its exchange shares, meta flag and VV10 pair.
struct Resolved {
  // Decides whether the two-electron terms need exchange, and of which range.
  ExchangeMix mix;
  // Empty when the functional has no VV10 part; the drivers then skip that gradient term.
  std::optional<dft::Vv10Params> vv10;
};

// nspin is 1 for the closed-shell driver and 2 for both open-shell ones. An omega in the settings
// overrides the functional's own, and must be the one the energy was computed with, or the
// exchange shares and the gradient belong to another functional.
Resolved resolve(const KsGradientSettings& s, int nspin) {
  try {
    const dft::XcDef xc = s.omega ? dft::xc_def_from_name_nspin_omega(s.functional, nspin, *s.omega)
                                  : dft::xc_def_from_name_nspin(s.functional, nspin);
    return {exchange_mix_of(xc), xc.vv10};
  } catch (const dft::LibxcError& e) {
    throw QuelixError::general("libxc: " + e.message());
  }
}

// The result points into basis.basis_set, so the prepared basis must outlive it. The second member
// maps each basis function to its atom, which is how a derivative of a function is credited to a
// nucleus.
dft::XcGradBasis grad_basis(const integrals::PreparedBasis& basis) {
  return {&basis.basis_set, dft::bf_to_atom(basis.shell_atom, basis.shell_offsets, basis.shell_dims,
                                            basis.nbasis)};
}

// Grid, evaluation and functional errors of the exchange-correlation terms, prefixed.
template <class Fn>
Mat xc_term(const char* prefix, Fn&& fn) {
  try {
    return fn();
  } catch (const QuelixError& e) {
    // An interrupt keeps its kind so that callers can still tell it from a failure; every other
    // QuelixError becomes a General error with the prefix in front.
    if (e.kind() == core::ErrorKind::Interrupted) throw;
    throw QuelixError::general(std::string(prefix) + e.message());
  }
}

// Which of the energy's J and K the loop of this reference fitted.
JkFitting fitting_of(const KsGradientSettings& s, const ExchangeMix& mix, bool open_shell) {
  // The gradient is the derivative of the converged energy only if J and K are approximated as
  // they were in the loop, so the choice goes through the same jk_fitting. With exact_two_electron
  // the empty record is returned and no fitting basis is named.
  if (s.exact_two_electron) return {};
  // A range-separated functional may have a zero short-range share and still need exchange at long
  // range: {0, 1, 0.3} gives true, {0, 0, 0} gives false.
  const bool exact_exchange = mix.omega > 0.0 || mix.x != 0.0;
  // With no basis named and a mix of {0.25, 0.25, 0}, a closed shell gets the default fitting
  // basis for both J and K, while an open shell gets none for either. The open_shell flag
  // therefore has to match the loop that made the result.
  return jk_fitting(s.df_j_aux, s.df_k_aux, true, mix, exact_exchange, open_shell,
                    s.exact_range_separated);
}

// Exchange-correlation plus VV10 of an open-shell density pair.
Mat open_xc(const char* prefix, const core::Molecule& mol, const integrals::PreparedBasis& basis,
            const KsGradientSettings& s, const Resolved& r, const Mat& pa, const Mat& pb) {
  const dft::XcGradBasis gb = grad_basis(basis);
  Mat g = xc_term(prefix, [&] {
    return dft::xc_gradient_uks_from_density(mol, gb, pa, pb, s.functional, s.xc_grid, s.omega);
  });
  if (r.vv10)
    g += xc_term("vv10 gradient: ", [&] {
      // The nonlocal term takes the total density, unlike the call above, which needs the two
      // spins apart.
      return dft::vv10_gradient_from_density(mol, gb, pa + pb, *r.vv10, s.vv10_grid);
    });
  return g;
}

}  // namespace

// Carries over what the energy depended on. Unset grids fall back to the same defaults as in
// make_rks_xc_term and make_uks_term, so energy and gradient are integrated on equal grids.
// exact_two_electron is not taken from the record and keeps its default.
KsGradientSettings KsGradientSettings::from_config(const RhfConfig& cfg) {
  QUELIX_ASSERT(cfg.functional.has_value(), "Kohn-Sham gradient settings need a functional");
  KsGradientSettings s;
  s.functional = *cfg.functional;
  s.omega = cfg.omega;
  s.xc_grid = cfg.xc_grid.value_or(kDefaultXcGrid);
  s.vv10_grid = cfg.vv10_grid.value_or(kDefaultVv10Grid);
  s.df_j_aux = cfg.df_j_aux;
  s.df_k_aux = cfg.df_k_aux;
  s.exact_range_separated = cfg.exact_range_separated;
  return s;
}

// Sums the terms for a doubly occupied determinant. All refusals and checks come first, so an
// unsuitable molecule, result or fitting stops the call before any integral is computed. The
// density p is the total one and enters each term; w enters only the one-electron part, where it
// accounts for the overlap changing as the nuclei move.
Mat ks_gradient_closed(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                       const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                       const KsGradientSettings& settings, const ScfResult& result,
                       const core::ExternalPotential* ext) {
  refuse_ghosts(mol, Spin::Restricted, true);
  QUELIX_ASSERT(result.spin == Spin::Restricted, "ks_gradient_closed: ScfResult.spin must be Restricted");
  const Resolved r = resolve(settings, 1);
  const JkFitting fitting = fitting_of(settings, r.mix, false);
  refuse_fitted_long_range(fitting, r.mix, "ks_gradient_closed");
  const std::size_t nocc = checked_closed_count("ks_gradient_closed", mol, result);
  const Mat& p = result.density_r();
  // The orbital energies serve as weights here because closed-shell orbitals diagonalise the Fock
  // matrix they came from; the restricted open-shell driver cannot do this.
  const Mat w = build_energy_weighted_density(result, nocc);
  Mat g = timed("gradient: one-electron", [&] { return oneelectron_gradient(mol, basis, p, w, ext); });
  g += timed("gradient: two-electron", [&] {
    return closed_two_electron_gradient(mol, basis, op, bounds, fitting, r.mix, p,
                                        result.coulomb_fit);
  });
  const dft::XcGradBasis gb = grad_basis(basis);
  // xc_term sits inside timed, so errors already have their prefix when they leave the timed
  // phase.
  g += timed("gradient: xc", [&] {
    return xc_term("xc gradient: ", [&] {
      return dft::xc_gradient_closed_from_density(mol, gb, p, settings.functional,
                                                  settings.xc_grid, settings.omega);
    });
  });
  if (r.vv10)
    g += timed("gradient: vv10", [&] {
      return xc_term("vv10 gradient: ", [&] {
        return dft::vv10_gradient_from_density(mol, gb, p, *r.vv10, settings.vv10_grid);
      });
    });
  g += timed("gradient: ecp", [&] { return ecp_gradient(mol, basis.basis_set, p); });
  // Called after the last timed term so that the totals include the ECP phase.
  core::report_phase_totals("ks gradient");
  return g;
}

// The one-electron, ECP and VV10 terms do not distinguish spin and take the sum pa + pb. Exchange
// and the exchange-correlation term do, and take the pair.
Mat ks_gradient_uks(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                    const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                    const KsGradientSettings& settings, const ScfResult& result,
                    const core::ExternalPotential* ext) {
  refuse_ghosts(mol, Spin::Unrestricted, true);
  QUELIX_ASSERT(result.spin == Spin::Unrestricted, "ks_gradient_uks: ScfResult.spin must be Unrestricted");
  // The beta density is optional in the result and is dereferenced below, so it has to be present.
  QUELIX_ASSERT(result.density_beta.has_value(), "ks_gradient_uks: missing density_beta");
  const Resolved r = resolve(settings, 2);
  const JkFitting fitting = fitting_of(settings, r.mix, true);
  refuse_fitted_long_range(fitting, r.mix, "ks_gradient_uks");
  // Alpha and beta occupations are counted separately because each spin has its own orbitals and
  // energies in the weighted density.
  const auto [na, nb] = checked_unrestricted_counts("ks_gradient_uks", mol, result);
  const Mat& pa = result.density_alpha;
  const Mat& pb = *result.density_beta;
  const Mat p = pa + pb;
  const Mat w = build_energy_weighted_density_uhf(result, na, nb);
  Mat g = oneelectron_gradient(mol, basis, p, w, ext);
  g += open_two_electron_gradient(mol, basis, op, bounds, fitting, r.mix, pa, pb,
                                  result.coulomb_fit);
  g += open_xc("uks xc gradient: ", mol, basis, settings, r, pa, pb);
  g += ecp_gradient(mol, basis.basis_set, p);
  return g;
}

// Differs from the unrestricted driver in the energy-weighted density: it rebuilds both spin Fock
// matrices from the final densities, at the cost of one more two-electron build and one more
// exchange-correlation evaluation, before the same gradient terms are added.
Mat ks_gradient_roks(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                     const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                     const KsGradientSettings& settings, const ScfResult& result,
                     const core::ExternalPotential* ext) {
  refuse_ghosts(mol, Spin::RestrictedOpen, true);
  QUELIX_ASSERT(result.spin == Spin::RestrictedOpen,
                "ks_gradient_roks: ScfResult.spin must be RestrictedOpen");
  QUELIX_ASSERT(result.density_beta.has_value(), "ks_gradient_roks: missing density_beta");
  const Resolved r = resolve(settings, 2);
  const JkFitting fitting = fitting_of(settings, r.mix, true);
  refuse_fitted_long_range(fitting, r.mix, "ks_gradient_roks");
  const Mat& pa = result.density_alpha;
  const Mat& pb = *result.density_beta;
  const Mat p = pa + pb;
  // The orbital energies of the effective Fock matrix are not the Lagrange
  // multipliers of the energy; the spin Kohn-Sham matrices of the final densities are.
  const Mat h = integrals::hcore_ecp_with_external(basis, mol, basis.basis_set, ext);
  // Uses the same fitting and exchange shares as the gradient call below, so that w and the
  // two-electron derivative describe one energy expression.
  auto [ga, gb] = open_two_electron_fock(mol, basis, op, bounds, fitting, r.mix, pa, pb);
  Mat fa = h + ga;
  Mat fb = h + gb;
  try {
    const dft::KsXcUks xc(mol, basis.basis_set, settings.functional, settings.xc_grid,
                          settings.vv10_grid, settings.omega);
    // Adds the spin potentials into fa and fb in place; the returned energy is not needed. Both
    // matrices must be complete before w is formed from them.
    xc.add_xc_uks(pa, pb, fa, fb);
  } catch (const QuelixError& e) {
    if (e.kind() == core::ErrorKind::Interrupted) throw;
    throw QuelixError::general("roks xc gradient: " + e.message());
  }
  // For one spin with P = C C^T over its occupied orbitals, P F P = C (C^T F C) C^T. The middle
  // factor is the multiplier matrix, which need not be diagonal. Were it diagonal, this would
  // reduce to the usual sum over orbital energies: a single orbital c at -0.5 would give -0.5 c
  // c^T.
  const Mat w = pa * fa * pa + pb * fb * pb;
  Mat g = oneelectron_gradient(mol, basis, p, w, ext);
  g += open_two_electron_gradient(mol, basis, op, bounds, fitting, r.mix, pa, pb,
                                  result.coulomb_fit);
  g += open_xc("roks xc gradient: ", mol, basis, settings, r, pa, pb);
  g += ecp_gradient(mol, basis.basis_set, p);
  return g;
}

namespace {

// Settings for the overloads that receive just a functional name: grids, omega and fitting bases
// stay at the defaults of KsGradientSettings. They suit a result whose SCF ran with those same
// values; otherwise the caller should pass from_config settings. basis_set serves only for the
// name check, and the gradient itself reads the set held in basis.
KsGradientSettings named(const integrals::PreparedBasis& basis, const core::BasisSet& basis_set,
                         const std::string& functional) {
  QUELIX_ASSERT(basis_set.name == basis.basis_set.name,
                "Kohn-Sham gradient: the basis set is not the one the basis was prepared from");
  KsGradientSettings s;
  s.functional = functional;
  return s;
}

}  // namespace

Mat ks_gradient_closed(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                       const core::BasisSet& basis_set, const integrals::Operator& op,
                       const jk::SchwarzBounds& bounds, const std::string& functional,
                       const ScfResult& result, const core::ExternalPotential* ext) {
  return ks_gradient_closed(mol, basis, op, bounds, named(basis, basis_set, functional), result, ext);
}
Mat ks_gradient_uks(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                    const core::BasisSet& basis_set, const integrals::Operator& op,
                    const jk::SchwarzBounds& bounds, const std::string& functional,
                    const ScfResult& result, const core::ExternalPotential* ext) {
  return ks_gradient_uks(mol, basis, op, bounds, named(basis, basis_set, functional), result, ext);
}
Mat ks_gradient_roks(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                     const core::BasisSet& basis_set, const integrals::Operator& op,
                     const jk::SchwarzBounds& bounds, const std::string& functional,
                     const ScfResult& result, const core::ExternalPotential* ext) {
  return ks_gradient_roks(mol, basis, op, bounds, named(basis, basis_set, functional), result, ext);
}

// Picks the driver from the spin recorded in the result, so the spin assertion inside each driver
// holds for calls that arrive here.
Mat ks_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                const KsGradientSettings& settings, const ScfResult& result,
                const core::ExternalPotential* ext) {
  switch (result.spin) {
    case Spin::Restricted: return ks_gradient_closed(mol, basis, op, bounds, settings, result, ext);
    case Spin::Unrestricted: return ks_gradient_uks(mol, basis, op, bounds, settings, result, ext);
    case Spin::RestrictedOpen: return ks_gradient_roks(mol, basis, op, bounds, settings, result, ext);
  }
  // Reached only if spin holds a value outside the three cases above.
  QUELIX_ASSERT(false, "ks_gradient: unknown spin kind");
  return {};
}

}  // namespace quelix::scf
