// The Python entry point of the eigenpotential RPA energy: a converged closed-shell
// RHF reference of its own, then the engine with the auxiliary basis as the RI set.

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "calls.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "rhf_reference.hpp"
#include "rpa_entry.hpp"
#include "entry_table.hpp"
#include "reference.hpp"
#include "quelix/core/memory_budget.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/rpa/options.hpp"
#include "quelix/rpa/pdep.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"

namespace quelix::python {

namespace {

using core::fixed;

// The record behind PdepRpaResult: the driver's result with the reference energy and
// the total beside it.
struct PyPdepRpaResult : rpa::PdepRpaResult {
  // Energy of the converged reference, copied from its SCF result.
  double rhf_energy = 0.0;
  // The sum rhf_energy + e_rpa, formed in compute_pdep_rpa: a reference of -76.0 with a
  // correlation energy of -0.3 gives -76.3.
  double total_energy = 0.0;
};

// The settings record fills from the keywords; the option texts are read once the
// reference exists.
struct PdepRpaArgs : CorrelatedArgs, rpa::PdepRpaOptions {
  // No keyword changes this setting. The result class hands out `eigenvalues_freq`, so the option
  // is on for each call.
  PdepRpaArgs() { keep_freq_eigenvalues = true; }
  std::optional<std::string> quadrature_text;
  std::optional<std::string> sparsity_text;
  bool u0_given = false;
};

using K = CorrelatedKeywords<PdepRpaArgs>;
// Most numeric and boolean keywords write straight into the PdepRpaOptions base of the record. The
// quadrature and sparsity texts are parked in fields of their own until settle_pdep_rpa parses
// them, so adding a text option means changing both places.
const EntryTable<PdepRpaArgs> kRunPdepRpa(
    "run_pdep_rpa",
    {K::mol(), K::basis_set(), K::auxbasis(),
     K::field("frozen_core", &rpa::PdepRpaOptions::frozen_core),
     K::field("n_quad", &rpa::PdepRpaOptions::n_quad),
     K::field("quadrature", &PdepRpaArgs::quadrature_text),
     K::with("u0",
             [](py::handle h, const char* n, PdepRpaArgs& a) {
               // The value alone can't show whether the caller passed it, because a passed number
               // may equal the default. The flag beside it keeps that fact for the warning in
               // settle_pdep_rpa.
               a.u0 = to_f64(h, n);
               a.u0_given = true;
             }),
     K::field("trunc_thresh", &rpa::PdepRpaOptions::trunc_thresh),
     K::field("eigensolver_conv_thresh", &rpa::PdepRpaOptions::eigensolver_conv_thresh),
     // Only a bool is a diagnostics switch: an explicit None is refused too.
     K::with(
         "run_diagnostics",
         [](py::handle h, const char* n, PdepRpaArgs& a) { a.run_diagnostics = to_bool(h, n); },
         intern(shown_text(rpa::PdepRpaOptions{}.run_diagnostics, '"'))),
     K::k_builder(), K::field("chi0_sparsity", &PdepRpaArgs::sparsity_text),
     K::memory_budget_gb()});

// Fills `a.in`, which compute_pdep_rpa and settle_pdep_rpa dereference without testing. The entry
// name comes from the table, so the refusal text and the signature can't drift apart.
void check_pdep_rpa(PdepRpaArgs& a) {
  take_inputs(a, kRunPdepRpa.signature().name());
}

// Runs after the SCF, so a reference that fails to converge is reported ahead of a misspelt option
// text, and a misspelt text surfaces after the SCF has been paid for. Moving this call changes
// which error a caller sees first.
void settle_pdep_rpa(PdepRpaArgs& a) {
  a.memory_budget = a.in->budget;
  try {
    // The parser receives the optional itself, so an omitted text goes through it too and gets its
    // scheme there.
    a.quadrature = rpa::parse_quadrature_scheme(a.quadrature_text);
  } catch (const QuelixError& e) {
    // A bad scheme name reaches Python as a ValueError that names the keyword. The sparsity text
    // below is refused as a RuntimeError with the parser's message unchanged; callers that catch
    // by type depend on this difference.
    refuse(PyExc_ValueError, "quadrature: " + e.message());
  }
  // Needs the parsed scheme, so it follows the parse above. With u0=0.5 and quadrature='minimax'
  // the call warns and goes on; the same u0 with another scheme passes silently, as does an
  // omitted u0.
  if (a.u0_given && a.quadrature == rpa::QuadratureScheme::Minimax) {
    core::write_stderr(
        "warning: u0 is ignored by quadrature='minimax' (it derives u0 from n_quad); pass "
        "quadrature='gauss-legendre' or 'chebyshev-tan' to use it\n");
  }
  try {
    a.chi0_sparsity = rpa::parse_chi0_sparsity(a.sparsity_text);
  } catch (const QuelixError& e) {
    refuse(PyExc_RuntimeError, e.message());
  }
}

PyPdepRpaResult compute_pdep_rpa(PdepRpaArgs& a) {
  const integrals::Operator op = integrals::Operator::coulomb();
  // converge_reference overwrites the molecule it is given, so it works on this copy. The driver
  // below must get the same copy, because the bases were prepared from it.
  core::Molecule mol = a.in->mol;
  const RhfReference ref = converge_reference(mol, a.in->basis_set, a.in->aux_set, a.in->cfg);
  settle_pdep_rpa(a);
  // A reference to the options base of the argument record: nothing is copied, and it shows the
  // values settle_pdep_rpa has just written.
  const rpa::PdepRpaOptions& o = a;
  rpa::PdepRpaResult r =
      rpa::run_pdep_rpa(mol, ref.basis, ref.aux, op, ri::kept_orbitals(ref.scf), o);
  // Unlike an unconverged SCF, this does not end the call: the energies are still returned, and
  // `eigensolver_converged` stays false in the result for callers that miss the warning.
  if (!r.eigensolver_converged) {
    core::write_stderr(
        "warning: PDEP-RPA eigensolver did not fully converge (best-effort Ritz pairs; "
        "eigenvalues_static/eigenpotentials are not verified to residual tolerance)\n");
  }
  // Read before `r` is moved into the returned record.
  const double total = ref.scf.energy + r.e_rpa;
  // The class hands out neither the orthonormalised eigenvectors nor the inverse
  // dielectric matrices.
  r.eigenvectors_static = Mat();
  r.inv_dielectric_freq.reset();
  // Aggregate initialisation: the driver's result fills the base, then the two energies follow in
  // declaration order. Both are doubles, so swapping the members in the struct would swap the
  // values without a compile error.
  return PyPdepRpaResult{std::move(r), ref.scf.energy, total};
}

// Arguments of the plotting method. An absent title is replaced by a generated one, while a given
// title is used as it stands, even when empty.
struct ScreeArgs {
  std::string path;
  std::optional<std::string> title;
};
const EntryTable<ScreeArgs> kSaveScree(
    "save_scree_plot",
    {Keywords<ScreeArgs>::field("path", &ScreeArgs::path, nullptr),
     Keywords<ScreeArgs>::field("title", &ScreeArgs::title)},
    /*is_method=*/true);

py::object save_scree_plot(const PyPdepRpaResult& r, ScreeArgs& a) {
  const std::string& path = a.path;
  const std::optional<std::string>& title = a.title;
  // Selects the file-only backend before pyplot is imported, so that drawing needs no display. The
  // choice holds for the whole Python process, not just for this figure.
  py::module_::import("matplotlib").attr("use")("Agg");
  py::module_ plt = py::module_::import("matplotlib.pyplot");
  // Opens a new current figure with its axes. The pyplot calls below carry no figure argument and
  // act on whichever is current, so they would otherwise draw into a plot the caller has open.
  plt.attr("figure")().attr("gca")();
  py::list x, y;
  for (std::size_t k = 0; k < r.eigenvalues_static.size(); ++k) {
    x.append(py::int_(k));
    // The logarithmic axis can't show negative numbers, hence the absolute value: eigenvalues 0.75
    // and 1.25 both plot at 0.25. An eigenvalue of exactly 1 gives 0, which has no place on that
    // axis.
    y.append(py::float_(std::abs(r.eigenvalues_static[k] - 1.0)));
  }
  using namespace py::literals;
  plt.attr("semilogy")(x, y, "marker"_a = "o", "markersize"_a = 3, "linewidth"_a = 1);
  plt.attr("xlabel")("Eigenpotential index α");
  plt.attr("ylabel")("|λ_α(0) − 1|");
  plt.attr("title")(title ? *title
                          : "PDEP scree: " + std::to_string(r.n_eigenpotentials) +
                                " eigenpotentials, E_c(RPA) = " + fixed(r.e_rpa, 6) + " Ha");
  plt.attr("grid")();
  plt.attr("savefig")(path, "dpi"_a = 120, "bbox_inches"_a = "tight");
  // pyplot holds on to its figures until they are closed; without this, repeated calls would pile
  // them up in memory.
  plt.attr("close")();
  return py::none();
}

}  // namespace

void register_rpa_results(py::module_& m) {
  using R = PyPdepRpaResult;
  // PyPdepRpaResult derives from the driver's record, so one set of member pointers reaches the
  // driver's fields and the two added energies alike. The names given here are what Python code
  // sees, independent of the C++ field names.
  ClassDef<R>(m, "PdepRpaResult", nullptr)
      .member("rhf_energy", nullptr, &R::rhf_energy)
      .member("e_rpa", nullptr, &R::e_rpa)
      .member("total_energy", nullptr, &R::total_energy)
      .member("n_eigenpotentials", nullptr, &R::n_eigenpotentials)
      .member("e_rpa_dft_diag", nullptr, &R::e_rpa_dft_diag)
      .member("eigensolver_converged",
              "Whether the static-dielectric eigensolve (Davidson or Lanczos) met its\n"
              "residual-norm convergence tolerance. `false` means `eigenvalues_static`\n"
              "/ `eigenpotentials` are the eigensolver's best-effort Ritz pairs after\n"
              "exhausting its iteration budget, not verified eigenpairs.",
              &R::eigensolver_converged)
      .array("eigenvalues_static",
             "Static dielectric eigenvalues λ_α(0), length M (sorted descending).\n"
             "Plot `λ - 1` vs α on a log scale for a scree plot of the PDEP basis.",
             &R::eigenvalues_static)
      .array("eigenpotentials",
             "PDEP eigenpotential coefficients in the RI auxiliary basis, shape (naux, M).\n"
             "Column α gives c_α^P such that V_α(r) = Σ_P c_α^P χ_P(r).",
             &R::eigenpotentials)
      .array("quad_freqs", "Imaginary-frequency quadrature points ω_k.", &R::quad_freqs)
      .array("quad_weights", "Imaginary-frequency quadrature weights w_k.", &R::quad_weights)
      .array("eigenvalues_freq", "λ_α(iω_k) tensor, shape (N_quad, M).", &R::eigenvalues_freq)
      .method_entry(kSaveScree,
                    "Writes a scree plot of the static dielectric eigenvalues to `path` (PNG): "
                    "|λ_α(0) − 1| on a log y-axis against the eigenpotential index α. The shape of "
                    "the curve shows how far the eigenpotential basis can be truncated.",
                    save_scree_plot)
      .str([](const R& r) {
        // The long form carries the reference energy and the convergence flag; the repr below
        // leaves both out.
        return "PDEP-RPA Total Energy: " + fixed(r.total_energy, 10) + " Ha (RHF: " +
               fixed(r.rhf_energy, 10) + ", E_RPA: " + fixed(r.e_rpa, 10) + ", " +
               std::to_string(r.n_eigenpotentials) + " eigenpotentials, converged: " +
               bool_text(r.eigensolver_converged) + ")";
      })
      .repr([](const R& r) {
        return "PdepRpaResult(total_energy=" + fixed(r.total_energy, 10) +
               ", e_rpa=" + fixed(r.e_rpa, 10) +
               ", n_eigenpotentials=" + std::to_string(r.n_eigenpotentials) + ")";
      });
}

void register_rpa_functions(py::module_& m) {
  // check_pdep_rpa has to run before compute_pdep_rpa, which reads the copies it makes. AsIs
  // stands where an entry with a converted return value names its packing function.
  def_entry(m, kRunPdepRpa, "", check_pdep_rpa, compute_pdep_rpa, AsIs{});
}

}  // namespace quelix::python
