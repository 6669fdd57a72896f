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
// OptimizeResult and FrequencyResult (registered apart: other classes sit between them).
void register_optimize_result(py::module_& m);
void register_frequency_result(py::module_& m);
// run_optimize and run_frequencies, in registration order.
void register_geometry_functions(py::module_& m);
// esp_at_atoms, esp_at_points.
void register_esp_functions(py::module_& m);
// lowdin_charges.
void register_lowdin_function(py::module_& m);
// tune_omega.
void register_tuning_function(py::module_& m);
// orbital_moments, density_second_moment, mulliken_charges, chelpg_charges, resp_charges.
void register_moment_and_charge_functions(py::module_& m);
// compute_eri3, compute_eri3_mo, compute_metric_2c.
void register_raw_integral_functions(py::module_& m);
// shell_info.
void register_shell_info(py::module_& m);
// ConformerEnsemble, BoltzmannWeights, WeightedStats, EnsembleDiagnostics.
void register_conformer_classes(py::module_& m);
// boltzmann_weights, weighted_stats, weighted_stats_vector, weighted_stats_tensor.
void register_conformer_functions(py::module_& m);
// Test-only functions, added (outside __all__) only when QUELIX_TEST_HOOKS=1 is set
// at import: `_test_assert(text)` breaks an internal invariant on purpose.
void register_test_hooks(py::module_& m);

}  // namespace quelix::python
