// The Python entry points of closed-shell Kohn-Sham DFT and their result class.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "calls.hpp"
#include "classes.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "entry_table.hpp"
#include "quelix/core/memory_budget.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/dft/ks.hpp"
#include "quelix/scf/ks_gradient.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/jk_fitting.hpp"
#include "quelix/scf/kohn_sham.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/scf/ladder.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/validate.hpp"
#include "quelix/jk/fock_select.hpp"

namespace quelix::python {

namespace {

// The record behind DftResult: the converged SCF result (its density and energy are
// the class's), V_xc of that density and the gradient when one was asked for.
struct PyDftResult {
  scf::ScfResult scf;
  Mat vxc;
  std::optional<Mat> gradient;
  bool converged = true;
  // For a double hybrid's name: what the energy leaves out and which entry adds it (in
  // the result's str).
  std::optional<std::string> note;
};

// run_rhf's settings record with the Kohn-Sham defaults of these entries.
struct DftArgs : scf::RhfConfig {
  DftArgs() {
    functional = "LDA";
    max_iter = 200;
  }
  const PyMolecule* mol = nullptr;
  const PyBasisSet* basis_set = nullptr;
  bool with_gradient = false;
  std::vector<core::PointCharge> point_charges;
  std::optional<std::array<double, 3>> external_field;
  std::optional<PreparedInputs> prep;  // made while checking
};

using K = Keywords<DftArgs>;
std::vector<Keyword<DftArgs>> dft_keywords() {
  return {K::instance("mol", &DftArgs::mol, "Molecule"),
          K::instance("basis_set", &DftArgs::basis_set, "BasisSet"),
          K::field("functional", &DftArgs::functional),
          K::field("k_builder", &DftArgs::k_builder),
          K::defaulted("with_gradient", &DftArgs::with_gradient),
          K::field("max_iter", &DftArgs::max_iter),
          K::field("energy_conv", &DftArgs::energy_conv),
          K::field("density_conv", &DftArgs::density_conv),
          K::field("level_shift", &DftArgs::level_shift),
          K::field("mom_after_iter", &DftArgs::mom_after_iter),
          K::with("point_charges",
                  [](py::handle h, const char* n, DftArgs& a) {
                    a.point_charges = point_charges_of(h, n);
                  }),
          K::field("external_field", &DftArgs::external_field),
          K::budget("memory_budget_gb", &DftArgs::budget_bytes)};
}

const EntryTable<DftArgs> kRunDft("run_dft", dft_keywords());
const EntryTable<DftArgs> kRunKsdft("run_ksdft", dft_keywords());

constexpr const char* kRunDftDoc =
    "Closed-shell Kohn-Sham DFT. functional is an exchange-correlation name (LDA, PBE, "
    "B3LYP, wB97X-V and others; default LDA). The convergence aids match the command-line "
    "[scf] section: level_shift (Hartree) and mom_after_iter help difficult DFT SCFs "
    "converge. With with_gradient=True the result carries the analytic nuclear gradient of "
    "its energy; for a functional with long-range exact exchange (wB97X-V, or by libxc name "
    "HYB_GGA_XC_WB97X, HYB_GGA_XC_CAM_B3LYP, HYB_GGA_XC_LRC_WPBE and others) that energy "
    "then takes the range-separated exchange from exact integrals instead of density "
    "fitting, and differs from the energy of a run without a gradient by the fitting error "
    "(about 1e-5 Eh for wB97X, wB97X-V and CAM-B3LYP, whose exact exchange has a "
    "short-range part; about 1e-10 Eh for LRC-wPBE, whose exact exchange is long-range "
    "only). HSE03 and HSE06 take their short-range exchange from libxc's GGA_X_WPBEH, "
    "whose energy density jumps by about 1e-4 of its value where the reduced density "
    "gradient crosses 1 (libxc 5.2); their energies therefore move in steps of up to about "
    "1e-7 Eh as grid points cross it, and their analytic gradient, the derivative of the "
    "smooth part, agrees with central differences only to about 3e-4 Eh/bohr "
    "(NH3/def2-SVP). A double hybrid (B2PLYP, DSD-PBEP86) gives its Kohn-Sham part only, "
    "without the MP2 share: the run issues a UserWarning and str() of the result says so; "
    "run_double_hybrid(mol, basis_set, auxbasis, kind='b2plyp' or 'dsd-pbep86') adds the "
    "MP2 share. The SCF runs through the built-in Kohn-Sham ladder of fallback settings: "
    "max_iter (default 200) caps only its first rung, and when that rung does not converge "
    "the later ones (energy DIIS, level shifts, second-order steps, smearing) run up to 60, "
    "60, 80 and 100 iterations; a result from a later rung warns when max_iter was set. "
    "memory_budget_gb is the memory budget as in run_rhf, whose set-up plan (against the "
    "larger of it and the budget from the environment) refuses a molecule too large before "
    "any work. Returns a DftResult; a run that no rung converges raises RuntimeError.";

constexpr const char* kRunKsdftDoc =
    "Alias of run_dft under the canonical name, with the same keywords and result (a double "
    "hybrid likewise gives its Kohn-Sham part only, without the MP2 share, with a UserWarning "
    "and a str() naming run_double_hybrid, which adds it).";

// The result of a double hybrid's name is its Kohn-Sham part: the caller is told that
// the MP2 share is missing and which entry adds it. Nothing for any other functional.
std::optional<std::string> double_hybrid_note(const std::string& functional) {
  const std::optional<dft::DoubleHybrid> dh = dft::double_hybrid_of(functional);
  if (!dh) return std::nullopt;
  return functional +
         " is a double hybrid: total_energy is its Kohn-Sham part without the MP2 share; "
         "run_double_hybrid(mol, basis_set, auxbasis, kind='" + dh->kind + "') adds it";
}

void warn_if_double_hybrid(const std::string& functional, std::string_view entry) {
  const std::optional<std::string> note = double_hybrid_note(functional);
  if (!note) return;
  const std::string text = std::string(entry) + ": " + *note;
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw py::error_already_set();
}

// These entries always fit J and K, so a LinK or COSX builder never runs: the warning
// that says so, and what builds the exchange instead, is given once for the call (every
// Fock set-up of the SCF would repeat it) and the name is dropped. "direct" and names
// the SCF refuses are left to it, as is a functional the library does not know.
void settle_k_builder(DftArgs& a) {
  if (!a.k_builder || (*a.k_builder != "link" && *a.k_builder != "cosx")) return;
  std::optional<dft::XcDef> def;
  try {
    def = dft::xc_def_from_name(*a.functional);
  } catch (const std::exception&) {
    return;
  }
  const bool exact_exchange = def->cam.has_value() || def->exx_fraction.has_value();
  if (exact_exchange) {
    const bool exact_rsh =
        scf::exact_range_separated_exchange(a.exact_range_separated, scf::exchange_mix_of(*def));
    (void)jk::resolve_k_builder(a.k_builder, true, !exact_rsh);
  } else {
    (void)jk::narrow_k_builder_to_supported(a.k_builder, false, 0.0);
  }
  a.k_builder.reset();
}

void check_dft(DftArgs& a, const EntryTable<DftArgs>& table) {
  refuse_open_shell(a.mol->value, table.signature().name());
  if (a.functional) warn_if_double_hybrid(*a.functional, table.signature().name());
  // A gradient the driver would refuse is refused before the SCF is paid for.
  if (a.with_gradient) {
    if (const auto e = scf::ghost_gradient_problem(a.mol->value, scf::Spin::Restricted, true))
      throw *e;
  }
  // The basis set's core potentials apply here as in run_rhf: without them the
  // core electrons would be counted twice.
  a.prep = prepare_inputs(*a.mol, *a.basis_set, a.budget_bytes);
  a.df_j_aux = jk::kDefaultJkFit;
  a.df_k_aux = jk::kDefaultJkFit;
  // The gradient reads the SCF's three-index store; the result returned does not keep it.
  a.keep_fitting_store = a.with_gradient;
  // A long-range exchange part with a gradient is built from exact integrals (the
  // fitted one has no usable derivative): the energy then differs from a run without
  // a gradient by the fitting error.
  a.exact_range_separated = a.with_gradient;
  settle_k_builder(a);
  a.external_potential = external_potential_of(a.external_field, std::move(a.point_charges), {});
  if (const auto problem = scf::threshold_problem(a)) raise(PyExc_ValueError, *problem);
}

PyDftResult compute_dft(DftArgs& a) {
  const PreparedInputs& prep = *a.prep;
  const scf::RhfConfig& cfg = a;
  const jk::SchwarzBounds schwarz = jk::SchwarzBounds::compute(prep.op, prep.basis);
  const core::ParallelContext ctx{0, 1};
  PyDftResult out;
  out.note = double_hybrid_note(*cfg.functional);
  // The fallback rungs (energy DIIS, level shifts, second-order steps, smearing)
  // rescue the runs whose first attempt does not converge.
  const std::vector<scf::Rung> rungs = scf::ksdft_ladder(cfg);
  scf::LadderResult ladder = scf::solve_rhf_ladder(ctx, prep.mol, prep.basis, prep.op, schwarz, rungs);
  out.scf = std::move(ladder.result);
  // A caller who set the iteration limit would otherwise read a result from a later
  // rung as converged within it.
  if (ladder.rung > 0 && cfg.max_iter != DftArgs{}.max_iter)
    core::write_stderr(fmt::format(
        "warning: max_iter = {} caps only the first rung of the Kohn-Sham SCF ladder; this "
        "result comes from rung {}, whose limit is {} iterations\n",
        cfg.max_iter, ladder.rung + 1, rungs[ladder.rung].config.max_iter));
  if (!out.scf.converged) throw QuelixError::scf_convergence(out.scf.iterations, out.scf.energy);
  // The analytic gradient of the converged energy, with the fitted J and K of the
  // energy differentiated as fitted.
  if (a.with_gradient) {
    const core::ExternalPotential* ext = cfg.external_potential ? &*cfg.external_potential : nullptr;
    out.gradient = scf::ks_gradient_closed(prep.mol, prep.basis, prep.op, schwarz,
                                           scf::KsGradientSettings::from_config(cfg), out.scf, ext);
    if (out.scf.coulomb_fit) out.scf.coulomb_fit->store.reset();
  }
  // V_xc of the converged density, from the same exchange-correlation set-up.
  const std::optional<std::uint64_t> budget = core::MemoryBudget{cfg.budget_bytes}.explicit_bytes();
  try {
    const dft::KsXc ks(prep.mol, prep.basis.basis_set, *cfg.functional,
                       cfg.xc_grid.value_or(scf::kDefaultXcGrid),
                       cfg.vv10_grid.value_or(scf::kDefaultVv10Grid), cfg.omega, budget);
    out.vxc = Mat::Zero(out.scf.density.rows(), out.scf.density.cols());
    ks.add_xc(out.scf.density, out.vxc);
  } catch (const dft::KsXcError& e) {
    throw dft::ks_init_error("KsXc init for ", *cfg.functional, e);
  }
  return out;
}

}  // namespace

std::optional<DensityView> dft_result_view(py::handle obj) {
  if (!py::isinstance<PyDftResult>(obj)) return std::nullopt;
  const PyDftResult& r = obj.cast<const PyDftResult&>();
  return DensityView{r.scf.density, r.scf};
}

void register_dft_result(py::module_& m) {
  ClassDef<PyDftResult>(m, "DftResult", "The result of a closed-shell Kohn-Sham DFT calculation.")
      .member("total_energy", "Total Kohn-Sham energy, Hartree.", &PyDftResult::scf,
              &scf::ScfResult::energy)
      .member("converged", "Always True: a run that does not converge raises instead.",
              &PyDftResult::converged)
      .array_method("vxc",
                    "Exchange-correlation potential matrix of the converged density, n_bf x n_bf.",
                    &PyDftResult::vxc)
      .array_method("density", "Converged total AO density matrix, n_bf x n_bf.", &PyDftResult::scf,
                    &scf::ScfResult::density)
      .member("iterations",
              "SCF iterations of the run that converged. Few expensive iterations and many "
              "cheap ones call for opposite remedies, so the count is worth a look.",
              &PyDftResult::scf, &scf::ScfResult::iterations)
      .attribute(
          "exit_reason", "How the SCF ended: Converged, Plateau, Stalled, Diverged or MaxIter.",
          [](const PyDftResult& r) { return std::string(scf::scf_exit_name(r.scf.exit_reason)); })
      .method0("gradient", "Nuclear gradient (natoms x 3, Hartree/Bohr), or None.",
               [](const PyDftResult& r) -> py::object {
                 if (!r.gradient) return py::none();
                 return copy_array(*r.gradient);
               })
      .repr([](const PyDftResult& r) {
        return "DftResult(total_energy=" + core::fixed(r.scf.energy, 10) +
               ", converged=" + bool_text(r.converged) + ")";
      })
      .str([](const PyDftResult& r) {
        return "KS-DFT Energy: " + core::fixed(r.scf.energy, 10) +
               " Ha (converged: " + bool_text(r.converged) + ")" +
               (r.note ? "; note: " + *r.note : std::string());
      });
}

void register_dft_functions(py::module_& m) {
  def_entry(
      m, kRunDft, kRunDftDoc, [](DftArgs& a) { check_dft(a, kRunDft); }, compute_dft, AsIs{});
  def_entry(
      m, kRunKsdft, kRunKsdftDoc, [](DftArgs& a) { check_dft(a, kRunKsdft); }, compute_dft,
      AsIs{});
}

}  // namespace quelix::python
