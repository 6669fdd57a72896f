// tune_omega: the range-separation parameter of a functional tuned so that the
// neutral HOMO energy matches the vertical ionisation energy.

#include <cmath>
#include <string>

#include <pybind11/stl.h>

#include "calls.hpp"
#include "classes.hpp"
#include "entry.hpp"
#include "entry_table.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/props/omega_tuning.hpp"

namespace quelix::python {

namespace {

// The closed-shell settings of every trial: the library's, with the iteration limit of
// the references the correlated entries converge.
struct TuneOmegaArgs : props::OmegaTuneConfig {
  TuneOmegaArgs() { scf.max_iter = 200; }
  const PyMolecule* mol = nullptr;
  const PyBasisSet* basis_set = nullptr;
  std::optional<PreparedInputs> prep;
};

using K = Keywords<TuneOmegaArgs>;
constexpr Domain kNoInfiniteEnd{"finite", [](double v) { return !std::isinf(v); }};

const EntryTable<TuneOmegaArgs> kTuneOmega(
    "tune_omega",
    {K::instance("mol", &TuneOmegaArgs::mol, "Molecule"),
     K::instance("basis_set", &TuneOmegaArgs::basis_set, "BasisSet"),
     K::with(
         "functional",
         [](py::handle h, const char* n, TuneOmegaArgs& a) {
           if (h.is_none()) raise(PyExc_TypeError, "argument 'functional': expected a str");
           a.scf.functional = to_str(h, n);
         },
         nullptr),
     K::field("omega_lo", &props::OmegaTuneConfig::omega_lo),
     // An infinite upper end passes the bracket check but leaves no interior point to
     // evaluate (inf - inf is NaN); every other end the bracket check judges itself.
     within(K::field("omega_hi", &props::OmegaTuneConfig::omega_hi), kNoInfiniteEnd),
     K::field("omega_tol", &props::OmegaTuneConfig::omega_tol),
     K::field("max_evals", &props::OmegaTuneConfig::max_evals)});

void check_tune_omega(TuneOmegaArgs& a) {
  // A functional without range separation has no omega to tune; the trials would fail
  // deep in the functional library, in its own words.
  const std::string& name = *a.scf.functional;
  bool range_separated = true;  // a name the library does not know is refused by the trials
  try {
    range_separated = dft::xc_def_from_name(name).cam.has_value();
  } catch (const std::exception&) {
  }
  if (!range_separated)
    raise(PyExc_ValueError, "tune_omega: functional \"" + name +
                                "\" is not range-separated, so it has no omega to tune; name a "
                                "range-separated hybrid such as wB97X-V or CAM-B3LYP");
  a.prep = prepare_inputs(*a.mol, *a.basis_set, a.scf.budget_bytes);
}

props::OmegaTuneResult compute_tune_omega(TuneOmegaArgs& a) {
  const PreparedInputs& p = *a.prep;
  const jk::SchwarzBounds schwarz = jk::SchwarzBounds::compute(p.op, p.basis);
  return props::tune_omega(core::ParallelContext{0, 1}, p.mol, p.basis, schwarz, a);
}

// The service keeps eps_HOMO + IP signed; the tuning criterion handed out is its
// magnitude, J = |eps_HOMO + IP|, which the search minimises.
py::object pack_tune_omega(props::OmegaTuneResult&& r) {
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
  def_entry(m, kTuneOmega,
               "Tunes the range-separation parameter omega (bohr^-1) of the range-separated "
               "hybrid `functional` for a closed-shell molecule: golden-section search on "
               "[omega_lo, omega_hi] (defaults 0.1, 1.0) for the smallest "
               "J = |eps_HOMO + IP|, each trial a closed-shell run of the molecule and an "
               "unrestricted run of its cation, until the bracket is narrower than omega_tol "
               "(0.005) or max_evals (24) evaluations are made. Returns a dict with 'omega', "
               "'j' (that smallest J = |eps_HOMO + IP|, never negative), 'converged' and "
               "'evals', a list of (omega, eps_homo, ip, j) with each j = |eps_homo + ip|.",
               check_tune_omega, compute_tune_omega, pack_tune_omega);
}

}  // namespace quelix::python
