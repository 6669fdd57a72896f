// The Python entry points of GW quasiparticle energies and of BSE-TDA excitations:
// a converged RHF reference of their own, then the drivers with the auxiliary basis
// as the RI set of the screening and the self-energy.

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "calls.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "gw_entry.hpp"
#include "objects.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/units.hpp"
#include "quelix/gw/bse.hpp"
#include "quelix/gw/gw.hpp"
#include "quelix/gw/vxc_mo.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/rpa/options.hpp"
#include "quelix/rpa/pdep.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/uhf.hpp"

namespace quelix::python {

namespace {

using core::fixed;

// How many quasiparticle states did not converge.
std::size_t count_false(const std::vector<bool>& flags) {
  return static_cast<std::size_t>(std::count(flags.begin(), flags.end(), false));
}

struct PyGwResult {
  double ref_energy = 0.0;
  std::vector<std::size_t> mo_indices;
  std::vector<bool> qp_converged;
  std::size_t n_ev_iter = 0;
  bool outer_converged = true;
  std::vector<double> eps_mf, eps_qp, sigma_x, sigma_c, z_factor;
};

// The first value of a result array; a result without excitations has none to give.
double lowest_of(const std::vector<double>& values, const char* member) {
  if (values.empty())
    raise(PyExc_ValueError, std::string(member) + ": the result has no excitations");
  return values.front();
}

struct PyBseResult {
  double ref_energy = 0.0;
  std::size_t nocc = 0;
  std::size_t nvir = 0;
  std::vector<double> omega, eps_qp, oscillator_strength;
};

struct Reference {
  core::Molecule mol;
  integrals::PreparedBasis basis, aux;
  scf::ScfResult scf;
};

}  // namespace

PreparedBases prepare_bases(core::Molecule mol, const core::BasisSet& basis_set,
                            const core::BasisSet& aux_set) {
  mol = with_core_potentials(mol, basis_set);
  auto basis = integrals::PreparedBasis::create(mol, basis_set);
  auto aux = integrals::PreparedBasis::create(mol, aux_set);
  auto schwarz = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  return PreparedBases{std::move(mol), std::move(basis), std::move(aux), std::move(schwarz)};
}

namespace {

// The closed-shell RHF reference every entry here runs first.
Reference rhf_reference(const Call& call, std::size_t k_builder, std::uint64_t budget_bytes,
                        const std::optional<std::string>& functional = std::nullopt) {
  core::Molecule mol = instance_arg<PyMolecule>(call, 0, "Molecule").value;
  const core::BasisSet basis_set = instance_arg<PyBasisSet>(call, 1, "BasisSet").value;
  const core::BasisSet aux_set = instance_arg<PyBasisSet>(call, 2, "BasisSet").value;
  scf::RhfConfig cfg;
  cfg.max_iter = 200;
  cfg.sad_guess = true;
  cfg.k_builder = call.opt_str(k_builder);
  cfg.budget_bytes = budget_bytes;
  if (functional) {
    cfg.functional = functional;
    cfg.df_j_aux = "def2-universal-jkfit";
    cfg.df_k_aux = "def2-universal-jkfit";
  }
  refuse_open_shell(mol, call.function());
  return run_released([&] {
    PreparedBases p = prepare_bases(mol, basis_set, aux_set);
    scf::ScfResult scf = scf::solve_rhf(core::ParallelContext{0, 1}, p.mol, p.basis,
                                        integrals::Operator::coulomb(), p.schwarz, cfg);
    if (!scf.converged) throw QuelixError::scf_convergence(scf.iterations, scf.energy);
    return Reference{std::move(p.mol), std::move(p.basis), std::move(p.aux), std::move(scf)};
  });
}

// The screening keywords at positions first ... first+5: n_quad, quadrature, u0,
// trunc_thresh, eigensolver_conv_thresh, chi0_sparsity.
rpa::PdepRpaOptions screening(const Call& call, std::size_t first, std::uint64_t frozen_core,
                              std::uint64_t budget_bytes) {
  rpa::PdepRpaOptions o;
  if (budget_bytes != 0) o.memory_budget = budget_bytes;
  try {
    o.quadrature = rpa::parse_quadrature_scheme(call.opt_str(first + 1));
  } catch (const QuelixError& e) {
    raise(PyExc_ValueError, "quadrature: " + e.message());
  }
  try {
    o.chi0_sparsity = rpa::parse_chi0_sparsity(call.opt_str(first + 5));
  } catch (const QuelixError& e) {
    raise(PyExc_RuntimeError, e.message());
  }
  o.frozen_core = frozen_core;
  o.n_quad = call.opt_u64(first).value_or(20);
  o.u0 = call.opt_f64(first + 2).value_or(0.5);
  o.trunc_thresh = call.opt_f64(first + 3).value_or(1e-4);
  o.eigensolver_conv_thresh = call.opt_f64(first + 4).value_or(1e-6);
  o.max_iter = 50;
  o.tol = 1e-8;
  o.keep_inverse_dielectric = true;
  o.keep_freq_eigenvalues = true;
  return o;
}

// Offsets of the GW keywords from `method`, shared by run_gw and run_u_gw.
enum GwArg : std::size_t {
  kMethod = 0, kXc, kQpMos, kMaxEvIter, kEvConv, kPadeNpts, kDamp, kFrozenCore, kNQuad,
  kQuadrature, kU0, kTrunc, kConv, kKBuilder, kSparsity, kBudget
};

std::vector<Param> gw_params(bool with_reference) {
  std::vector<Param> p = {{"mol"}, {"basis_set"}, {"auxbasis"}};
  if (with_reference) p.push_back({"reference", kNone});
  for (const char* name :
       {"method", "xc", "qp_mos", "max_ev_iter", "ev_conv_thresh", "pade_npts", "qp_newton_damp",
        "frozen_core", "n_quad", "quadrature", "u0", "trunc_thresh", "eigensolver_conv_thresh",
        "k_builder", "chi0_sparsity", "memory_budget_gb"})
    p.push_back({name, kNone});
  return p;
}

const Signature kRunGw("run_gw", gw_params(false));
const Signature kRunUGw("run_u_gw", gw_params(true));

struct GwSettings {
  std::optional<std::string> xc;  // Kohn–Sham reference functional
  gw::GwOptions go;
  rpa::PdepRpaOptions ro;
  std::uint64_t budget = 0;
};

// The GW and screening settings from the keywords starting at `m` (`method`).
GwSettings gw_settings(const Call& call, std::size_t m) {
  GwSettings s;
  gw::GwOptions& go = s.go;
  if (const auto text = call.opt_str(m + kMethod)) {
    const auto method = gw::gw_method_from_text(*text);
    if (!method) {
      raise(PyExc_ValueError, "method: unknown value \"" + gw::normalized_gw_word(*text) +
                                  "\"; expected \"g0w0\", \"cohsex\", \"evgw0\", or \"evgw\"");
    }
    go.method = *method;
  }
  s.xc = call.opt_str(m + kXc);
  if (call.given(m + kQpMos)) {
    const py::handle h = call.get(m + kQpMos);
    if (!py::isinstance<py::tuple>(h) || py::len(h) != 2)
      raise(PyExc_TypeError, "qp_mos: expected a tuple (lo, hi) of two non-negative ints");
    const py::tuple t = py::reinterpret_borrow<py::tuple>(h);
    const std::uint64_t lo = to_u64(t[0], "qp_mos");
    const std::uint64_t hi = to_u64(t[1], "qp_mos");
    // An empty window is refused before the reference SCF is paid for.
    if (lo >= hi) {
      raise(PyExc_ValueError, "qp_mos: (" + std::to_string(lo) + ", " + std::to_string(hi) +
                                  ") is an empty window; lo must be below hi");
    }
    go.qp_mos = std::pair<std::size_t, std::size_t>{lo, hi};
  }
  go.max_ev_iter = call.opt_u64(m + kMaxEvIter).value_or(20);
  go.ev_conv_thresh = call.opt_f64(m + kEvConv).value_or(1e-4);
  go.pade_npts = call.opt_u64(m + kPadeNpts).value_or(0);
  go.qp_newton_damp = call.opt_f64(m + kDamp).value_or(1.0);
  go.frozen_core = call.opt_u64(m + kFrozenCore).value_or(0);
  s.budget = scf::budget_bytes_from_gb(call.opt_f64(m + kBudget));
  if (s.budget != 0) go.memory_budget = s.budget;
  s.ro = screening(call, m + kNQuad, go.frozen_core, s.budget);
  return s;
}

py::object run_gw(const Call& call) {
  const GwSettings s = gw_settings(call, 3);
  const Reference ref = rhf_reference(call, 3 + kKBuilder, s.budget, s.xc);
  const core::BasisSet basis_set = instance_arg<PyBasisSet>(call, 1, "BasisSet").value;
  return py::cast(run_released([&] {
    std::optional<std::vector<double>> vxc;
    if (s.xc) vxc = gw::vxc_diagonal_mo(ref.mol, basis_set, ref.basis, *s.xc, ref.scf).first;
    const gw::GwResult r = gw::run_gw(ref.mol, ref.basis, ref.aux, integrals::Operator::coulomb(),
                                      ref.scf, s.ro, s.go, vxc);
    PyGwResult out;
    out.ref_energy = ref.scf.energy;
    out.mo_indices = r.mo_indices;
    out.qp_converged = r.qp_converged;
    out.n_ev_iter = r.n_ev_iter;
    out.outer_converged = r.outer_converged;
    out.eps_mf = r.eps_mf;
    out.eps_qp = r.eps_qp;
    out.sigma_x = r.sigma_x;
    out.sigma_c = r.sigma_c;
    out.z_factor = r.z_factor;
    return out;
  }));
}

struct PyUGwResult {
  double ref_energy = 0.0;
  gw::UGwResult r;
};

py::object run_u_gw(const Call& call) {
  bool rohf = false;
  const GwSettings s = gw_settings(call, 4);
  if (const auto text = call.opt_str(3)) {
    const std::string word = gw::normalized_gw_word(*text);
    if (word == "rohf") {
      rohf = true;
    } else if (word != "uhf") {
      raise(PyExc_ValueError,
            "reference: unknown value \"" + word + "\"; expected \"uhf\" or \"rohf\"");
    }
  }
  core::Molecule mol = instance_arg<PyMolecule>(call, 0, "Molecule").value;
  const core::BasisSet basis_set = instance_arg<PyBasisSet>(call, 1, "BasisSet").value;
  const core::BasisSet aux_set = instance_arg<PyBasisSet>(call, 2, "BasisSet").value;
  scf::RhfConfig cfg;
  cfg.max_iter = 200;
  cfg.sad_guess = true;
  cfg.k_builder = call.opt_str(4 + kKBuilder);
  cfg.budget_bytes = s.budget;
  // Maximum-overlap occupations keep the open-shell reference on its state.
  cfg.mom_after_iter = 5;
  if (s.xc) {
    cfg.functional = s.xc;
    cfg.df_j_aux = "def2-universal-jkfit";
    cfg.df_k_aux = "def2-universal-jkfit";
  }
  PyUGwResult out = run_released([&] {
    const PreparedBases p = prepare_bases(mol, basis_set, aux_set);
    const auto op = integrals::Operator::coulomb();
    scf::ScfResult scf =
        rohf ? scf::solve_rohf(core::ParallelContext{0, 1}, p.mol, p.basis, op, p.schwarz, cfg)
             : scf::solve_uhf(core::ParallelContext{0, 1}, p.mol, p.basis, p.schwarz, cfg);
    if (!scf.converged) throw QuelixError::scf_convergence(scf.iterations, scf.energy);
    gw::order_within_occupations(p.mol, scf);
    // A Kohn–Sham reference enters the quasiparticle equation of each spin with
    // its own v_xc diagonal, as the closed-shell path does.
    std::optional<std::pair<std::vector<double>, std::vector<double>>> vxc;
    if (s.xc) vxc = gw::vxc_diagonal_mo(p.mol, basis_set, p.basis, *s.xc, scf);
    return PyUGwResult{scf.energy,
                       gw::run_u_gw(p.mol, p.basis, p.aux, op, scf, s.ro, s.go, vxc)};
  });
  // The entry repeats the driver's summary lines.
  gw::warn_u_gw_unconverged(out.r, s.go);
  return py::cast(std::move(out));
}

enum BseArg : std::size_t {
  kBMol = 0, kBBasis, kBAux, kBFrozenCore, kBNQuad, kBQuadrature, kBU0, kBTrunc, kBConv,
  kBKBuilder, kBSparsity, kBBudget
};

const Signature kRunBse("run_bse_tda",
                        {{"mol"}, {"basis_set"}, {"auxbasis"}, {"frozen_core", kNone},
                         {"n_quad", kNone}, {"quadrature", kNone}, {"u0", kNone},
                         {"trunc_thresh", kNone}, {"eigensolver_conv_thresh", kNone},
                         {"k_builder", kNone}, {"chi0_sparsity", kNone},
                         {"memory_budget_gb", kNone}});

py::object run_bse_tda(const Call& call) {
  const std::uint64_t fc = call.opt_u64(kBFrozenCore).value_or(0);
  const std::uint64_t budget = scf::budget_bytes_from_gb(call.opt_f64(kBBudget));
  const rpa::PdepRpaOptions ro = screening(call, kBNQuad, fc, budget);
  const Reference ref = rhf_reference(call, kBKBuilder, budget);
  return py::cast(run_released([&] {
    const gw::BseResult r = gw::run_bse_tda(ref.mol, ref.basis, ref.aux,
                                            integrals::Operator::coulomb(), ref.scf, ro, fc);
    PyBseResult out;
    out.ref_energy = ref.scf.energy;
    out.nocc = r.nocc;
    out.nvir = r.nvir;
    out.omega = r.omega;
    out.eps_qp = r.eps_qp;
    out.oscillator_strength = r.oscillator_strength;
    return out;
  }));
}

struct PyRpaxResult {
  gw::RpaxStaticPolarizability r;
};

enum RpaxArg : std::size_t {
  kXMol = 0, kXBasis, kXAux, kXXc, kXScissor, kXFrozenCore, kXNQuad, kXQuadrature, kXU0,
  kXTrunc, kXConv, kXKBuilder, kXSparsity, kXBudget
};

const Signature kRunRpax("run_tdhf_static_polarizability",
                         {{"mol"}, {"basis_set"}, {"auxbasis"}, {"xc"}, {"scissor", kNone},
                          {"frozen_core", kNone}, {"n_quad", kNone}, {"quadrature", kNone},
                          {"u0", kNone}, {"trunc_thresh", kNone},
                          {"eigensolver_conv_thresh", kNone}, {"k_builder", kNone},
                          {"chi0_sparsity", kNone}, {"memory_budget_gb", kNone}});

py::object run_tdhf_static_polarizability(const Call& call) {
  core::Molecule mol = instance_arg<PyMolecule>(call, kXMol, "Molecule").value;
  const core::BasisSet basis_set = instance_arg<PyBasisSet>(call, kXBasis, "BasisSet").value;
  const core::BasisSet aux_set = instance_arg<PyBasisSet>(call, kXAux, "BasisSet").value;
  if (!call.given(kXXc) || !py::isinstance<py::str>(call.get(kXXc)))
    raise(PyExc_TypeError, "run_tdhf_static_polarizability: xc must be a str");
  const std::string xc = call.str(kXXc);
  const double scissor = call.opt_f64(kXScissor).value_or(0.0);
  const std::uint64_t fc = call.opt_u64(kXFrozenCore).value_or(0);
  const std::uint64_t budget = scf::budget_bytes_from_gb(call.opt_f64(kXBudget));
  rpa::PdepRpaOptions ro = screening(call, kXNQuad, fc, budget);
  ro.keep_inverse_dielectric = false;
  scf::RhfConfig cfg;
  cfg.max_iter = 200;
  cfg.sad_guess = true;
  cfg.k_builder = call.opt_str(kXKBuilder);
  cfg.budget_bytes = budget;
  cfg.functional = xc;
  cfg.df_j_aux = "def2-universal-jkfit";
  cfg.df_k_aux = "def2-universal-jkfit";
  refuse_open_shell(mol, call.function());
  return py::cast(run_released([&] {
    const PreparedBases p = prepare_bases(mol, basis_set, aux_set);
    const auto op = integrals::Operator::coulomb();
    const scf::ScfResult scf =
        scf::solve_rhf(core::ParallelContext{0, 1}, p.mol, p.basis, op, p.schwarz, cfg);
    if (!scf.converged) throw QuelixError::scf_convergence(scf.iterations, scf.energy);
    return PyRpaxResult{
        gw::run_rpax_static_polarizability(p.mol, p.basis, p.aux, op, scf, scissor, ro, fc)};
  }));
}

}  // namespace

void register_gw_results(py::module_& m) {
  using R = PyGwResult;
  ClassDef<R>(m, "GwResult", nullptr)
      .attribute("ref_energy", nullptr, [](const R& r) { return r.ref_energy; })
      .attribute("mo_indices", "MO indices (absolute) for which QP energies were computed.",
                 [](const R& r) { return r.mo_indices; })
      .attribute("qp_converged",
                 "Per-state QP Newton-solve convergence flag, aligned with `mo_indices`.\n"
                 "`false` ⇒ that MO's `eps_qp`/`sigma_c`/`z_factor` is the Newton\n"
                 "solver's last iterate, not a converged root. Always all-`true` for\n"
                 "COHSEX (closed-form).",
                 [](const R& r) { return r.qp_converged; })
      .attribute("n_ev_iter",
                 "evGW/evGW0 outer eigenvalue self-consistency iteration count (0 for\n"
                 "G0W0/COHSEX).",
                 [](const R& r) { return r.n_ev_iter; })
      .attribute("outer_converged",
                 "Whether the evGW/evGW0 outer loop met `ev_conv_thresh` within\n"
                 "`max_ev_iter`. Always `true` for G0W0/COHSEX.",
                 [](const R& r) { return r.outer_converged; })
      .attribute("eps_mf", nullptr, [](const R& r) { return copy_array(r.eps_mf); })
      .attribute("eps_qp", nullptr, [](const R& r) { return copy_array(r.eps_qp); })
      .attribute("sigma_x", nullptr, [](const R& r) { return copy_array(r.sigma_x); })
      .attribute("sigma_c", nullptr, [](const R& r) { return copy_array(r.sigma_c); })
      .attribute("z_factor", nullptr, [](const R& r) { return copy_array(r.z_factor); })
      .str([](const R& r) {
        return "GW: ref_energy=" + fixed(r.ref_energy, 10) + " Ha, " +
               std::to_string(r.mo_indices.size()) + " QP states, " +
               std::to_string(count_false(r.qp_converged)) +
               " unconverged QP, outer_converged=" + bool_text(r.outer_converged) + ", " +
               std::to_string(r.n_ev_iter) + " ev iterations";
      })
      .repr([](const R& r) {
        return "GwResult(ref_energy=" + fixed(r.ref_energy, 10) +
               ", n_qp=" + std::to_string(r.mo_indices.size()) +
               ", outer_converged=" + bool_text(r.outer_converged) + ")";
      });
  using U = PyUGwResult;
  ClassDef<U>(m, "UGwResult", nullptr)
      .attribute("ref_energy", nullptr, [](const U& u) { return u.ref_energy; })
      .attribute("mo_indices", nullptr, [](const U& u) { return u.r.mo_indices; })
      .attribute("qp_converged_a", nullptr, [](const U& u) { return u.r.alpha.qp_converged; })
      .attribute("qp_converged_b", nullptr, [](const U& u) { return u.r.beta.qp_converged; })
      .attribute("n_ev_iter", nullptr, [](const U& u) { return u.r.n_ev_iter; })
      .attribute("outer_converged", nullptr, [](const U& u) { return u.r.outer_converged; })
      .attribute("eps_mf_a", nullptr, [](const U& u) { return copy_array(u.r.alpha.eps_mf); })
      .attribute("eps_qp_a", nullptr, [](const U& u) { return copy_array(u.r.alpha.eps_qp); })
      .attribute("sigma_x_a", nullptr, [](const U& u) { return copy_array(u.r.alpha.sigma_x); })
      .attribute("sigma_c_a", nullptr, [](const U& u) { return copy_array(u.r.alpha.sigma_c); })
      .attribute("z_factor_a", nullptr, [](const U& u) { return copy_array(u.r.alpha.z_factor); })
      .attribute("eps_mf_b", nullptr, [](const U& u) { return copy_array(u.r.beta.eps_mf); })
      .attribute("eps_qp_b", nullptr, [](const U& u) { return copy_array(u.r.beta.eps_qp); })
      .attribute("sigma_x_b", nullptr, [](const U& u) { return copy_array(u.r.beta.sigma_x); })
      .attribute("sigma_c_b", nullptr, [](const U& u) { return copy_array(u.r.beta.sigma_c); })
      .attribute("z_factor_b", nullptr, [](const U& u) { return copy_array(u.r.beta.z_factor); })
      .str([](const U& u) {
        return "U-GW: ref_energy=" + fixed(u.ref_energy, 10) + " Ha, " +
               std::to_string(u.r.mo_indices.size()) + " QP states, unconverged QP: " +
               std::to_string(count_false(u.r.alpha.qp_converged)) + " alpha/" +
               std::to_string(count_false(u.r.beta.qp_converged)) +
               " beta, outer_converged=" + bool_text(u.r.outer_converged) + ", " +
               std::to_string(u.r.n_ev_iter) + " ev iterations";
      })
      .repr([](const U& u) {
        return "UGwResult(ref_energy=" + fixed(u.ref_energy, 10) +
               ", n_qp=" + std::to_string(u.r.mo_indices.size()) +
               ", outer_converged=" + bool_text(u.r.outer_converged) + ")";
      });
  using B = PyBseResult;
  ClassDef<B>(m, "BseResult", nullptr)
      .attribute("nocc", nullptr, [](const B& r) { return r.nocc; })
      .attribute("nvir", nullptr, [](const B& r) { return r.nvir; })
      .attribute("omega", nullptr, [](const B& r) { return copy_array(r.omega); })
      .attribute("eps_qp", nullptr, [](const B& r) { return copy_array(r.eps_qp); })
      .attribute("oscillator_strength", nullptr,
                 [](const B& r) { return copy_array(r.oscillator_strength); })
      .method0("lowest_ev", "Lowest singlet excitation energy in eV.",
               [](const B& r) { return lowest_of(r.omega, "lowest_ev") * core::kEvPerHartree; })
      .method0("lowest_oscillator_strength", "Oscillator strength of the lowest singlet.",
               [](const B& r) {
                 return lowest_of(r.oscillator_strength, "lowest_oscillator_strength");
               })
      .attribute("ref_energy", nullptr, [](const B& r) { return r.ref_energy; })
      .str([](const B& r) {
        const std::string lowest = r.omega.empty() ? "N/A" : fixed(r.omega[0] * core::kEvPerHartree, 4);
        return "BSE-TDA: " + std::to_string(r.omega.size()) + " excitations, lowest=" + lowest +
               " eV, nocc=" + std::to_string(r.nocc) + ", nvir=" + std::to_string(r.nvir);
      })
      .repr([](const B& r) {
        return "BseResult(nocc=" + std::to_string(r.nocc) + ", nvir=" + std::to_string(r.nvir) +
               ", n_excitations=" + std::to_string(r.omega.size()) + ")";
      });
}

void register_rpax_result(py::module_& m) {
  using X = PyRpaxResult;
  ClassDef<X>(m, "TdhfStaticPolarizabilityResult", nullptr)
      .attribute("nocc", nullptr, [](const X& x) { return x.r.nocc; })
      .attribute("nvir", nullptr, [](const X& x) { return x.r.nvir; })
      .attribute("iso", "Isotropic average (1/3) Tr(alpha), a.u.", [](const X& x) { return x.r.iso; })
      .attribute("tensor", "Cartesian alpha_ij(0) tensor (3x3, a.u.), i,j in {x,y,z}.",
                 [](const X& x) {
                   Mat t(3, 3);
                   for (int i = 0; i < 3; ++i)
                     for (int j = 0; j < 3; ++j) t(i, j) = x.r.tensor[i][j];
                   return copy_array(t);
                 })
      .str([](const X& x) {
        return "TDHF Static Polarizability: iso=" + fixed(x.r.iso, 6) +
               " a.u., nocc=" + std::to_string(x.r.nocc) + ", nvir=" + std::to_string(x.r.nvir);
      })
      .repr([](const X& x) {
        return "TdhfStaticPolarizabilityResult(iso=" + fixed(x.r.iso, 6) +
               ", nocc=" + std::to_string(x.r.nocc) + ", nvir=" + std::to_string(x.r.nvir) + ")";
      });
}

void register_gw_functions(py::module_& m) {
  def_function(m, kRunGw, "GW quasiparticle energies on a closed-shell RHF reference.", run_gw);
  def_function(m, kRunUGw, "GW quasiparticle energies per spin on a UHF or ROHF reference.",
               run_u_gw);
  def_function(m, kRunBse, "BSE-TDA singlet excitations on G0W0@HF energies.", run_bse_tda);
  def_function(m, kRunRpax, "Static polarisability with statically screened exchange on a "
               "Kohn–Sham reference.", run_tdhf_static_polarizability);
}

}  // namespace quelix::python
