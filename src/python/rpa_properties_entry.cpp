// The Python entry points of the RPA response properties: Hirshfeld-partitioned
// static polarisabilities of a finished closed-shell SCF, and range-separated MP2
// with a long-range RPA correction on a density-fitted RHF reference of its own.

#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "calls.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "rhf_reference.hpp"
#include "rpa_properties_entry.hpp"
#include "entry_table.hpp"
#include "reference.hpp"
#include "quelix/core/domain.hpp"
#include "quelix/core/memory_budget.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/units.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/rpa/polarizability.hpp"
#include "quelix/rpa/rs_mp2.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/jk/fock_select.hpp"

namespace quelix::python {

namespace {

using core::fixed;

// Inverse ångström to inverse bohr, and ångström to bohr.

struct PyRsMp2RpaResult {
  // The driver's record is held as a member instead of a base, so the class registration reads its
  // fields through lambdas; a plain member pointer can't reach into a nested record.
  rpa::RsMp2RpaResult r;
  double rhf_energy = 0.0;
};

// The texts are read once the reference exists, compared exactly; the numbers are
// given in angstrom units and kept in bohr units.
struct RsMp2RpaArgs : CorrelatedArgs, rpa::RsMp2RpaOptions {
  // Starting values that the keywords may then replace. They are written in the stored units,
  // whereas a keyword value passes through a conversion first: an omega of 0.42 per ångström is
  // stored as about 0.2223 per bohr, the default here.
  RsMp2RpaArgs() {
    omega = 0.2222544445775211;
    r0 = 3.18;
    // The settings of the nested RPA step from here down have no keyword in the table below, so
    // they hold for each call of this entry.
    rpa.n_quad = 20;
    rpa.quadrature = rpa::QuadratureScheme::Minimax;
    rpa.trunc_thresh = 0.0;
    rpa.keep_freq_eigenvalues = true;
  }
  std::optional<std::string> formulation_text;
  std::optional<std::string> attenuator_text;
};

using K = CorrelatedKeywords<RsMp2RpaArgs>;
// The scaled keywords convert on the way in, so code that reads the record must not convert again.
// The formulation and attenuator texts stay unread until settle_rs_mp2_rpa.
const EntryTable<RsMp2RpaArgs> kRunRsMp2Rpa(
    "run_rs_mp2_rpa",
    {K::mol(), K::basis_set(), K::auxbasis(),
     within(K::scaled("omega", &rpa::RsMp2RpaOptions::omega, core::kSettingPerAngstromToPerBohr),
            domains::kPositive),
     K::field("frozen_core", &rpa::RsMp2RpaOptions::frozen_core), K::k_builder(),
     K::field("formulation", &RsMp2RpaArgs::formulation_text),
     K::field("attenuator", &RsMp2RpaArgs::attenuator_text),
     // The split reads either omega or r0 and terf_omega; a value given for the other
     // split is still the caller's number, and one that is no distance or range is a slip.
     within(K::scaled("r0", &rpa::RsMp2RpaOptions::r0, core::kSettingBohrPerAngstrom),
            domains::kPositive),
     within(K::scaled("terf_omega", &rpa::RsMp2RpaOptions::terf_omega,
                      core::kSettingPerAngstromToPerBohr),
            domains::kPositive),
     K::memory_budget_gb()});

void check_rs_mp2_rpa(RsMp2RpaArgs& a) {
  take_inputs(a, kRunRsMp2Rpa.signature().name());
  // Puts density fitting for both Coulomb and exchange into the reference's settings. It must
  // follow take_inputs, which creates `a.in` with a fresh configuration. This fitting set is
  // separate from `auxbasis`, which is prepared as the auxiliary basis for the correlation step.
  a.in->cfg.df_j_aux = jk::kDefaultJkFit;
  a.in->cfg.df_k_aux = jk::kDefaultJkFit;
}

// An omitted text leaves the option record's own default in place. The comparison is exact, so
// "delta-lr" is accepted and "Delta-LR" is refused, and that refusal comes after the SCF has
// finished.
void settle_rs_mp2_rpa(RsMp2RpaArgs& a) {
  if (a.formulation_text)
    a.formulation = choice_of<rpa::RsMp2RpaFormulation>(
        refuse, "formulation", *a.formulation_text,
        {{"delta-lr", rpa::RsMp2RpaFormulation::DeltaLr},
         {"coupled-rings", rpa::RsMp2RpaFormulation::CoupledRings}});
  if (a.attenuator_text)
    a.attenuator = choice_of<rpa::RsMp2Attenuator>(
        refuse, "attenuator", *a.attenuator_text,
        {{"erf", rpa::RsMp2Attenuator::ErfSplit}, {"terf", rpa::RsMp2Attenuator::TerfSplit}});
  // The budget goes into the nested RPA options. `a.in` was filled by check_rs_mp2_rpa, so this
  // can't run on a record that skipped the check.
  a.rpa.memory_budget = a.in->budget;
}

PyRsMp2RpaResult compute_rs_mp2_rpa(RsMp2RpaArgs& a) {
  // A working copy, since converge_reference replaces the molecule it receives; the bases and the
  // driver below then agree on one molecule.
  core::Molecule mol = a.in->mol;
  const RhfReference ref = converge_reference(mol, a.in->basis_set, a.in->aux_set, a.in->cfg);
  settle_rs_mp2_rpa(a);
  PyRsMp2RpaResult out;
  // `a` is passed as its RsMp2RpaOptions base, so the parsed texts and the budget must be in place
  // by now.
  out.r = rpa::rs_mp2_lr_rpa(mol, ref.basis, ref.aux, ref.scf, a);
  out.rhf_energy = ref.scf.energy;
  return out;
}

// The polarisabilities of a finished closed-shell SCF, on the screening of the
// Hirshfeld partition.
struct HirshfeldPolarizabilityArgs : rpa::PdepRpaOptions {
  // The table offers no keyword for these three, so the quadrature is fixed for this entry, unlike
  // in run_pdep_rpa, where the caller chooses it.
  HirshfeldPolarizabilityArgs() {
    n_quad = 20;
    quadrature = rpa::QuadratureScheme::Minimax;
    keep_freq_eigenvalues = true;
  }
  // Borrowed pointers to the objects behind the Python arguments. This entry makes no owned Inputs
  // copy, so those objects have to outlive the computation.
  const PyMolecule* mol = nullptr;
  const PyBasisSet* basis_set = nullptr;
  const PyBasisSet* aux_set = nullptr;
  // A py::handle holds no reference count: the caller's argument must keep the object alive until
  // the check has read it.
  py::handle result;
  // Empty until check_hirshfeld_polarizability fills it; the computation dereferences it without a
  // test.
  std::optional<DensityView> view;
};

using HK = Keywords<HirshfeldPolarizabilityArgs>;
// `result` is stored here as a bare handle and examined in the check step, where the entry's name
// is at hand for the message. The memory budget goes straight into the options base instead of
// passing through Inputs.
const EntryTable<HirshfeldPolarizabilityArgs> kHirshfeldPolarizability(
    "hirshfeld_polarizability",
    {HK::instance("mol", &HirshfeldPolarizabilityArgs::mol, "Molecule"),
     HK::instance("basis_set", &HirshfeldPolarizabilityArgs::basis_set, "BasisSet"),
     HK::instance("auxbasis", &HirshfeldPolarizabilityArgs::aux_set, "BasisSet"),
     HK::with(
         "result",
         [](py::handle h, const char*, HirshfeldPolarizabilityArgs& a) { a.result = h; }, nullptr),
     HK::budget("memory_budget_gb", &rpa::PdepRpaOptions::memory_budget)});

void check_hirshfeld_polarizability(HirshfeldPolarizabilityArgs& a) {
  a.view.emplace(closed_shell_result_of(a.result, kHirshfeldPolarizability.signature().name()));
}

std::vector<rpa::Tensor3> compute_hirshfeld_polarizability(HirshfeldPolarizabilityArgs& a) {
  // The molecule as the SCF saw it: the orbital basis set's core potentials applied.
  core::Molecule mol = a.mol->value;
  // Applied to the local copy, so the caller's Molecule object keeps its own state. Preparing the
  // basis or comparing the result before this step would use a different molecule from the SCF's.
  mol.apply_ecp(a.basis_set->value);
  const auto basis = integrals::PreparedBasis::create(mol, a.basis_set->value);
  // Needs the molecule with its core potentials and the prepared orbital basis, so it can't come
  // earlier. Placed here, a mismatched result is turned away before the auxiliary basis is
  // prepared and the response computed.
  check_result_belongs(kHirshfeldPolarizability.signature().name(), mol, basis, *a.view);
  const auto aux = integrals::PreparedBasis::create(mol, a.aux_set->value);
  // No SCF is run here: the orbitals come from the caller's finished result through the view. `a`
  // serves as the options through its PdepRpaOptions base.
  auto out = rpa::pdep_polarizability_hirshfeld(mol, basis, a.basis_set->value, aux, a.view->scf,
                                                integrals::Operator::coulomb(), a, nullptr);
  // A Ctrl-C that the kernels did not see in time still ends the call.
  core::ParallelContext{}.check_interrupted();
  return out;
}

py::object pack_hirshfeld_polarizability(std::vector<rpa::Tensor3>&& atoms) {
  // One row per atom with its 3×3 tensor laid out row by row, because a matrix has two dimensions
  // and the returned array needs three.
  Mat flat(static_cast<Eigen::Index>(atoms.size()), 9);
  // Component (i, j) goes to column 3i + j: for i = 1, j = 2 that is column 5. The reshape below
  // relies on this order.
  for (std::size_t a = 0; a < atoms.size(); ++a)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) flat(static_cast<Eigen::Index>(a), 3 * i + j) = atoms[a][i][j];
  // NumPy's reshape runs through the last index fastest, so column 5 of row a comes back as
  // element [a, 1, 2]. Two atoms turn a 2×9 array into one of shape (2, 3, 3). Filling the columns
  // as i + 3j would transpose each tensor.
  return copy_array(flat).attr("reshape")(static_cast<py::ssize_t>(atoms.size()), 3, 3);
}

}  // namespace

