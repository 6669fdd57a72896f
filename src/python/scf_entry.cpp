// The Python entry points of the Hartree-Fock loops and their result classes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calls.hpp"
#include "classes.hpp"
#include "entry.hpp"
#include "entry_table.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "quelix/core/memory_budget.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/uhf.hpp"
#include "quelix/scf/validate.hpp"

namespace quelix::python {

namespace {

// The arguments of an SCF entry: the settings record the keywords fill, plus the
// inputs that are no settings.
struct ScfArgs : scf::RhfConfig {
  // Both pointers stay null until their keywords fill them, and the check steps dereference them
  // without a test, so the table must have set them by then.
  const PyMolecule* mol = nullptr;
  const PyBasisSet* basis_set = nullptr;
  // Only run_rhf has a diis keyword. For the other entries, or when it is left out, this stays
  // empty and the inherited diis setting keeps its default.
  std::optional<std::string> diis_text;  // mapped after the basis is prepared
  // Raw material for the inherited external_potential setting, together with the field and the
  // smeared charges. settle_external_potential moves both charge lists out, so they must not be
  // read after the check step.
  std::vector<core::PointCharge> point_charges;
  std::optional<std::array<double, 3>> external_field;
  std::vector<core::SmearedCharge> smeared_charges;
  // Optional because it cannot exist until the molecule and basis have been converted. The compute
  // steps dereference it without testing, which holds only because every check function here fills
  // it first.
  std::optional<PreparedInputs> prep;  // made while checking, with the lock held
};

using K = Keywords<ScfArgs>;

// A fitting basis named by a keyword: a name no built-in set has is refused before the
// basis is prepared, naming the keyword and the sets that exist.
Keyword<ScfArgs> fitting_set(const char* name, std::optional<std::string> scf::RhfConfig::*member) {
  // The lambda captures the member pointer, so one function serves both df_j_aux and df_k_aux. The
  // name is tested before it is stored, so an unknown set never reaches the settings record.
  return K::with(name, [member](py::handle h, const char* n, ScfArgs& a) {
    std::string text = to_str(h, n);
    refuse_unknown_basis_name(text, n);
    a.*member = std::move(text);
  });
}

// The keywords every SCF entry starts with, in signature order.
std::vector<Keyword<ScfArgs>> common_keywords() {
  // The two instances come first and with_common puts each entry's own keywords behind this list,
  // so inserting or reordering here changes the signature of run_rhf, run_uhf and run_rohf alike.
  return {K::instance("mol", &ScfArgs::mol, "Molecule"),
          K::instance("basis_set", &ScfArgs::basis_set, "BasisSet"),
          K::field("max_iter", &ScfArgs::max_iter),
          K::field("energy_conv", &ScfArgs::energy_conv),
          K::field("density_conv", &ScfArgs::density_conv),
          K::field("diis_size", &ScfArgs::diis_size),
          K::field("integral_thresh", &ScfArgs::integral_thresh),
          K::field("k_builder", &ScfArgs::k_builder),
          fitting_set("df_j_aux", &ScfArgs::df_j_aux),
          fitting_set("df_k_aux", &ScfArgs::df_k_aux),
          K::field("level_shift", &ScfArgs::level_shift),
          K::field("mom_after_iter", &ScfArgs::mom_after_iter)};
}

// Takes its list by value so that the keywords can be moved out of it. The shared ones lead and
// the entry's own follow in the order given.
std::vector<Keyword<ScfArgs>> with_common(std::vector<Keyword<ScfArgs>> own) {
  std::vector<Keyword<ScfArgs>> all = common_keywords();
  for (Keyword<ScfArgs>& k : own) all.push_back(std::move(k));
  return all;
}

// The text is reduced at once to the single sad_guess setting, so later steps cannot tell which
// word the caller wrote. The keyword objects from here on are constants because several entry
// tables share them.
const Keyword<ScfArgs> kGuess = K::with("guess", [](py::handle h, const char* n, ScfArgs& a) {
  a.sad_guess = scf::sad_guess_from_text(to_str(h, n));
});
// The keyword is a flag but the setting is a threshold. The conversion to a number is left to the
// scf layer, so the value that stands for "on" is not repeated here.
const Keyword<ScfArgs> kSoscf = K::with("soscf", [](py::handle h, const char* n, ScfArgs& a) {
  a.soscf_threshold = scf::soscf_threshold_from_flag(to_bool(h, n));
});
// Conversion from Python objects happens while the keywords are read. The list is only parked in
// the arguments until settle_external_potential joins it with the other external sources.
const Keyword<ScfArgs> kPointCharges =
    K::with("point_charges", [](py::handle h, const char* n, ScfArgs& a) {
      a.point_charges = point_charges_of(h, n);
    });
const Keyword<ScfArgs> kExternalField = K::field("external_field", &ScfArgs::external_field);
// Offered by run_rhf alone. For the open-shell entries the list stays empty, and they still pass
// it through the same settle_external_potential call.
const Keyword<ScfArgs> kSmearedCharges =
    K::with("smeared_charges", [](py::handle h, const char* n, ScfArgs& a) {
      a.smeared_charges = smeared_charges_of(h, n);
    });
// The caller gives GiB while the field holds bytes, so 2 means 2 x 2^30 = 2147483648 bytes. The
// value is used twice: prepare_inputs plans the set-up with it, and the solver receives it inside
// the settings.
const Keyword<ScfArgs> kMemoryBudget = K::budget("memory_budget_gb", &ScfArgs::budget_bytes);

// Must stay below the keyword constants it copies. Namespace-scope objects in one source file are
// initialised in order of definition, so a table placed above them would copy keywords that are
// not yet constructed.
const EntryTable<ScfArgs> kRunRhf("run_rhf",
                                  with_common({kGuess, K::field("diis", &ScfArgs::diis_text),
                                               K::field("smearing_sigma", &ScfArgs::smearing_sigma),
                                               kSoscf, kPointCharges, kExternalField,
                                               kSmearedCharges, kMemoryBudget}));


// This text is kept by hand apart from the table above. A keyword added, removed or given another
// meaning there has to be changed here too.
constexpr const char* kRunRhfDoc =
    "Closed-shell restricted Hartree-Fock. Its keywords are the SCF settings of the "
    "command-line [scf] section with the same names, defaults and units (max_iter, "
    "energy_conv, density_conv, diis_size, diis, smearing_sigma, guess, soscf, "
    "integral_thresh, k_builder, df_j_aux, df_k_aux, level_shift, mom_after_iter), plus "
    "the external charges and field and the memory budget; the section's other keys "
    "(diis_switch_thresh, verbose, the cosx_* settings, ladder) are not keywords here and "
    "keep their defaults (DIIS switch 0.1, quiet, the default COSX grid). None (or leaving a "
    "keyword out) means the method default. Returns an RhfResult; a run that does not "
    "converge is returned with converged = False.\n\n"
    "level_shift: virtual-virtual level shift in Hartree (0 = off).\n"
    "mom_after_iter: keep the occupied set by maximum overlap after this iteration "
    "(0 = aufbau throughout).\n"
    "k_builder: 'direct' (default), 'link' for LinK exchange, or 'cosx' for seminumerical "
    "exchange of the Coulomb operator only (its grid settings are not exposed here).\n"
    "df_j_aux: auxiliary basis name for density-fitted Coulomb.\n"
    "df_k_aux: auxiliary basis name for density-fitted exchange (a J/K fitting set).\n"
    "guess: 'hcore' for the core-Hamiltonian guess; anything else is the superposition of "
    "atomic densities.\n"
    "diis: 'pulay', 'adiis' or 'ediis'.\n"
    "smearing_sigma: Fermi smearing width in Hartree. soscf: True for second-order steps.\n"
    "point_charges: sequence of (q, x, y, z) tuples, atomic units and Bohr.\n"
    "smeared_charges: sequence of (q, x, y, z, width) tuples, atomic units and Bohr "
    "(width 0 is a point charge; a width below 1e-30 Bohr is computed as 1e-30 Bohr, "
    "its point-charge limit).\n"
    "external_field: (Ex, Ey, Ez) tuple, atomic units.\n"
    "memory_budget_gb: memory budget in GiB (2^30 bytes); unset = from the environment "
    "(QUELIX_MEM_BUDGET_GB, else 0.8 x the available memory, else 2 GiB). The stages of the "
    "run plan their buffers against it and report on a small one in their own words. The "
    "molecular set-up (the basis on the molecule, its Schwarz bounds, the one-electron and "
    "the first SCF matrices) is planned before any of it is made, against the larger of "
    "memory_budget_gb and the budget from the environment: a molecule whose set-up fits "
    "neither raises RuntimeError with the set-up plan's listing before any work, and one "
    "that exceeds only a small memory_budget_gb runs. Every entry that sets up a "
    "calculation from a molecule and a basis set (the SCF, DFT, correlated, response and "
    "geometry drivers, tune_omega and the compute_* integrals) plans its set-up so, and "
    "run_qmmm and run_optimize_qmmm plan that of their QM region. An allocation that still "
    "fails raises MemoryError.";

// ValueError naming the first threshold no SCF can use.
void refuse_unusable_thresholds(const scf::RhfConfig& cfg) {
  // threshold_problem answers with a message or with nothing, so acceptable settings pass through
  // silently. The ScfArgs of a caller binds here through its RhfConfig base.
  if (const auto problem = scf::threshold_problem(cfg)) raise(PyExc_ValueError, *problem);
}

// The external potential of the keywords, then the settings checks every loop shares.
void settle_external_potential(ScfArgs& a) {
  // Runs once per call, since the charge lists are moved from. It must come before the solver is
  // started, because the solvers see only the settings record and would otherwise run without the
  // external charges and field.
  a.external_potential = external_potential_of(a.external_field, std::move(a.point_charges),
                                               std::move(a.smeared_charges));
}

// The order decides which error a caller sees first: an open-shell molecule given with diis =
// 'foo' is refused for its shell, not for the DIIS name. Each later step may rely on what the
// earlier ones settled.
void check_rhf(ScfArgs& a) {
  // Comes first because it needs only the molecule, so a hopeless call costs no basis preparation.
  // The name is taken from the table so that the message follows the entry if it is renamed.
  refuse_open_shell(a.mol->value, kRunRhf.signature().name());
  // Stored in the arguments instead of a local because compute_rhf needs the same molecule, basis
  // and operator after this function has returned.
  a.prep = prepare_inputs(*a.mol, *a.basis_set, a.budget_bytes);
  if (a.diis_text) {
    const std::optional<scf::DiisKind> kind = scf::diis_kind_from_str(*a.diis_text);
    if (!kind) {
      raise(PyExc_ValueError,
            "diis = '" + *a.diis_text + "' not recognized (use 'pulay', 'adiis', or 'ediis')");
    }
    // Reached only with a recognised name. Without the keyword the whole block is skipped and the
    // default kind stands.
    a.diis = *kind;
  }
  settle_external_potential(a);
  refuse_unusable_thresholds(a);
}

// The arguments themselves are passed as the settings, since ScfArgs derives from RhfConfig;
// whatever the check step wrote into them is therefore what the solver reads. The Schwarz bounds
// are built here, from the prepared operator and basis, and lent to the solver for the length of
// the call.
scf::ScfResult compute_rhf(ScfArgs& a) {
  const PreparedInputs& p = *a.prep;
  const jk::SchwarzBounds schwarz = jk::SchwarzBounds::compute(p.op, p.basis);
  return scf::solve_rhf(core::ParallelContext{0, 1}, p.mol, p.basis, p.op, schwarz, a);
}

// Wraps the result without looking at converged, which is how a run that stopped at max_iter still
// reaches the caller as an ordinary RhfResult.
PyRhfResult pack_rhf(scf::ScfResult&& result) {
  return PyRhfResult{std::move(result)};
}

// Both open-shell tables are built from this one list, so their signatures cannot drift apart. It
// leaves out diis, smearing_sigma and smeared_charges, and its own keywords stand in a different
// order from run_rhf's: point_charges comes before guess here, after it there.
std::vector<Keyword<ScfArgs>> open_shell_keywords() {
  return with_common({kPointCharges, kExternalField, kMemoryBudget, kGuess, kSoscf});
}

// These two initialisers call open_shell_keywords, which reads the shared keyword constants, so
// they too have to stay below those definitions.
const EntryTable<ScfArgs> kRunUhf("run_uhf", open_shell_keywords());
const EntryTable<ScfArgs> kRunRohf("run_rohf", open_shell_keywords());

// Unlike run_rhf, failure to converge is described here as an exception. The check and pack steps
// below do not test for it, so this promise rests on the solver call.
constexpr const char* kRunUhfDoc =
    "Unrestricted Hartree-Fock for open-shell systems. The alpha and beta electron counts "
    "come from the molecule's charge and multiplicity (set them with "
    "Molecule.from_xyz_string). Exposes the same SCF keywords as run_rhf but diis, "
    "smearing_sigma and smeared_charges (Pulay DIIS, no smearing); level_shift and "
    "mom_after_iter help open-shell doublets and radicals whose DIIS plateaus or whose "
    "occupied set flips between iterations. The default start is the superposition of "
    "atomic spin densities when the spin counts differ, the core Hamiltonian with a small "
    "alpha-beta mixing when they are equal; guess = 'hcore' starts from the core "
    "Hamiltonian; soscf = True takes second-order (Newton) steps once the orbital error "
    "is small. The other classic starts (of the atomic densities, the core Hamiltonian and "
    "the generalised Wolfsberg-Helmholz guess) run after the first, each until it settles "
    "above the solution in hand or into a state already found. Each distinct converged "
    "solution is checked for stability (the lowest orbital-Hessian eigenvalue); a saddle "
    "point is left along its unstable rotation, the iterations counting every run (no "
    "check, and one start, with mom_after_iter set). A closed-shell singlet found unstable "
    "is also started from the restricted solution rotated along its lowest mode (a "
    "broken-symmetry start), and an open shell is compared with its restricted open-shell "
    "solution; the lowest stable solution is returned, never one above an energy the run "
    "passed. Returns a UhfResult; a run that does not converge, or whose solution stays "
    "unstable or above the restricted open-shell energy, raises RuntimeError.";

// run_rohf hands out the same result class as run_uhf, so this text has to explain how one set of
// orbitals is spread over the alpha and beta accessors; see density_beta and orbital_energies_beta
// in register_scf_results.
constexpr const char* kRunRohfDoc =
    "Restricted open-shell Hartree-Fock: multiplicity - 1 singly occupied alpha orbitals, "
    "the rest doubly occupied, with Guest-Saunders coupling (not adjustable). Returns the "
    "same UhfResult shape as run_uhf: the alpha accessors carry the doubly and singly "
    "occupied set, the beta accessors the doubly occupied set (one set of spin-pure "
    "orbitals underneath): density_alpha() is built from the doubly and singly occupied "
    "orbitals and density_beta() from the doubly occupied ones; orbital_energies_alpha() "
    "holds the one set of orbital energies of every orbital, and orbital_energies_beta() "
    "is empty, since the beta electrons occupy the same orbitals. Exposes the same keywords "
    "as run_uhf (those of run_rhf without diis, smearing_sigma and smeared_charges), among them "
    "guess and soscf. As in run_uhf, the classic starts (here also the natural orbitals of "
    "an unrestricted run from the atomic densities) run in turn, each distinct converged "
    "solution is checked for stability (the lowest restricted open-shell orbital-Hessian "
    "eigenvalue) and a saddle point is left along its unstable rotation; the lowest "
    "stable solution is returned, the iterations counting every run (no check, and one "
    "start, with mom_after_iter set). A run that does not converge, or whose solution "
    "stays unstable, raises RuntimeError.";

// Lets the two entries share their check and compute steps. It selects the solver and the method
// name used in the empty-basis error.
enum class OpenShell { Uhf, Rohf };

// Has the same frame as check_rhf, but without the closed-shell test and the DIIS mapping, which
// have no meaning for these entries.
void check_open_shell(ScfArgs& a, OpenShell kind) {
  a.prep = prepare_inputs(*a.mol, *a.basis_set, a.budget_bytes);
  settle_external_potential(a);
  refuse_unusable_thresholds(a);
  // Has to follow prepare_inputs, since the electron count and the number of basis functions are
  // read from what it made. Anything other than an empty optional is a ready-made error object,
  // thrown as it is.
  if (const auto e = scf::empty_basis_problem(kind == OpenShell::Uhf ? "UHF" : "ROHF",
                                              a.prep->mol.nelec(), a.prep->basis.nbasis)) {
    throw *e;
  }
}

// The kind must be the one given to check_open_shell, or the errors would name another method than
// the one run. Only solve_rohf takes the operator p.op; solve_uhf gets the molecule, the basis and
// the bounds.
scf::ScfResult compute_open_shell(ScfArgs& a, OpenShell kind) {
  const PreparedInputs& p = *a.prep;
  const jk::SchwarzBounds schwarz = jk::SchwarzBounds::compute(p.op, p.basis);
  const core::ParallelContext ctx{0, 1};
  if (kind == OpenShell::Uhf) return scf::solve_uhf(ctx, p.mol, p.basis, schwarz, a);
  return scf::solve_rohf(ctx, p.mol, p.basis, p.op, schwarz, a);
}

// Serves both solvers. A ROHF result is told apart later only by its contents, such as beta
// orbital energies that are not set.
PyUhfResult pack_open_shell(scf::ScfResult&& result) {
  return PyUhfResult{std::move(result)};
}

// The members both SCF result classes open with (each class with its own doc texts:
// energy, converged, iterations, computed_quartets) and their texts,
// "<class>(energy=..., converged=...)" and "<label> Energy: ... Ha (converged: ...,
// N iterations)".
template <class R>
ClassDef<R>& scf_summary(ClassDef<R>&& c, const char* class_name, const char* label,
                         const std::array<const char*, 4>& docs) {
  using S = scf::ScfResult;
  // The chain returns a reference to the ClassDef passed in, which is a temporary at both call
  // sites. It lives until the end of the full expression, so callers must add their further
  // members in the same statement and never keep the reference.
  return c.member("energy", docs[0], &R::scf, &S::energy)
      .member("converged", docs[1], &R::scf, &S::converged)
      .member("iterations", docs[2], &R::scf, &S::iterations)
      .member("computed_quartets", docs[3], &R::scf, &S::computed_quartets)
      .repr([class_name](const R& r) {
        // The lambda keeps the bare pointer class_name, not a copy of the text, and runs long
        // after registration. Callers must therefore pass string literals or other text that lives
        // as long as the module.
        return std::string(class_name) + "(energy=" + core::fixed(r.scf.energy, 10) +
               ", converged=" + bool_text(r.scf.converged) + ")";
      })
      .str([label](const R& r) {
        // The same lifetime rule holds for label. The energy is printed with ten decimals, so
        // -76.0267 appears as -76.0267000000.
        return std::string(label) + " Energy: " + core::fixed(r.scf.energy, 10) +
               " Ha (converged: " + bool_text(r.scf.converged) + ", " +
               std::to_string(r.scf.iterations) + " iterations)";
      });
}

}  // namespace

// pybind11 can only turn a C++ object into a Python one if its class is registered, so this has to
// run before an SCF entry returns its first result.
void register_scf_results(py::module_& m) {
  using S = scf::ScfResult;
  scf_summary(
      ClassDef<PyRhfResult>(m, "RhfResult", "The result of a closed-shell RHF calculation."),
      "RhfResult", "RHF",
      {"Total SCF energy, Hartree (electronic plus nuclear repulsion).",
       "Whether both the energy and the density thresholds were met.", "SCF iterations run.",
       "Unique two-electron integral quartets actually computed after screening."})
      .array_method("density", "Converged AO density matrix, n_bf x n_bf.", &PyRhfResult::scf,
                    &S::density)
      .array_method("orbital_energies", "Orbital energies, Hartree, ascending.", &PyRhfResult::scf,
                    &S::eps)
      .array_method("mo_coefficients",
                    "MO coefficients, n_bf x n_mo; column k is MO k in ascending energy order.",
                    &PyRhfResult::scf, &S::mos);
  // The names are tied to the class and not to the entry that ran, so what run_rohf returns is
  // also shown as UhfResult.
  scf_summary(ClassDef<PyUhfResult>(m, "UhfResult", nullptr), "UhfResult", "UHF",
              {"Total SCF energy, Hartree.", "Convergence flag.", "SCF iterations run.",
               "Two-electron integral quartets computed."})
      .array_method("density_alpha", "Alpha density matrix.", &PyUhfResult::scf, &S::density_alpha)
      // The total density stands in for a result without a beta density.
      .method0("density_beta", "Beta density matrix.",
               [](const PyUhfResult& r) {
                 // The optional is tested before it is read, so a missing beta density gives the
                 // caller a full matrix instead of an error.
                 return copy_array(r.scf.density_beta ? *r.scf.density_beta : r.scf.density);
               })
      .array_method("orbital_energies_alpha", "Alpha orbital energies, Hartree.", &PyUhfResult::scf,
                    &S::eps)
      .method0("orbital_energies_beta",
               "Beta orbital energies, Hartree; empty for ROHF, whose one set of orbital "
               "energies is orbital_energies_alpha().",
               [](const PyUhfResult& r) {
                 // The fallback differs from density_beta's: missing beta energies give an array
                 // of length 0, not a copy of the alpha ones. Callers can therefore recognise a
                 // shared set of orbitals by the empty array.
                 return copy_array(r.scf.eps_beta ? *r.scf.eps_beta : std::vector<double>{});
               });
}

// Each entry is given as a table, a text and three steps. The check step fills the arguments, the
// compute step reads them and returns a plain C++ result, and the pack step wraps that for Python.
void register_scf_functions(py::module_& m) {
  def_entry(m, kRunRhf, kRunRhfDoc, check_rhf, compute_rhf, pack_rhf);
  // Small lambdas fix the kind, since the check and compute steps receive nothing but the
  // arguments. Both lambdas of an entry must name the same kind.
  def_entry(
      m, kRunUhf, kRunUhfDoc, [](ScfArgs& a) { check_open_shell(a, OpenShell::Uhf); },
      [](ScfArgs& a) { return compute_open_shell(a, OpenShell::Uhf); }, pack_open_shell);
  // Uses the same pack step as run_uhf, which is what gives both entries one result class.
  def_entry(
      m, kRunRohf, kRunRohfDoc, [](ScfArgs& a) { check_open_shell(a, OpenShell::Rohf); },
      [](ScfArgs& a) { return compute_open_shell(a, OpenShell::Rohf); }, pack_open_shell);
}

}  // namespace quelix::python
