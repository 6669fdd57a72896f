#pragma once
// The two-electron gradient terms of an SCF energy as its loop built J and K: exact
// four-centre derivatives where the loop used four-centre integrals, the fitted
// derivatives (quelix/jk/df_gradient.hpp) where it fitted. With nothing fitted the
// terms are the exact calls the drivers always made (one Coulomb-plus-exchange pass, or
// Coulomb and the attenuated exchange passes for omega > 0).

#include <optional>
#include <utility>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/jk_fitting.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/scf/exchange_mix.hpp"

namespace quelix::scf {

// Whether any two-electron term of a run with this mix is fitted.
bool fits_any_term(const JkFitting& fitting, const ExchangeMix& mix);

// Refuses (General, naming `who`) a run whose long-range exchange is fitted: the
// erf-attenuated metric has a smooth kernel, so its spectrum runs down to the cut of the
// fitting factor (1e-10 against ~1e2), and the derivative of the fitted energy through
// those directions is lost to rounding (1e-5 Eh/bohr for water). Short-range-only
// range separation and global exchange are differentiated as fitted; a long-range part
// has a gradient when the SCF built it from exact integrals.
void refuse_fitted_long_range(const JkFitting& fitting, const ExchangeMix& mix, const char* who);

// Closed shell: E2 = 1/2 tr(P J[P]) - x/4 tr(P K[P]) (or the short- and long-range
// exchange with fractions x and beta for omega > 0). `scf_fit` is the result's fitted
// Coulomb data (may be null); a Coulomb-only fit reads its gamma when it belongs to P
// and the fit's basis, and recomputes it otherwise.
Mat closed_two_electron_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                 const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                                 const JkFitting& fitting, const ExchangeMix& mix, const Mat& p,
                                 const std::optional<CoulombFit>& scf_fit = std::nullopt);

// Open shell: E2 = 1/2 tr(P J[P]) - x/2 sum_s tr(Ps K[Ps]), P = Pa + Pb; `scf_fit` as
// above, for P.
Mat open_two_electron_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                               const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                               const JkFitting& fitting, const ExchangeMix& mix, const Mat& pa,
                               const Mat& pb,
                               const std::optional<CoulombFit>& scf_fit = std::nullopt);

// J[Pa + Pb] - (exchange of Ps with the mix's fractions) for s = alpha, beta, built as
// the loop built them (no one-electron part): the two-electron parts of the spin Fock
// matrices whose final densities give the restricted open-shell energy-weighted density.
std::pair<Mat, Mat> open_two_electron_fock(const core::Molecule& mol,
                                           const integrals::PreparedBasis& basis,
                                           const integrals::Operator& op,
                                           const jk::SchwarzBounds& bounds,
                                           const JkFitting& fitting, const ExchangeMix& mix,
                                           const Mat& pa, const Mat& pb);

}  // namespace quelix::scf
