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

struct PyPdepRpaResult {
  std::optional<double> e_rpa_dft_diag;
  std::vector<double> eigenvalues_static;
  std::vector<double> quad_freqs;
  std::vector<double> quad_weights;
  Mat eigenpotentials;
  Mat eigenvalues_freq;
  double rhf_energy = 0.0;
  double e_rpa = 0.0;
  double total_energy = 0.0;
  std::uint64_t n_eigenpotentials = 0;
  bool eigensolver_converged = true;
};

enum Arg : std::size_t {
  kMol = 0, kBasis, kAux, kFrozenCore, kNQuad, kQuadrature, kU0, kTrunc, kConv, kDiagnostics,
  kKBuilder, kSparsity, kBudget
};

const Signature kRunPdepRpa("run_pdep_rpa",
                            {{"mol"}, {"basis_set"}, {"auxbasis"}, {"frozen_core", kNone},
                             {"n_quad", kNone}, {"quadrature", kNone}, {"u0", kNone},
                             {"trunc_thresh", kNone}, {"eigensolver_conv_thresh", kNone},
                             {"run_diagnostics", "False"}, {"k_builder", kNone},
                             {"chi0_sparsity", kNone}, {"memory_budget_gb", kNone}});

py::object run_pdep_rpa(const Call& call) {
  core::Molecule mol = instance_arg<PyMolecule>(call, kMol, "Molecule").value;
  const core::BasisSet basis_set = instance_arg<PyBasisSet>(call, kBasis, "BasisSet").value;
  const core::BasisSet aux_set = instance_arg<PyBasisSet>(call, kAux, "BasisSet").value;
  const auto frozen_core = call.opt_u64(kFrozenCore);
  const auto n_quad = call.opt_u64(kNQuad);
  const auto quadrature = call.opt_str(kQuadrature);
  const auto u0 = call.opt_f64(kU0);
  const auto trunc = call.opt_f64(kTrunc);
  const auto conv = call.opt_f64(kConv);
  // Only a bool is a diagnostics switch: an explicit None is refused too.
  bool diagnostics = false;
  if (call.get(kDiagnostics)) diagnostics = to_bool(call.get(kDiagnostics), call.name(kDiagnostics));
  const auto sparsity_text = call.opt_str(kSparsity);
  const scf::RhfConfig cfg = reference_settings(call.opt_str(kKBuilder), call.opt_f64(kBudget));
  const integrals::Operator op = integrals::Operator::coulomb();
  const RhfReference ref = converge_rhf_reference(call.function(), mol, basis_set, aux_set, cfg);

  // The option texts are read once the reference exists.
  rpa::PdepRpaOptions o;
  if (cfg.budget_bytes != 0) o.memory_budget = cfg.budget_bytes;
  try {
    o.quadrature = rpa::parse_quadrature_scheme(quadrature);
  } catch (const QuelixError& e) {
    raise(PyExc_ValueError, "quadrature: " + e.message());
  }
  if (u0 && o.quadrature == rpa::QuadratureScheme::Minimax) {
    core::write_stderr(
        "warning: u0 is ignored by quadrature='minimax' (it derives u0 from n_quad); pass "
        "quadrature='gauss-legendre' or 'chebyshev-tan' to use it\n");
  }
  o.frozen_core = frozen_core.value_or(0);
  o.trunc_thresh = trunc.value_or(1e-4);
  o.eigensolver_conv_thresh = conv.value_or(1e-6);
  o.n_quad = n_quad.value_or(40);
  o.u0 = u0.value_or(0.5);
  try {
    o.chi0_sparsity = rpa::parse_chi0_sparsity(sparsity_text);
  } catch (const QuelixError& e) {
    raise(PyExc_RuntimeError, e.message());
  }
  o.run_diagnostics = diagnostics;
  o.keep_freq_eigenvalues = true;

  return py::cast(run_released([&] {
    const rpa::PdepRpaResult r = rpa::run_pdep_rpa(mol, ref.basis, ref.aux, op, ri::kept_orbitals(ref.scf), o);
    if (!r.eigensolver_converged) {
      core::write_stderr(
          "warning: PDEP-RPA eigensolver did not fully converge (best-effort Ritz pairs; "
          "eigenvalues_static/eigenpotentials are not verified to residual tolerance)\n");
    }
    PyPdepRpaResult out;
    out.e_rpa_dft_diag = r.e_rpa_dft_diag;
    out.eigenvalues_static = r.eigenvalues_static;
    out.quad_freqs = r.quad_freqs;
    out.quad_weights = r.quad_weights;
    out.eigenpotentials = r.eigenpotentials;
    out.eigenvalues_freq = r.eigenvalues_freq;
    out.rhf_energy = ref.scf.energy;
    out.e_rpa = r.e_rpa;
    out.total_energy = ref.scf.energy + r.e_rpa;
    out.n_eigenpotentials = r.n_eigenpotentials;
    out.eigensolver_converged = r.eigensolver_converged;
    return out;
  }));
}

