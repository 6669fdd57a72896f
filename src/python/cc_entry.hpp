#pragma once
// Registration of the coupled-cluster result class and entry points.

#include <pybind11/pybind11.h>

namespace quelix::python {

namespace py = pybind11;

void register_cc_results(py::module_& m);    // CcResult
void register_cc_functions(py::module_& m);  // run_ccd, run_ccsd, run_ccsd_t
void register_linlccd_amplitude_function(py::module_& m);  // run_linlccd_amplitude

}  // namespace quelix::python
