#pragma once
// The Kohn-Sham terms of the SCF loops: the exchange-correlation contributions
// of the grid code behind the loops' RhfXcTerm / UksXcTerm interfaces, built
// from the settings record.

#include <memory>

#include "quelix/core/mol.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/uhf.hpp"

namespace quelix::scf {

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
