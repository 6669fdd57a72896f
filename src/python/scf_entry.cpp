// The Python entry points of the Hartree-Fock loops and their result classes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calls.hpp"
#include "classes.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "objects.hpp"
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

// Positions of the keywords every SCF entry point shares.
enum Common : std::size_t {
  kMol = 0,
  kBasis,
  kMaxIter,
  kEnergyConv,
  kDensityConv,
  kDiisSize,
  kIntegralThresh,
  kKBuilder,
  kDfJAux,
  kDfKAux,
  kLevelShift,
  kMomAfterIter,
};

// run_rhf's own keywords after the shared ones.
enum RhfOnly : std::size_t {
  kGuess = kMomAfterIter + 1,
  kDiis,
  kSmearingSigma,
  kSoscf,
  kRhfPointCharges,
  kRhfExternalField,
  kRhfSmearedCharges,
  kRhfMemoryBudget,
};

const Signature kRunRhf("run_rhf", {{"mol"},
                                    {"basis_set"},
                                    {"max_iter", kNone},
                                    {"energy_conv", kNone},
                                    {"density_conv", kNone},
                                    {"diis_size", kNone},
                                    {"integral_thresh", kNone},
                                    {"k_builder", kNone},
                                    {"df_j_aux", kNone},
                                    {"df_k_aux", kNone},
                                    {"level_shift", kNone},
                                    {"mom_after_iter", kNone},
                                    {"guess", kNone},
                                    {"diis", kNone},
                                    {"smearing_sigma", kNone},
                                    {"soscf", kNone},
                                    {"point_charges", kNone},
                                    {"external_field", kNone},
                                    {"smeared_charges", kNone},
                                    {"memory_budget_gb", kNone}});

constexpr const char* kRunRhfDoc =
    "Closed-shell restricted Hartree-Fock. Exposes the full set of SCF settings of the "
    "command-line [scf] section with the same names, defaults and units; None (or leaving a "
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
    "(width 0 is a point charge).\n"
    "external_field: (Ex, Ey, Ez) tuple, atomic units.\n"
    "memory_budget_gb: memory budget in GiB (2^30 bytes); unset = from the environment.";

// The keywords shared by every SCF entry point, converted before any work.
struct CommonKeywords {
  std::optional<std::uint64_t> max_iter;
  std::optional<double> energy_conv;
  std::optional<double> density_conv;
  std::optional<std::uint64_t> diis_size;
  std::optional<double> integral_thresh;
  std::optional<std::string> k_builder;
  std::optional<std::string> df_j_aux;
  std::optional<std::string> df_k_aux;
  std::optional<double> level_shift;
  std::optional<std::uint64_t> mom_after_iter;

  static CommonKeywords read(const Call& call) {
    CommonKeywords k;
    k.max_iter = call.opt_u64(kMaxIter);
    k.energy_conv = call.opt_f64(kEnergyConv);
    k.density_conv = call.opt_f64(kDensityConv);
    k.diis_size = call.opt_u64(kDiisSize);
    k.integral_thresh = call.opt_f64(kIntegralThresh);
    k.k_builder = call.opt_str(kKBuilder);
    k.df_j_aux = call.opt_str(kDfJAux);
    k.df_k_aux = call.opt_str(kDfKAux);
    k.level_shift = call.opt_f64(kLevelShift);
    k.mom_after_iter = call.opt_u64(kMomAfterIter);
    return k;
  }

  // Fills the fields these keywords set; the record's defaults are the method defaults.
  void apply(scf::RhfConfig& cfg) const {
    if (max_iter) cfg.max_iter = *max_iter;
    if (energy_conv) cfg.energy_conv = *energy_conv;
    if (density_conv) cfg.density_conv = *density_conv;
    if (diis_size) cfg.diis_size = *diis_size;
    if (integral_thresh) cfg.integral_thresh = *integral_thresh;
    cfg.k_builder = k_builder;
    cfg.df_j_aux = df_j_aux;
    cfg.df_k_aux = df_k_aux;
    if (level_shift) cfg.level_shift = *level_shift;
    if (mom_after_iter) cfg.mom_after_iter = *mom_after_iter;
  }
};

// ValueError naming the first threshold no SCF can use.
void refuse_unusable_thresholds(const scf::RhfConfig& cfg) {
  if (const auto problem = scf::threshold_problem(cfg)) raise(PyExc_ValueError, *problem);
}

