#pragma once
// Registration of the eigenpotential RPA result class and entry point.

#include <pybind11/pybind11.h>

namespace quelix::python {

namespace py = pybind11;

void register_rpa_results(py::module_& m);    // PdepRpaResult
void register_rpa_functions(py::module_& m);  // run_pdep_rpa

}  // namespace quelix::python
