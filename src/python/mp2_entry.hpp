#pragma once
// Registration of the MP2-family result classes and entry points.

#include <pybind11/pybind11.h>

namespace quelix::python {

namespace py = pybind11;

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

}  // namespace quelix::python
