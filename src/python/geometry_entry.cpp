// run_optimize and run_frequencies with their result classes OptimizeResult and
// FrequencyResult. Each geometry prepares its basis anew, so the basis is given by
// the name of a built-in set.

#include <cmath>
#include <string>
#include <vector>

#include "calls.hpp"
#include "classes.hpp"
#include "entry.hpp"
#include "entry_table.hpp"
#include "rhf_reference.hpp"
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
  // Holds the caller's atoms at the final positions; mol() wraps a copy, so changing that copy
  // leaves the result as it was.
  core::Molecule molecule;
  double energy = 0.0;
  std::uint64_t steps = 0;
  // Copied from the optimizer without a test in this entry, so a caller has to read it before
  // relying on the geometry.
  bool converged = false;
};

struct PyFrequencyResult {
  std::vector<double> frequencies;
  // Kept apart from the vibrational modes: the mode and imaginary counts in the result's texts
  // leave these values out.
  std::vector<double> trans_rot_frequencies;
  double asymmetry = 0.0;
  std::uint64_t n_gradient_evaluations = 0;
  double energy = 0.0;
  bool is_linear = false;
};

// The named built-in basis set; an unknown name is RuntimeError that names the argument
// and the sets that exist.
core::BasisSet named_basis(const std::string& name) {
  // The name is tested first so that the error can name the Python argument. raising_as then
  // covers a QuelixError from loading the set itself.
  refuse_unknown_basis_name(name, "basis_name");
  return raising_as(PyExc_RuntimeError, [&] { return core::bundled(name); });
}

// A fresh list of floats.
py::list float_list(const std::vector<double>& v) {
  // Built again for each read, so a caller who edits the returned list does not change the stored
  // result.
  py::list out;
  for (double x : v) out.append(py::float_(x));
  return out;
}

// The arguments of both entries: the molecule, the name of a built-in basis set and
// the SCF settings of every geometry (those of the correlated entries' references).
struct GeometryArgs {
  // A pointer to the caller's Molecule, not a copy: the entries read through it and copy its value
  // before they change positions or multiplicity.
  const PyMolecule* mol = nullptr;
  std::string basis_name;
  // Neither entry has a keyword for a K builder or a memory budget, hence no value for the first
  // and 0 for the second.
  scf::RhfConfig cfg = reference_settings(std::nullopt, 0);
  // Empty until the check function has run; the compute functions dereference it without a test,
  // so the check must come first.
  std::optional<core::BasisSet> basis_set;  // found while checking
};

// Deriving from OptimizeConfig lets the max_steps and e_conv keywords write straight into the
// record that is later handed to the optimizer, and an omitted keyword keeps the library's
// default.
struct OptimizeArgs : GeometryArgs, scf::OptimizeConfig {
  std::vector<core::PointCharge> point_charges;
  std::optional<std::array<double, 3>> external_field;
  std::optional<std::string> xc;
};

using OK = Keywords<OptimizeArgs>;
const EntryTable<OptimizeArgs> kRunOptimize(
    "run_optimize",
    {OK::instance("mol", &GeometryArgs::mol, "Molecule"),
     OK::field("basis_name", &GeometryArgs::basis_name, nullptr),
     OK::field("max_steps", &scf::OptimizeConfig::max_steps),
     OK::field("e_conv", &scf::OptimizeConfig::e_conv),
     OK::with("point_charges",
              [](py::handle h, const char* n, OptimizeArgs& a) {
                a.point_charges = point_charges_of(h, n);
              }),
     OK::field("external_field", &OptimizeArgs::external_field),
     OK::field("xc", &OptimizeArgs::xc)});
constexpr const char* kRunOptimizeDoc =
    "Relaxes the geometry of a closed-shell molecule with Hartree-Fock energies and analytic "
    "gradients (quasi-Newton, BFGS); basis_name names a set of the built-in library. Optional "
    "point charges (q, x, y, z) in bohr and a uniform field (Ex, Ey, Ez) act at every "
    "geometry. With xc (a functional name) the energies and gradients are Kohn-Sham; a "
    "functional with long-range exact exchange (wB97X-V, HYB_GGA_XC_CAM_B3LYP, ...) takes it "
    "from exact integrals, as run_dft does with a gradient. Prints the step table; returns an "
    "OptimizeResult.";

