/*
 * Runs the excitation and response arms of the command: GW, BSE-TDA, TDDFT and the RPAx static
 * polarizability. An arm checks its settings and loads its auxiliary basis, calls the library
 * driver through library_step, and formats the result into an ArmOutcome. On failure it returns
 * early with error_line set; otherwise the report is filled, and GW may add warnings. GW, BSE-TDA
 * and the polarizability take their fitting basis and screening settings from [rpa], while TDDFT
 * takes its fitting basis from [mp2]. gw_input_problem applies some of the GW checks to the
 * configuration alone, with no molecule or reference.
 */
#include "gw_arm.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <tuple>

#include "quelix/cli/convert.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/units.hpp"
#include "quelix/gw/bse.hpp"
#include "quelix/gw/gw.hpp"
#include "quelix/gw/vxc_mo.hpp"
#include "quelix/rpa/pdep.hpp"
#include "quelix/tddft/tddft.hpp"
#include "rpa_arm.hpp"

namespace quelix::cli {

namespace {

struct Aux {
  std::string name;
  core::BasisSet set;
  // Empty until load_aux succeeds. The arms dereference it without a test, which holds because
  // they return as soon as load_aux reports an error.
  std::optional<integrals::PreparedBasis> prepared;
};

// Looks up and prepares an auxiliary basis; the error line on failure. With
// `name_only`, a basis that is not found is reported by its name alone.
std::optional<std::string> load_aux(const core::Molecule& mol, const std::string& name, Aux& aux,
                                    bool name_only = false) {
  aux.name = name;
  try {
    aux.set = core::bundled(name);
  } catch (const QuelixError& e) {
    return name_only ? fmt::format("error: auxiliary basis '{}' not found\n", name)
                     : "error: " + e.display() + "\n";
  }
  // Preparation has its own try block because name_only shortens only the lookup error; a failure
  // here is shown in full even when name_only is set.
  try {
    aux.prepared.emplace(integrals::PreparedBasis::create(mol, aux.set));
  } catch (const QuelixError& e) {
    return "error: " + e.display() + "\n";
  }
  return std::nullopt;
}

// A value in [gw] wins over the one in [rpa]. The GW arms put this count into both the screening
// and the GW options, so the two steps leave out the same core orbitals.
std::uint64_t gw_frozen_core(const Config& config) {
  return config.gw.frozen_core.value_or(config.rpa.frozen_core);
}

// The screening settings the GW family reads from [rpa]; the error line on a refusal.
std::optional<std::string> screening_options(const Config& config,
                                             std::optional<std::uint64_t> budget_bytes,
                                             bool keep_inverse, rpa::PdepRpaOptions& o) {
  auto screening = rpa_screening_options(config.rpa, config.scf.verbose, budget_bytes, 20, 1e-6);
  if (!screening.ok()) return screening.error_line();
  o = std::move(*screening.value);
  // These fields must be set after the move above, which replaces the whole of o and would wipe
  // out anything written earlier.
  o.frozen_core = gw_frozen_core(config);
  o.run_diagnostics = config.rpa.run_diagnostics;
  o.keep_inverse_dielectric = keep_inverse;
  o.keep_freq_eigenvalues = true;
  return std::nullopt;
}

// The auxiliary basis ([rpa] auxbasis, cc-pVDZ-RI by default) and the screening
// settings an RPA-screened excitation arm starts from.
struct Screened {
  Aux aux;
  rpa::PdepRpaOptions ro;
};

// The screened inputs, or nullopt with the arm's error line of the first that fails.
std::optional<Screened> screened_inputs(const ArmInputs& in, bool keep_inverse, ArmOutcome& out) {
  Screened s;
  // The basis comes before the screening settings, so when both are wrong the user sees the basis
  // error.
  if (auto e = load_aux(in.mol, core::ri_auxbasis_or_default(in.config.rpa.auxbasis), s.aux)) {
    out.error_line = *e;
    return std::nullopt;
  }
  if (auto e = screening_options(in.config, in.budget_bytes, keep_inverse, s.ro)) {
    out.error_line = *e;
    return std::nullopt;
  }
  return s;
}

// The quasiparticle table of one channel: `q` is a restricted result or one spin of
// an unrestricted one (the same per-state arrays), over the states `mo_indices`.
template <class Q>
std::string qp_table(const std::vector<std::size_t>& mo_indices, const Q& q, std::size_t nocc,
                     std::string_view channel) {
  std::string out = fmt::format("  {:>4} {:>14} {:>14} {:>10} {:>10} {:>10}  qp_converged\n", "MO",
                                "eps_mf(eV)", "eps_qp(eV)", "Sigma_x", "Sigma_c", "Z");
  bool homo = false, lumo = false;
  double ip = 0.0, ea = 0.0;
  for (std::size_t k = 0; k < mo_indices.size(); ++k) {
    // n is the orbital's index in the molecule, k only its position in the requested window. With
    // mo_indices 3, 4, 5, 6 and nocc = 5, k = 1 is the HOMO (n = 4) and k = 2 the LUMO (n = 5).
    const std::size_t n = mo_indices[k];
    std::string mark;
    // nocc is unsigned, so nocc - 1 would wrap around for an empty channel, such as beta in a
    // hydrogen atom. The guard leaves such a channel without a HOMO.
    if (nocc > 0 && n == nocc - 1) {
      mark = " (HOMO)";
      homo = true;
      // The ionization potential is the negated quasiparticle energy: -0.5 Hartree gives about
      // 13.6 eV. The electron affinity below follows the same rule for the LUMO.
      ip = -q.eps_qp[k] * core::kEvPerHartree;
    } else if (n == nocc) {
      mark = " (LUMO)";
      lumo = true;
      ea = -q.eps_qp[k] * core::kEvPerHartree;
    }
    out += fmt::format("  {:>4} {:>14} {:>14} {:>10} {:>10} {:>10}  {}{}\n", n,
                       core::fixed(q.eps_mf[k] * core::kEvPerHartree, 4),
                       core::fixed(q.eps_qp[k] * core::kEvPerHartree, 4),
                       core::fixed(q.sigma_x[k], 4), core::fixed(q.sigma_c[k], 4),
                       core::fixed(q.z_factor[k], 4), q.qp_converged[k] ? "true" : "false", mark);
  }
  // The flags keep a line out when the window does not contain that orbital; otherwise the initial
  // 0.0 would be printed as a result.
  if (homo) out += fmt::format("  {}HOMO IP = {:.4f} eV\n", channel, ip);
  if (lumo) out += fmt::format("  {}LUMO EA = {:.4f} eV\n", channel, ea);
  return out;
}

// The warning naming the states of one channel whose Newton solve did not converge
// (`channel` "" or "alpha " / "beta "); empty when all did.
template <class Q>
std::string unconverged_states(const std::vector<std::size_t>& mo_indices, const Q& q,
                               std::string_view channel) {
  std::vector<std::size_t> bad;
  // Stopping at the shorter array keeps both lookups in range should the flags and the indices
  // differ in length.
  for (std::size_t k = 0; k < std::min(mo_indices.size(), q.qp_converged.size()); ++k)
    if (!q.qp_converged[k]) bad.push_back(mo_indices[k]);
  if (bad.empty()) return {};
  return fmt::format(
      "warning: QP Newton solve did not converge for {}MO(s) [{}]; those QP energies are "
      "best-effort\n",
      channel, fmt::join(bad, ", "));
}

// The report lines both GW arms open with; `prefix` is "" for a restricted reference and
// "U-" for an unrestricted one.
template <class R>
void gw_summary(const ArmInputs& in, const std::string& label, const Aux& aux,
                const gw::GwOptions& go, const R& r, std::string_view prefix, ArmOutcome& out) {
  // This assigns the report and does not append to it, so it has to run before the quasiparticle
  // tables are added.
  out.report =
      fmt::format("{}GW[{}]/{} (aux: {}, ref: {}) on {}\n", prefix, gw::gw_method_name(go.method),
                  in.basis_set.name, aux.name, label, in.config.molecule.xyz) +
      fmt::format("  nbasis     = {}\n", in.basis.nbasis) +
      fmt::format("  {} energy: {} Hartree\n", label, core::fixed(in.reference.energy, 10)) +
      fmt::format("  ev iterations = {}\n", r.n_ev_iter) +
      // The driver has reported an unconverged outer loop once on standard error.
      fmt::format("  outer converged = {}\n", r.outer_converged);
}

// Runs one library step of an arm; its error becomes the arm's error line (after
// `what`, except for an interrupt, which reads as everywhere else) and the step reports
// false.
template <class F>
bool library_step(ArmOutcome& out, std::string_view what, F&& step) {
  // Only QuelixError is turned into an error line; any other exception passes through to the arm's
  // caller. A step that fails may leave its result variable at its default, so callers must return
  // on false.
  try {
    step();
    return true;
  } catch (const QuelixError& e) {
    const bool interrupted = e.kind() == core::ErrorKind::Interrupted;
    out.error_line = fmt::format("error: {}{}\n", interrupted ? "" : what, e.display());
    return false;
  }
}

// The v_xc diagonals of both spins of a Kohn–Sham reference ([rpa] xc), nullopt for
// a Hartree–Fock one; false with the error line when they cannot be made.
bool reference_vxc(const ArmInputs& in, const scf::ScfResult& reference,
                   std::optional<std::pair<std::vector<double>, std::vector<double>>>& vxc,
                   ArmOutcome& out) {
  // Success with vxc left empty is the Hartree–Fock case, so a true return does not mean that
  // diagonals exist.
  if (!in.config.rpa.xc) return true;
  return library_step(out, "vxc_diagonal_mo failed: ", [&] {
    vxc = gw::vxc_diagonal_mo(in.mol, in.basis_set, in.basis, *in.config.rpa.xc, reference);
  });
}

// The open-shell branch: the unrestricted reference the driver made for this kind.
ArmOutcome run_u_gw_arm(const ArmInputs& in, const rpa::PdepRpaOptions& ro, const gw::GwOptions& go,
                        const Aux& aux) {
  ArmOutcome out;
  // The input is const, so the ordering works on a copy. It comes before reference_vxc because the
  // diagonals and run_u_gw must refer to the same orbital order; from here on, in.reference serves
  // only for the energy in the summary.
  scf::ScfResult reference = in.reference;
  gw::order_within_occupations(in.mol, reference);
  const std::string label = in.config.rpa.xc ? "UKS" : "UHF";
  std::optional<std::pair<std::vector<double>, std::vector<double>>> vxc;
  if (!reference_vxc(in, reference, vxc, out)) return out;
  gw::UGwResult r;
  if (!library_step(out, "", [&] {
        r = gw::run_u_gw(in.mol, in.basis, *aux.prepared, in.op, reference, ro, go, vxc);
      }))
    return out;
  const auto m = static_cast<std::int64_t>(in.mol.multiplicity);
  const std::int64_t nelec = in.mol.nelec();
  // With multiplicity m there are m - 1 more alpha than beta electrons: 9 electrons and m = 2 give
  // na = 5 and nb = 4. The arithmetic is signed so that the subtraction for nb cannot wrap; the
  // cast to an unsigned count comes last.
  const auto na = static_cast<std::size_t>((nelec + m - 1) / 2);
  const auto nb = static_cast<std::size_t>((nelec - (m - 1)) / 2);
  gw_summary(in, label, aux, go, r, "U-", out);
  // The tuples hold pointers into r, so neither spin result is copied. One loop serves both
  // channels, with the label ending in a hyphen for the table (alpha-HOMO) and in a space for the
  // warning.
  for (const auto& [channel, spin, nocc] :
       {std::tuple<const char*, const gw::SpinQp*, std::size_t>{"alpha", &r.alpha, na},
        std::tuple<const char*, const gw::SpinQp*, std::size_t>{"beta", &r.beta, nb}}) {
    out.report += fmt::format("  -- {} spin channel --\n", channel) +
                  qp_table(r.mo_indices, *spin, nocc, std::string(channel) + "-");
    out.warnings += unconverged_states(r.mo_indices, *spin, std::string(channel) + " ");
  }
  return out;
}

}  // namespace

std::optional<std::string> gw_input_problem(const Config& config) {
  if (auto e = screening_domain_problem(config.rpa)) return e;
  // Starting from the library's defaults means that a key missing from the file is checked at the
  // value the run would use. The value_or lines match those in run_gw_arm and must stay in step
  // with them, or the check would judge other settings than the arm uses.
  gw::GwOptions go;
  // An unknown method word is refused by the arm with its own line.
  if (const auto method = parse_method(config.gw); method.ok()) go.method = *method.value;
  go.max_ev_iter = config.gw.max_ev_iter.value_or(go.max_ev_iter);
  go.ev_conv_thresh = config.gw.ev_conv_thresh.value_or(go.ev_conv_thresh);
  go.qp_newton_damp = config.gw.qp_newton_damp.value_or(go.qp_newton_damp);
  try {
    gw::check_ev_conv_thresh("run_gw", go);
  } catch (const QuelixError& e) {
    return "error: " + e.display() + "\n";
  }
  return std::nullopt;
}

// Handles both spin cases: the options are built once, then an open-shell input branches off to
// run_u_gw_arm and a closed-shell one carries on here. The order of the checks (basis, method,
// screening) decides which error is shown when several settings are wrong.
ArmOutcome run_gw_arm(const ArmInputs& in) {
  // The names bind to the members of ArmInputs by position, so reordering that struct changes what
  // they mean here and in the other arms that unpack it.
  const auto& [config, mol, basis_set, basis, op, reference, budget_bytes] = in;
  ArmOutcome out;
  Aux aux;
  if (auto e = load_aux(mol, core::ri_auxbasis_or_default(config.rpa.auxbasis), aux)) {
    out.error_line = *e;
    return out;
  }
  rpa::PdepRpaOptions ro;
  const auto method = parse_method(config.gw);
  if (!method.ok()) {
    out.error_line = method.error_line();
    return out;
  }
  if (auto e = screening_options(config, budget_bytes, true, ro)) {
    out.error_line = *e;
    return out;
  }
  gw::GwOptions go;
  go.method = *method.value;
  // Without qp_mos in the file, the option keeps the library's default, and the table follows
  // whatever mo_indices the result returns.
  if (config.gw.qp_mos) go.qp_mos = std::pair<std::size_t, std::size_t>{(*config.gw.qp_mos)[0], (*config.gw.qp_mos)[1]};
  go.memory_budget = budget_bytes;
  go.max_ev_iter = config.gw.max_ev_iter.value_or(go.max_ev_iter);
  go.ev_conv_thresh = config.gw.ev_conv_thresh.value_or(go.ev_conv_thresh);
  go.pade_npts = config.gw.pade_npts.value_or(go.pade_npts);
  go.qp_newton_damp = config.gw.qp_newton_damp.value_or(go.qp_newton_damp);
  go.frozen_core = gw_frozen_core(config);
  go.verbose = config.scf.verbose;
  // Either condition is enough: a singlet whose reference is not restricted also takes the
  // unrestricted path, since the code below assumes one set of orbitals and nocc = nelec / 2.
  if (mol.multiplicity > 1 || reference.spin != scf::Spin::Restricted)
    return run_u_gw_arm(in, ro, go, aux);
  const std::string label = config.rpa.xc ? "KS" : "HF";
  std::optional<std::pair<std::vector<double>, std::vector<double>>> vxc_both;
  if (!reference_vxc(in, reference, vxc_both, out)) return out;
  std::optional<std::vector<double>> vxc;
  // A restricted reference has the same orbitals for both spins, so the first diagonal is enough.
  // For Hartree–Fock the pair is empty and vxc stays nullopt.
  if (vxc_both) vxc = std::move(vxc_both->first);
  gw::GwResult r;
  if (!library_step(out, "",
                    [&] { r = gw::run_gw(mol, basis, *aux.prepared, op, reference, ro, go, vxc); }))
    return out;
  // Ten electrons give nocc = 5, which makes orbital 4 the HOMO in the zero-based table.
  const std::size_t nocc = static_cast<std::size_t>(mol.nelec() / 2);
  gw_summary(in, label, aux, go, r, "", out);
  out.report += qp_table(r.mo_indices, r, nocc, "");
  out.warnings += unconverged_states(r.mo_indices, r, "");
  return out;
}

// Refuses an open-shell molecule before any basis is loaded, then takes its inputs from
// screened_inputs with the inverse dielectric kept. The report always names G0W0@HF as its
// starting point; no GW method is read from the configuration.
ArmOutcome run_bse_tda_arm(const ArmInputs& in) {
  const auto& [config, mol, basis_set, basis, op, reference, budget_bytes] = in;
  ArmOutcome out;
  if (mol.multiplicity != 1) {
    out.error_line = fmt::format(
        "error: method.kind = \"bse-tda\" is closed-shell (RHF) only; mol.multiplicity = {} is "
        "unsupported (no open-shell BSE-TDA exists)\n",
        mol.multiplicity);
    return out;
  }
  const std::optional<Screened> screened = screened_inputs(in, true, out);
  if (!screened) return out;
  const auto& [aux, ro] = *screened;
  gw::BseResult r;
  if (!library_step(out, "", [&] {
        // The frozen-core count is passed on its own as well as inside ro; both come from
        // gw_frozen_core and therefore agree.
        r = gw::run_bse_tda(mol, basis, *aux.prepared, op, reference, ro, gw_frozen_core(config));
      }))
    return out;
  out.report = fmt::format("BSE-TDA[G0W0@HF]/{} (aux: {}) on {}\n", basis_set.name, aux.name,
                           config.molecule.xyz) +
               fmt::format("  nbasis     = {}\n", basis.nbasis) +
               fmt::format("  RHF energy = {} Hartree\n", core::fixed(reference.energy, 10)) +
               fmt::format("  nocc = {}  nvir = {}  ({} singlet states)\n", r.nocc, r.nvir,
                           r.omega.size()) +
               fmt::format("  {:>4} {:>12} {:>10}\n", "n", "Omega (eV)", "f_osc");
  // Rows need both an energy and a strength, so the shorter list sets the count, while the header
  // above gives the full number of energies.
  const std::size_t rows = std::min(r.omega.size(), r.oscillator_strength.size());
  for (std::size_t k = 0; k < rows; ++k) {
    out.report += fmt::format("  {:>4} {:>12} {:>10}\n", k + 1,
                              core::fixed(r.omega[k] * core::kEvPerHartree, 4),
                              core::fixed(r.oscillator_strength[k], 5));
  }
  // The driver refuses an empty excitation space, so a first state exists.
  if (rows > 0) {
    // The wording relies on run_bse_tda returning its energies in ascending order: entry 0 is
    // taken as the lowest without a search.
    out.report += fmt::format("  lowest singlet excitation = {:.4f} eV  (f = {:.5f})\n",
                              r.omega[0] * core::kEvPerHartree, r.oscillator_strength[0]);
  }
  return out;
}

// Takes its inputs one by one and not as ArmInputs, and uses no RPA screening settings. The
// fitting basis is loaded first, then the exchange share is settled, and only then does the solver
// run.
ArmOutcome run_tddft_arm(const Config& config, const core::Molecule& mol,
                         const integrals::PreparedBasis& basis, const scf::ScfResult& reference,
                         std::optional<std::uint64_t> budget_bytes,
                         std::optional<quadrature::AtomicGridSpec> xc_grid) {
  ArmOutcome out;
  // cc-pvdz-ri: the RI set of this family ("cc-pvdz-rifit" is no bundled basis).
  Aux aux;
  if (auto e = load_aux(mol, core::ri_auxbasis_or_default(config.mp2.auxbasis), aux, true)) {
    out.error_line = std::move(e);
    return out;
  }
  // The response's exact-exchange share: the file's c_hf, else the functional's own.
  double c_hf = 1.0;
  tddft::TddftOptions o;
  if (config.tddft.xc) {
    if (!library_step(out, "", [&] {
          // A functional that states no exact-exchange fraction counts as 0.0, not as the 1.0 set
          // above. The lookup goes through library_step so that an unknown name becomes an error
          // line.
          c_hf = dft::xc_def_from_name(*config.tddft.xc).exx_fraction.value_or(0.0);
        }))
      return out;
    o.xc = tddft::XcKernelSettings{*config.tddft.xc, xc_grid.value_or(dft::kDefaultXcGrid)};
  }
  // This must follow the functional's lookup so that the file's value has the last word: PBE0
  // alone gives 0.25, but PBE0 with c_hf = 0.3 gives 0.3. Only the exchange share changes; the
  // kernel in o.xc stays.
  if (config.tddft.c_hf) c_hf = *config.tddft.c_hf;
  o.memory_budget = budget_bytes;
  o.n_roots = config.tddft.n_roots;
  // Any kind other than "tda" selects the Casida equations, so a new method word routed to this
  // arm would land there without notice.
  o.method = config.method.kind == "tda" ? tddft::TddftMethod::Tda : tddft::TddftMethod::Casida;
  tddft::TddftResult r;
  if (!library_step(out, "TDDFT failed: ", [&] {
        r = tddft::run_tddft(mol, basis, *aux.prepared, reference, o, c_hf);
      }))
    return out;
  // The header counts the roots listed; a request beyond the excitation space says so.
  const std::size_t n = std::min(r.excitation_energies.size(), r.oscillator_strengths.size());
  out.report = fmt::format("{} — {} roots (c_HF = {:.2f}):\n", tddft::tddft_method_name(o.method),
                           n, c_hf);
  // With 10 roots requested and 4 returned, the header says 4 and this line explains the
  // difference.
  if (n < config.tddft.n_roots)
    out.report += fmt::format("  {} roots requested; the excitation space holds {}\n",
                              config.tddft.n_roots, n);
  // The fitting set moves the roots by some hundredths of an eV against another family.
  out.report += fmt::format("  response fitting set: {} ({})\n", aux.name,
                            config.mp2.auxbasis ? "[mp2] auxbasis"
                                                : "the default; [mp2] auxbasis chooses another") +
                fmt::format("  {:>5}  {:>12}  {:>10}  {:>10}\n", "Root", "Energy (Ha)", "eV", "f");
  for (std::size_t i = 0; i < n; ++i) {
    out.report += fmt::format("  {:>5}  {:>12}  {:>10}  {:>10}\n", i + 1,
                              core::fixed(r.excitation_energies[i], 6),
                              core::fixed(r.excitation_energies[i] * core::kEvPerHartree, 4),
                              core::fixed(r.oscillator_strengths[i], 6));
  }
  return out;
}

// Both refusals, for an open shell and for a missing functional, come before the basis is loaded.
// Past them config.rpa.xc is known to hold a value, which is why the report can dereference it.
ArmOutcome run_tdhf_polarizability_arm(const ArmInputs& in) {
  const auto& [config, mol, basis_set, basis, op, reference, budget_bytes] = in;
  ArmOutcome out;
  if (mol.multiplicity > 1) {
    out.error_line = fmt::format(
        "error: method.kind = \"tdhf-static-polarizability\" is closed-shell only; "
        "mol.multiplicity = {} is unsupported\n",
        mol.multiplicity);
    return out;
  }
  if (!config.rpa.xc) {
    out.error_line =
        "error: method.kind = \"tdhf-static-polarizability\" requires [rpa] xc, a hybrid "
        "functional (e.g. xc = \"B3LYP\" or \"PBE0\"; on a semilocal reference such as PBE the "
        "screened-exchange response is often unstable) -- this method's validated accuracy is a "
        "KS-reference result; an HF reference gives a much worse static alpha\n";
    return out;
  }
  // Unlike GW and BSE-TDA, this arm asks the screening step not to keep the inverse dielectric.
  const std::optional<Screened> screened = screened_inputs(in, false, out);
  if (!screened) return out;
  const auto& [aux, ro] = *screened;
  gw::RpaxStaticPolarizability r;
  if (!library_step(out, "", [&] {
        r = gw::run_rpax_static_polarizability(mol, basis, *aux.prepared, op, reference,
                                               config.gw.scissor.value_or(0.0), ro,
                                               gw_frozen_core(config));
      }))
    return out;
  out.report =
      fmt::format("RPAx@KS[{}] static polarizability /{} (aux: {}) on {}\n", *config.rpa.xc,
                  basis_set.name, aux.name, config.molecule.xyz) +
      "  NOTE: static polarizability only -- do not use for C6/dispersion (known negative "
      "accuracy result)\n" +
      fmt::format("  nbasis     = {}\n", basis.nbasis) +
      fmt::format("  KS energy  = {} Hartree\n", core::fixed(reference.energy, 10)) +
      fmt::format("  nocc = {}  nvir = {}\n", r.nocc, r.nvir) + "  alpha tensor (a.u.):\n";
  for (const auto& row : r.tensor)
    out.report += fmt::format("    {:>12} {:>12} {:>12}\n", core::fixed(row[0], 6),
                              core::fixed(row[1], 6), core::fixed(row[2], 6));
  // The isotropic value is printed as the library returns it, not recomputed from the rows above.
  out.report += fmt::format("  alpha_iso (static) = {:.6f} a.u.\n", r.iso);
  return out;
}

}  // namespace quelix::cli
