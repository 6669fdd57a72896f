#pragma once
// Registration of the QM/MM classes and entry points.

#include <pybind11/pybind11.h>

namespace quelix::python {

namespace py = pybind11;

// QmmmSystem, QmmmResult, QmmmOptimizeResult and MmTopology, in registration order.
void register_qmmm_classes(py::module_& m);
// run_qmmm and run_optimize_qmmm, in registration order.
void register_qmmm_functions(py::module_& m);

}  // namespace quelix::python
