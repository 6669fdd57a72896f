// The Python entry points of GW quasiparticle energies and of BSE-TDA excitations:
// a converged RHF reference of their own, then the drivers with the auxiliary basis
// as the RI set of the screening and the self-energy.

#include <pybind11/stl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calls.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "gw_entry.hpp"
#include "objects.hpp"
#include "entry_table.hpp"
#include "reference.hpp"
#include "rhf_reference.hpp"
#include "quelix/core/memory_budget.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/units.hpp"
#include "quelix/gw/bse.hpp"
#include "quelix/gw/gw.hpp"
#include "quelix/gw/semicanonical.hpp"
#include "quelix/gw/vxc_mo.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/rpa/options.hpp"
#include "quelix/rpa/pdep.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/open_shell.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/uhf.hpp"
#include "quelix/jk/fock_select.hpp"

namespace quelix::python {

namespace {

using core::fixed;

// How many quasiparticle states did not converge.
std::size_t count_false(const std::vector<bool>& flags) {
  return static_cast<std::size_t>(std::count(flags.begin(), flags.end(), false));
}

// The records behind GwResult and UGwResult: the reference energy and the driver's
// result.
template <class G>
struct PyQpResult {
  double ref_energy = 0.0;
  G r;
};
using PyGwResult = PyQpResult<gw::GwResult>;
using PyUGwResult = PyQpResult<gw::UGwResult>;

// The per-state arrays of one quasiparticle channel (a restricted result or one spin
// of an unrestricted one), in the order the result classes list them.
template <class Q>
std::array<std::pair<const char*, std::vector<double> Q::*>, 5> qp_arrays() {
  return {{{"eps_mf", &Q::eps_mf},
           {"eps_qp", &Q::eps_qp},
           {"sigma_x", &Q::sigma_x},
           {"sigma_c", &Q::sigma_c},
           {"z_factor", &Q::z_factor}}};
}

// "<class>(ref_energy=..., n_qp=..., outer_converged=...)", the repr both GW result
// classes share.
template <class G>
std::string qp_repr(const char* class_name, const PyQpResult<G>& q) {
  return std::string(class_name) + "(ref_energy=" + core::fixed(q.ref_energy, 10) +
         ", n_qp=" + std::to_string(q.r.mo_indices.size()) +
         ", outer_converged=" + bool_text(q.r.outer_converged) + ")";
}

// The first value of a result array; a result without excitations has none to give.
double lowest_of(const std::vector<double>& values, const char* member) {
  if (values.empty())
    raise(PyExc_ValueError, std::string(member) + ": the result has no excitations");
  return values.front();
}

struct PyBseResult {
  double ref_energy = 0.0;
  gw::BseResult r;
};

}  // namespace

PreparedBases prepare_bases(const core::Molecule& caller_mol, const core::BasisSet& basis_set,
                            const core::BasisSet& aux_set, std::uint64_t caller_budget_bytes) {
  core::Molecule mol = set_up_molecule(caller_mol, basis_set, caller_budget_bytes);
  auto basis = integrals::PreparedBasis::create(mol, basis_set);
  auto aux = integrals::PreparedBasis::create(mol, aux_set);
  auto schwarz = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  return PreparedBases{std::move(mol), std::move(basis), std::move(aux), std::move(schwarz)};
}

namespace {

// The screening settings every GW and BSE entry shares: the RPA record with the
// quadrature of these entries and the dielectric matrices they read kept.
struct ScreenedArgs : CorrelatedArgs, rpa::PdepRpaOptions {
  ScreenedArgs() {
    n_quad = 20;
    keep_inverse_dielectric = true;
    keep_freq_eigenvalues = true;
  }
  std::optional<std::string> quadrature_text;
  std::optional<std::string> sparsity_text;
  std::optional<std::string> xc;  // Kohn–Sham reference functional

