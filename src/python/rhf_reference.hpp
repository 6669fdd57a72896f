#pragma once
// The closed-shell reference that the RPA-family entry points converge for
// themselves: run_rhf's defaults with a longer iteration limit and the atomic-density
// guess, the basis set's core potentials applied, the interpreter lock released.

#include <optional>
#include <string>

#include "quelix/core/basis.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::python {

struct RhfReference {
  integrals::PreparedBasis basis;
  integrals::PreparedBasis aux;
  scf::ScfResult scf;
};

// 200 iterations, atomic-density guess, the K builder and the budget (0: automatic).
scf::RhfConfig reference_settings(std::optional<std::string> k_builder,
                                  std::uint64_t budget_bytes);

// The restricted reference of `cfg` on prepared inputs: one solve_rhf for Hartree–Fock,
// the Kohn–Sham fallback ladder (ksdft_ladder, solve_rhf_ladder) when `cfg` names a
// functional. A result that does not converge is the SCF convergence error. Touches
// no Python object.
scf::ScfResult solve_restricted_reference(const core::Molecule& mol,
                                          const integrals::PreparedBasis& basis,
                                          const jk::SchwarzBounds& schwarz,
                                          const scf::RhfConfig& cfg);

// Applies the ECPs of `basis_set` to `mol`, prepares both bases and converges the
// reference (solve_restricted_reference) with the plain Coulomb operator; a reference that does not converge is an error.
// Touches no Python object.
RhfReference converge_reference(core::Molecule& mol, const core::BasisSet& basis_set,
                                const core::BasisSet& aux_set, const scf::RhfConfig& cfg);

}  // namespace quelix::python
