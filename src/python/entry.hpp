#pragma once
// Registration of the SCF result classes and the SCF entry points.

#include <pybind11/pybind11.h>

namespace quelix::python {

namespace py = pybind11;

// RhfResult and UhfResult, in registration order.
void register_scf_results(py::module_& m);
// DftResult.
void register_dft_result(py::module_& m);
// run_dft and run_ksdft, in registration order.
void register_dft_functions(py::module_& m);
// _cli_main, the console command's entry.
void register_cli_entry(py::module_& m);
// run_rhf, run_uhf and run_rohf, in registration order.
void register_scf_functions(py::module_& m);
// Test-only functions, added (outside __all__) only when QUELIX_TEST_HOOKS=1 is set
// at import: `_test_assert(text)` breaks an internal invariant on purpose.
void register_test_hooks(py::module_& m);

}  // namespace quelix::python
