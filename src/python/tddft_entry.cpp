// The Python entry point of TDA/Casida excitations on a converged RHF reference, or
// on a restricted Kohn–Sham reference when a functional is named.

#include <pybind11/stl.h>

#include <array>
#include <string>

#include "calls.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "gw_entry.hpp"
#include "objects.hpp"
#include "entry_table.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/units.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/dft/ks.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/ladder.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/tddft/tddft.hpp"

namespace quelix::python {

namespace {

using core::fixed;

struct PyTddftResult {
  std::size_t n_roots = 0;
  std::string method;
  std::vector<double> energies;
  std::vector<double> strengths;
  std::vector<std::array<double, 3>> transition_dipoles;  // (x, y, z) per root, a.u.
  double lowest_ev() const { return energies.empty() ? 0.0 : energies[0] * core::kEvPerHartree; }
};

// The reference is converged as the correlated entries converge theirs; the method
// and the functional are read once the arguments are converted.
struct TddftArgs : tddft::TddftOptions {
  TddftArgs() {
    n_roots = 3;
    reference.max_iter = 200;
    reference.sad_guess = true;
  }
  const PyMolecule* mol = nullptr;
  const PyBasisSet* basis_set = nullptr;
  const PyBasisSet* aux_set = nullptr;
  std::optional<std::string> functional;
  std::string method_text = "tda";
  scf::RhfConfig reference;
  double c_hf = 1.0;
};

using K = Keywords<TddftArgs>;
const EntryTable<TddftArgs> kRunTddft(
    "run_tddft", {K::instance("mol", &TddftArgs::mol, "Molecule"),
                  K::instance("basis_set", &TddftArgs::basis_set, "BasisSet"),
                  K::instance("auxbasis", &TddftArgs::aux_set, "BasisSet"),
                  K::field("functional", &TddftArgs::functional),
                  none_as_default(K::defaulted("n_roots", &tddft::TddftOptions::n_roots)),
                  none_as_default(K::defaulted("method", &TddftArgs::method_text))});

void check_tddft(TddftArgs& a) {
  std::string lower = py::str(py::str(a.method_text).attr("lower")());
  if (lower == "tda" || lower == "cis") {
    a.method = tddft::TddftMethod::Tda;
  } else if (lower == "rpa" || lower == "tdhf" || lower == "tddft" || lower == "casida") {
    a.method = tddft::TddftMethod::Casida;
  } else {
    raise(PyExc_ValueError,
          "Unknown TDDFT method '" + a.method_text + "'; expected 'tda' or 'casida'");
  }
  if (a.functional) {
    const std::string& functional = *a.functional;
    // A functional whose kernel is not built, or that does not resolve, is refused
    // before the reference SCF is paid for.
    try {
      a.c_hf = tddft::kernel_functional(functional).exx_fraction.value_or(0.0);
    } catch (const QuelixError& e) {
      raise(PyExc_ValueError, e.message());
    }
    a.reference.functional = functional;
    a.reference.df_j_aux = "def2-universal-jkfit";
    a.reference.df_k_aux = "def2-universal-jkfit";
    a.xc = tddft::XcKernelSettings{functional,
                                   a.reference.xc_grid.value_or(dft::kDefaultXcGrid)};
  }
  refuse_open_shell(a.mol->value, kRunTddft.signature().name());
}

tddft::TddftResult compute_tddft(TddftArgs& a) {
  const PreparedBases p = prepare_bases(a.mol->value, a.basis_set->value, a.aux_set->value);
  const auto op = integrals::Operator::coulomb();
  const scf::RhfConfig& cfg = a.reference;
  const scf::ScfResult scf =
      a.xc ? scf::solve_rhf_ladder(core::ParallelContext{0, 1}, p.mol, p.basis, op, p.schwarz,
                                   scf::ksdft_ladder(cfg))
                 .result
           : scf::solve_rhf(core::ParallelContext{0, 1}, p.mol, p.basis, op, p.schwarz, cfg);
  if (!scf.converged) throw QuelixError::scf_convergence(scf.iterations, scf.energy);
  return tddft::run_tddft(p.mol, p.basis, p.aux, scf, a, a.c_hf);
}

PyTddftResult pack_tddft(tddft::TddftResult&& out) {
  PyTddftResult r;
  r.method = std::string(tddft::tddft_method_name(out.method));
  r.n_roots = out.excitation_energies.size();
  r.energies = out.excitation_energies;
  r.strengths = out.oscillator_strengths;
  r.transition_dipoles = out.transition_dipoles;
  return r;
}

}  // namespace

void register_tddft_results(py::module_& m) {
  using R = PyTddftResult;
  ClassDef<R>(m, "TddftResult", nullptr)
      .attribute("n_roots", nullptr, [](const R& r) { return r.n_roots; })
      .attribute("method", nullptr, [](const R& r) { return r.method; })
      .attribute("excitation_energies", nullptr, [](const R& r) { return copy_array(r.energies); })
      .attribute("oscillator_strengths", nullptr,
                 [](const R& r) { return copy_array(r.strengths); })
      .method0("lowest_ev", "The lowest excitation energy in eV (0.0 without roots).",
               [](const R& r) { return r.lowest_ev(); })
      .attribute("transition_dipoles",
                 "Transition dipoles <0|r|n> of the roots, (n_roots, 3), a.u., aligned with "
                 "excitation_energies.",
                 [](const R& r) {
                   Mat d(static_cast<Eigen::Index>(r.transition_dipoles.size()), 3);
                   for (std::size_t n = 0; n < r.transition_dipoles.size(); ++n)
                     for (int c = 0; c < 3; ++c)
                       d(static_cast<Eigen::Index>(n), c) = r.transition_dipoles[n][c];
                   return copy_array(d);
                 })
      .str([](const R& r) {
        std::string s = "TDDFT " + r.method + " — " + std::to_string(r.n_roots) + " roots:\n";
        for (std::size_t i = 0; i < std::min(r.energies.size(), r.strengths.size()); ++i) {
          s += "  " + std::to_string(i + 1) + ": " + fixed(r.energies[i], 6) + " Ha (" +
               fixed(r.energies[i] * core::kEvPerHartree, 4) + " eV)  f = " + fixed(r.strengths[i], 6) + "\n";
        }
        return s;
      })
      .repr([](const R& r) {
        return "TddftResult(method=" + r.method + ", n_roots=" + std::to_string(r.n_roots) +
               ", lowest=" + fixed(r.lowest_ev(), 4) + " eV)";
      });
}

void register_tddft_functions(py::module_& m) {
  def_entry(m, kRunTddft,
            "TDA or Casida excitations on a closed-shell RHF or Kohn–Sham reference.",
            check_tddft, compute_tddft, pack_tddft);
}

}  // namespace quelix::python
