// run_optimize and run_frequencies with their result classes OptimizeResult and
// FrequencyResult. Both compute with the interpreter lock held; each geometry
// prepares its basis anew, so the basis is given by the name of a built-in set.

#include <cmath>
#include <string>
#include <vector>

#include "calls.hpp"
#include "classes.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "qmmm_entry.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/format.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/frequencies.hpp"
#include "quelix/scf/optimize.hpp"

namespace quelix::python {

namespace {

struct PyOptimizeResult {
  core::Molecule molecule;
  double energy = 0.0;
  std::uint64_t steps = 0;
  bool converged = false;
};

struct PyFrequencyResult {
  std::vector<double> frequencies;
  std::vector<double> trans_rot_frequencies;
  double asymmetry = 0.0;
  std::uint64_t n_gradient_evaluations = 0;
  double energy = 0.0;
  bool is_linear = false;
};

// The SCF settings of both entries.
scf::RhfConfig geometry_scf_config() {
  scf::RhfConfig cfg;
  cfg.max_iter = 200;
  cfg.energy_conv = 1e-3;
  cfg.density_conv = 1e-6;
  return cfg;
}

// The named built-in basis set; an unknown name is RuntimeError.
core::BasisSet named_basis(const std::string& name) {
  return raising_as(PyExc_RuntimeError, [&] { return core::bundled(name); });
}

// A fresh list of floats.
py::list float_list(const std::vector<double>& v) {
  py::list out;
  for (double x : v) out.append(py::float_(x));
  return out;
}

enum OptimizeArg : std::size_t { kOMol, kOBasis, kOMaxSteps, kOEConv, kOPointCharges, kOField, kOXc };
const Signature kRunOptimize("run_optimize", {{"mol"},
                                              {"basis_name"},
                                              {"max_steps", kNone},
                                              {"e_conv", kNone},
                                              {"point_charges", kNone},
                                              {"external_field", kNone},
                                              {"xc", kNone}});
constexpr const char* kRunOptimizeDoc =
    "Relaxes the geometry of a closed-shell molecule with Hartree-Fock energies and analytic "
    "gradients (quasi-Newton, BFGS); basis_name names a set of the built-in library. Optional "
    "point charges (q, x, y, z) in bohr and a uniform field (Ex, Ey, Ez) act at every "
    "geometry. With xc (a functional name) the energies and gradients are Kohn-Sham. Prints "
    "the step table; returns an OptimizeResult.";

py::object run_optimize(const Call& call) {
  const auto& mol = instance_arg<PyMolecule>(call, kOMol, "Molecule");
  const std::string basis_name = call.str(kOBasis);
  scf::OptimizeConfig settings;
  if (const auto v = call.opt_u64(kOMaxSteps)) settings.max_steps = *v;
  if (const auto v = call.opt_f64(kOEConv)) settings.e_conv = *v;
  std::vector<core::PointCharge> charges = point_charges_arg(call, kOPointCharges);
  const std::optional<std::array<double, 3>> field = field_arg(call, kOField);
  scf::RhfConfig cfg = geometry_scf_config();
  cfg.external_potential = scf::external_potential_from_keywords(field, std::move(charges), {});
  cfg.functional = call.opt_str(kOXc);
  refuse_open_shell(mol.value, call.function());
  const core::BasisSet basis_set = named_basis(basis_name);
  const scf::ScfOptimizeResult r = raising_as(PyExc_RuntimeError, [&] {
    return scf::optimize_geometry(core::ParallelContext{0, 1},
                                  with_core_potentials(mol.value, basis_set), basis_set,
                                  integrals::Operator::coulomb(), cfg, settings);
  });
  // The caller's atoms (without the core counts of this basis) at the final positions.
  core::Molecule final_mol = mol.value;
  for (std::size_t i = 0; i < final_mol.atoms.size(); ++i)
    final_mol.atoms[i].position = r.molecule.atoms[i].position;
  return py::cast(PyOptimizeResult{std::move(final_mol), r.energy, r.steps, r.converged});
}

enum FrequencyArg : std::size_t { kFMol, kFBasis, kFReference, kFXc, kFDelta, kFMultiplicity };
const Signature kRunFrequencies("run_frequencies", {{"mol"},
                                                    {"basis_name"},
                                                    {"reference", kNone},
                                                    {"xc", kNone},
                                                    {"delta", kNone},
                                                    {"multiplicity", kNone}});
constexpr const char* kRunFrequenciesDoc =
    "Harmonic vibrational frequencies (cm^-1) from central differences (delta bohr, default "
    "0.005) of analytic gradients; reference 'rhf' (default), 'uhf' or 'rohf'. Returns a "
    "FrequencyResult.";

py::object run_frequencies(const Call& call) {
  const auto& mol = instance_arg<PyMolecule>(call, kFMol, "Molecule");
  const std::string basis_name = call.str(kFBasis);
  const std::string reference = call.opt_str(kFReference).value_or("rhf");
  scf::FrequencyOptions opt;
  if (reference == "rhf") {
    opt.reference = scf::Spin::Restricted;
  } else if (reference == "uhf") {
    opt.reference = scf::Spin::Unrestricted;
  } else if (reference == "rohf") {
    opt.reference = scf::Spin::RestrictedOpen;
  } else {
    raise(PyExc_ValueError,
          "unknown reference \"" + reference + "\"; expected \"rhf\", \"uhf\" or \"rohf\"");
  }
  const std::optional<std::string> xc = call.opt_str(kFXc);
  if (const auto d = call.opt_f64(kFDelta)) {
    if (!(std::isfinite(*d) && *d > 0.0))
      raise(PyExc_ValueError, "delta must be finite and > 0 (got " + core::shortest(*d) + ")");
    opt.delta = *d;
  }
  core::Molecule m = mol.value;
  if (const auto mult = call.opt_u64(kFMultiplicity)) {
    if (*mult > 0xFFFFFFFFull) raise(PyExc_OverflowError, "argument 'multiplicity': out of range");
    m.multiplicity = *mult;
  }
  if (opt.reference == scf::Spin::Restricted)
    refuse_open_shell(m, "run_frequencies with reference=\"rhf\"", "reference=\"uhf\" or \"rohf\"");
  scf::RhfConfig cfg = geometry_scf_config();
  cfg.functional = xc;
  const core::BasisSet basis_set = named_basis(basis_name);
  const scf::FrequencyResult r = raising_as(PyExc_RuntimeError, [&] {
    return scf::harmonic_frequencies(core::ParallelContext{0, 1},
                                     with_core_potentials(m, basis_set), basis_set,
                                     integrals::Operator::coulomb(), cfg, opt);
  });
  return py::cast(PyFrequencyResult{r.frequencies, r.trans_rot_frequencies, r.asymmetry,
                                    r.n_gradient_evaluations, r.energy, r.is_linear});
}

}  // namespace

void register_optimize_result(py::module_& m) {
  ClassDef<PyOptimizeResult>(m, "OptimizeResult", "Result of run_optimize.")
      .attribute("energy", "Energy at the final geometry, Hartree.",
                 [](const PyOptimizeResult& r) { return r.energy; })
      .attribute("converged", "Whether the convergence test passed.",
                 [](const PyOptimizeResult& r) { return r.converged; })
      .attribute("steps", "Quasi-Newton steps taken.",
                 [](const PyOptimizeResult& r) { return r.steps; })
      .method0("mol", "The molecule at the final geometry.",
               [](const PyOptimizeResult& r) { return PyMolecule{r.molecule}; })
      .str([](const PyOptimizeResult& r) {
        return "Optimized Energy: " + core::fixed(r.energy, 10) + " Ha (converged: " +
               bool_text(r.converged) + ", " + std::to_string(r.steps) + " steps)";
      })
      .repr([](const PyOptimizeResult& r) {
        return "OptimizeResult(energy=" + core::fixed(r.energy, 10) + ", converged=" +
               bool_text(r.converged) + ", steps=" + std::to_string(r.steps) + ")";
      });
}

void register_frequency_result(py::module_& m) {
  ClassDef<PyFrequencyResult>(m, "FrequencyResult", "Result of run_frequencies.")
      .attribute("frequencies", "Vibrational wavenumbers, cm^-1, ascending (negative = imaginary).",
                 [](const PyFrequencyResult& r) { return float_list(r.frequencies); })
      .attribute("trans_rot_frequencies", "Projected translations and rotations, cm^-1.",
                 [](const PyFrequencyResult& r) { return float_list(r.trans_rot_frequencies); })
      .attribute("is_linear", "Whether the molecule was treated as linear.",
                 [](const PyFrequencyResult& r) { return r.is_linear; })
      .attribute("asymmetry", "Largest |H_ij - H_ji| of the raw Hessian, Hartree/bohr^2.",
                 [](const PyFrequencyResult& r) { return r.asymmetry; })
      .attribute("n_gradient_evaluations", "Analytic gradients computed at displaced geometries.",
                 [](const PyFrequencyResult& r) { return r.n_gradient_evaluations; })
      .attribute("energy", "Energy at the undisplaced geometry, Hartree.",
                 [](const PyFrequencyResult& r) { return r.energy; })
      .str([](const PyFrequencyResult& r) {
        std::size_t imaginary = 0;
        for (double f : r.frequencies) imaginary += f < 0.0 ? 1 : 0;
        return "Vibrational Frequencies: " + std::to_string(r.frequencies.size()) + " modes, " +
               std::to_string(imaginary) + " imaginary, energy=" + core::fixed(r.energy, 10) +
               " Ha, asymmetry=" + core::exp_fixed(r.asymmetry, 2);
      })
      .repr([](const PyFrequencyResult& r) {
        return "FrequencyResult(energy=" + core::fixed(r.energy, 10) + ", n_modes=" +
               std::to_string(r.frequencies.size()) + ", is_linear=" + bool_text(r.is_linear) + ")";
      });
}

void register_geometry_functions(py::module_& m) {
  def_function(m, kRunOptimize, kRunOptimizeDoc, run_optimize);
  register_qmmm_functions(m);
  def_function(m, kRunFrequencies, kRunFrequenciesDoc, run_frequencies);
}

}  // namespace quelix::python
