// The Python entry point of TDA/Casida excitations on a converged RHF reference, or
// on a restricted Kohn–Sham reference when a functional is named.

#include <pybind11/stl.h>

#include <array>
#include <string>

#include "calls.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "gw_entry.hpp"
#include "rhf_reference.hpp"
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
#include "quelix/jk/fock_select.hpp"

namespace quelix::python {

namespace {

using core::fixed;

// The record behind TddftResult: the driver's result and the name of its method.
struct PyTddftResult {
  // Holds the driver's result whole, so the accessors below read energies, strengths and dipoles
  // from one object and their indices stay matched.
  tddft::TddftResult r;
  std::string method;
  // Counts the roots actually delivered, which need not equal the n_roots that was asked for.
  std::size_t n_roots() const { return r.excitation_energies.size(); }
  double lowest_ev() const {
    // Reads element 0 as the lowest root and so relies on the driver's ascending order; nothing is
    // sorted here. An energy of 0.3 Hartree gives about 8.163 eV.
    return r.excitation_energies.empty() ? 0.0 : r.excitation_energies[0] * core::kEvPerHartree;
  }
};

// The reference is converged as the correlated entries converge theirs; the method
// and the functional are read once the arguments are converted.
struct TddftArgs : tddft::TddftOptions {
  // Sets the values that hold when a keyword is left out. It needs a constructor body because
  // n_roots belongs to the base class and the other two sit inside the reference member.
  TddftArgs() {
    n_roots = 3;
    reference.max_iter = 200;
    reference.sad_guess = true;
  }
  const PyMolecule* mol = nullptr;
  const PyBasisSet* basis_set = nullptr;
  const PyBasisSet* aux_set = nullptr;
  // Empty selects the Hartree-Fock reference; a name switches the reference, the kernel and c_hf
  // together in check_tddft.
  std::optional<std::string> functional;
  std::string method_text = "tda";
  scf::RhfConfig reference;
  // The fraction of exact exchange passed to the driver. It is 1.0 for Hartree-Fock; a hybrid
  // functional with 20 % exact exchange makes it 0.2, and one without any makes it 0.0.
  double c_hf = 1.0;
};

using K = Keywords<TddftArgs>;
// There are no keywords for the reference SCF, so its iteration limit and guess are those of the
// TddftArgs constructor.
const EntryTable<TddftArgs> kRunTddft(
    "run_tddft", {K::instance("mol", &TddftArgs::mol, "Molecule"),
                  K::instance("basis_set", &TddftArgs::basis_set, "BasisSet"),
                  K::instance("auxbasis", &TddftArgs::aux_set, "BasisSet"),
                  K::field("functional", &TddftArgs::functional),
                  K::defaulted("n_roots", &tddft::TddftOptions::n_roots),
                  K::defaulted("method", &TddftArgs::method_text)});

// Settles the method, the functional and the exchange fraction before any integral work, so that a
// wrong argument fails quickly.
void check_tddft(TddftArgs& a) {
  // Lower-cases through Python's own str.lower, so 'TDA' and 'tda' are equal. As this calls into
  // the interpreter, it belongs in the check step, not the computation.
  std::string lower = py::str(py::str(a.method_text).attr("lower")());
  if (lower == "tda" || lower == "cis") {
    a.method = tddft::TddftMethod::Tda;
  } else if (lower == "rpa" || lower == "tdhf" || lower == "tddft" || lower == "casida") {
    // Four spellings lead to the full Casida problem. Note that 'tddft' is among them, while
    // leaving the keyword out gives TDA.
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
      // A functional that reports no exact-exchange fraction counts as 0.0, replacing the
      // Hartree-Fock value of 1.0.
      a.c_hf = tddft::kernel_functional(functional).exx_fraction.value_or(0.0);
    } catch (const QuelixError& e) {
      raise(PyExc_ValueError, e.message());
    }
    // A Kohn–Sham reference is density-fitted for both Coulomb and exchange with the default set.
    // Without a functional these fields are left alone.
    a.reference.functional = functional;
    a.reference.df_j_aux = jk::kDefaultJkFit;
    a.reference.df_k_aux = jk::kDefaultJkFit;
    // The kernel takes the reference's grid setting, or the default grid if none is set, so that
    // both name the same functional and grid.
    a.xc = tddft::XcKernelSettings{functional,
                                   a.reference.xc_grid.value_or(dft::kDefaultXcGrid)};
  }
  refuse_open_shell(a.mol->value, kRunTddft.signature().name());
  // Must stay last, since it judges the method, the kernel settings and c_hf that the lines above
  // have just written.
  tddft::validate_settings(a, a.c_hf);
}

// Prepares the bases here and not in the check step, then runs the reference and the excitation
// driver in turn. The driver gets the reference's orbitals through scf and its own options from
// the arguments' base class.
tddft::TddftResult compute_tddft(TddftArgs& a) {
  const PreparedBases p =
      prepare_bases(a.mol->value, a.basis_set->value, a.aux_set->value, a.reference.budget_bytes);
  const scf::ScfResult scf = solve_restricted_reference(p.mol, p.basis, p.schwarz, a.reference);
  return tddft::run_tddft(p.mol, p.basis, p.aux, scf, a, a.c_hf);
}

PyTddftResult pack_tddft(tddft::TddftResult&& out) {
  // The name has to be read before out is moved into the record on the next line.
  std::string method(tddft::tddft_method_name(out.method));
  return PyTddftResult{std::move(out), std::move(method)};
}

}  // namespace

