// The Python entry points of closed-shell Kohn-Sham DFT and their result class.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "calls.hpp"
#include "classes.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/dft/ks.hpp"
#include "quelix/scf/ks_gradient.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/scf/ladder.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/validate.hpp"

namespace quelix::python {

namespace {

// The record behind DftResult.
struct PyDftResult {
  scf::ScfResult scf;
  Mat vxc;
  Mat density;
  double total_energy = 0.0;
  std::optional<Mat> gradient;
  bool converged = true;
};

enum DftParam : std::size_t {
  kDftMol = 0,
  kDftBasis,
  kFunctional,
  kDftKBuilder,
  kWithGradient,
  kDftMaxIter,
  kDftEnergyConv,
  kDftDensityConv,
  kDftLevelShift,
  kDftMomAfterIter,
  kDftPointCharges,
  kDftExternalField,
  kDftMemoryBudget,
};

std::vector<Param> dft_params() {
  return {{"mol"},
          {"basis_set"},
          {"functional", kNone},
          {"k_builder", kNone},
          {"with_gradient", "False"},
          {"max_iter", kNone},
          {"energy_conv", kNone},
          {"density_conv", kNone},
          {"level_shift", kNone},
          {"mom_after_iter", kNone},
          {"point_charges", kNone},
          {"external_field", kNone},
          {"memory_budget_gb", kNone}};
}

const Signature kRunDft("run_dft", dft_params());
const Signature kRunKsdft("run_ksdft", dft_params());

constexpr const char* kRunDftDoc =
    "Closed-shell Kohn-Sham DFT. functional is an exchange-correlation name (LDA, PBE, "
    "B3LYP, wB97X-V and others; default LDA). The convergence aids match the command-line "
    "[scf] section: level_shift (Hartree) and mom_after_iter help difficult DFT SCFs "
    "converge. Returns a DftResult; a run that does not converge raises RuntimeError.";

constexpr const char* kRunKsdftDoc =
    "Alias of run_dft under the canonical name, with the same keywords and result.";

py::object run_dft(const Call& call) {
  const auto& mol = instance_arg<PyMolecule>(call, kDftMol, "Molecule");
  const auto& basis_set = instance_arg<PyBasisSet>(call, kDftBasis, "BasisSet");
  const std::optional<std::string> functional = call.opt_str(kFunctional);
  const std::optional<std::string> k_builder = call.opt_str(kDftKBuilder);
  if (call.get(kWithGradient) && call.get(kWithGradient).is_none())
    raise(PyExc_TypeError, "argument 'with_gradient': 'NoneType' object cannot be converted to 'PyBool'");
  const bool with_gradient = call.opt_bool(kWithGradient).value_or(false);
  const std::optional<std::uint64_t> max_iter = call.opt_u64(kDftMaxIter);
  const std::optional<double> energy_conv = call.opt_f64(kDftEnergyConv);
  const std::optional<double> density_conv = call.opt_f64(kDftDensityConv);
  const std::optional<double> level_shift = call.opt_f64(kDftLevelShift);
  const std::optional<std::uint64_t> mom = call.opt_u64(kDftMomAfterIter);
  std::vector<core::PointCharge> point_charges = point_charges_arg(call, kDftPointCharges);
  const std::optional<std::array<double, 3>> field = field_arg(call, kDftExternalField);
  const std::optional<double> budget_gb = call.opt_f64(kDftMemoryBudget);
  refuse_open_shell(mol.value, call.function());
  // A gradient the driver would refuse is refused before the SCF is paid for.
  if (with_gradient) {
    if (const auto e = scf::ghost_gradient_problem(mol.value, scf::Spin::Restricted, true))
      raise_err(*e);
  }
  // The basis set's core potentials apply here as in run_rhf: without them the
  // core electrons would be counted twice.
  Prepared prep = prepare(mol, basis_set);

  scf::RhfConfig cfg;
  cfg.functional = functional.value_or("LDA");
  cfg.k_builder = k_builder;
  cfg.max_iter = max_iter.value_or(200);
  if (energy_conv) cfg.energy_conv = *energy_conv;
  if (density_conv) cfg.density_conv = *density_conv;
  if (level_shift) cfg.level_shift = *level_shift;
  if (mom) cfg.mom_after_iter = *mom;
  cfg.df_j_aux = "def2-universal-jkfit";
  cfg.df_k_aux = "def2-universal-jkfit";
  cfg.external_potential =
      scf::external_potential_from_keywords(field, std::move(point_charges), {});
  cfg.budget_bytes = scf::budget_bytes_from_gb(budget_gb);
  if (const auto problem = scf::threshold_problem(cfg)) raise(PyExc_ValueError, *problem);

  const core::ParallelContext ctx{0, 1};
  PyDftResult out;
  // The fallback rungs (energy DIIS, level shifts, second-order steps, smearing)
  // rescue the runs whose first attempt does not converge.
  const std::vector<scf::Rung> rungs = scf::ksdft_ladder(cfg);
  out.scf = run_released([&] {
    return scf::solve_rhf_ladder(ctx, prep.mol, prep.basis, prep.op, prep.schwarz, rungs).result;
  });
  if (!out.scf.converged)
    raise_err(QuelixError::scf_convergence(out.scf.iterations, out.scf.energy));
  // The analytic gradient of the converged energy, with the fitted J and K of the
  // energy differentiated as fitted.
  if (with_gradient)
    out.gradient = run_released([&] {
      const core::ExternalPotential* ext =
          cfg.external_potential ? &*cfg.external_potential : nullptr;
      return scf::ks_gradient_closed(prep.mol, prep.basis, prep.op, prep.schwarz,
                                     scf::KsGradientSettings::from_config(cfg), out.scf, ext);
    });
  // V_xc of the converged density, from the same exchange-correlation set-up.
  out.vxc = run_released([&] {
    std::optional<std::uint64_t> budget;
    if (cfg.budget_bytes != 0) budget = cfg.budget_bytes;
    try {
      const dft::KsXc ks(prep.mol, prep.basis.basis_set, *cfg.functional,
                         cfg.xc_grid.value_or(scf::kDefaultXcGrid),
                         cfg.vv10_grid.value_or(scf::kDefaultVv10Grid), cfg.omega, budget);
      Mat v = Mat::Zero(out.scf.density.rows(), out.scf.density.cols());
      ks.add_xc(out.scf.density, v);
      return v;
    } catch (const dft::KsXcError& e) {
      throw dft::ks_init_error("KsXc init for ", *cfg.functional, e);
    }
  });
  out.density = out.scf.density;
  out.total_energy = out.scf.energy;
  return py::cast(std::move(out));
}

}  // namespace

std::optional<DensityView> dft_result_view(py::handle obj) {
  if (!py::isinstance<PyDftResult>(obj)) return std::nullopt;
  const PyDftResult& r = obj.cast<const PyDftResult&>();
  return DensityView{r.density, r.scf};
}

void register_dft_result(py::module_& m) {
  ClassDef<PyDftResult>(m, "DftResult", "The result of a closed-shell Kohn-Sham DFT calculation.")
      .attribute("total_energy", "Total Kohn-Sham energy, Hartree.",
                 [](const PyDftResult& r) { return r.total_energy; })
      .attribute("converged", "Always True: a run that does not converge raises instead.",
                 [](const PyDftResult& r) { return r.converged; })
      .method0("vxc", "Exchange-correlation potential matrix of the converged density, n_bf x n_bf.",
               [](const PyDftResult& r) { return copy_array(r.vxc); })
      .method0("density", "Converged total AO density matrix, n_bf x n_bf.",
               [](const PyDftResult& r) { return copy_array(r.density); })
      .attribute("iterations",
                 "SCF iterations of the run that converged. Few expensive iterations and many "
                 "cheap ones call for opposite remedies, so the count is worth a look.",
                 [](const PyDftResult& r) { return r.scf.iterations; })
      .attribute("exit_reason", "How the SCF ended: Converged, Plateau, Stalled, Diverged or MaxIter.",
                 [](const PyDftResult& r) { return std::string(scf::scf_exit_name(r.scf.exit_reason)); })
      .method0("gradient", "Nuclear gradient (natoms x 3, Hartree/Bohr), or None.",
               [](const PyDftResult& r) -> py::object {
                 if (!r.gradient) return py::none();
                 return copy_array(*r.gradient);
               })
      .repr([](const PyDftResult& r) {
        return "DftResult(total_energy=" + core::fixed(r.total_energy, 10) +
               ", converged=" + bool_text(r.converged) + ")";
      })
      .str([](const PyDftResult& r) {
        return "KS-DFT Energy: " + core::fixed(r.total_energy, 10) +
               " Ha (converged: " + bool_text(r.converged) + ")";
      });
}

void register_dft_functions(py::module_& m) {
  def_function(m, kRunDft, kRunDftDoc, run_dft);
  def_function(m, kRunKsdft, kRunKsdftDoc, run_dft);
}

}  // namespace quelix::python
