#pragma once
// Registration of the GW and BSE result classes and entry points, and of TDDFT.

#include <cstdint>

#include <pybind11/pybind11.h>

#include "quelix/core/basis.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::python {

namespace py = pybind11;

// What the GW-family and TDDFT entries build before their reference SCF: the
// molecule with the orbital basis set's effective core potentials applied (once its
// set-up fits, set_up_molecule), the orbital and auxiliary bases prepared on it and the
// plain Coulomb Schwarz bounds.
struct PreparedBases {
  core::Molecule mol;
  integrals::PreparedBasis basis, aux;
  jk::SchwarzBounds schwarz;
};
PreparedBases prepare_bases(const core::Molecule& caller_mol, const core::BasisSet& basis_set,
                            const core::BasisSet& aux_set, std::uint64_t caller_budget_bytes);

void register_gw_results(py::module_& m);    // GwResult, UGwResult, BseResult
void register_gw_functions(py::module_& m);  // run_gw, run_u_gw, run_bse_tda,
                                             // run_tdhf_static_polarizability
void register_rpax_result(py::module_& m);    // TdhfStaticPolarizabilityResult
void register_tddft_results(py::module_& m);    // TddftResult
void register_tddft_functions(py::module_& m);  // run_tddft

}  // namespace quelix::python
