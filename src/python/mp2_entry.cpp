// The Python entry points of the MP2 family: each runs its own closed-shell RHF
// reference (full Coulomb, no density fitting) and then one correlated driver with
// the auxiliary basis as the RI fitting set.

#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "calls.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "mp2_entry.hpp"
#include "objects.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/units.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/mp2/att_vv10.hpp"
#include "arrays.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/mp2/boys.hpp"
#include "quelix/mp2/laplace.hpp"
#include "quelix/local/local.hpp"
#include "quelix/mp2/mp3.hpp"
#include "quelix/mp2/oo_rimp2.hpp"
#include "quelix/mp2/options.hpp"
#include "quelix/mp2/rimp2.hpp"
#include "quelix/mp2/variants.hpp"
#include "quelix/scf/ladder.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/jk/screening.hpp"
#include "reference.hpp"

namespace quelix::python {

namespace {

using core::fixed;

// --- result records ------------------------------------------------------------

struct PyRiMp2Result {
  double total_energy = 0.0;
  double rhf_energy = 0.0;
  double mp2_corr = 0.0;
};
struct PyOoRiMp2Result {
  double total_energy = 0.0;
  double hf_energy = 0.0;
  double mp2_corr = 0.0;
  std::uint64_t iterations = 0;
  double grad_norm = 0.0;
  bool converged = false;
};
struct PyScsMp2Result {
  double total_energy = 0.0;
  double rhf_energy = 0.0;
  double scs_corr = 0.0;
  double e_os = 0.0;
  double e_ss = 0.0;
};
struct PyMp2VResult {
  double total_energy = 0.0;
  double rhf_energy = 0.0;
  double att_mp2_corr = 0.0;
  double vv10_e_nl = 0.0;
  double e_os = 0.0;
  double e_ss = 0.0;
  std::uint64_t n_nlc_points = 0;
};
struct PyDoubleHybridResult {
  double total_energy = 0.0;
  double e_ks = 0.0;
  double e_corr_scaled = 0.0;
  double e_os = 0.0;
  double e_ss = 0.0;
  double c_os = 0.0;
  double c_ss = 0.0;
};
struct PyLaplaceMp2Result {
  double total_energy = 0.0;
  double mp2_corr = 0.0;
  double e_os = 0.0;
  double e_ss = 0.0;
};
struct PySosMp2Result {
  std::string formulation;
  double total_energy = 0.0;
  double rhf_energy = 0.0;
  double sos_corr = 0.0;
  double e_os = 0.0;
  double c_os = 0.0;
  std::uint64_t n_quad = 0;
};
struct PyAttenuatedMp2Result {
  double total_energy = 0.0;
  double rhf_energy = 0.0;
  double mp2_corr = 0.0;
  double e_os = 0.0;
  double e_ss = 0.0;
};
struct PyMp3Result {
  double e_hf = 0.0;
  double e_mp2 = 0.0;
  double e_mp3 = 0.0;
  double e_corr = 0.0;
  double e_total = 0.0;
};

// Angstrom and inverse-Angstrom options of the attenuated methods.
double bohr_from_angstrom(double x) { return x * core::kSettingBohrPerAngstrom; }
double inv_bohr_from_inv_angstrom(double x) { return x * core::kSettingPerAngstromToPerBohr; }

// --- signatures ----------------------------------------------------------------

const Signature kRunRimp2("run_rimp2", {{"mol"}, {"basis_set"}, {"auxbasis"}, {"frozen_core", kNone},
                                        {"k_builder", kNone}, {"memory_budget_gb", kNone},
                                        {"kappa", kNone}});
const Signature kRunOo("run_oo_rimp2", {{"mol"}, {"basis_set"}, {"auxbasis"}, {"frozen_core", kNone},
                                      {"k_builder", kNone}, {"max_iter", kNone},
                                      {"grad_conv", kNone}, {"level_shift", kNone},
                                      {"diis_size", kNone}, {"memory_budget_gb", kNone}});
const Signature kRunScs("run_scs_mp2", {{"mol"}, {"basis_set"}, {"auxbasis"}, {"c_os", kNone},
                                        {"c_ss", kNone}, {"frozen_core", kNone},
                                        {"k_builder", kNone}, {"memory_budget_gb", kNone}});
const Signature kRunLaplace("run_laplace_mp2",
                            {{"mol"}, {"basis_set"}, {"auxbasis"}, {"n_quad", kNone},
                             {"frozen_core", kNone}, {"k_builder", kNone},
                             {"memory_budget_gb", kNone}});
const Signature kRunSos("run_laplace_sos_mp2",
                        {{"mol"}, {"basis_set"}, {"auxbasis"}, {"c_os", kNone}, {"n_quad", kNone},
                         {"frozen_core", kNone}, {"formulation", kNone},
                         {"domain_cutoff_bohr", kNone}, {"k_builder", kNone},
                         {"memory_budget_gb", kNone}});
const Signature kRunTerfc("run_terfc_rimp2", {{"mol"}, {"basis_set"}, {"auxbasis"}, {"r0", kNone},
                                              {"frozen_core", kNone}, {"k_builder", kNone},
                                              {"memory_budget_gb", kNone}});
const Signature kRunScs2("run_scs_mp2_2terfc",
                         {{"mol"}, {"basis_set"}, {"auxbasis"}, {"r0_bonded", kNone},
                          {"r0_nonbonded", kNone}, {"c_os", kNone}, {"c_ss", kNone},
                          {"frozen_core", kNone}, {"k_builder", kNone},
                          {"memory_budget_gb", kNone}});
const Signature kRunAtt("run_attenuated_rimp2",
                        {{"mol"}, {"basis_set"}, {"auxbasis"}, {"omega", kNone},
                         {"frozen_core", kNone}, {"k_builder", kNone},
                         {"memory_budget_gb", kNone}});
const Signature kRunMp3("run_mp3", {{"mol"}, {"basis_set"}, {"auxbasis"}, {"frozen_core", kNone},
                                    {"k_builder", kNone}, {"memory_budget_gb", kNone}});

constexpr const char* kRunRimp2Doc =
    "Density-fitted (RI) MP2 on a closed-shell reference. Runs its own internal RHF first "
    "(k_builder as in run_rhf), then the RI-MP2 correlation energy with auxbasis as the "
    "fitting basis. auxbasis is an RI fitting set, e.g. the built-in 'cc-pvdz-ri' for "
    "'cc-pvdz' or 'def2-svp-rifit' for 'def2-svp'. frozen_core excludes that many lowest "
    "occupied orbitals; kappa (> 0) regularises small energy gaps. Raises RuntimeError if the "
    "internal RHF does not converge. Returns a RiMp2Result.";
constexpr const char* kRunOoDoc =
    "Orbital-optimised RI-MP2: jointly minimises E_HF + E_MP2 over rotations between the "
    "active occupied and the virtual orbitals (level-shifted approximate Newton steps, DIIS "
    "on the coefficients, Cayley rotations and a backtracking line search), starting from a "
    "converged internal RHF reference as run_rimp2 does. max_iter, grad_conv, level_shift "
    "and diis_size control the orbital-rotation loop; the other settings (energy "
    "convergence, step size, DIIS use) stay at their defaults, as on the command line. A run "
    "that reaches max_iter is no error: the result says converged=False. Returns an "
    "OoRiMp2Result.";
constexpr const char* kRunSosDoc =
    "Laplace-transformed SOS-MP2: E = c_os * E_OS with a minimax quadrature of n_quad points. "
    "formulation 'mo' (default) works with tau-weighted (P|ia) amplitudes; 'ao' with occupied "
    "and virtual pseudo-densities and gives the same quantity as 'mo' to round-off (dense, no "
    "scaling gain); 'ao-sparse' Boys-localises the occupied orbitals and drops AO pairs "
    "outside every orbital domain, the one approximate variant, converging to 'ao' as "
    "domain_cutoff_bohr grows and requiring that argument. Passing the cutoff with 'mo' or "
    "'ao' raises, and so does an unrecognised formulation. There is no c_ss: SOS-MP2 is the "
    "limit in which the same-spin term is dropped, which is what lets the denominator "
    "factorise; c_os = 1.0 gives the bare opposite-spin MP2 energy. memory_budget_gb caps the "
    "resident three-index tensors, and the AO path fails with an error rather than exceed it.";
constexpr const char* kRunTerfcDoc =
    "MP2 with the exact tempered-erfc operator (interpolation tables) at one cutoff r0 in "
    "Angstrom. The SCF stays full-Coulomb; only the MP2 correlation is attenuated. The tables "
    "must be on disk (QUELIX_TERF_TABLE_DIR). 1.05 Angstrom is the published optimum for an "
    "augmented double-zeta basis.";
constexpr const char* kRunScs2Doc =
    "Dual-attenuated SCS-MP2 with the exact terfc operator at the two cutoffs r0_bonded < "
    "r0_nonbonded (Angstrom): E = c_OS * E_OS(r0(1)) + c_SS * [E_SS(r0(2)) - E_SS(r0(1))]. "
    "Needs the terfc tables. Published defaults: 0.75 / 1.05 Angstrom, c_os 1.27, c_ss 4.05.";

const Signature kRunMp2V("run_mp2_v",
                         {{"mol"}, {"basis_set"}, {"auxbasis"}, {"r0", kNone}, {"b", kNone},
                          {"c", kNone}, {"omega", kNone}, {"attenuator", kNone},
                          {"vv10_damping", kNone}, {"frozen_core", kNone}, {"k_builder", kNone},
                          {"memory_budget_gb", kNone}});
constexpr const char* kRunMp2VDoc =
    "MP2-V: E = E_HF + E_c^attMP2(r0[, omega]) + E_nl^VV10 damped by 1 - terfc(R; r0[, omega])^2, "
    "for closed-shell RHF references (the command line also handles open shells). r0 in "
    "Angstrom, published default 1.00. omega in 1/Angstrom: None keeps the curvature link "
    "omega = 1/(r0*sqrt(2)) of the published method; a value decouples the seam sharpness in "
    "both halves of the energy at once and is unparameterised until b is refitted. attenuator "
    "'terfc' (published, needs QUELIX_TERF_TABLE_DIR) or 'erfc' (table-free control that "
    "rejects omega). vv10_damping 'terfc' (the published damping) or 'none' (bare VV10, which "
    "double-counts the short range: for measurement only). b defaults to 11.0, c to 0.0089.";

const Signature kRunDoubleHybrid("run_double_hybrid",
                                 {{"mol"}, {"basis_set"}, {"auxbasis"}, {"kind", "\"b2plyp\""},
                                  {"frozen_core", kNone}, {"k_builder", kNone},
                                  {"memory_budget_gb", kNone}});
constexpr const char* kRunDoubleHybridDoc =
    "MP2-based double-hybrid DFT: B2PLYP (kind 'b2plyp') or DSD-PBEP86 ('dsd-pbep86'). "
    "Converges the Kohn-Sham reference with the double-hybrid functional (through the "
    "ladder of fallback settings), then adds the spin-component-scaled RI-MP2 correlation "
    "of the Kohn-Sham orbitals with auxbasis as the fitting basis.";

// --- entry points --------------------------------------------------------------

py::object run_rimp2(const Call& call) {
  const std::optional<std::uint64_t> frozen_core = call.opt_u64(3);
  const std::optional<std::string> k_builder = call.opt_str(4);
  const std::optional<double> budget_gb = call.opt_f64(5);
  const std::optional<double> kappa = call.opt_f64(6);
  Inputs in = read_inputs(call, k_builder, budget_gb);
  const PyRiMp2Result out = run_released([&] {
    const Reference ref = run_reference_rhf(in);
    ri::RiMp2Config cfg;
    cfg.memory_budget_bytes = in.budget;
    cfg.kappa = kappa;
    cfg.frozen_core = frozen_core.value_or(0);
    const mp2::RiMp2Result r =
        mp2::ri_mp2(ref.mol, ref.basis, ref.aux, integrals::Operator::coulomb(), ref.scf, cfg);
    return PyRiMp2Result{r.e_total, ref.scf.energy, r.e_corr};
  });
  return py::cast(out);
}

py::object run_oo_rimp2(const Call& call) {
  const std::optional<std::uint64_t> frozen_core = call.opt_u64(3);
  const std::optional<std::string> k_builder = call.opt_str(4);
  const std::optional<std::uint64_t> max_iter = call.opt_u64(5);
  const std::optional<double> grad_conv = call.opt_f64(6);
  const std::optional<double> level_shift = call.opt_f64(7);
  const std::optional<std::uint64_t> diis_size = call.opt_u64(8);
  Inputs in = read_inputs(call, k_builder, call.opt_f64(9));
  return py::cast(held([&] {
    const Reference ref = run_reference_rhf(in);
    const integrals::Operator op = integrals::Operator::coulomb();
    const jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(op, ref.basis);
    mp2::OoRiMp2Config cfg;
    cfg.memory_budget_bytes = in.budget;
    cfg.max_iter = max_iter.value_or(100);
    cfg.grad_conv = grad_conv.value_or(1e-4);
    cfg.frozen_core = frozen_core.value_or(0);
    cfg.level_shift = level_shift.value_or(0.1);
    cfg.diis_size = diis_size.value_or(6);
    const mp2::OoRiMp2Result r =
        mp2::oo_ri_mp2(ref.mol, ref.basis, ref.aux, op, bounds, ref.scf, cfg, nullptr);
    return PyOoRiMp2Result{r.total_energy, r.hf_energy, r.mp2_corr,
                           r.iterations,   r.grad_norm, r.converged};
  }));
}

py::object run_scs_mp2(const Call& call) {
  const std::optional<double> c_os = call.opt_f64(3);
  const std::optional<double> c_ss = call.opt_f64(4);
  const std::optional<std::uint64_t> frozen_core = call.opt_u64(5);
  Inputs in = read_inputs(call, call.opt_str(6), call.opt_f64(7));
  return py::cast(held([&] {
    const Reference ref = run_reference_rhf(in);
    const mp2::ScsMp2Energies e = mp2::scs_mp2(
        ref.mol, ref.basis, ref.aux, ref.scf,
        {in.budget, c_os.value_or(1.2), c_ss.value_or(1.0 / 3.0), frozen_core.value_or(0)});
    return PyScsMp2Result{e.e_total, ref.scf.energy, e.e_scs, e.e_os, e.e_ss};
  }));
}

py::object run_laplace_mp2(const Call& call) {
  const std::optional<std::uint64_t> n_quad = call.opt_u64(3);
  const std::optional<std::uint64_t> frozen_core = call.opt_u64(4);
  Inputs in = read_inputs(call, call.opt_str(5), call.opt_f64(6));
  return py::cast(held([&] {
    const Reference ref = run_reference_rhf(in);
    const mp2::LaplaceMp2Energies e =
        mp2::laplace_ri_mp2(ref.mol, ref.basis, ref.aux, integrals::Operator::coulomb(), ref.scf,
                            n_quad.value_or(7), frozen_core.value_or(0), in.budget);
    return PyLaplaceMp2Result{e.total_energy, e.mp2_corr, e.e_os, e.e_ss};
  }));
}

py::object run_laplace_sos_mp2(const Call& call) {
  const std::optional<double> c_os = call.opt_f64(3);
  const std::optional<std::uint64_t> n_quad = call.opt_u64(4);
  const std::optional<std::uint64_t> frozen_core = call.opt_u64(5);
  const std::optional<std::string> formulation = call.opt_str(6);
  const std::optional<double> cutoff = call.opt_f64(7);
  Inputs in = read_inputs(call, call.opt_str(8), call.opt_f64(9));
  return py::cast(held([&] {
    const Reference ref = run_reference_rhf(in);
    const mp2::SosFormulation form = mp2::parse_sos_formulation(formulation, cutoff);
    mp2::SosMp2Settings s;
    s.memory_budget_bytes = in.budget;
    s.domain_cutoff_bohr = cutoff;
    s.c_os = c_os.value_or(1.3);
    s.frozen_core = frozen_core.value_or(0);
    s.n_quad = n_quad.value_or(7);
    const mp2::SosMp2Energies e = mp2::laplace_sos_mp2(
        ref.mol, ref.basis, ref.aux, integrals::Operator::coulomb(), ref.scf, s, form);
    const char* word = std::holds_alternative<mp2::SosMo>(form)   ? "mo"
                       : std::holds_alternative<mp2::SosAo>(form) ? "ao"
                                                                  : "ao-sparse";
    return PySosMp2Result{word, e.total_energy, ref.scf.energy, e.sos_corr, e.e_os, e.c_os, e.n_quad};
  }));
}

py::object run_terfc_rimp2(const Call& call) {
  const std::optional<double> r0 = call.opt_f64(3);
  const std::optional<std::uint64_t> frozen_core = call.opt_u64(4);
  Inputs in = read_inputs(call, call.opt_str(5), call.opt_f64(6));
  return py::cast(held([&] {
    const Reference ref = run_reference_rhf(in);
    const double r = bohr_from_angstrom(r0.value_or(1.05));
    ri::RiMp2Config cfg;
    cfg.memory_budget_bytes = in.budget;
    cfg.frozen_core = frozen_core.value_or(0);
    const mp2::RiMp2Result res = mp2::ri_mp2(
        ref.mol, ref.basis, ref.aux, integrals::Operator::terfc(1.0 / (std::sqrt(2.0) * r), r),
        ref.scf, cfg);
    return PyRiMp2Result{res.e_total, ref.scf.energy, res.e_corr};
  }));
}

py::object run_scs_mp2_2terfc(const Call& call) {
  const std::optional<double> r1 = call.opt_f64(3);
  const std::optional<double> r2 = call.opt_f64(4);
  const std::optional<double> c_os = call.opt_f64(5);
  const std::optional<double> c_ss = call.opt_f64(6);
  const std::optional<std::uint64_t> frozen_core = call.opt_u64(7);
  Inputs in = read_inputs(call, call.opt_str(8), call.opt_f64(9));
  return py::cast(held([&] {
    const Reference ref = run_reference_rhf(in);
    mp2::ScsTwoTerfcConfig cfg;  // its defaults are the method's
    cfg.memory_budget_bytes = in.budget;
    if (r1) cfg.r0_1 = bohr_from_angstrom(*r1);
    if (r2) cfg.r0_2 = bohr_from_angstrom(*r2);
    if (c_os) cfg.c_os = *c_os;
    if (c_ss) cfg.c_ss = *c_ss;
    if (frozen_core) cfg.frozen_core = *frozen_core;
    // Compared once the defaults are in, so one given cutoff meets the other's default;
    // a NaN passes here and is refused by the driver.
    if (cfg.r0_1 >= cfg.r0_2) raise(PyExc_ValueError, "r0_nonbonded must be > r0_bonded");
    const mp2::ScsTwoTerfcEnergies e = mp2::scs_mp2_2terfc(ref.mol, ref.basis, ref.aux, ref.scf, cfg);
    return PyScsMp2Result{e.e_total, ref.scf.energy, e.e_corr, e.e_os, e.e_ss};
  }));
}

py::object run_attenuated_rimp2(const Call& call) {
  const std::optional<double> omega = call.opt_f64(3);
  const std::optional<std::uint64_t> frozen_core = call.opt_u64(4);
  Inputs in = read_inputs(call, call.opt_str(5), call.opt_f64(6));
  return py::cast(held([&] {
    const Reference ref = run_reference_rhf(in);
    const mp2::AttenuatedMp2Energies e = mp2::attenuated_ri_mp2(
        ref.mol, ref.basis, ref.aux, ref.scf,
        {std::nullopt, in.budget, inv_bohr_from_inv_angstrom(omega.value_or(0.42)), 1.0,
         frozen_core.value_or(0)});
    return PyAttenuatedMp2Result{e.e_total, ref.scf.energy, e.e_corr, e.e_os, e.e_ss};
  }));
}

py::object run_mp3(const Call& call) {
  const std::optional<std::uint64_t> frozen_core = call.opt_u64(3);
  Inputs in = read_inputs(call, call.opt_str(4), call.opt_f64(5));
  return py::cast(held([&] {
    const Reference ref = run_reference_rhf(in);
    const mp2::Mp3Energies e = mp2::mp3_energy(ref.mol, ref.basis, ref.aux,
                                               integrals::Operator::coulomb(), ref.scf,
                                               frozen_core.value_or(0), in.budget);
    return PyMp3Result{e.e_hf, e.e_mp2, e.e_mp3, e.e_corr, e.e_total};
  }));
}


// --- localisation and local correlation ------------------------------------------

struct PyBoysResult {
  mp2::BoysResult r;
};

// BoysResult is not a module attribute: its type lives in a private scope and is
// reached only through the objects boys_localize returns.
void ensure_boys_result_type() {
  static bool done = false;
  if (done) return;
  done = true;
  static py::module_* scope = new py::module_(py::reinterpret_steal<py::module_>(
      PyModule_New("quelix._boys")));
  using B = PyBoysResult;
  ClassDef<B>(*scope, "BoysResult",
              "Result of Boys localization: localized coefficients, orbital centers,\nand "
              "convergence info.")
      .attribute("converged", nullptr, [](const B& b) { return b.r.converged; })
      .attribute("iterations", nullptr, [](const B& b) { return b.r.iterations; })
      .method0("c_loc",
               "Localized MO coefficients, shape (n_bf, n_orb). Orthonormal (a unitary\n"
               "rotation of the input orbitals).",
               [](const B& b) { return copy_array(b.r.c_loc); })
      .method0("centers", "Boys centers <i|r|i>, shape (n_orb, 3), in Bohr.",
               [](const B& b) { return copy_array(b.r.centers); })
      .str([](const B& b) {
        return "Boys Localization: " + std::to_string(b.r.c_loc.cols()) +
               " orbitals, converged=" + bool_text(b.r.converged) + ", " +
               std::to_string(b.r.iterations) + " iterations";
      })
      .repr([](const B& b) {
        return std::string("BoysResult(converged=") + bool_text(b.r.converged) +
               ", iterations=" + std::to_string(b.r.iterations) + ")";
      });
}

const Signature kBoysLocalize("boys_localize",
                              {{"mol"}, {"basis_set"}, {"c_orbs"}, {"max_iter", "200"}});
const Signature kRunLmp2("run_lmp2", {{"mol"}, {"basis_set"}, {"auxbasis"}, {"eps", kNone},
                                      {"frozen_core", kNone}, {"k_builder", kNone},
                                      {"memory_budget_gb", kNone},
                                      {"compute_reference", kNone}});
const Signature kRunDrpa("run_drpa", {{"mol"}, {"basis_set"}, {"auxbasis"}, {"eps", kNone},
                                      {"frozen_core", kNone}, {"k_builder", kNone},
                                      {"memory_budget_gb", kNone}, {"compute_reference", kNone},
                                      {"diis", kNone}, {"eps_rtol_factor", kNone}});
const Signature kRunDrpaScan("run_drpa_scan",
                             {{"mol"}, {"basis_set"}, {"auxbasis"}, {"eps_list"},
                              {"frozen_core", kNone}, {"k_builder", kNone},
                              {"memory_budget_gb", kNone}, {"compute_reference", kNone},
                              {"diis", kNone}, {"eps_rtol_factor", kNone}});

constexpr const char* kBoysDoc =
    "Foster-Boys localisation of the orbitals in the columns of c_orbs (n_bf, n_orb) by "
    "Jacobi sweeps on the dipole integrals of basis_set on mol, at most max_iter sweeps. "
    "Non-convergence is not an error: the result reports it. Returns a BoysResult.";
constexpr const char* kRunLmp2Doc =
    "Amplitude-threshold local MP2 with a single threshold eps, closed shells only. Boys-"
    "localised occupied orbitals and local virtuals; every occupied pair keeps the virtual "
    "pairs whose fitted exchange integral exceeds eps, the pair equations are solved by "
    "conjugate gradients and the energy is the Hylleraas pair sum. eps = 0 reproduces "
    "run_rimp2 to within 1e-9 hartree; the default eps = 1e-4 carries a one-sided, roughly "
    "linear truncation error. Returns a dict: e_corr, e_corr_canonical_ri (NaN when "
    "compute_reference is False), total_energy, rhf_energy, and the sparsity counters "
    "keep_fraction, pair_fraction, dom_mean, dom_max and cg_iterations.";
constexpr const char* kRunDrpaDoc =
    "Amplitude-threshold direct RPA by drCCD Riccati amplitudes on the ragged pair space of "
    "the direct assembly, closed shells only. At eps = 0 the result matches the canonical "
    "semicanonical plasmon formula; a finite eps carries a roughly linear, one-sided threshold "
    "error (dRPA is not variational). diis (default 8) sets the Pulay subspace and cuts the "
    "iteration count severalfold; 0 restores the unaccelerated solve. eps_rtol_factor "
    "(default 0.1) sets the stopping tolerance to max(1e-12, factor * eps); 0.0 always uses "
    "1e-12, and at eps = 0 the factor has no effect. Both choose which point on the same "
    "truncated solution is returned, not which equations are solved. Returns a dict: e_corr, "
    "e_corr_plasmon_canonical, total_energy, rhf_energy, keep_fraction, pair_fraction, "
    "iterations, relres, converged.";
constexpr const char* kRunDrpaScanDoc =
    "run_drpa over a list of thresholds: one reference SCF and one threshold-independent "
    "assembly (virtual space, localisation, Fock blocks, three-index integrals) serve every "
    "threshold. Each returned dict has the keys of run_drpa plus eps, wall_s and "
    "prefix_wall_s, the latter repeated in every element although paid once. The energies "
    "equal those of separate run_drpa calls with the same keywords.";

py::object boys_localize_entry(const Call& call) {
  const auto& mol = instance_arg<PyMolecule>(call, kMol, "Molecule");
  const auto& basis_set = instance_arg<PyBasisSet>(call, kBasis, "BasisSet");
  const Mat c = f64_matrix_arg(call, 2);
  // None is refused like any other non-integer; only an omitted count means 200.
  const std::uint64_t max_iter = call.get(3) ? call.u64(3) : 200;
  const mp2::BoysResult r = held([&] {
    const core::Molecule m = with_core_potentials(mol.value, basis_set.value);
    const integrals::PreparedBasis basis = integrals::PreparedBasis::create(m, basis_set.value);
    if (static_cast<std::size_t>(c.rows()) != basis.nbasis)
      raise(PyExc_ValueError, "c_orbs rows must equal n_bf=" + std::to_string(basis.nbasis) +
                                  " (got " + std::to_string(c.rows()) + ")");
    const auto dip = integrals::dipole(basis, {0.0, 0.0, 0.0});
    return mp2::boys_localize(c, dip, max_iter);
  });
  ensure_boys_result_type();
  return py::cast(PyBoysResult{r});
}

// The leading keys of both local MP2 dictionaries, then their domain keys.
py::dict lmp2_energies_dict(const local::AmplitudeLmp2Result& r, double rhf) {
  py::dict d;
  d["e_corr"] = r.e_corr;
  d["e_corr_canonical_ri"] = r.e_corr_canonical_ri;
  d["total_energy"] = r.total_energy;
  d["rhf_energy"] = rhf;
  d["keep_fraction"] = r.keep_fraction;
  d["pair_fraction"] = r.pair_fraction;
  return d;
}
void add_lmp2_domains(py::dict& d, const local::AmplitudeLmp2Result& r) {
  d["dom_mean"] = r.dom_mean;
  d["dom_max"] = r.dom_max;
  d["cg_iterations"] = r.cg_iterations;
}

py::object run_lmp2(const Call& call) {
  const std::optional<double> eps = call.opt_f64(3);
  const std::optional<std::uint64_t> frozen_core = call.opt_u64(4);
  Inputs in = read_inputs(call, call.opt_str(5), call.opt_f64(6));
  const std::optional<bool> reference = call.opt_bool(7);
  const auto [r, rhf] = held([&] {
    const Reference ref = run_reference_rhf(in);
    local::AmplitudeLmp2Options o;
    o.memory_budget_bytes = in.budget;
    o.eps = eps.value_or(1e-4);
    o.frozen_core = frozen_core.value_or(0);
    o.compute_reference = reference.value_or(true);
    return std::make_pair(local::amplitude_lmp2(ref.mol, ref.basis, ref.aux,
                                              integrals::Operator::coulomb(), ref.scf, o),
                          ref.scf.energy);
  });
  py::dict d = lmp2_energies_dict(r, rhf);
  add_lmp2_domains(d, r);
  return std::move(d);
}

const Signature kRunLmp2Direct(
    "run_lmp2_direct",
    {{"mol"}, {"basis_set"}, {"auxbasis"}, {"eps", kNone}, {"frozen_core", kNone},
     {"aux_radius_bohr", kNone}, {"virt_radius_bohr", kNone}, {"ao_tail", kNone},
     {"schwarz_skip", kNone}, {"batch_merge", kNone}, {"pair_gate_cal", kNone},
     {"virt_schwarz_kappa", kNone}, {"k_builder", kNone}, {"memory_budget_gb", kNone},
     {"compute_reference", kNone}});
constexpr const char* kRunLmp2DirectDoc =
    "Integral-direct amplitude-threshold local MP2, closed shells only. It never forms the "
    "global three-index tensor: three-centre integrals are evaluated in atom batches into "
    "sparse strips per occupied orbital and every pair is fitted in its own local auxiliary "
    "domain; the locality keywords default to tuned production values. schwarz_skip must be "
    "0.0 for attenuated (terfc) operators; pair_gate_cal is about 0.7 for the Coulomb operator "
    "and about 0.02 for erfc(1), None leaving the gate off; virt_schwarz_kappa is an "
    "eps-linked Schwarz screen of the virtual candidates, None being off and 1.0 a "
    "conservative setting. Returns the run_lmp2 keys plus n_pairs_gated, the strip and "
    "three-centre counters and the stage timings.";

py::object run_lmp2_direct(const Call& call) {
  local::AmplitudeLmp2Options o;
  o.eps = call.opt_f64(3).value_or(1e-4);
  o.frozen_core = call.opt_u64(4).value_or(0);
  local::Lmp2DirectConfig c;
  c.aux_radius_bohr = call.opt_f64(5).value_or(10.0);
  c.virt_radius_bohr = call.opt_f64(6).value_or(12.0);
  c.ao_tail = call.opt_f64(7).value_or(1e-3);
  c.schwarz_skip = call.opt_f64(8).value_or(1e-5);
  c.batch_merge = call.opt_u64(9).value_or(4);
  o.pair_gate_cal = call.opt_f64(10);
  c.virt_schwarz_kappa = call.opt_f64(11);
  Inputs in = read_inputs(call, call.opt_str(12), call.opt_f64(13));
  o.compute_reference = call.opt_bool(14).value_or(true);
  o.memory_budget_bytes = in.budget;
  const auto [r, rhf] = held([&] {
    const Reference ref = run_reference_rhf(in);
    return std::make_pair(local::amplitude_lmp2_direct(ref.mol, ref.basis, ref.aux,
                                                     integrals::Operator::coulomb(), ref.scf, o,
                                                     c),
                          ref.scf.energy);
  });
  py::dict d = lmp2_energies_dict(r.base, rhf);
  d["n_pairs_gated"] = r.base.n_pairs_gated;
  add_lmp2_domains(d, r.base);
  d["strip_rows_mean"] = r.strip_rows_mean;
  d["strip_rows_max"] = r.strip_rows_max;
  d["strip_cols_mean"] = r.strip_cols_mean;
  d["strip_cols_max"] = r.strip_cols_max;
  d["n_eri3_shell_triples"] = r.n_eri3_shell_triples;
  d["n_eri3_skipped"] = r.n_eri3_skipped;
  d["virt_cand_mean"] = r.virt_cand_mean;
  d["virt_cand_max"] = r.virt_cand_max;
  d["t_maps_s"] = r.t_maps_s;
  d["t_eri3_s"] = r.t_eri3_s;
  d["t_metric_s"] = r.t_metric_s;
  d["t_pairs_s"] = r.t_pairs_s;
  return std::move(d);
}

py::dict drpa_result_to_dict(const local::AmplitudeDrpaResult& r, double rhf) {
  py::dict d;
  d["e_corr"] = r.e_corr;
  d["e_corr_plasmon_canonical"] = r.e_corr_plasmon_canonical;
  d["total_energy"] = r.total_energy;
  d["rhf_energy"] = rhf;
  d["keep_fraction"] = r.keep_fraction;
  d["pair_fraction"] = r.pair_fraction;
  d["iterations"] = r.iterations;
  d["relres"] = r.relres;
  d["converged"] = r.converged;
  return d;
}

// The options both dRPA entries share; arguments from `first` on are frozen_core,
// k_builder, memory_budget_gb, compute_reference, diis and eps_rtol_factor.
local::DrpaAmplitudeOptions drpa_options(const Call& call, std::size_t first,
                                       const Inputs& in) {
  local::DrpaAmplitudeOptions o;
  o.memory_budget = in.budget;
  o.frozen_core = call.opt_u64(first).value_or(0);
  o.compute_reference = call.opt_bool(first + 3).value_or(true);
  const std::uint64_t diis = call.opt_u64(first + 4).value_or(8);
  if (diis != 0) o.diis = diis;
  const double factor = call.opt_f64(first + 5).value_or(0.1);
  if (factor != 0.0) o.eps_rtol_factor = factor;
  return o;
}

py::object run_drpa(const Call& call) {
  const std::optional<double> eps = call.opt_f64(3);
  Inputs in = read_inputs(call, call.opt_str(5), call.opt_f64(6));
  local::DrpaAmplitudeOptions o = drpa_options(call, 4, in);
  o.eps = eps.value_or(1e-4);
  const auto [r, rhf] = held([&] {
    const Reference ref = run_reference_rhf(in);
    return std::make_pair(local::amplitude_drpa(ref.mol, ref.basis, ref.aux,
                                              integrals::Operator::coulomb(), ref.scf, o),
                          ref.scf.energy);
  });
  return std::move(drpa_result_to_dict(r, rhf));
}

py::object run_drpa_scan(const Call& call) {
  py::handle list = call.get(3);
  if (!call.given(3) || py::isinstance<py::str>(list) || !py::isinstance<py::sequence>(list))
    raise(PyExc_TypeError, "argument 'eps_list': '" + type_name(list) +
                               "' object cannot be converted to 'Sequence'");
  std::vector<double> eps_list;
  for (py::handle item : py::reinterpret_borrow<py::sequence>(list))
    eps_list.push_back(to_f64(item, "eps_list"));
  Inputs in = read_inputs(call, call.opt_str(5), call.opt_f64(6));
  const local::DrpaAmplitudeOptions o = drpa_options(call, 4, in);
  const auto [scan, rhf] = held([&] {
    const Reference ref = run_reference_rhf(in);
    return std::make_pair(local::amplitude_drpa_scan_timed(ref.mol, ref.basis, ref.aux,
                                                         integrals::Operator::coulomb(), ref.scf,
                                                         o, eps_list),
                          ref.scf.energy);
  });
  py::list out;
  for (std::size_t k = 0; k < scan.results.size(); ++k) {
    py::dict d = drpa_result_to_dict(scan.results[k], rhf);
    d["eps"] = eps_list[k];
    d["wall_s"] = scan.wall_s[k];
    d["prefix_wall_s"] = scan.prefix_wall_s;
    out.append(d);
  }
  return std::move(out);
}

}  // namespace

void register_mp2_results(py::module_& m) {
  using R = PyRiMp2Result;
  ClassDef<R>(m, "RiMp2Result", "Result of a `run_rimp2` calculation.")
      .attribute("total_energy", "RHF + MP2 correlation energy, Hartree.",
                 [](const R& r) { return r.total_energy; })
      .attribute("rhf_energy", "The converged reference RHF energy alone, Hartree.",
                 [](const R& r) { return r.rhf_energy; })
      .attribute("mp2_corr", "MP2 correlation energy alone (always negative), Hartree.",
                 [](const R& r) { return r.mp2_corr; })
      .str([](const R& r) {
        return "RI-MP2 Total Energy: " + fixed(r.total_energy, 10) + " Ha (RHF: " +
               fixed(r.rhf_energy, 10) + ", corr: " + fixed(r.mp2_corr, 10) + ")";
      })
      .repr([](const R& r) {
        return "RiMp2Result(total_energy=" + fixed(r.total_energy, 10) +
               ", mp2_corr=" + fixed(r.mp2_corr, 10) + ")";
      });
  using O2 = PyOoRiMp2Result;
  ClassDef<O2>(m, "OoRiMp2Result", nullptr)
      .attribute("total_energy", nullptr, [](const O2& r) { return r.total_energy; })
      .attribute("hf_energy", nullptr, [](const O2& r) { return r.hf_energy; })
      .attribute("mp2_corr", nullptr, [](const O2& r) { return r.mp2_corr; })
      .attribute("converged", nullptr, [](const O2& r) { return r.converged; })
      .attribute("iterations", nullptr, [](const O2& r) { return r.iterations; })
      .attribute("grad_norm", nullptr, [](const O2& r) { return r.grad_norm; })
      .str([](const O2& r) {
        return "OO-RI-MP2 Total Energy: " + fixed(r.total_energy, 10) + " Ha (HF: " +
               fixed(r.hf_energy, 10) + ", corr: " + fixed(r.mp2_corr, 10) +
               ", converged: " + (r.converged ? "true" : "false") + ", " +
               std::to_string(r.iterations) + " iterations, grad_norm: " +
               core::exp_fixed(r.grad_norm, 2) + ")";
      })
      .repr([](const O2& r) {
        return "OoRiMp2Result(total_energy=" + fixed(r.total_energy, 10) + ", converged=" +
               (r.converged ? "true" : "false") + ", iterations=" +
               std::to_string(r.iterations) + ")";
      });
  using M = PyMp3Result;
  ClassDef<M>(m, "Mp3Result", nullptr)
      .attribute("e_hf", nullptr, [](const M& r) { return r.e_hf; })
      .attribute("e_mp2", nullptr, [](const M& r) { return r.e_mp2; })
      .attribute("e_mp3", nullptr, [](const M& r) { return r.e_mp3; })
      .attribute("e_corr", nullptr, [](const M& r) { return r.e_corr; })
      .attribute("e_total", nullptr, [](const M& r) { return r.e_total; })
      .str([](const M& r) {
        return "MP3 Total Energy: " + fixed(r.e_total, 10) + " Ha (HF: " + fixed(r.e_hf, 10) +
               ", MP2: " + fixed(r.e_mp2, 10) + ", MP3: " + fixed(r.e_mp3, 10) + ")";
      })
      .repr([](const M& r) {
        return "Mp3Result(e_total=" + fixed(r.e_total, 10) + ", e_corr=" + fixed(r.e_corr, 10) +
               ")";
      });
  using A = PyAttenuatedMp2Result;
  ClassDef<A>(m, "AttenuatedMp2Result", nullptr)
      .attribute("total_energy", nullptr, [](const A& r) { return r.total_energy; })
      .attribute("rhf_energy", nullptr, [](const A& r) { return r.rhf_energy; })
      .attribute("mp2_corr", nullptr, [](const A& r) { return r.mp2_corr; })
      .attribute("e_os", nullptr, [](const A& r) { return r.e_os; })
      .attribute("e_ss", nullptr, [](const A& r) { return r.e_ss; })
      .str([](const A& r) {
        return "Attenuated RI-MP2 Total Energy: " + fixed(r.total_energy, 10) + " Ha (RHF: " +
               fixed(r.rhf_energy, 10) + ", corr: " + fixed(r.mp2_corr, 10) + ", OS: " +
               fixed(r.e_os, 10) + ", SS: " + fixed(r.e_ss, 10) + ")";
      })
      .repr([](const A& r) {
        return "AttenuatedMp2Result(total_energy=" + fixed(r.total_energy, 10) +
               ", mp2_corr=" + fixed(r.mp2_corr, 10) + ")";
      });
  using S = PyScsMp2Result;
  ClassDef<S>(m, "ScsMp2Result", nullptr)
      .attribute("total_energy", nullptr, [](const S& r) { return r.total_energy; })
      .attribute("rhf_energy", nullptr, [](const S& r) { return r.rhf_energy; })
      .attribute("scs_corr", nullptr, [](const S& r) { return r.scs_corr; })
      .attribute("e_os", nullptr, [](const S& r) { return r.e_os; })
      .attribute("e_ss", nullptr, [](const S& r) { return r.e_ss; })
      .str([](const S& r) {
        return "SCS-MP2 Total Energy: " + fixed(r.total_energy, 10) + " Ha (RHF: " +
               fixed(r.rhf_energy, 10) + ", SCS corr: " + fixed(r.scs_corr, 10) +
               ", OS: " + fixed(r.e_os, 10) + ", SS: " + fixed(r.e_ss, 10) + ")";
      })
      .repr([](const S& r) {
        return "ScsMp2Result(total_energy=" + fixed(r.total_energy, 10) +
               ", scs_corr=" + fixed(r.scs_corr, 10) + ")";
      });
  using V = PyMp2VResult;
  ClassDef<V>(m, "Mp2VResult", nullptr)
      .attribute("total_energy", "E_HF + E_c^attMP2 + E_nl^VV10.", [](const V& r) { return r.total_energy; })
      .attribute("rhf_energy", nullptr, [](const V& r) { return r.rhf_energy; })
      .attribute("att_mp2_corr",
                 "Attenuated MP2 correlation energy (terfc/erfc at r0, optionally\ndecoupled omega).",
                 [](const V& r) { return r.att_mp2_corr; })
      .attribute("vv10_e_nl",
                 "VV10 nonlocal correlation, damped per `vv10_damping` (Eq. 11 by\ndefault). NOTE: the "
                 "damping makes this LESS negative, not more — the\ndispersion it supplies is a "
                 "difference effect (dimer minus monomers).",
                 [](const V& r) { return r.vv10_e_nl; })
      .attribute("e_os", nullptr, [](const V& r) { return r.e_os; })
      .attribute("e_ss", nullptr, [](const V& r) { return r.e_ss; })
      .attribute("n_nlc_points",
                 "Grid points in the VV10 nonlocal integration (tells a suspiciously\nsmall E_nl "
                 "from a suspiciously small grid).",
                 [](const V& r) { return r.n_nlc_points; })
      .str([](const V& r) {
        return "MP2-V Total Energy: " + fixed(r.total_energy, 10) + " Ha (RHF: " +
               fixed(r.rhf_energy, 10) + ", att-MP2 corr: " + fixed(r.att_mp2_corr, 10) +
               ", VV10 E_nl: " + fixed(r.vv10_e_nl, 10) + ")";
      })
      .repr([](const V& r) {
        return "Mp2VResult(total_energy=" + fixed(r.total_energy, 10) +
               ", att_mp2_corr=" + fixed(r.att_mp2_corr, 10) +
               ", vv10_e_nl=" + fixed(r.vv10_e_nl, 10) + ")";
      });
  using L = PyLaplaceMp2Result;
  ClassDef<L>(m, "LaplaceMp2Result", nullptr)
      .attribute("total_energy", nullptr, [](const L& r) { return r.total_energy; })
      .attribute("mp2_corr", nullptr, [](const L& r) { return r.mp2_corr; })
      .attribute("e_os", nullptr, [](const L& r) { return r.e_os; })
      .attribute("e_ss", nullptr, [](const L& r) { return r.e_ss; })
      .str([](const L& r) {
        return "Laplace RI-MP2 Total Energy: " + fixed(r.total_energy, 10) + " Ha (corr: " +
               fixed(r.mp2_corr, 10) + ", OS: " + fixed(r.e_os, 10) + ", SS: " +
               fixed(r.e_ss, 10) + ")";
      })
      .repr([](const L& r) {
        return "LaplaceMp2Result(total_energy=" + fixed(r.total_energy, 10) +
               ", mp2_corr=" + fixed(r.mp2_corr, 10) + ")";
      });
  using O = PySosMp2Result;
  ClassDef<O>(m, "SosMp2Result", nullptr)
      .attribute("total_energy", nullptr, [](const O& r) { return r.total_energy; })
      .attribute("rhf_energy", nullptr, [](const O& r) { return r.rhf_energy; })
      .attribute("sos_corr", "The SCALED correlation energy, `c_os * e_os`.",
                 [](const O& r) { return r.sos_corr; })
      .attribute("e_os",
                 "The UNSCALED opposite-spin correlation energy. Directly comparable\nagainst "
                 "`run_rimp2(..)`'s opposite-spin component.",
                 [](const O& r) { return r.e_os; })
      .attribute("c_os", "The `c_os` actually applied, echoed for provenance.",
                 [](const O& r) { return r.c_os; })
      .attribute("n_quad", "Quadrature points actually used.", [](const O& r) { return r.n_quad; })
      .attribute("formulation",
                 "`\"mo\"` or `\"ao\"`, echoed so a caller can record which algebra ran.",
                 [](const O& r) { return r.formulation; })
      .str([](const O& r) {
        return "SOS-MP2 Total Energy: " + fixed(r.total_energy, 10) + " Ha (RHF: " +
               fixed(r.rhf_energy, 10) + ", SOS corr: " + fixed(r.sos_corr, 10) +
               ", c_os=" + core::shortest(r.c_os) + ", n_quad=" + std::to_string(r.n_quad) +
               ", formulation=" + r.formulation + ")";
      })
      .repr([](const O& r) {
        return "SosMp2Result(total_energy=" + fixed(r.total_energy, 10) +
               ", sos_corr=" + fixed(r.sos_corr, 10) + ", formulation=\"" + r.formulation + "\")";
      });
}

py::object run_mp2_v(const Call& call) {
  const std::optional<double> r0 = call.opt_f64(3);
  const std::optional<double> b = call.opt_f64(4);
  const std::optional<double> c = call.opt_f64(5);
  const std::optional<double> omega = call.opt_f64(6);
  const std::optional<std::string> attenuator = call.opt_str(7);
  const std::optional<std::string> damping = call.opt_str(8);
  const std::optional<std::uint64_t> frozen_core = call.opt_u64(9);
  Inputs in = read_inputs(call, call.opt_str(10), call.opt_f64(11));
  const Reference ref = held([&] { return run_reference_rhf(in); });
  mp2::AttVv10Config cfg;
  cfg.memory_budget_bytes = in.budget;
  const std::string att = attenuator.value_or("terfc");
  if (att == "terfc")
    cfg.attenuator = mp2::Mp2vAttenuator::Terfc;
  else if (att == "erfc")
    cfg.attenuator = mp2::Mp2vAttenuator::Erfc;
  else
    raise(PyExc_ValueError,
          "unknown attenuator \"" + att + "\"; expected \"terfc\" (published) or \"erfc\" (control)");
  const std::string damp = damping.value_or("terfc");
  if (damp != "terfc" && damp != "none")
    raise(PyExc_ValueError, "unknown vv10_damping \"" + damp +
                                "\"; expected \"terfc\" (published, Eq. 11) or \"none\" (bare VV10, "
                                "double-counts short range)");
  if (r0) {
    if (!(std::isfinite(*r0) && *r0 > 0.0))
      raise(PyExc_ValueError, "r0 must be finite and > 0 (got " + core::shortest(*r0) + " A)");
    cfg.r0 = bohr_from_angstrom(*r0);
  }
  if (damp == "terfc")
    cfg.vv10_damping = mp2::Vv10DampingTerfc{cfg.r0, std::nullopt};
  else
    cfg.vv10_damping = mp2::Vv10DampingNone{};
  if (b) cfg.b = *b;
  if (c) cfg.c = *c;
  if (omega) cfg.omega = inv_bohr_from_inv_angstrom(*omega);
  cfg.frozen_core = frozen_core.value_or(0);
  return py::cast(held([&] {
    const mp2::AttMp2Vv10Energies e =
        mp2::att_mp2_vv10(ref.mol, ref.basis, in.basis_set, ref.aux, ref.scf, cfg);
    const auto* parts = std::get_if<mp2::ClosedShellMp2Parts>(&e.components);
    QUELIX_ASSERT(parts != nullptr, "a restricted reference gives closed-shell MP2-V components");
    return PyMp2VResult{e.e_total, e.e_ref,  e.e_mp2,   e.e_vv10,
                        parts->e_os, parts->e_ss, e.n_points};
  }));
}

// The result class is made on first use and kept out of the module's namespace.
void ensure_double_hybrid_result_class() {
  static bool made = false;
  if (made) return;
  made = true;
  py::module_ hidden = py::reinterpret_steal<py::module_>(PyModule_New("quelix"));
  using R = PyDoubleHybridResult;
  ClassDef<R>(hidden, "PyDoubleHybridResult", nullptr)
      .attribute("total_energy", "", [](const R& r) { return r.total_energy; })
      .attribute("e_ks", "", [](const R& r) { return r.e_ks; })
      .attribute("e_corr_scaled", "", [](const R& r) { return r.e_corr_scaled; })
      .attribute("e_os", "", [](const R& r) { return r.e_os; })
      .attribute("e_ss", "", [](const R& r) { return r.e_ss; })
      .attribute("c_os", "", [](const R& r) { return r.c_os; })
      .attribute("c_ss", "", [](const R& r) { return r.c_ss; })
      .str([](const R& r) {
        return "Double Hybrid Energy: " + fixed(r.total_energy, 10) + " Ha (KS: " +
               fixed(r.e_ks, 10) + ", scaled MP2: " + fixed(r.e_corr_scaled, 10) + ")";
      })
      .repr([](const R& r) {
        return "DoubleHybridResult(total_energy=" + fixed(r.total_energy, 10) +
               ", e_ks=" + fixed(r.e_ks, 10) + ", e_corr=" + fixed(r.e_corr_scaled, 10) + ")";
      });
}

py::object run_double_hybrid(const Call& call) {
  if (call.get(3) && call.get(3).is_none())
    raise(PyExc_TypeError, "argument 'kind': 'NoneType' object cannot be converted to 'PyString'");
  const std::string kind = call.opt_str(3).value_or("b2plyp");
  const std::optional<std::uint64_t> frozen_core = call.opt_u64(4);
  const std::optional<std::string> k_builder = call.opt_str(5);
  const std::optional<double> budget_gb = call.opt_f64(6);
  const std::optional<mp2::DoubleHybridKind> row = mp2::double_hybrid_kind(kind);
  if (!row)
    raise(PyExc_ValueError,
          "unknown double hybrid kind '" + kind + "'; expected 'b2plyp' or 'dsd-pbep86'");
  Inputs in = read_inputs(call, k_builder, budget_gb);
  in.cfg.functional = row->functional;
  in.cfg.df_j_aux = "def2-universal-jkfit";
  in.cfg.df_k_aux = "def2-universal-jkfit";
  const PyDoubleHybridResult out = held([&] {
    const core::Molecule mol = with_core_potentials(in.mol, in.basis_set);
    const integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, in.basis_set);
    const integrals::PreparedBasis aux = integrals::PreparedBasis::create(mol, in.aux_set);
    const integrals::Operator op = integrals::Operator::coulomb();
    const jk::SchwarzBounds schwarz = jk::SchwarzBounds::compute(op, basis);
    // The fallback rungs over the reference settings; the first keeps their
    // iteration limit.
    std::vector<scf::Rung> rungs = scf::default_ladder_from(in.cfg);
    rungs.front().config.max_iter = in.cfg.max_iter;
    const scf::LadderResult ladder =
        scf::solve_rhf_ladder(core::ParallelContext{0, 1}, mol, basis, op, schwarz, rungs);
    if (!ladder.result.converged)
      throw QuelixError::scf_convergence(ladder.result.iterations, ladder.result.energy);
    const mp2::DoubleHybridEnergies e = mp2::mp2_double_hybrid(
        mol, basis, aux, ladder.result,
        {in.budget, row->c_os, row->c_ss, frozen_core.value_or(0)});
    return PyDoubleHybridResult{e.e_total, e.e_ks, e.e_corr_scaled, e.e_os,
                                e.e_ss,    e.c_os, e.c_ss};
  });
  ensure_double_hybrid_result_class();
  return py::cast(out);
}