py::object run_rhf(const Call& call) {
  const auto& mol = instance_arg<PyMolecule>(call, kMol, "Molecule");
  const auto& basis_set = instance_arg<PyBasisSet>(call, kBasis, "BasisSet");
  const CommonKeywords common = CommonKeywords::read(call);
  const std::optional<std::string> guess = call.opt_str(kGuess);
  const std::optional<std::string> diis = call.opt_str(kDiis);
  const std::optional<double> smearing_sigma = call.opt_f64(kSmearingSigma);
  const std::optional<bool> soscf = call.opt_bool(kSoscf);
  std::vector<core::PointCharge> point_charges = point_charges_arg(call, kRhfPointCharges);
  const std::optional<std::array<double, 3>> field = field_arg(call, kRhfExternalField);
  std::vector<core::SmearedCharge> smeared = smeared_charges_arg(call, kRhfSmearedCharges);
  const std::optional<double> budget_gb = call.opt_f64(kRhfMemoryBudget);
  refuse_open_shell(mol.value, call.function());

  Prepared prep = prepare(mol, basis_set);

  scf::RhfConfig cfg;
  common.apply(cfg);
  if (diis) {
    const std::optional<scf::DiisKind> kind = scf::diis_kind_from_str(*diis);
    if (!kind) {
      raise(PyExc_ValueError,
            "diis = '" + *diis + "' not recognized (use 'pulay', 'adiis', or 'ediis')");
    }
    cfg.diis = *kind;
  }
  cfg.smearing_sigma = smearing_sigma;
  cfg.soscf_threshold = scf::soscf_threshold_from_flag(soscf);
  cfg.sad_guess = scf::sad_guess_from_text(guess);
  cfg.external_potential =
      scf::external_potential_from_keywords(field, std::move(point_charges), std::move(smeared));
  cfg.budget_bytes = scf::budget_bytes_from_gb(budget_gb);
  refuse_unusable_thresholds(cfg);

  const core::ParallelContext ctx{0, 1};
  scf::ScfResult result = run_released(
      [&] { return scf::solve_rhf(ctx, prep.mol, prep.basis, prep.op, prep.schwarz, cfg); });

  PyRhfResult out;
  out.orbital_energies = result.eps;
  out.density = result.density;
  out.energy = result.energy;
  out.iterations = result.iterations;
  out.computed_quartets = result.computed_quartets;
  out.converged = result.converged;
  out.scf = std::move(result);
  return py::cast(std::move(out));
}

enum OpenShellOnly : std::size_t {
  kOsPointCharges = kMomAfterIter + 1,
  kOsExternalField,
  kOsMemoryBudget,
  kOsGuess,
  kOsSoscf,
};

std::vector<Param> open_shell_params() {
  return {{"mol"},
          {"basis_set"},
          {"max_iter", kNone},
          {"energy_conv", kNone},
          {"density_conv", kNone},
          {"diis_size", kNone},
          {"integral_thresh", kNone},
          {"k_builder", kNone},
          {"df_j_aux", kNone},
          {"df_k_aux", kNone},
          {"level_shift", kNone},
          {"mom_after_iter", kNone},
          {"point_charges", kNone},
          {"external_field", kNone},
          {"memory_budget_gb", kNone},
          {"guess", kNone},
          {"soscf", kNone}};
}

const Signature kRunUhf("run_uhf", open_shell_params());
const Signature kRunRohf("run_rohf", open_shell_params());

constexpr const char* kRunUhfDoc =
    "Unrestricted Hartree-Fock for open-shell systems. The alpha and beta electron counts "
    "come from the molecule's charge and multiplicity (set them with "
    "Molecule.from_xyz_string). Exposes the same SCF keywords as run_rhf; level_shift and "
    "mom_after_iter help open-shell doublets and radicals whose DIIS plateaus or whose "
    "occupied set flips between iterations. guess = 'hcore' starts from the core "
    "Hamiltonian instead of the superposition of atomic densities; soscf = True takes "
    "second-order (Newton) steps once the orbital error is small. Returns a UhfResult; a "
    "run that does not converge raises RuntimeError.";

constexpr const char* kRunRohfDoc =
    "Restricted open-shell Hartree-Fock: multiplicity - 1 singly occupied alpha orbitals, "
    "the rest doubly occupied, with Guest-Saunders coupling (not adjustable). Returns the "
    "same UhfResult shape as run_uhf: the alpha accessors carry the doubly and singly "
    "occupied set, the beta accessors the doubly occupied set (one set of spin-pure "
    "orbitals underneath). Exposes the same keywords as run_rhf and run_uhf, among them "
    "guess and soscf; a run that does not converge raises RuntimeError.";

enum class OpenShell { Uhf, Rohf };

