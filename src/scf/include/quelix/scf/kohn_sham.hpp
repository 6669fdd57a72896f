#pragma once
// The Kohn-Sham terms of the SCF loops: the exchange-correlation contributions
// of the grid code behind the loops' RhfXcTerm / UksXcTerm interfaces, built
// from the settings record.

#include <memory>

#include "quelix/core/mol.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/scf/setup.hpp"

namespace quelix::scf {

// The exchange-correlation term of a restricted Kohn-Sham run. The kernel asks it
// for the functional's exact-exchange triple once and calls add_xc once per
// iteration, right after the one- and two-electron energy is taken.
class RhfXcTerm {
 public:
  virtual ~RhfXcTerm() = default;
  // (x, beta, omega) of the functional.
  virtual ExchangeMix exchange_mix() const = 0;
  // Adds V_xc[density] into fock and returns E_xc.
  virtual double add_xc(const Mat& density, Mat& fock) = 0;
};

// The same for the unrestricted and restricted open-shell runs.
class UksXcTerm {
 public:
  virtual ~UksXcTerm() = default;
  // (sr_fraction, lr_fraction, omega) of a range-separated functional, (c, c, 0)
  // of a global hybrid, (0, 0, 0) of a pure functional.
  virtual ExchangeMix exchange_mix() const = 0;
  // Adds V_xc,alpha into f_alpha and V_xc,beta into f_beta; returns E_xc.
  virtual double add_xc_uks(const Mat& d_alpha, const Mat& d_beta, Mat& f_alpha, Mat& f_beta) = 0;
};

// The exchange factors of a resolved functional: (sr, lr, omega) of a
// range-separated one, (x, x, 0) of a global hybrid, (0, 0, 0) of a pure one.
ExchangeMix exchange_mix_of(const dft::XcDef& xc);

// The closed-shell term of cfg.functional; General "KsXc init for {name}: {debug
// form}" when the contribution cannot be built.
std::unique_ptr<RhfXcTerm> make_rks_xc_term(const core::Molecule& mol,
                                            const integrals::PreparedBasis& basis,
                                            const RhfConfig& cfg);

// The open-shell term; General "KsXcUks init for {name}: {debug form}".
std::unique_ptr<UksXcTerm> make_uks_term(const core::Molecule& mol,
                                         const integrals::PreparedBasis& basis,
                                         const RhfConfig& cfg);

}  // namespace quelix::scf