  rpa::PdepRpaOptions& screening() { return *this; }
};

template <class A>
struct ScreeningKeywords : CorrelatedKeywords<A> {
  using K = Keywords<A>;
  static Keyword<A> n_quad() { return K::field("n_quad", &rpa::PdepRpaOptions::n_quad); }
  static Keyword<A> quadrature() { return K::field("quadrature", &ScreenedArgs::quadrature_text); }
  static Keyword<A> u0() { return K::field("u0", &rpa::PdepRpaOptions::u0); }
  static Keyword<A> trunc_thresh() {
    return K::field("trunc_thresh", &rpa::PdepRpaOptions::trunc_thresh);
  }
  static Keyword<A> eigensolver_conv_thresh() {
    return K::field("eigensolver_conv_thresh", &rpa::PdepRpaOptions::eigensolver_conv_thresh);
  }
  static Keyword<A> chi0_sparsity() {
    return K::field("chi0_sparsity", &ScreenedArgs::sparsity_text);
  }
};

// The option texts of the screening, read before the reference is paid for.
void settle_screening(ScreenedArgs& a) {
  rpa::PdepRpaOptions& o = a.screening();
  if (a.budget_bytes != 0) o.memory_budget = a.budget_bytes;
  try {
    o.quadrature = rpa::parse_quadrature_scheme(a.quadrature_text);
  } catch (const QuelixError& e) {
    raise(PyExc_ValueError, "quadrature: " + e.message());
  }
  try {
    o.chi0_sparsity = rpa::parse_chi0_sparsity(a.sparsity_text);
  } catch (const QuelixError& e) {
    raise(PyExc_RuntimeError, e.message());
  }
  // The screening's numeric domains, before the reference is paid for.
  rpa::validate(o, "run_pdep_rpa");
}

// The reference settings of these entries: the correlated entries' reference, with a
// Kohn–Sham functional when one is named.
scf::RhfConfig reference_config(const ScreenedArgs& a) {
  scf::RhfConfig cfg = reference_settings(a.k_builder, a.budget_bytes);
  if (a.xc) {
    cfg.functional = a.xc;
    cfg.df_j_aux = jk::kDefaultJkFit;
    cfg.df_k_aux = jk::kDefaultJkFit;
  }
  return cfg;
}

// The closed-shell reference every entry here runs first; touches no Python object.
Reference rhf_reference(const ScreenedArgs& a) {
  const scf::RhfConfig cfg = reference_config(a);
  PreparedBases p =
      prepare_bases(a.mol->value, a.basis_set->value, a.aux_set->value, a.budget_bytes);
  scf::ScfResult scf = solve_restricted_reference(p.mol, p.basis, p.schwarz, cfg);
  return Reference{std::move(p.mol), std::move(p.basis), std::move(p.aux), std::move(scf)};
}

struct GwArgs : ScreenedArgs, gw::GwOptions {
  std::optional<std::string> method_text;
  std::optional<std::string> reference_text;  // run_u_gw: "uhf" (absent) or "rohf"
  bool rohf = false;
};

std::vector<Keyword<GwArgs>> gw_keywords(bool with_reference) {
  using K = ScreeningKeywords<GwArgs>;
  std::vector<Keyword<GwArgs>> k = {K::mol(), K::basis_set(), K::auxbasis()};
  if (with_reference) k.push_back(K::field("reference", &GwArgs::reference_text));
  for (Keyword<GwArgs>& kw : std::vector<Keyword<GwArgs>>{
           K::field("method", &GwArgs::method_text), K::field("xc", &ScreenedArgs::xc),
           K::with("qp_mos",
                   [](py::handle h, const char*, GwArgs& a) {
                     if (!py::isinstance<py::tuple>(h) || py::len(h) != 2)
                       raise(PyExc_TypeError,
                             "qp_mos: expected a tuple (lo, hi) of two non-negative ints");
                     const py::tuple t = py::reinterpret_borrow<py::tuple>(h);
                     const std::uint64_t lo = to_u64(t[0], "qp_mos");
                     const std::uint64_t hi = to_u64(t[1], "qp_mos");
                     a.qp_mos = std::pair<std::size_t, std::size_t>{lo, hi};
                   }),
           K::field("max_ev_iter", &gw::GwOptions::max_ev_iter),
           K::field("ev_conv_thresh", &gw::GwOptions::ev_conv_thresh),
           K::field("pade_npts", &gw::GwOptions::pade_npts),
           K::field("qp_newton_damp", &gw::GwOptions::qp_newton_damp),
           K::field("frozen_core", &gw::GwOptions::frozen_core), K::n_quad(), K::quadrature(),
           K::u0(), K::trunc_thresh(), K::eigensolver_conv_thresh(), K::k_builder(),
           K::chi0_sparsity(), K::memory_budget_gb()})
    k.push_back(std::move(kw));
  return k;
}

const EntryTable<GwArgs> kRunGw("run_gw", gw_keywords(false));
const EntryTable<GwArgs> kRunUGw("run_u_gw", gw_keywords(true));

// The GW words and window, then the screening texts, before the reference is paid for.
void settle_gw(GwArgs& a) {
  gw::GwOptions& go = a;
  if (a.method_text) {
    const auto method = gw::gw_method_from_text(*a.method_text);
    if (!method) {
      raise(PyExc_ValueError, "method: unknown value \"" + gw::normalized_gw_word(*a.method_text) +
                                  "\"; expected \"g0w0\", \"cohsex\", \"evgw0\", or \"evgw\"");
    }
    go.method = *method;
  }
  // An empty window is refused before the reference SCF is paid for.
  if (go.qp_mos && go.qp_mos->first >= go.qp_mos->second) {
    raise(PyExc_ValueError, "qp_mos: (" + std::to_string(go.qp_mos->first) + ", " +
                                std::to_string(go.qp_mos->second) +
                                ") is an empty window; lo must be below hi");
  }
  if (a.budget_bytes != 0) go.memory_budget = a.budget_bytes;
  settle_screening(a);
  a.screening().frozen_core = go.frozen_core;
}

void check_gw(GwArgs& a) {
  settle_gw(a);
  gw::check_ev_conv_thresh("run_gw", a);
  refuse_open_shell(a.mol->value, kRunGw.signature().name());
}

PyGwResult compute_gw(GwArgs& a) {
  const Reference ref = rhf_reference(a);
  std::optional<std::vector<double>> vxc;
  if (a.xc) vxc = gw::vxc_diagonal_mo(ref.mol, a.basis_set->value, ref.basis, *a.xc, ref.scf).first;
  gw::GwResult r = gw::run_gw(ref.mol, ref.basis, ref.aux, integrals::Operator::coulomb(), ref.scf,
                              a.screening(), static_cast<const gw::GwOptions&>(a), vxc);
  r.screening = {};  // the class offers none of it
  return PyGwResult{ref.scf.energy, std::move(r)};
}

void check_u_gw(GwArgs& a) {
  settle_gw(a);
  gw::check_ev_conv_thresh("run_u_gw", a);
  if (a.reference_text) {
    const std::string word = gw::normalized_gw_word(*a.reference_text);
    if (word == "rohf") {
      a.rohf = true;
    } else if (word != "uhf") {
      raise(PyExc_ValueError,
            "reference: unknown value \"" + word + "\"; expected \"uhf\" or \"rohf\"");
    }
  }
}

struct UGwOut {
  PyUGwResult result;
  gw::GwOptions options;
};

// The highest occupied and the lowest virtual energy of one spin's orbitals when the
// second lies below the first.
std::optional<std::pair<double, double>> aufbau_violation(const std::vector<double>& eps,
                                                          std::size_t nocc) {
  if (nocc == 0 || nocc >= eps.size()) return std::nullopt;
  const double homo = *std::max_element(eps.begin(), eps.begin() + static_cast<long>(nocc));
  const double lumo = *std::min_element(eps.begin() + static_cast<long>(nocc), eps.end());
  if (!(lumo < homo)) return std::nullopt;
  return std::pair{homo, lumo};
}

// Whether the reference's occupied orbitals of either spin lie above a virtual one;
// the first such spin's pair is reported when `warn` is set.
bool non_aufbau(const core::Molecule& mol, const scf::ScfResult& scf, bool warn) {
  const auto [n_alpha, n_beta] = scf::open_shell_counts(mol);
  std::optional<std::pair<double, double>> v = aufbau_violation(scf.eps, n_alpha);
  const char* spin = "alpha";
  // A restricted open-shell reference has one set of orbitals: its beta electrons fill
  // the lowest n_beta of them, so a doubly occupied orbital above a singly occupied or
  // empty one is out of order too.
  if (!v) {
    v = aufbau_violation(scf.eps_beta ? *scf.eps_beta : scf.eps, n_beta);
    spin = "beta";
  }
  if (v && warn)
    core::write_stderr(fmt::format(
        "run_u_gw warning: the reference is not in aufbau order: an occupied {} orbital at {} eV "
        "lies above a virtual one at {} eV\n",
        spin, core::fixed(v->first * core::kEvPerHartree, 2),
        core::fixed(v->second * core::kEvPerHartree, 2)));
  return v.has_value();
}

// The open-shell reference: the entry's own solver (its starts, retries and, for an
// unrestricted reference, its stability check) with maximum-overlap occupations from
// the fifth iteration. Those can hold the run on an excited state whose occupied
// orbitals lie above virtual ones (NO with LDA, 1.3 Eh above the ground state); such
// a reference is solved again with aufbau occupations and the lower one kept. A
// reference still out of aufbau order is reported.
scf::ScfResult u_gw_reference(const GwArgs& a, const PreparedBases& p, scf::RhfConfig cfg) {
  const auto op = integrals::Operator::coulomb();
  const core::ParallelContext ctx{0, 1};
  auto solve = [&](const scf::RhfConfig& c) {
    scf::ScfResult r = a.rohf ? scf::solve_rohf(ctx, p.mol, p.basis, op, p.schwarz, c)
                              : scf::solve_uhf(ctx, p.mol, p.basis, p.schwarz, c);
    if (!r.converged) throw QuelixError::scf_convergence(r.iterations, r.energy);
    return r;
  };
  cfg.mom_after_iter = 5;
  scf::ScfResult scf = solve(cfg);
  if (!non_aufbau(p.mol, scf, false)) return scf;
  cfg.mom_after_iter = 0;
  try {
    scf::ScfResult aufbau = solve(cfg);
    if (aufbau.energy < scf.energy - scf::kLowerBy) scf = std::move(aufbau);
  } catch (const QuelixError& e) {
    if (e.kind() != ErrorKind::ScfConvergence) throw;
  }
  non_aufbau(p.mol, scf, true);
  return scf;
}

UGwOut compute_u_gw(GwArgs& a) {
  const PreparedBases p =
      prepare_bases(a.mol->value, a.basis_set->value, a.aux_set->value, a.budget_bytes);
  const auto op = integrals::Operator::coulomb();
  scf::ScfResult scf = u_gw_reference(a, p, reference_config(a));
  // Each spin's quasiparticles are built on that spin's own Fock operator.
  scf = gw::semicanonical_reference(p.mol, a.basis_set->value, p.basis, a.xc, scf);
  gw::order_within_occupations(p.mol, scf);
  // A Kohn–Sham reference enters the quasiparticle equation of each spin with
  // its own v_xc diagonal, as the closed-shell path does.
  std::optional<std::pair<std::vector<double>, std::vector<double>>> vxc;
  if (a.xc) vxc = gw::vxc_diagonal_mo(p.mol, a.basis_set->value, p.basis, *a.xc, scf);
  const gw::GwOptions& go = a;
  return {PyUGwResult{scf.energy, gw::run_u_gw(p.mol, p.basis, p.aux, op, scf, a.screening(), go, vxc)},
          go};
}

// The driver has printed the summary lines once; the entry does not repeat them.
py::object pack_u_gw(UGwOut&& out) { return py::cast(std::move(out.result)); }

struct BseArgs : ScreenedArgs {};

using BK = ScreeningKeywords<BseArgs>;
const EntryTable<BseArgs> kRunBse("run_bse_tda",
                                  {BK::mol(), BK::basis_set(), BK::auxbasis(),
                                   BK::field("frozen_core", &rpa::PdepRpaOptions::frozen_core),
                                   BK::n_quad(), BK::quadrature(), BK::u0(), BK::trunc_thresh(),
                                   BK::eigensolver_conv_thresh(), BK::k_builder(),
                                   BK::chi0_sparsity(), BK::memory_budget_gb()});

void check_bse_tda(BseArgs& a) {
  settle_screening(a);
  refuse_open_shell(a.mol->value, kRunBse.signature().name());
}

PyBseResult compute_bse_tda(BseArgs& a) {
  const Reference ref = rhf_reference(a);
  gw::BseResult r = gw::run_bse_tda(ref.mol, ref.basis, ref.aux, integrals::Operator::coulomb(),
                                    ref.scf, a.screening(), a.screening().frozen_core);
  return PyBseResult{ref.scf.energy, std::move(r)};
}

struct PyRpaxResult {
  gw::RpaxStaticPolarizability r;
};

struct RpaxArgs : ScreenedArgs {
  double scissor = 0.0;
};

using XK = ScreeningKeywords<RpaxArgs>;
const EntryTable<RpaxArgs> kRunRpax(
    "run_tdhf_static_polarizability",
    {XK::mol(), XK::basis_set(), XK::auxbasis(),
     XK::with(
         "xc", [](py::handle h, const char* n, RpaxArgs& a) { a.xc = to_str(h, n); }, nullptr),
     // A non-finite shift reaches the response solve as NaN and ends in a LAPACK error.
     within(XK::field("scissor", &RpaxArgs::scissor), domains::kFinite),
     XK::field("frozen_core", &rpa::PdepRpaOptions::frozen_core), XK::n_quad(), XK::quadrature(),
     XK::u0(), XK::trunc_thresh(), XK::eigensolver_conv_thresh(), XK::k_builder(),
     XK::chi0_sparsity(), XK::memory_budget_gb()});

void check_rpax(RpaxArgs& a) {
  settle_screening(a);
  a.keep_inverse_dielectric = false;
  refuse_open_shell(a.mol->value, kRunRpax.signature().name());
}

PyRpaxResult compute_rpax(RpaxArgs& a) {
  const scf::RhfConfig cfg = reference_config(a);
  const PreparedBases p =
      prepare_bases(a.mol->value, a.basis_set->value, a.aux_set->value, a.budget_bytes);
  const auto op = integrals::Operator::coulomb();
  const scf::ScfResult scf = solve_restricted_reference(p.mol, p.basis, p.schwarz, cfg);
  return PyRpaxResult{gw::run_rpax_static_polarizability(p.mol, p.basis, p.aux, op, scf, a.scissor,
                                                         a.screening(), a.screening().frozen_core)};
}

}  // namespace

void register_gw_results(py::module_& m) {
  using R = PyGwResult;
  using G = gw::GwResult;
  ClassDef<R> gw_class(m, "GwResult", nullptr);
  gw_class.member("ref_energy", nullptr, &R::ref_energy)
      .member("mo_indices", "MO indices (absolute) for which QP energies were computed.", &R::r,
              &G::mo_indices)
      .member("qp_converged",
              "Per-state QP Newton-solve convergence flag, aligned with `mo_indices`.\n"
              "`false` ⇒ that MO's `eps_qp`/`sigma_c`/`z_factor` is the Newton\n"
              "solver's last iterate, not a converged root. Always all-`true` for\n"
              "COHSEX (closed-form).",
              &R::r, &G::qp_converged)
      .member("n_ev_iter",
              "evGW/evGW0 outer eigenvalue self-consistency iteration count (0 for\n"
              "G0W0/COHSEX).",
              &R::r, &G::n_ev_iter)
      .member("outer_converged",
              "Whether the evGW/evGW0 outer loop met `ev_conv_thresh` within\n"
              "`max_ev_iter`. Always `true` for G0W0/COHSEX.",
              &R::r, &G::outer_converged);
  for (const auto& [name, array] : qp_arrays<G>()) gw_class.array(name, nullptr, &R::r, array);
  gw_class
      .str([](const R& q) {
        const G& r = q.r;
        return "GW: ref_energy=" + fixed(q.ref_energy, 10) + " Ha, " +
               std::to_string(r.mo_indices.size()) + " QP states, " +
               std::to_string(count_false(r.qp_converged)) +
               " unconverged QP, outer_converged=" + bool_text(r.outer_converged) + ", " +
               std::to_string(r.n_ev_iter) + " ev iterations";
      })
      .repr([](const R& q) { return qp_repr("GwResult", q); });

  using U = PyUGwResult;
  using UG = gw::UGwResult;
  ClassDef<U> u_class(m, "UGwResult", nullptr);
  u_class.member("ref_energy", nullptr, &U::ref_energy)
      .member("mo_indices",
              "MO indices (absolute) for which QP energies were computed, shared by\n"
              "both spin channels.",
              &U::r, &UG::mo_indices)
      .member("qp_converged_a",
              "Per-state QP Newton-solve convergence flags, aligned with `mo_indices`\n"
              "(see `PyGwResult::qp_converged` for the per-flag meaning). Always\n"
              "all-`true` for COHSEX.",
              &U::r, &UG::alpha, &gw::SpinQp::qp_converged)
      .member("qp_converged_b", nullptr, &U::r, &UG::beta, &gw::SpinQp::qp_converged)
      .member("n_ev_iter",
              "evGW/evGW0 outer eigenvalue self-consistency iteration count (0 for\n"
              "G0W0/COHSEX).",
              &U::r, &UG::n_ev_iter)
      .member("outer_converged",
              "Whether the U-evGW/U-evGW0 outer loop met `ev_conv_thresh` within\n"
              "`max_ev_iter`. Always `true` for U-G0W0/U-COHSEX.",
              &U::r, &UG::outer_converged);
  for (const auto& [spin, suffix] : {std::pair{&UG::alpha, "_a"}, std::pair{&UG::beta, "_b"}}) {
    for (const auto& [name, array] : qp_arrays<gw::SpinQp>())
      u_class.array(intern(std::string(name) + suffix), nullptr, &U::r, spin, array);
  }
  u_class
      .str([](const U& u) {
        return "U-GW: ref_energy=" + fixed(u.ref_energy, 10) + " Ha, " +
               std::to_string(u.r.mo_indices.size()) + " QP states, unconverged QP: " +
               std::to_string(count_false(u.r.alpha.qp_converged)) + " alpha/" +
               std::to_string(count_false(u.r.beta.qp_converged)) +
               " beta, outer_converged=" + bool_text(u.r.outer_converged) + ", " +
               std::to_string(u.r.n_ev_iter) + " ev iterations";
      })
      .repr([](const U& u) { return qp_repr("UGwResult", u); });
  using B = PyBseResult;
  using BR = gw::BseResult;
  ClassDef<B>(m, "BseResult", nullptr)
      .member("nocc",
              "Number of occupied / virtual orbitals in the BSE (ia) window\n"
              "(frozen-core aware).",
              &B::r, &BR::nocc)
      .member("nvir", nullptr, &B::r, &BR::nvir)
      .array("omega", nullptr, &B::r, &BR::omega)
      .array("eps_qp", nullptr, &B::r, &BR::eps_qp)
      .array("oscillator_strength", nullptr, &B::r, &BR::oscillator_strength)
      .method0("lowest_ev", "Lowest singlet excitation energy in eV.",
               [](const B& b) { return lowest_of(b.r.omega, "lowest_ev") * core::kEvPerHartree; })
      .method0("lowest_oscillator_strength", "Oscillator strength of the lowest singlet.",
               [](const B& b) {
                 return lowest_of(b.r.oscillator_strength, "lowest_oscillator_strength");
               })
      .member("ref_energy", nullptr, &B::ref_energy)
      .str([](const B& b) {
        const BR& r = b.r;
        const std::string lowest = r.omega.empty() ? "N/A" : fixed(r.omega[0] * core::kEvPerHartree, 4);
        return "BSE-TDA: " + std::to_string(r.omega.size()) + " excitations, lowest=" + lowest +
               " eV, nocc=" + std::to_string(r.nocc) + ", nvir=" + std::to_string(r.nvir);
      })
      .repr([](const B& b) {
        const BR& r = b.r;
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
  def_entry(m, kRunGw, "GW quasiparticle energies on a closed-shell RHF reference.", check_gw,
            compute_gw, AsIs{});
  def_entry(m, kRunUGw, "GW quasiparticle energies per spin on a UHF or ROHF reference.",
            check_u_gw, compute_u_gw, pack_u_gw);
  def_entry(m, kRunBse, "BSE-TDA singlet excitations on G0W0@HF energies.", check_bse_tda,
            compute_bse_tda, AsIs{});
  def_entry(m, kRunRpax,
            "Static polarisability with statically screened exchange on a Kohn–Sham reference. "
            "It gives the static (zero-frequency) polarisability only and is not meant for C6 "
            "dispersion coefficients.",
            check_rpax, compute_rpax, AsIs{});
}

}  // namespace quelix::python