// Settles everything compute_optimize reads, so that an open-shell molecule or an unknown basis
// name ends the call before any SCF is run.
void check_optimize(OptimizeArgs& a) {
  // The charges are moved out here; a.point_charges must not be read after this call, as they live
  // on only in the SCF settings.
  a.cfg.external_potential =
      external_potential_of(a.external_field, std::move(a.point_charges), {});
  // Without xc this stays empty and the energies are Hartree-Fock.
  a.cfg.functional = a.xc;
  // The entry name comes from the keyword table, so the refusal keeps naming the function as
  // Python sees it.
  refuse_open_shell(a.mol->value, kRunOptimize.signature().name());
  a.basis_set = named_basis(a.basis_name);
}

// The record goes in twice: a.cfg carries the SCF settings of each geometry, and a itself binds to
// its OptimizeConfig base. The optimizer works on a molecule set up for this basis, and its
// positions are then carried back to the caller's atoms.
PyOptimizeResult compute_optimize(OptimizeArgs& a) {
  const scf::ScfOptimizeResult r = scf::optimize_geometry(
      core::ParallelContext{0, 1}, set_up_molecule(a.mol->value, *a.basis_set, a.cfg.budget_bytes),
      *a.basis_set, integrals::Operator::coulomb(), a.cfg, a);
  // The caller's atoms (without the core counts of this basis) at the final positions.
  core::Molecule final_mol = a.mol->value;
  // Atoms are matched by index, which relies on the optimizer keeping their number and order.
  for (std::size_t i = 0; i < final_mol.atoms.size(); ++i)
    final_mol.atoms[i].position = r.molecule.atoms[i].position;
  return PyOptimizeResult{std::move(final_mol), r.energy, r.steps, r.converged};
}

struct FrequencyArgs : GeometryArgs, scf::FrequencyOptions {
  std::optional<std::string> reference_text;  // absent: "rhf"
  std::optional<std::string> xc;
  // Held apart from the delta of FrequencyOptions, so that an omitted argument keeps the default
  // there and a given one is checked before it replaces it.
  std::optional<double> delta_given;
  std::optional<std::uint32_t> multiplicity;
  // A copy, so that the multiplicity argument does not alter the Molecule object the caller holds.
  core::Molecule molecule;  // the caller's, with the multiplicity given
};

using FK = Keywords<FrequencyArgs>;
const EntryTable<FrequencyArgs> kRunFrequencies(
    "run_frequencies",
    {FK::instance("mol", &GeometryArgs::mol, "Molecule"),
     FK::field("basis_name", &GeometryArgs::basis_name, nullptr),
     FK::field("reference", &FrequencyArgs::reference_text), FK::field("xc", &FrequencyArgs::xc),
     FK::field("delta", &FrequencyArgs::delta_given),
     // 2S + 1 counts spin states: zero of them is no molecule.
     within(FK::field("multiplicity", &FrequencyArgs::multiplicity), domains::kAtLeastOne)});
constexpr const char* kRunFrequenciesDoc =
    "Harmonic vibrational frequencies (cm^-1) from central differences (delta bohr, finite "
    "and > 0, default 0.005) of analytic gradients; reference 'rhf' (default), 'uhf' or "
    "'rohf'. With xc, a functional with long-range exact exchange takes it from exact "
    "integrals, as run_dft does with a gradient. Every displaced 'uhf' or 'rohf' point starts "
    "from the converged orbitals of the undisplaced geometry and must pass its entry's "
    "stability check, so that all points lie on one electronic state; a displaced point that "
    "converges to a saddle of the orbital energy, or a Hessian whose asymmetry shows points on "
    "different states, raises RuntimeError instead of returning frequencies. Returns a "
    "FrequencyResult.";