void register_hirshfeld_polarizability_function(py::module_& m) {
  // The three functions form a chain: the check fills the view, the computation returns one tensor
  // per atom, and the packer turns that vector into a single NumPy array.
  def_entry(m, kHirshfeldPolarizability,
               "Per-atom static RPA dipole polarisability tensors (bohr³), shape (n_atoms, 3, "
               "3): the molecular response of the closed-shell SCF `result` in the RI basis "
               "`auxbasis`, split among the atoms by Hirshfeld weights of single-Slater free "
               "atoms on a cube grid (QUELIX_HIRSHFELD_SPACING, QUELIX_HIRSHFELD_MARGIN).",
               check_hirshfeld_polarizability, compute_hirshfeld_polarizability,
               pack_hirshfeld_polarizability);
}

void register_rs_mp2_results(py::module_& m) {
  using R = PyRsMp2RpaResult;
  // `rhf_energy` sits in the outer record and is bound as a member; the other values lie inside
  // `r` and go through accessors. A new driver field therefore needs an accessor here before
  // Python can see it.
  ClassDef<R>(m, "RsMp2RpaResult", "Result of a `run_rs_mp2_rpa` calculation.")
      .attribute("total_energy", nullptr, [](const R& r) { return r.r.total_energy; })
      .member("rhf_energy", nullptr, &R::rhf_energy)
      .attribute("e_corr", nullptr, [](const R& r) { return r.r.e_corr; })
      .attribute("e_corr_naive",
                 "Diagnostic naive sum E_MP2[erfc] + E_dRPA[erf] (formulation A).\n"
                 "Only available when `formulation=\"delta-lr\"`; None for coupled-rings.",
                 [](const R& r) { return r.r.e_corr_naive; })
      .attribute("e_mp2_full", nullptr, [](const R& r) { return r.r.e_mp2_full; })
      .attribute("e_sr_mp2", nullptr, [](const R& r) { return r.r.e_sr_mp2; })
      .attribute("e_lr_mp2", nullptr, [](const R& r) { return r.r.e_lr_mp2; })
      .attribute("e_dmp2_lr", nullptr, [](const R& r) { return r.r.e_dmp2_lr; })
      .attribute("e_drpa_lr", "E_dRPA[erf] (DeltaLr only; None for CoupledRings).",
                 [](const R& r) { return r.r.e_drpa_lr; })
      .attribute("e_delta_drpa_full",
                 "ΔdRPA[Coulomb] = E_dRPA[Coulomb] − 2·E_OS[Coulomb] (CoupledRings only).",
                 [](const R& r) { return r.r.e_delta_drpa_full; })
      .attribute("e_delta_drpa_sr",
                 "ΔdRPA[erfc] = E_dRPA[erfc] − 2·E_OS[erfc] (CoupledRings only).",
                 [](const R& r) { return r.r.e_delta_drpa_sr; })
      .str([](const R& r) {
        // Prints the short-range and long-range MP2 parts beside the total correlation energy; the
        // repr below keeps to the total and the correlation energy.
        return "RS-MP2-RPA Total Energy: " + fixed(r.r.total_energy, 10) + " Ha (RHF: " +
               fixed(r.rhf_energy, 10) + ", corr: " + fixed(r.r.e_corr, 10) +
               ", SR-MP2: " + fixed(r.r.e_sr_mp2, 10) + ", LR-MP2: " + fixed(r.r.e_lr_mp2, 10) +
               ")";
      })
      .repr([](const R& r) {
        return "RsMp2RpaResult(total_energy=" + fixed(r.r.total_energy, 10) +
               ", e_corr=" + fixed(r.r.e_corr, 10) + ")";
      });
}

void register_rs_mp2_functions(py::module_& m) {
  // The result record is registered as a class above, so AsIs replaces the packing step that the
  // polarisability entry needs.
  def_entry(m, kRunRsMp2Rpa, "", check_rs_mp2_rpa, compute_rs_mp2_rpa, AsIs{});
}

}  // namespace quelix::python