py::object run_open_shell(const Call& call, OpenShell kind) {
  const auto& mol = instance_arg<PyMolecule>(call, kMol, "Molecule");
  const auto& basis_set = instance_arg<PyBasisSet>(call, kBasis, "BasisSet");
  const CommonKeywords common = CommonKeywords::read(call);
  std::vector<core::PointCharge> point_charges = point_charges_arg(call, kOsPointCharges);
  const std::optional<std::array<double, 3>> field = field_arg(call, kOsExternalField);
  const std::optional<double> budget_gb = call.opt_f64(kOsMemoryBudget);
  const std::optional<std::string> guess = call.opt_str(kOsGuess);
  const std::optional<bool> soscf = call.opt_bool(kOsSoscf);

  Prepared prep = prepare(mol, basis_set);

  scf::RhfConfig cfg;
  common.apply(cfg);
  cfg.sad_guess = scf::sad_guess_from_text(guess);
  cfg.soscf_threshold = scf::soscf_threshold_from_flag(soscf);
  cfg.external_potential =
      scf::external_potential_from_keywords(field, std::move(point_charges), {});
  cfg.budget_bytes = scf::budget_bytes_from_gb(budget_gb);
  refuse_unusable_thresholds(cfg);
  if (const auto e = scf::empty_basis_problem(kind == OpenShell::Uhf ? "UHF" : "ROHF",
                                              prep.mol.nelec(), prep.basis.nbasis)) {
    raise_err(*e);
  }

  const core::ParallelContext ctx{0, 1};
  scf::ScfResult result = run_released([&] {
    if (kind == OpenShell::Uhf) return scf::solve_uhf(ctx, prep.mol, prep.basis, prep.schwarz, cfg);
    return scf::solve_rohf(ctx, prep.mol, prep.basis, prep.op, prep.schwarz, cfg);
  });

  PyUhfResult out;
  out.orbital_energies_alpha = std::move(result.eps);
  if (result.eps_beta) out.orbital_energies_beta = std::move(*result.eps_beta);
  out.density_alpha = std::move(result.density_alpha);
  out.density_beta = result.density_beta ? std::move(*result.density_beta) : result.density;
  out.energy = result.energy;
  out.iterations = result.iterations;
  out.computed_quartets = result.computed_quartets;
  out.converged = result.converged;
  return py::cast(std::move(out));
}

}  // namespace

void register_scf_results(py::module_& m) {
  ClassDef<PyRhfResult>(m, "RhfResult", "The result of a closed-shell RHF calculation.")
      .attribute("energy", "Total SCF energy, Hartree (electronic plus nuclear repulsion).",
                 [](const PyRhfResult& r) { return r.energy; })
      .attribute("converged", "Whether both the energy and the density thresholds were met.",
                 [](const PyRhfResult& r) { return r.converged; })
      .attribute("iterations", "SCF iterations run.",
                 [](const PyRhfResult& r) { return r.iterations; })
      .attribute("computed_quartets",
                 "Unique two-electron integral quartets actually computed after screening.",
                 [](const PyRhfResult& r) { return r.computed_quartets; })
      .method0("density", "Converged AO density matrix, n_bf x n_bf.",
               [](const PyRhfResult& r) { return copy_array(r.density); })
      .method0("orbital_energies", "Orbital energies, Hartree, ascending.",
               [](const PyRhfResult& r) { return copy_array(r.orbital_energies); })
      .method0("mo_coefficients",
               "MO coefficients, n_bf x n_mo; column k is MO k in ascending energy order.",
               [](const PyRhfResult& r) { return copy_array(r.scf.mos); })
      .repr([](const PyRhfResult& r) {
        return "RhfResult(energy=" + core::fixed(r.energy, 10) +
               ", converged=" + bool_text(r.converged) + ")";
      })
      .str([](const PyRhfResult& r) {
        return "RHF Energy: " + core::fixed(r.energy, 10) +
               " Ha (converged: " + bool_text(r.converged) + ", " + std::to_string(r.iterations) +
               " iterations)";
      });
  ClassDef<PyUhfResult>(m, "UhfResult", nullptr)
      .attribute("energy", "Total SCF energy, Hartree.",
                 [](const PyUhfResult& r) { return r.energy; })
      .attribute("converged", "Convergence flag.", [](const PyUhfResult& r) { return r.converged; })
      .attribute("iterations", "SCF iterations run.",
                 [](const PyUhfResult& r) { return r.iterations; })
      .attribute("computed_quartets", "Two-electron integral quartets computed.",
                 [](const PyUhfResult& r) { return r.computed_quartets; })
      .method0("density_alpha", "Alpha density matrix.",
               [](const PyUhfResult& r) { return copy_array(r.density_alpha); })
      .method0("density_beta", "Beta density matrix.",
               [](const PyUhfResult& r) { return copy_array(r.density_beta); })
      .method0("orbital_energies_alpha", "Alpha orbital energies, Hartree.",
               [](const PyUhfResult& r) { return copy_array(r.orbital_energies_alpha); })
      .method0("orbital_energies_beta", "Beta orbital energies, Hartree (empty for ROHF).",
               [](const PyUhfResult& r) { return copy_array(r.orbital_energies_beta); })
      .repr([](const PyUhfResult& r) {
        return "UhfResult(energy=" + core::fixed(r.energy, 10) +
               ", converged=" + bool_text(r.converged) + ")";
      })
      .str([](const PyUhfResult& r) {
        return "UHF Energy: " + core::fixed(r.energy, 10) +
               " Ha (converged: " + bool_text(r.converged) + ", " + std::to_string(r.iterations) +
               " iterations)";
      });
}

void register_scf_functions(py::module_& m) {
  def_function(m, kRunRhf, kRunRhfDoc, run_rhf);
  def_function(m, kRunUhf, kRunUhfDoc,
               [](const Call& c) { return run_open_shell(c, OpenShell::Uhf); });
  def_function(m, kRunRohf, kRunRohfDoc,
               [](const Call& c) { return run_open_shell(c, OpenShell::Rohf); });
}

}  // namespace quelix::python
