// The module's start-up: BLAS threading, the SIGINT handler, then the classes,
// the constants and the functions, each announced in __all__ in this order.

#include <pybind11/pybind11.h>

#include "quelix/core/front.hpp"
#include "cc_entry.hpp"
#include "classes.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "gw_entry.hpp"
#include "objects.hpp"
#include "qmmm_entry.hpp"
#include "quelix/core/blas_threads.hpp"
#include "quelix/core/parallel.hpp"
#include "rpa_entry.hpp"
#include "rpa_properties_entry.hpp"

namespace py = pybind11;
using namespace quelix::python;

// The first macro argument must match the name of the extension file, since Python looks for an
// initialisation function derived from it. The body runs when the module is first imported.
PYBIND11_MODULE(quelix, m) {
  // Doc texts carry their own text signatures; pybind11 must not prepend its own.
  py::options options;
  // The setting lasts as long as the options object lives, so the object must stay in scope until
  // the last registration below. Its destructor restores the previous setting.
  options.disable_function_signatures();
  // Advice in messages names the Python keywords (memory_budget_gb=, diis_size=).
  quelix::core::set_front(quelix::core::Front::Python);

  m.doc() =
      "quelix: quantum chemistry for molecules.\n\n"
      "Build inputs with Molecule.from_xyz / Molecule.from_xyz_string (geometry in "
      "Angstrom) and BasisSet.bundled, then call a driver; each "
      "returns a result object whose arrays are NumPy copies:\n"
      "  SCF and DFT: run_rhf, run_uhf, run_rohf, run_dft, run_ksdft;\n"
      "  correlated: run_rimp2, run_scs_mp2, run_oo_rimp2, run_mp3, run_attenuated_rimp2, "
      "run_terfc_rimp2, run_scs_mp2_2terfc, run_mp2_v, run_double_hybrid, run_lmp2, "
      "run_lmp2_direct, run_drpa, run_pdep_rpa, run_rs_mp2_rpa;\n"
      "  Laplace: run_laplace_mp2, run_laplace_sos_mp2;\n"
      "  coupled cluster: run_ccd, run_ccsd, run_ccsd_t, run_linlccd_amplitude;\n"
      "  response: run_gw, run_u_gw, run_bse_tda, run_tddft, "
      "run_tdhf_static_polarizability;\n"
      "  geometry: run_optimize, run_frequencies, run_qmmm, run_optimize_qmmm;\n"
      "  conformer ensembles: ConformerEnsemble.from_multi_xyz / from_coordinates "
      "(geometries in Angstrom), "
      "boltzmann_weights, weighted_stats, weighted_stats_vector, weighted_stats_tensor.";

  quelix::core::init_threading();
  // Without a handler the run simply cannot be interrupted; import goes on.
  (void)quelix::core::install_interrupt_handler();

  register_error_translation();

  // Classes.
  register_molecule(m);
  register_basis_set(m);
  register_scf_results(m);
  register_optimize_result(m);
  register_qmmm_classes(m);
  register_frequency_result(m);
  register_mp2_results(m);
  register_dft_result(m);
  register_cc_results(m);
  register_rpa_results(m);
  register_rs_mp2_results(m);
  register_gw_results(m);
  // The class belongs to run_tdhf_static_polarizability, which register_gw_functions adds further
  // down; there is no separate function registration to match this line.
  register_rpax_result(m);
  register_tddft_results(m);
  // Conformer classes come last among the classes, while their functions come first among the
  // functions. Moving either call changes the order of names in __all__.
  register_conformer_classes(m);

  // Constants.
  announce(m, "DEFAULT_TEMPERATURE_K");
  // announce lists the name and this line gives it its value, so the two spellings must agree; a
  // listed name without an attribute makes a star import fail. The value is in kelvin and equals
  // 25 degrees Celsius.
  m.attr("DEFAULT_TEMPERATURE_K") = py::float_(298.15);
  announce(m, "BOLTZMANN_HARTREE_PER_K");
  // In hartree per kelvin. Multiplied by the default temperature it gives a thermal energy of
  // about 9.442e-4 hartree.
  m.attr("BOLTZMANN_HARTREE_PER_K") = py::float_(3.166811563455608e-6);

  // Functions.
  register_conformer_functions(m);
  register_cli_entry(m);
  register_scf_functions(m);
  register_geometry_functions(m);
  register_esp_functions(m);
  register_lowdin_function(m);
  register_local_functions(m);
  register_linlccd_amplitude_function(m);
  register_tuning_function(m);
  register_moment_and_charge_functions(m);
  register_hirshfeld_polarizability_function(m);
  register_mp2_functions(m);
  register_dft_functions(m);
  register_cc_functions(m);
  register_rpa_functions(m);
  register_rs_mp2_functions(m);
  register_gw_functions(m);
  register_tddft_functions(m);
  // Adds compute_eri3, compute_eri3_mo and compute_metric_2c. shell_info comes from the same
  // source but is registered after the Boys function, which fixes its place in __all__.
  register_raw_integral_functions(m);
  register_boys_function(m);
  register_shell_info(m);
  register_test_hooks(m);
}