void register_tddft_results(py::module_& m) {
  using R = PyTddftResult;
  using T = tddft::TddftResult;
  ClassDef<R>(m, "TddftResult", nullptr)
      .attribute("n_roots", nullptr, [](const R& r) { return r.n_roots(); })
      .member("method", nullptr, &R::method)
      .array("excitation_energies", nullptr, &R::r, &T::excitation_energies)
      .array("oscillator_strengths", nullptr, &R::r, &T::oscillator_strengths)
      .method0("lowest_ev", "The lowest excitation energy in eV (0.0 without roots).",
               [](const R& r) { return r.lowest_ev(); })
      .attribute("transition_dipoles",
                 "Transition dipoles <0|r|n> of the roots, (n_roots, 3), a.u., aligned with "
                 "excitation_energies.",
                 [](const R& q) {
                   const auto& dipoles = q.r.transition_dipoles;
                   // One row per root and one column per Cartesian component; without roots this
                   // is an empty 0 x 3 matrix, so the column count stays 3 for the caller.
                   Mat d(static_cast<Eigen::Index>(dipoles.size()), 3);
                   for (std::size_t n = 0; n < dipoles.size(); ++n)
                     for (int c = 0; c < 3; ++c) d(static_cast<Eigen::Index>(n), c) = dipoles[n][c];
                   return copy_array(d);
                 })
      .str([](const R& q) {
        const std::vector<double>& energies = q.r.excitation_energies;
        const std::vector<double>& strengths = q.r.oscillator_strengths;
        std::string s = "TDDFT " + q.method + " — " + std::to_string(q.n_roots()) + " roots:\n";
        // The shorter list sets the bound, so neither is read past its end. With three energies
        // and two strengths the heading says 3 roots and two lines follow.
        for (std::size_t i = 0; i < std::min(energies.size(), strengths.size()); ++i) {
          s += "  " + std::to_string(i + 1) + ": " + fixed(energies[i], 6) + " Ha (" +
               fixed(energies[i] * core::kEvPerHartree, 4) + " eV)  f = " + fixed(strengths[i], 6) +
               "\n";
        }
        return s;
      })
      .repr([](const R& q) {
        // Without roots the energy shown is 0.0000, as lowest_ev returns 0.0 then.
        return "TddftResult(method=" + q.method + ", n_roots=" + std::to_string(q.n_roots()) +
               ", lowest=" + fixed(q.lowest_ev(), 4) + " eV)";
      });
}

void register_tddft_functions(py::module_& m) {
  def_entry(m, kRunTddft,
            "TDA or Casida excitations on a closed-shell RHF or Kohn–Sham reference.",
            check_tddft, compute_tddft, pack_tddft);
}

}  // namespace quelix::python
