// tune_omega: the range-separation parameter of a functional tuned so that the
// neutral HOMO energy matches the vertical ionisation energy.

#include <cmath>
#include <string>

#include <pybind11/stl.h>

#include "calls.hpp"
#include "classes.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "quelix/props/omega_tuning.hpp"

namespace quelix::python {

namespace {

const Signature kTuneOmega("tune_omega", {{"mol"},
                                          {"basis_set"},
                                          {"functional"},
                                          {"omega_lo", kNone},
                                          {"omega_hi", kNone},
                                          {"omega_tol", kNone},
                                          {"max_evals", kNone}});

py::object tune_omega(const Call& call) {
  const auto& mol = instance_arg<PyMolecule>(call, 0, "Molecule");
  const auto& basis_set = instance_arg<PyBasisSet>(call, 1, "BasisSet");
  if (!call.given(2)) raise(PyExc_TypeError, "argument 'functional': expected a str");
  const std::string functional = call.str(2);
  props::OmegaTuneConfig cfg;
  cfg.omega_lo = call.opt_f64(3).value_or(0.1);
  cfg.omega_hi = call.opt_f64(4).value_or(1.0);
  cfg.omega_tol = call.opt_f64(5).value_or(0.005);
  cfg.max_evals = call.opt_u64(6).value_or(24);
  cfg.scf.max_iter = 200;
  cfg.scf.energy_conv = 1e-3;
  cfg.scf.density_conv = 1e-6;
  cfg.scf.functional = functional;

  Prepared prep = prepare(mol, basis_set);
  const props::OmegaTuneResult r = props::tune_omega(core::ParallelContext{0, 1}, prep.mol, prep.basis,
                                               prep.schwarz, cfg);
  // The service keeps eps_HOMO + IP signed; the tuning criterion handed out is its
  // magnitude, J = |eps_HOMO + IP|, which the search minimises.
  py::dict out;
  out["omega"] = r.omega;
  out["j"] = std::abs(r.j);
  out["converged"] = r.converged;
  py::list evals;
  for (const props::OmegaEval& e : r.evals) evals.append(py::make_tuple(e.omega, e.eps_homo, e.ip, std::abs(e.j)));
  out["evals"] = evals;
  return out;
}

}  // namespace

void register_tuning_function(py::module_& m) {
  def_function(m, kTuneOmega,
               "Tunes the range-separation parameter omega (bohr^-1) of the range-separated "
               "hybrid `functional` for a closed-shell molecule: golden-section search on "
               "[omega_lo, omega_hi] (defaults 0.1, 1.0) for the smallest "
               "J = |eps_HOMO + IP|, each trial a closed-shell run of the molecule and an "
               "unrestricted run of its cation, until the bracket is narrower than omega_tol "
               "(0.005) or max_evals (24) evaluations are made. Returns a dict with 'omega', "
               "'j' (signed), 'converged' and 'evals', a list of (omega, eps_homo, ip, j).",
               tune_omega);
}

}  // namespace quelix::python