// Order matters here: the reference and the multiplicity are settled before the closed-shell test,
// which depends on both. A singlet Molecule passed with multiplicity=3 and reference="rhf" is
// therefore judged as a triplet and refused, while "uhf" and "rohf" skip that test.
void check_frequencies(FrequencyArgs& a) {
  if (a.reference_text)
    a.reference = choice_of<scf::Spin>(raise, "reference", *a.reference_text,
                                       {{"rhf", scf::Spin::Restricted},
                                        {"uhf", scf::Spin::Unrestricted},
                                        {"rohf", scf::Spin::RestrictedOpen}});
  if (const auto d = a.delta_given) {
    // Written as a negated condition so that NaN fails too. A delta of 0.005 passes; 0, -0.005 and
    // infinity raise ValueError. Zero would leave the central difference dividing by nothing.
    if (!(std::isfinite(*d) && *d > 0.0))
      raise(PyExc_ValueError, "delta must be finite and > 0 (got " + core::shortest(*d) + ")");
    a.delta = *d;
  }
  a.molecule = a.mol->value;
  // Without the argument the multiplicity stored in the caller's molecule stands.
  if (a.multiplicity) a.molecule.multiplicity = *a.multiplicity;
  if (a.reference == scf::Spin::Restricted)
    refuse_open_shell(a.molecule, "run_frequencies with reference=\"rhf\"",
                      "reference=\"uhf\" or \"rohf\"");
  a.cfg.functional = a.xc;
  a.basis_set = named_basis(a.basis_name);
}

PyFrequencyResult compute_frequencies(FrequencyArgs& a) {
  const core::Molecule& m = a.molecule;
  // Binds the options base of the same record by reference, so the checked delta and reference
  // arrive without a second copy to keep in step.
  const scf::FrequencyOptions& opt = a;
  // Uses a.molecule and not a.mol->value, since only the former carries the multiplicity given in
  // the call.
  const scf::FrequencyResult r = scf::harmonic_frequencies(
      core::ParallelContext{0, 1}, set_up_molecule(m, *a.basis_set, a.cfg.budget_bytes),
      *a.basis_set, integrals::Operator::coulomb(), a.cfg, opt);
  return PyFrequencyResult{r.frequencies, r.trans_rot_frequencies, r.asymmetry,
                           r.n_gradient_evaluations, r.energy, r.is_linear};
}

}  // namespace

void register_optimize_result(py::module_& m) {
  ClassDef<PyOptimizeResult>(m, "OptimizeResult", "Result of run_optimize.")
      .member("energy", "Energy at the final geometry, Hartree.", &PyOptimizeResult::energy)
      .member("converged", "Whether the convergence test passed.", &PyOptimizeResult::converged)
      .member("steps", "Quasi-Newton steps taken.", &PyOptimizeResult::steps)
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
  // The two vectors go through float_list and reach Python as plain lists; the scalars are bound
  // directly to their fields.
  ClassDef<PyFrequencyResult>(m, "FrequencyResult", "Result of run_frequencies.")
      .attribute("frequencies", "Vibrational wavenumbers, cm^-1, ascending (negative = imaginary).",
                 [](const PyFrequencyResult& r) { return float_list(r.frequencies); })
      .attribute("trans_rot_frequencies", "Projected translations and rotations, cm^-1.",
                 [](const PyFrequencyResult& r) { return float_list(r.trans_rot_frequencies); })
      .member("is_linear", "Whether the molecule was treated as linear.",
              &PyFrequencyResult::is_linear)
      .member("asymmetry", "Largest |H_ij - H_ji| of the raw Hessian, Hartree/bohr^2.",
              &PyFrequencyResult::asymmetry)
      .member("n_gradient_evaluations", "Analytic gradients computed at displaced geometries.",
              &PyFrequencyResult::n_gradient_evaluations)
      .member("energy", "Energy at the undisplaced geometry, Hartree.", &PyFrequencyResult::energy)
      .str([](const PyFrequencyResult& r) {
        std::size_t imaginary = 0;
        // Imaginary modes are stored as negative wavenumbers, so {-120.5, 300.0, 1500.0} reads as
        // 3 modes, 1 imaginary. A value of exactly 0 is not counted.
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
  // Each entry pairs a check with a compute function over one argument record: what the check
  // stores there, such as basis_set, the compute function takes for granted.
  def_entry(m, kRunOptimize, kRunOptimizeDoc, check_optimize, compute_optimize, AsIs{});
  register_qmmm_functions(m);
  def_entry(m, kRunFrequencies, kRunFrequenciesDoc, check_frequencies, compute_frequencies,
            AsIs{});
}

}  // namespace quelix::python