const Signature kSaveScree("save_scree_plot", {{"path"}, {"title", kNone}}, true);

py::object save_scree_plot(const PyPdepRpaResult& r, const Call& call) {
  const std::string path = call.str(0);
  const std::optional<std::string> title = call.opt_str(1);
  py::module_::import("matplotlib").attr("use")("Agg");
  py::module_ plt = py::module_::import("matplotlib.pyplot");
  plt.attr("figure")().attr("gca")();
  py::list x, y;
  for (std::size_t k = 0; k < r.eigenvalues_static.size(); ++k) {
    x.append(py::int_(k));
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
  plt.attr("close")();
  return py::none();
}

}  // namespace

void register_rpa_results(py::module_& m) {
  using R = PyPdepRpaResult;
  ClassDef<R>(m, "PdepRpaResult", nullptr)
      .attribute("rhf_energy", nullptr, [](const R& r) { return r.rhf_energy; })
      .attribute("e_rpa", nullptr, [](const R& r) { return r.e_rpa; })
      .attribute("total_energy", nullptr, [](const R& r) { return r.total_energy; })
      .attribute("n_eigenpotentials", nullptr, [](const R& r) { return r.n_eigenpotentials; })
      .attribute("e_rpa_dft_diag", nullptr, [](const R& r) { return r.e_rpa_dft_diag; })
      .attribute("eigensolver_converged",
                 "Whether the static-dielectric eigensolve (Davidson or Lanczos) met its\n"
                 "residual-norm convergence tolerance. `false` means `eigenvalues_static`\n"
                 "/ `eigenpotentials` are the eigensolver's best-effort Ritz pairs after\n"
                 "exhausting its iteration budget, not verified eigenpairs.",
                 [](const R& r) { return r.eigensolver_converged; })
      .attribute("eigenvalues_static",
                 "Static dielectric eigenvalues λ_α(0), length M (sorted descending).\n"
                 "Plot `λ - 1` vs α on a log scale for a scree plot of the PDEP basis.",
                 [](const R& r) { return copy_array(r.eigenvalues_static); })
      .attribute("eigenpotentials",
                 "PDEP eigenpotential coefficients in the RI auxiliary basis, shape (naux, M).\n"
                 "Column α gives c_α^P such that V_α(r) = Σ_P c_α^P χ_P(r).",
                 [](const R& r) { return copy_array(r.eigenpotentials); })
      .attribute("quad_freqs", "Imaginary-frequency quadrature points ω_k.",
                 [](const R& r) { return copy_array(r.quad_freqs); })
      .attribute("quad_weights", "Imaginary-frequency quadrature weights w_k.",
                 [](const R& r) { return copy_array(r.quad_weights); })
      .attribute("eigenvalues_freq", "λ_α(iω_k) tensor, shape (N_quad, M).",
                 [](const R& r) { return copy_array(r.eigenvalues_freq); })
      .method(kSaveScree,
              "Writes a scree plot of the static dielectric eigenvalues to `path` (PNG): "
              "|λ_α(0) − 1| on a log y-axis against the eigenpotential index α. The shape of "
              "the curve shows how far the eigenpotential basis can be truncated.",
              save_scree_plot)
      .str([](const R& r) {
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
  def_function(m, kRunPdepRpa, "", run_pdep_rpa);
}

}  // namespace quelix::python
