#pragma once
// Registration of the module's result classes and entry points (the families with
// helpers of their own declare them in their own headers).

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
// RiMp2Result, Mp3Result, AttenuatedMp2Result, ScsMp2Result, LaplaceMp2Result and
// SosMp2Result, in registration order.
void register_mp2_results(py::module_& m);
// run_rimp2, run_mp3, run_attenuated_rimp2, run_terfc_rimp2, run_scs_mp2,
// run_scs_mp2_2terfc, run_laplace_mp2 and run_laplace_sos_mp2, in registration order.
void register_mp2_functions(py::module_& m);
// run_lmp2, run_lmp2_direct, run_drpa and run_drpa_scan, in registration order.
void register_local_functions(py::module_& m);
// boys_localize.
void register_boys_function(py::module_& m);
// Test-only functions, added (outside __all__) only when QUELIX_TEST_HOOKS=1 is set
// at import: `_test_assert(text)` breaks an internal invariant on purpose.
void register_test_hooks(py::module_& m);

}  // namespace quelix::python
