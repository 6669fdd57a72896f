#pragma once
// Registration of the GW and BSE result classes and entry points, and of TDDFT.

#include <pybind11/pybind11.h>

namespace quelix::python {

namespace py = pybind11;

void register_gw_results(py::module_& m);    // GwResult, UGwResult, BseResult
void register_gw_functions(py::module_& m);  // run_gw, run_u_gw, run_bse_tda,
                                             // run_tdhf_static_polarizability
void register_rpax_result(py::module_& m);    // TdhfStaticPolarizabilityResult
void register_tddft_results(py::module_& m);    // TddftResult
void register_tddft_functions(py::module_& m);  // run_tddft

}  // namespace quelix::python
