#pragma once
// Analytic nuclear gradients of Kohn-Sham energies: the one-electron and ECP terms of
// the Hartree-Fock drivers, Coulomb plus the functional's share of exact exchange
// (global, or short- and long-range with the erfc / erf kernels), the
// exchange-correlation gradient with grid response and, for functionals with
// non-local correlation, the VV10 gradient at frozen grid.
//
// The two-electron terms follow the energy: where the SCF loop of the reference fitted
// J or K (the restricted loop does by default, every loop does for range-separated
// exchange unless asked for it exact; jk_fitting.hpp), the fitted terms are
// differentiated with their fitting basis and metric, the others with exact four-centre
// integrals. A long-range part has a gradient only when it was exact: the callers that
// want a gradient run their SCF with RhfConfig::exact_range_separated.

#include <optional>
#include <string>

#include "quelix/core/basis.hpp"
#include "quelix/core/external_potential.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/quadrature/grid.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::scf {

// The functional and grids of the SCF whose result is differentiated. The gradient
// grids are those of the energy, so that the gradient is the derivative of the energy
// the SCF reported; a pruned exchange-correlation grid is refused (General) since its
// weight response is not available.
struct KsGradientSettings {
  std::string functional;
  std::optional<double> omega;  // range-separation override, as in the SCF
  AtomicGridSpec xc_grid = kDefaultXcGrid;
  AtomicGridSpec vv10_grid = kDefaultVv10Grid;
  // The fitting bases the SCF was given; the loop's defaults apply as in the SCF.
  std::optional<std::string> df_j_aux;
  std::optional<std::string> df_k_aux;
  // The result came from exact four-centre J and K whatever the reference's loop would
  // fit (a restricted result made by another loop): nothing is taken as fitted.
  bool exact_two_electron = false;
  // The SCF built range-separated exchange from exact erfc / erf integrals
  // (RhfConfig::exact_range_separated); otherwise it is taken as fitted, and a fitted
  // long-range part is refused.
  bool exact_range_separated = false;

  static KsGradientSettings from_config(const RhfConfig& cfg);
};

// Gradients of converged results of the matching spin kind. Each refuses (General)
// molecules with ghost atoms, an unknown functional ("libxc: ..."), and restricted or
// unrestricted results whose densities are not those of their occupied orbitals. The
// restricted open-shell energy-weighted density is Da Fa Da + Db Fb Db with the spin
// Kohn-Sham matrices rebuilt from the final densities.
Mat ks_gradient_closed(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                       const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                       const KsGradientSettings& settings, const ScfResult& result,
                       const core::ExternalPotential* ext);
Mat ks_gradient_uks(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                    const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                    const KsGradientSettings& settings, const ScfResult& result,
                    const core::ExternalPotential* ext);
Mat ks_gradient_roks(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                     const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                     const KsGradientSettings& settings, const ScfResult& result,
                     const core::ExternalPotential* ext);

// The same with the functional by name and the default grids (75 x 110 and 50 x 50,
// unpruned), for callers without an SCF settings record; `basis_set` must be the set
// `basis` was prepared from.
Mat ks_gradient_closed(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                       const core::BasisSet& basis_set, const integrals::Operator& op,
                       const jk::SchwarzBounds& bounds, const std::string& functional,
                       const ScfResult& result, const core::ExternalPotential* ext);
Mat ks_gradient_uks(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                    const core::BasisSet& basis_set, const integrals::Operator& op,
                    const jk::SchwarzBounds& bounds, const std::string& functional,
                    const ScfResult& result, const core::ExternalPotential* ext);
Mat ks_gradient_roks(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                     const core::BasisSet& basis_set, const integrals::Operator& op,
                     const jk::SchwarzBounds& bounds, const std::string& functional,
                     const ScfResult& result, const core::ExternalPotential* ext);

// The driver of the result's spin kind.
Mat ks_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                const KsGradientSettings& settings, const ScfResult& result,
                const core::ExternalPotential* ext);

}  // namespace quelix::scf
