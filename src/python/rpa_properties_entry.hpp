#pragma once
// Registration of the RPA property and range-separated correlation entry points.

#include <pybind11/pybind11.h>

namespace quelix::python {

namespace py = pybind11;

void register_hirshfeld_polarizability_function(py::module_& m);  // hirshfeld_polarizability
void register_rs_mp2_results(py::module_& m);    // RsMp2RpaResult
void register_rs_mp2_functions(py::module_& m);  // run_rs_mp2_rpa

}  // namespace quelix::python