void register_mp2_functions(py::module_& m) {
  def_function(m, kRunRimp2, kRunRimp2Doc, run_rimp2);
  def_function(m, kRunOo, kRunOoDoc, run_oo_rimp2);
  def_function(m, kRunMp3, "", run_mp3);
  def_function(m, kRunAtt, "", run_attenuated_rimp2);
  def_function(m, kRunTerfc, kRunTerfcDoc, run_terfc_rimp2);
  def_function(m, kRunScs, "", run_scs_mp2);
  def_function(m, kRunScs2, kRunScs2Doc, run_scs_mp2_2terfc);
  def_function(m, kRunMp2V, kRunMp2VDoc, run_mp2_v);
  def_function(m, kRunDoubleHybrid, kRunDoubleHybridDoc, run_double_hybrid);
  def_function(m, kRunLaplace, "", run_laplace_mp2);
  def_function(m, kRunSos, kRunSosDoc, run_laplace_sos_mp2);
}

void register_local_functions(py::module_& m) {
  def_function(m, kRunLmp2, kRunLmp2Doc, run_lmp2);
  def_function(m, kRunLmp2Direct, kRunLmp2DirectDoc, run_lmp2_direct);
  def_function(m, kRunDrpa, kRunDrpaDoc, run_drpa);
  def_function(m, kRunDrpaScan, kRunDrpaScanDoc, run_drpa_scan);
}

void register_boys_function(py::module_& m) {
  def_function(m, kBoysLocalize, kBoysDoc, boys_localize_entry);
}

}  // namespace quelix::python
